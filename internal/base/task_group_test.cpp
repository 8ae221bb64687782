/*
 * Exercises TaskGroup with real threads: tasks run at once, start further tasks, wait for a stop,
 * linger, or throw. Each test starts tasks through Start, synchronises with them through atomics,
 * promises or a condition variable, and then checks what Running and Threads report. Most tasks
 * capture locals of the test by reference, so those locals must outlive the tasks.
 */
#include "internal/base/task_group.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "internal/testutil/testutil.h"

namespace vellicor::base {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroupTest, JoinAllWaitsForEveryTaskAlsoThoseStartedByTasks) {
  TaskGroup group;
  std::atomic<int> done{0};
  for (int i = 0; i < 8; ++i) {
    // ASSERT_TRUE returns from the enclosing void function, so inside the task it leaves only the
    // lambda, not the test.
    ASSERT_TRUE(group.Start([&](std::stop_token) {
      std::this_thread::sleep_for(5ms);
      // A task that starts another (a run that starts its follow-up).
      ASSERT_TRUE(group.Start([&](std::stop_token) {
        std::this_thread::sleep_for(5ms);
        ++done;
      }));
      ++done;
    }));
  }
  group.JoinAll();
  // Eight outer tasks each add one and start one inner task that adds one more: 8 + 8 = 16. A
  // lower count would mean JoinAll returned before an inner task had ended.
  EXPECT_EQ(done.load(), 16);
  EXPECT_EQ(group.Running(), 0u);
  EXPECT_EQ(group.Threads(), 0u);
}

TEST(TaskGroupTest, DestructorStopsAndJoinsTasksThatWaitForTheStop) {
  // Shared with the task so that the flag can still be read once the group is gone.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::promise<void> started;
  {
    TaskGroup group;
    ASSERT_TRUE(group.Start([ended, &started](std::stop_token stop) {
      started.set_value();
      while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
      ended->store(true);
    }));
    // Wait until the task runs, so that the destructor meets a task already in its loop and not
    // one that has yet to begin.
    started.get_future().wait();
  }
  EXPECT_TRUE(ended->load());
}

TEST(TaskGroupTest, ALingeringThreadTakesTheNextTask) {
  TaskGroup group(std::chrono::minutes(1));
  std::thread::id first, second;
  std::promise<void> one_done;
  ASSERT_TRUE(group.Start([&](std::stop_token) {
    first = std::this_thread::get_id();
    one_done.set_value();
  }));
  // The promise is set while the task is still running, so its thread is not idle yet. Polling
  // Running down to zero makes sure that the second Start finds a lingering thread.
  one_done.get_future().wait();
  while (group.Running() != 0) std::this_thread::sleep_for(1ms);
  std::promise<void> two_done;
  ASSERT_TRUE(group.Start([&](std::stop_token) {
    second = std::this_thread::get_id();
    two_done.set_value();
  }));
  two_done.get_future().wait();
  EXPECT_EQ(first, second);
  EXPECT_EQ(group.Threads(), 1u);
  // JoinAll does not wait out the linger.
  group.JoinAll();
  EXPECT_EQ(group.Threads(), 0u);
}

TEST(TaskGroupTest, ConcurrentTasksGetThreadsOfTheirOwn) {
  // Tasks that wait for each other deadlock unless each has a thread.
  TaskGroup group(std::chrono::minutes(1), 4);
  constexpr int kTasks = 16;
  std::atomic<int> arrived{0};
  for (int round = 0; round < 3; ++round) {
    // Resetting is sound only because the previous round was waited out; a task still in its loop
    // would see the count fall and go on waiting.
    arrived = 0;
    for (int i = 0; i < kTasks; ++i) {
      ASSERT_TRUE(group.Start([&](std::stop_token) {
        ++arrived;
        while (arrived.load() < kTasks) std::this_thread::sleep_for(1ms);
      }));
    }
    while (group.Running() != 0) std::this_thread::sleep_for(1ms);
  }
  // After the burst only the allowed few linger.
  while (group.Threads() > 4) std::this_thread::sleep_for(1ms);
  // The loop above ends as soon as the count is four or less. The pause gives further threads time
  // to end, so a count that kept falling would fail the check.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(group.Threads(), 4u);
  group.JoinAll();
}

TEST(TaskGroupTest, KeptIdleThreadsWaitPastTheLingerForTheNextTask) {
  // A request server's group: every thread may linger, two stay for good.
  TaskGroup group(1ms, std::numeric_limits<size_t>::max(), /*keep_idle=*/2);
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  bool release = false;
  std::vector<std::thread::id> burst;
  constexpr int kTasks = 12;
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(group.Start([&](std::stop_token) {
      std::unique_lock<std::mutex> lock(mu);
      ++started;
      burst.push_back(std::this_thread::get_id());
      // Tasks and the test wait on the same condition variable, so one wakeup could go to a task
      // that still waits for release while the test misses the last arrival.
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    }));
  }
  {
    std::unique_lock<std::mutex> lock(mu);
    // Tasks that block keep no other task waiting.
    cv.wait(lock, [&] { return started == kTasks; });
    release = true;
    cv.notify_all();
  }
  // The others end after their linger; the kept two do not end with them.
  ASSERT_TRUE(testutil::Eventually([&] { return group.Threads() <= 2; }));
  EXPECT_EQ(group.Threads(), 2u);
  std::promise<std::thread::id> next;
  ASSERT_TRUE(group.Start([&](std::stop_token) { next.set_value(std::this_thread::get_id()); }));
  const std::thread::id ran_on = next.get_future().get();
  // The thread must be one from the burst, and the count below must stay at two: the task was
  // given a kept thread, not an additional one.
  EXPECT_NE(std::find(burst.begin(), burst.end(), ran_on), burst.end());
  EXPECT_EQ(group.Threads(), 2u);
  // JoinAll ends the kept threads too.
  group.JoinAll();
  EXPECT_EQ(group.Threads(), 0u);
}

TEST(TaskGroupTest, ATaskThatThrowsLeavesTheGroupWorking) {
  TaskGroup group(std::chrono::minutes(1));
  ASSERT_TRUE(group.Start([](std::stop_token) { throw std::runtime_error("boom"); }));
  // An int does not derive from std::exception, so a handler for that type alone would miss it,
  // and an exception that leaves a thread's function ends the process.
  ASSERT_TRUE(group.Start([](std::stop_token) { throw 42; }));
  std::atomic<bool> ran{false};
  ASSERT_TRUE(group.Start([&](std::stop_token) { ran = true; }));
  group.JoinAll();
  EXPECT_TRUE(ran.load());
  EXPECT_EQ(group.Running(), 0u);
}

}  // namespace
}  // namespace vellicor::base
