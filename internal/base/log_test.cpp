#include "internal/base/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/testutil/testutil.h"

namespace vellicor::base {
namespace {

using namespace std::chrono_literals;

TEST(LogSummary, FirstLineThenOneAPeriodWithTheCount) {
  FakeClock clock(Time::FromCivilUTC(2026, 12, 17, 10, 0, 0, 0));
  LogSummary summary(1min, clock);
  testutil::LogCapture capture;

  EXPECT_TRUE(summary.Log("api: refused 1"));
  // A flood within the minute writes nothing more.
  for (int i = 0; i < 60000; ++i) EXPECT_FALSE(summary.Log("api: refused"));
  clock.Advance(59s);
  EXPECT_FALSE(summary.Log("api: refused"));
  clock.Advance(1s);
  EXPECT_TRUE(summary.Log("api: refused 2"));
  // Quiet afterwards: the next line after a period has nothing to count.
  clock.Advance(5min);
  EXPECT_TRUE(summary.Log("api: refused 3"));

  const std::vector<std::string> lines = capture.Matching("api: refused");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].ends_with(" api: refused 1")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" api: refused 2 (and 60001 more like it since " +
                                 FormatLogTime(Time::FromCivilUTC(2026, 12, 17, 10, 0, 0, 0)) +
                                 ")"))
      << lines[1];
  EXPECT_TRUE(lines[2].ends_with(" api: refused 3")) << lines[2];
}

}  // namespace
}  // namespace vellicor::base
