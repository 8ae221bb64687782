#include "internal/base/clock.h"

#include <time.h>

#include <algorithm>

namespace vellicor::base {

bool Clock::SleepUntil(Time deadline, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> lock(mu);
  WaitUntil(lock, cv, stop, deadline, [] { return false; });
  return Now() >= deadline;
}

SystemClock& SystemClock::Get() {
  static SystemClock clock;
  return clock;
}

Time SystemClock::Now() const { return Time::Now(); }

bool SystemClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                            std::stop_token stop, Time deadline,
                            const std::function<bool()>& ready) {
  // A system_clock deadline waits on CLOCK_REALTIME: the kernel ends it on
  // time after a suspend and re-evaluates it when the time is set.
  const auto until = deadline.ToSys();
  while (!ready() && !stop.stop_requested()) {
    if (std::chrono::system_clock::now() >= until) break;
    cv.wait_until(lock, stop, until, ready);
  }
  return ready();
}

MonotonicClock& MonotonicClock::Get() {
  static MonotonicClock clock;
  return clock;
}

Time MonotonicClock::Now() const {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return Time::FromUnix(ts.tv_sec, ts.tv_nsec);
}

bool MonotonicClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                               std::stop_token stop, Time deadline,
                               const std::function<bool()>& ready) {
  // Waits can only be had on steady_clock, which stands still while the
  // machine sleeps: waiting in slices notices a sleep's time soon after.
  constexpr Duration kSlice = std::chrono::seconds(30);
  while (!ready() && !stop.stop_requested()) {
    const Duration left = deadline - Now();
    if (left <= Duration::zero()) break;
    cv.wait_for(lock, stop, std::min(left, kSlice), ready);
  }
  return ready();
}

FakeClock::FakeClock(Time start) : now_(start) {}

Time FakeClock::Now() const {
  std::lock_guard<std::mutex> lock(mu_);
  return now_;
}

bool FakeClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                          std::stop_token stop, Time deadline, const std::function<bool()>& ready) {
  const Waiter self{lock.mutex(), &cv};
  {
    std::lock_guard<std::mutex> g(mu_);
    waiters_.push_back(self);
  }
  waiters_changed_.notify_all();
  // A move of the clock locks the waiter's mutex before it notifies, and we
  // hold that mutex from the check of Now() until cv releases it, so no
  // wake-up can be lost in between.
  while (!ready() && !stop.stop_requested() && Now() < deadline) {
    cv.wait(lock, stop, [&] { return ready() || Now() >= deadline; });
  }
  // A concurrent move may hold a copy of our entry and be about to lock our
  // mutex: leave it free and wait until every move in flight is done, so the
  // caller may destroy the mutex and cv as soon as we return.
  lock.unlock();
  {
    std::unique_lock<std::mutex> g(mu_);
    auto it = std::find_if(waiters_.begin(), waiters_.end(),
                           [&](const Waiter& w) { return w.cv == &cv && w.mu == self.mu; });
    if (it != waiters_.end()) waiters_.erase(it);
    waiters_changed_.wait(g, [&] { return waking_ == 0; });
  }
  waiters_changed_.notify_all();
  lock.lock();
  return ready();
}

void FakeClock::WakeAll() {
  std::vector<Waiter> waiters;
  {
    std::lock_guard<std::mutex> g(mu_);
    waiters = waiters_;
    ++waking_;
  }
  for (const Waiter& w : waiters) {
    std::lock_guard<std::mutex> g(*w.mu);
    w.cv->notify_all();
  }
  {
    std::lock_guard<std::mutex> g(mu_);
    --waking_;
  }
  waiters_changed_.notify_all();
}

void FakeClock::Advance(Duration d) {
  {
    std::lock_guard<std::mutex> g(mu_);
    now_ = now_.Add(d);
  }
  WakeAll();
}

void FakeClock::Set(Time t) {
  {
    std::lock_guard<std::mutex> g(mu_);
    now_ = t;
  }
  WakeAll();
}

int FakeClock::Waiters() const {
  std::lock_guard<std::mutex> g(mu_);
  return static_cast<int>(waiters_.size());
}

bool FakeClock::AwaitWaiters(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> g(mu_);
  return waiters_changed_.wait_for(g, timeout,
                                   [&] { return static_cast<int>(waiters_.size()) >= n; });
}

}  // namespace vellicor::base
