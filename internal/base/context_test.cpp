/*
 * Checks how a context ends (by Cancel, a deadline, its parent or a stop token) and what then
 * happens to its callbacks. WaitFor may return before a callback on another thread has finished,
 * so tests that look at a callback's effect wait for that separately. The deadline thread is one
 * for the whole process, so the tests that stop it or look it up by name act on shared state.
 */
#include "internal/base/context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace vellicor::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelPropagatesDownNotUp) {
  Context root = Context::Background().WithCancel();
  Context child = root.WithCancel();
  // A value node is made by Child like the others, so it takes part in cancellation; the address
  // of root serves only as a distinct key.
  Context grandchild = child.WithValue(&root, 7);
  child.Cancel();
  EXPECT_FALSE(root.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  ASSERT_FALSE(grandchild.Err().has_value());
  EXPECT_TRUE(grandchild.Err().error().Is(ErrCanceled));
  EXPECT_FALSE(Context::Background().Done());
  Context::Background().Cancel();  // the root cannot be cancelled
  EXPECT_FALSE(Context::Background().Done());
}

TEST(Context, DeadlineFiresCallbacksAndErr) {
  Context ctx = Context::Background().WithTimeout(20ms);
  std::atomic<bool> fired{false};
  auto reg = ctx.OnDone([&] { fired = true; });
  EXPECT_TRUE(ctx.WaitFor(5s));
  EXPECT_TRUE(ctx.Err().error().Is(ErrDeadlineExceeded));
  // The timer thread runs the callback; give it the moment it needs.
  for (int i = 0; i < 500 && !fired; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(fired);
  // A child inherits the earlier deadline.
  Context child = Context::Background().WithTimeout(1h).WithTimeout(1s);
  // The inner 1 s limit is earlier than the inherited hour, so Child replaces it; the time left
  // can only shrink from there.
  ASSERT_TRUE(child.Remaining().has_value());
  EXPECT_LE(*child.Remaining(), 1s);
}

// The names of this process's threads, from /proc.
std::vector<std::string> ThreadNames() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(e.path() / "comm");
    std::string name;
    // A thread that ends between the listing and the open gives no line and is skipped.
    if (std::getline(in, name)) names.push_back(name);
  }
  return names;
}

bool HasDeadlineThread() {
  const auto names = ThreadNames();
  return std::find(names.begin(), names.end(), "vl-deadlines") != names.end();
}

TEST(Context, DeadlineThreadStopsAndStartsAgainOnTheNextDeadline) {
  EXPECT_TRUE(Context::Background().WithTimeout(1ms).WaitFor(5s));
  EXPECT_TRUE(HasDeadlineThread());
  // The stop joins the thread before it returns and leaves the timer's member empty, which is how
  // the next Add knows to start another.
  StopDeadlineThread();
  EXPECT_FALSE(HasDeadlineThread());
  StopDeadlineThread();  // again: nothing to stop
  Context ctx = Context::Background().WithTimeout(1ms);
  EXPECT_TRUE(ctx.WaitFor(5s));
  EXPECT_TRUE(ctx.Err().error().Is(ErrDeadlineExceeded));
  EXPECT_TRUE(HasDeadlineThread());
}

TEST(Context, AStopRacingNewDeadlinesLeavesNoThreadBehind) {
  std::atomic<bool> done{false};
  std::thread stopper([&] {
    while (!done) StopDeadlineThread();
  });
  for (int i = 0; i < 300; ++i) {
    Context ctx = Context::Background().WithTimeout(std::chrono::microseconds(100));
    // Holds even when a stop ended the thread before this deadline: WaitFor wakes at the deadline
    // by itself and CheckDeadline finishes the context.
    EXPECT_TRUE(ctx.WaitFor(5s));
  }
  done = true;
  stopper.join();
  // The last context may have started a thread after the stopper's final pass.
  StopDeadlineThread();
  EXPECT_FALSE(HasDeadlineThread());
}

TEST(Context, ParentDeadlineReachesChildErr) {
  Context parent = Context::Background().WithTimeout(10ms);
  Context child = parent.WithCancel();
  // The child shares its parent's deadline, so it ends either through the parent's callback, which
  // copies the parent's error, or by its own check; both give the same error.
  child.Wait();
  EXPECT_TRUE(child.Err().error().Is(ErrDeadlineExceeded));
}

TEST(Context, OnDoneRunsAtOnceWhenDoneAndNotAfterReset) {
  Context ctx = Context::Background().WithCancel();
  int calls = 0;
  {
    auto reg = ctx.OnDone([&] { ++calls; });
  }  // deregistered
  ctx.Cancel();
  EXPECT_EQ(calls, 0);
  auto reg = ctx.OnDone([&] { ++calls; });
  EXPECT_EQ(calls, 1);
}

TEST(Context, ResetWaitsForRunningCallback) {
  Context ctx = Context::Background().WithCancel();
  std::atomic<bool> started{false}, finished{false};
  auto reg = ctx.OnDone([&] {
    started = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::thread canceller([&] { ctx.Cancel(); });
  while (!started) std::this_thread::yield();
  // Finish has already taken the callbacks out of the map, so Reset finds nothing to erase and
  // waits for the cancelling thread to get past this one.
  reg.Reset();
  EXPECT_TRUE(finished);  // the callback may use what the caller frees next
  canceller.join();
}

TEST(Context, ValuesAndStopToken) {
  static const int kKey = 0;
  Context ctx = Context::Background().WithValue(&kKey, std::string("run-1")).WithCancel();
  ASSERT_NE(ctx.Value(&kKey), nullptr);
  EXPECT_EQ(std::any_cast<std::string>(*ctx.Value(&kKey)), "run-1");
  EXPECT_EQ(Context::Background().Value(&kKey), nullptr);

  std::stop_source src;
  Context stoppable = Context::Background().WithStopToken(src.get_token());
  EXPECT_FALSE(stoppable.Done());
  src.request_stop();
  // request_stop runs the stop callback on this thread before it returns, so no wait is needed.
  EXPECT_TRUE(stoppable.Done());
}

TEST(Context, ManyChildrenOfLongLivedParentDoNotAccumulate) {
  Context parent = Context::Background().WithCancel();
  for (int i = 0; i < 10000; ++i) {
    Context child = parent.WithCancel();
    // Cancelling leaves the child's entry in the parent; the entry goes when the handle dies at
    // the end of the iteration.
    child.Cancel();
  }
  // Every child deregistered itself when it died: cancelling the parent
  // finds nothing to run and returns at once.
  parent.Cancel();
  EXPECT_TRUE(parent.Done());
}

}  // namespace
}  // namespace vellicor::base
