// The source of wall-clock time for code that schedules work.
//
// `SystemClock` reads the real clock and waits on absolute wall-clock
// deadlines, so a wait ends on time also after the machine slept or the
// system time was changed. `MonotonicClock` is for intervals (a token's
// reuse, a heartbeat's period): it counts the time since boot, sleep
// included, and setting the system time does not move it. `FakeClock` moves only when a test
// advances it, and releases the waiters whose deadline it passes.
//
// Thread-safe.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <vector>

#include "internal/base/thread_annotations.h"
#include "internal/base/time.h"

namespace vellicor::base {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;

  // Waits on `cv` (with `lock` held on entry and on return) until `ready()`
  // is true, a stop is requested, or Now() reaches `deadline`. Returns
  // ready(). Whoever changes what `ready` reads notifies `cv` under the lock.
  virtual bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                         std::stop_token stop, Time deadline,
                         const std::function<bool()>& ready) = 0;

  // Blocks until Now() reaches `deadline` or a stop is requested. Returns
  // true when the deadline was reached.
  bool SleepUntil(Time deadline, std::stop_token stop);
};

// The real wall clock.
class SystemClock final : public Clock {
 public:
  static SystemClock& Get();
  Time Now() const override;
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                 std::stop_token stop, Time deadline, const std::function<bool()>& ready) override;
};

// Time since boot (CLOCK_BOOTTIME) as a Time near the epoch: only
// differences of its readings mean anything.
class MonotonicClock final : public Clock {
 public:
  static MonotonicClock& Get();
  Time Now() const override;
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                 std::stop_token stop, Time deadline, const std::function<bool()>& ready) override;
};

// A clock for tests. It starts at the given time and moves only by Advance
// or Set; each move wakes every waiter so that it re-checks its deadline.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(Time start);
  Time Now() const override;
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                 std::stop_token stop, Time deadline, const std::function<bool()>& ready) override;

  void Advance(Duration d);
  void Set(Time t);
  // The number of threads blocked in WaitUntil right now; tests wait for a
  // waiter to arrive before they advance.
  int Waiters() const;
  // Blocks (really) until at least n threads wait, or `timeout` passed.
  bool AwaitWaiters(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  struct Waiter {
    std::mutex* mu;
    std::condition_variable_any* cv;
  };
  void WakeAll();

  mutable std::mutex mu_;
  mutable std::condition_variable waiters_changed_;
  Time now_ GUARDED_BY(mu_);
  std::vector<Waiter> waiters_ GUARDED_BY(mu_);
  int waking_ GUARDED_BY(mu_) = 0;  // moves that are notifying a copy of waiters_
};

}  // namespace vellicor::base
