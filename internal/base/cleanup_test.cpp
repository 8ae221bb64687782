/*
 * One counter carries through four exits (falling through, early return, cancelled, exception), so
 * each total also shows that no callback ran twice.
 */
#include "internal/base/cleanup.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace vellicor::base {
namespace {

TEST(Cleanup, RunsOnEveryWayOutUnlessCancelled) {
  int runs = 0;
  auto leave = [&](bool cancel, bool early) {
    Cleanup count([&] { ++runs; });
    if (early) return;
    if (cancel) count.Cancel();
  };
  leave(false, false);
  EXPECT_EQ(runs, 1);
  leave(false, true);
  EXPECT_EQ(runs, 2);
  leave(true, false);
  EXPECT_EQ(runs, 2);

  EXPECT_THROW(
      {
        Cleanup count([&] { ++runs; });
        throw std::runtime_error("boom");
      },
      std::runtime_error);
  // Unwinding adds one to the 2 left by the cancelled guard.
  EXPECT_EQ(runs, 3);
}

}  // namespace
}  // namespace vellicor::base
