// The threads that run request handlers, off the server's I/O threads.
//
// A handler may block for minutes (a stop waits for the job's grace), so a
// fixed pool could be drained by a few slow requests and stall every other
// connection. This pool starts a thread whenever a task finds no idle one,
// keeps up to `keep_idle` idle threads, and lets the others end after
// `idle_exit` without work. Each connection has at most one request in
// flight, so the thread count follows the number of busy connections.
//
// Thread-safe. The destructor waits for every task to finish.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "internal/base/thread_annotations.h"

namespace vellicor::api {

class WorkerPool {
 public:
  explicit WorkerPool(size_t keep_idle = 4,
                      std::chrono::milliseconds idle_exit = std::chrono::seconds(30));
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `task` on a pool thread, soon. Tasks submitted after Close are
  // dropped.
  void Submit(std::function<void()> task);

  // Refuses new tasks, then waits until every submitted task has finished
  // and every thread has ended.
  void Close();

  // Threads alive right now (for tests).
  size_t Threads() const;

 private:
  struct Worker {
    std::thread thread;
    bool done = false;
  };
  void Loop(std::list<Worker>::iterator self);
  void ReapLocked(std::vector<std::thread>& out) REQUIRES(mu_);

  const size_t keep_idle_;
  const std::chrono::milliseconds idle_exit_;

  mutable std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  std::list<Worker> workers_ GUARDED_BY(mu_);
  size_t idle_ GUARDED_BY(mu_) = 0;
  size_t alive_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace vellicor::api
