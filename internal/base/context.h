// Cancellation, deadlines and request-scoped values for a tree of work.
//
// A `Context` is a cheap handle; copies refer to the same node. Children are
// made with WithCancel, WithTimeout, WithDeadline and WithValue; cancelling a
// node cancels its whole subtree. Code that blocks (HTTP transfers, child
// processes, waits) registers an OnDone callback so that a cancel aborts it
// at once instead of being noticed at the next poll.
//
// Thread-safe: every method may be called from any thread.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "internal/base/error.h"

namespace vellicor::base {

// The errors of a finished context.
inline const Error ErrCanceled{"context canceled"};
inline const Error ErrDeadlineExceeded{"context deadline exceeded"};

class Context;

// Keeps an OnDone callback registered; deregisters it when destroyed. After
// the destructor returns the callback is not running and will not run.
class DoneRegistration {
 public:
  DoneRegistration() = default;
  ~DoneRegistration() { Reset(); }
  DoneRegistration(DoneRegistration&& other) noexcept;
  DoneRegistration& operator=(DoneRegistration&& other) noexcept;
  DoneRegistration(const DoneRegistration&) = delete;
  DoneRegistration& operator=(const DoneRegistration&) = delete;
  void Reset();

 private:
  friend class Context;
  struct State;
  DoneRegistration(std::shared_ptr<void> node, uint64_t id) : node_(std::move(node)), id_(id) {}
  std::shared_ptr<void> node_;
  uint64_t id_ = 0;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root: never cancelled, no deadline, no values.
  static Context Background();

  // A child that is cancelled when Cancel is called on it or its parent is.
  Context WithCancel() const;
  // A child that is cancelled at the deadline (or earlier, by its parent).
  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(Clock::duration timeout) const;
  // A child that carries a value under `key` (the address of a tag object).
  Context WithValue(const void* key, std::any value) const;
  // A child that is cancelled when the token's stop is requested.
  Context WithStopToken(std::stop_token token) const;

  // Cancels this node and its subtree with ErrCanceled (no-op when done).
  void Cancel() const;

  bool Done() const;
  // Success while running; ErrCanceled or ErrDeadlineExceeded once done.
  Status Err() const;
  std::optional<Clock::time_point> Deadline() const;
  // The time left before the deadline; nullopt without one.
  std::optional<Clock::duration> Remaining() const;
  // The value under key in this node or its ancestors; empty when absent.
  const std::any* Value(const void* key) const;

  // Blocks until the context is done or `timeout` passed. Returns Done().
  bool WaitFor(Clock::duration timeout) const;
  // Blocks until done.
  void Wait() const;

  // Runs `fn` once when the context is done: at once on this thread when it
  // is done already, else on the thread that cancels it (or the deadline
  // thread). Keep callbacks short and non-blocking.
  [[nodiscard]] DoneRegistration OnDone(std::function<void()> fn) const;

 public:
  // Internal: the shared state of a context node.
  struct Node;

 private:
  explicit Context(std::shared_ptr<Node> node) : node_(std::move(node)) {}
  Context Child(std::optional<Clock::time_point> deadline) const;
  friend class DoneRegistration;

  std::shared_ptr<Node> node_;
};

// Waits on `cv` (a std::condition_variable or _any), notified under `mu`,
// until `ready()` holds or ctx ends; true when ready() holds. ready() is
// called with `mu` held.
template <typename CondVar, typename Ready>
bool WaitUntil(const Context& ctx, std::mutex& mu, CondVar& cv, Ready ready) {
  // Registered before the lock is taken: a context already done runs the
  // callback at once, on this thread.
  const DoneRegistration wake = ctx.OnDone([&mu, &cv] {
    std::lock_guard<std::mutex> lock(mu);
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu);
  cv.wait(lock, [&] { return ready() || ctx.Done(); });
  return ready();
}

// Ends the thread that fires deadlines, so that a process shutting down
// leaves no thread behind. Deadlines pending then fire only once a new one
// is set (which starts the thread again): call it last, when nothing waits
// on a context with a deadline any more.
void StopDeadlineThread();

}  // namespace vellicor::base
