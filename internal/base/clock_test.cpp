/*
 * Checks when waits on the three clocks end: at the deadline, on a flag or on a stop. The fake
 * clock's tests start a thread, block in AwaitWaiters until it has registered, and only then move
 * time, set the flag or request the stop. The two real clocks wait 30 ms and compare readings of
 * the same clock.
 */
#include "internal/base/clock.h"

#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <thread>

namespace vellicor::base {
namespace {

using namespace std::chrono_literals;

TEST(FakeClock, ReleasesWaiterOnlyWhenDeadlinePassed) {
  const Time start = Time::FromCivilUTC(2026, 1, 1, 0, 0, 0);
  FakeClock clock(start);
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    clock.SleepUntil(start + 10s, std::stop_token());
    woke = true;
  });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(5s);
  // At start + 5 s the waiter's predicate is still false, so it stays in the list and the count
  // remains 1.
  ASSERT_TRUE(clock.AwaitWaiters(1));
  EXPECT_FALSE(woke);
  clock.Advance(5s);
  waiter.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(clock.Now(), start + 10s);
}

TEST(FakeClock, ReadyPredicateAndStop) {
  FakeClock clock(Time::FromUnix(1000));
  std::mutex mu;
  std::condition_variable_any cv;
  bool flag = false;
  std::thread t([&] {
    std::unique_lock<std::mutex> lock(mu);
    EXPECT_TRUE(clock.WaitUntil(lock, cv, std::stop_token(), Time::Max(), [&] { return flag; }));
  });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  {
    // AwaitWaiters can return before the thread sleeps on cv. The thread holds mu until it does,
    // so this change and its notify cannot slip in between.
    std::lock_guard<std::mutex> lock(mu);
    flag = true;
  }
  cv.notify_all();
  t.join();

  std::jthread stopped([&](std::stop_token st) { clock.SleepUntil(Time::Max(), st); });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  stopped.request_stop();
  stopped.join();
  // WaitUntil removes its entry before it returns, so after both joins the list is empty.
  EXPECT_EQ(clock.Waiters(), 0);
}

TEST(SystemClock, WaitsUntilAbsoluteDeadline) {
  SystemClock& clock = SystemClock::Get();
  const Time deadline = clock.Now() + 30ms;
  EXPECT_TRUE(clock.SleepUntil(deadline, std::stop_token()));
  EXPECT_GE(clock.Now(), deadline);
}

TEST(MonotonicClock, CountsTheTimeSinceBootAndWaitsForIt) {
  MonotonicClock& clock = MonotonicClock::Get();
  timespec boot{};
  ASSERT_EQ(clock_gettime(CLOCK_BOOTTIME, &boot), 0);
  // Near the epoch, whatever the date: the wall clock plays no part.
  EXPECT_LT(clock.Now(), Time::FromUnix(boot.tv_sec + 60));
  const Time deadline = clock.Now() + 30ms;
  EXPECT_TRUE(clock.SleepUntil(deadline, std::stop_token()));
  EXPECT_GE(clock.Now(), deadline);
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(clock.SleepUntil(clock.Now() + std::chrono::hours(1), stop.get_token()));
}

}  // namespace
}  // namespace vellicor::base
