// A group of threads that are owned and joined: background work that the
// owner can stop and wait for, so that no thread outlives what it uses.
//
// `Start` runs a task on a thread of the group. A thread whose task ended
// waits `linger` for the next task before it ends, so that a stream of
// short tasks (a run a second) does not create a thread each; with no
// linger it ends at once. Only a few threads linger: after a burst of tasks
// the rest end, so that a burst leaves no crowd of idle threads behind.
// With `keep_idle`, that many lingering threads stay past the linger until
// JoinAll, so that a server's next request finds a thread waiting however
// long the pause was. Threads that ended are joined by the next Start
// (reaping) or by JoinAll.
//
// `RequestStop` tells the tasks through their stop token; a task ends when
// it sees it. `JoinAll` waits until every task, also those started while it
// waits, has ended, and joins every thread. The destructor does both.
//
// Thread-safe: every method may be called from any thread, also from a
// task of the group (except JoinAll and the destructor, which would wait
// for themselves).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <thread>

#include "internal/base/error.h"

namespace vellicor::base {

class TaskGroup {
 public:
  using Task = std::function<void(std::stop_token)>;

  // At most `max_lingering` threads linger at a time; the others end with
  // their task. Of the lingering threads, up to `keep_idle` wait for their
  // next task without a time limit. REQUIRES: keep_idle is 0 or linger > 0.
  explicit TaskGroup(std::chrono::milliseconds linger = std::chrono::milliseconds(0),
                     size_t max_lingering = 1, size_t keep_idle = 0);
  // RequestStop, then JoinAll.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs `task` on a waiting thread of the group, or on a new one. An error
  // (and `task` is not run) when no thread can be created.
  [[nodiscard]] Status Start(Task task);
  // Requests the stop of every task, running or started later.
  void RequestStop();
  // Waits for every task and joins every thread. Lingering threads end at
  // once meanwhile; later Starts work as before.
  void JoinAll();
  // Tasks started and not ended yet.
  size_t Running() const;
  // Threads alive, busy or lingering. For tests.
  size_t Threads() const;

 private:
  using Workers = std::list<std::thread>;

  void Loop(Workers::iterator self);

  const std::chrono::milliseconds linger_;
  const size_t max_lingering_;
  const size_t keep_idle_;
  std::stop_source stop_;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::condition_variable all_ended_;
  std::deque<Task> queue_;  // started, not taken by a thread yet
  Workers workers_;         // alive
  // Ended, not joined yet. A thread moves itself here as it leaves its loop,
  // so that reaping takes the whole list and never walks `workers_`.
  Workers ended_;
  // Threads alive that run no task (new, between tasks or lingering):
  // Start makes a thread only when they are fewer than the queued tasks.
  size_t available_ = 0;
  size_t running_ = 0;    // tasks started and not ended
  size_t joining_ = 0;    // JoinAll calls under way: lingering threads end
  size_t lingering_ = 0;  // threads waiting for a task
};

}  // namespace vellicor::base
