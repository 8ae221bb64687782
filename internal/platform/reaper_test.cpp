#include "internal/platform/reaper.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>

#include "internal/platform/process.h"
#include "internal/testutil/testutil.h"

namespace vellicor::platform {
namespace {

using namespace std::chrono_literals;
using testutil::Eventually;

std::shared_ptr<Child> Start(const std::string& command) {
  auto child = Spawn({.path = "/bin/sh", .argv = {"/bin/sh", "-c", command}});
  EXPECT_TRUE(child.has_value()) << child.error().message();
  return child ? std::make_shared<Child>(std::move(*child)) : nullptr;
}

// The ends the reaper reported, by PID.
struct Ends {
  std::mutex mu;
  std::map<pid_t, ExitStatus> by_pid;
  Reaper::OnExit For(pid_t pid) {
    return [this, pid](base::Result<ExitStatus> status) {
      ASSERT_TRUE(status.has_value()) << status.error().message();
      std::lock_guard<std::mutex> lock(mu);
      EXPECT_FALSE(by_pid.contains(pid)) << "reported twice";
      by_pid[pid] = *status;
    };
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mu);
    return by_pid.size();
  }
};

// Each child's end is reported on its own, while the others still run: the
// one that is held back does not hold up the ends of the rest.
TEST(ReaperTest, ReportsEachEndAsItHappensWithItsStatus) {
  testutil::TempDir dir;
  const std::string gate = dir.Join("gate");
  Reaper reaper;
  Ends ends;
  auto held = Start("while [ ! -e " + gate + " ]; do sleep 0.02; done; exit 7");
  ASSERT_TRUE(reaper.Watch(held, ends.For(held->pid())).has_value());
  std::vector<std::shared_ptr<Child>> quick;
  for (int code = 0; code < 20; ++code) {
    quick.push_back(Start(fmt::format("exit {}", code)));
    ASSERT_TRUE(reaper.Watch(quick.back(), ends.For(quick.back()->pid())).has_value());
  }
  ASSERT_TRUE(Eventually([&] { return ends.size() == quick.size(); }, 60s));
  {
    std::lock_guard<std::mutex> lock(ends.mu);
    for (size_t i = 0; i < quick.size(); ++i) {
      const ExitStatus& st = ends.by_pid.at(quick[i]->pid());
      EXPECT_TRUE(st.exited);
      EXPECT_EQ(st.code, static_cast<int>(i));
      // Reaped: nothing can signal a PID that another process may reuse.
      EXPECT_FALSE(quick[i]->SignalGroup(0));
    }
    EXPECT_FALSE(ends.by_pid.contains(held->pid()));
  }
  EXPECT_EQ(reaper.Watched(), 1u);

  testutil::WriteFileOrDie(gate, "", 0600);
  ASSERT_TRUE(Eventually([&] { return ends.size() == quick.size() + 1; }, 60s));
  std::lock_guard<std::mutex> lock(ends.mu);
  EXPECT_EQ(ends.by_pid.at(held->pid()).code, 7);
  EXPECT_EQ(reaper.Watched(), 0u);
}

TEST(ReaperTest, ReportsAChildEndedByASignal) {
  Reaper reaper;
  Ends ends;
  auto child = Start("exec sleep 300");
  ASSERT_TRUE(reaper.Watch(child, ends.For(child->pid())).has_value());
  EXPECT_TRUE(child->SignalGroup(SIGKILL));
  ASSERT_TRUE(Eventually([&] { return ends.size() == 1; }, 30s));
  std::lock_guard<std::mutex> lock(ends.mu);
  EXPECT_FALSE(ends.by_pid.at(child->pid()).exited);
  EXPECT_EQ(ends.by_pid.at(child->pid()).signal, SIGKILL);
}

// A reaper that goes takes the groups it still watches with it and leaves
// no zombie; their ends are not reported.
TEST(ReaperTest, GoingEndsTheChildrenItStillWatches) {
  Ends ends;
  pid_t pgid = 0;
  {
    Reaper reaper;
    auto child = Start("sleep 300 & exec sleep 300");
    pgid = child->pid();
    ASSERT_TRUE(reaper.Watch(std::move(child), ends.For(pgid)).has_value());
  }
  EXPECT_TRUE(Eventually([&] {
    auto alive = ProcessGroupAlive(pgid);
    return alive && !*alive;
  }));
  EXPECT_EQ(ends.size(), 0u);
}

TEST(ReaperTest, RefusesAChildAlreadyReapedAndLeavesItsCallback) {
  Reaper reaper;
  auto child = Start("exit 0");
  ASSERT_TRUE(child->Wait().has_value());
  bool called = false;
  Reaper::OnExit on_exit = [&called](base::Result<ExitStatus>) { called = true; };
  EXPECT_FALSE(reaper.Watch(child, std::move(on_exit)).has_value());
  ASSERT_TRUE(on_exit);  // still the caller's, to wait with itself
  on_exit(ExitStatus{});
  EXPECT_TRUE(called);
}

}  // namespace
}  // namespace vellicor::platform
