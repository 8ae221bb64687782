/*
 * Queues tasks and runs them on threads started on demand, all state being under one mutex. A
 * thread cannot join itself, so Loop marks its entry done on leaving; the next Submit reaps it, or
 * Close joins it.
 */
#include "internal/api/pool.h"

#include "internal/base/log.h"

namespace vellicor::api {

WorkerPool::WorkerPool(size_t keep_idle, std::chrono::milliseconds idle_exit)
    : keep_idle_(keep_idle), idle_exit_(idle_exit) {}

WorkerPool::~WorkerPool() { Close(); }

void WorkerPool::ReapLocked(std::vector<std::thread>& out) {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done) {
      out.push_back(std::move(it->thread));
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void WorkerPool::Submit(std::function<void()> task) {
  std::vector<std::thread> finished;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    ReapLocked(finished);
    queue_.push_back(std::move(task));
    // The queue already holds the new task, and idle_ still counts threads that were notified but
    // have not woken. With one idle thread and two quick submits, the second sees 1 < 2 and starts
    // a thread.
    if (idle_ >= queue_.size()) {
      work_cv_.notify_one();
    } else {
      auto it = workers_.emplace(workers_.end());
      ++alive_;
      it->thread = std::thread([this, it] { Loop(it); });
    }
  }
  // Joining outside the lock: these threads have left their loop and only
  // need the lock no more.
  for (auto& t : finished) t.join();
}

void WorkerPool::Loop(std::list<Worker>::iterator self) {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      if (closed_) break;
      ++idle_;
      const bool woke =
          work_cv_.wait_for(lock, idle_exit_, [&] { return !queue_.empty() || closed_; });
      --idle_;
      // idle_ now counts only the others. With keep_idle 1 and two idle threads, the first to time
      // out sees 1 and ends; the second sees 0 and stays.
      if (!woke && idle_ >= keep_idle_) break;  // enough others stay for the next burst
      continue;
    }
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    // An exception leaving a thread's function would terminate the process.
    try {
      task();
    } catch (const std::exception& e) {
      base::Logf("api: request task failed: {}", e.what());
    } catch (...) {
      base::Logf("api: request task failed");
    }
    task = nullptr;  // release what the task captured before taking the lock
    lock.lock();
  }
  self->done = true;
  --alive_;
  done_cv_.notify_all();
}

void WorkerPool::Close() {
  std::vector<std::thread> threads;
  {
    std::unique_lock<std::mutex> lock(mu_);
    closed_ = true;
    work_cv_.notify_all();
    // Loop looks at the queue before closed_, so tasks already queued still run.
    done_cv_.wait(lock, [&] { return alive_ == 0; });
    for (auto& w : workers_) threads.push_back(std::move(w.thread));
    workers_.clear();
  }
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

size_t WorkerPool::Threads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return alive_;
}

}  // namespace vellicor::api
