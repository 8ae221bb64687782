#include "internal/base/task_group.h"

#include <exception>
#include <iterator>
#include <system_error>

#include "internal/base/log.h"

namespace vellicor::base {

TaskGroup::TaskGroup(std::chrono::milliseconds linger, size_t max_lingering)
    : linger_(linger), max_lingering_(max_lingering) {}

TaskGroup::~TaskGroup() {
  RequestStop();
  JoinAll();
}

Status TaskGroup::Start(Task task) {
  std::list<Worker> ended;  // joined after the lock is released
  Status result;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ended = TakeEndedLocked();
    queue_.push_back(std::move(task));
    ++running_;
    if (available_ >= queue_.size()) {
      cv_.notify_one();
    } else {
      workers_.emplace_back();
      auto self = std::prev(workers_.end());
      try {
        self->thread = std::thread([this, self] { Loop(self); });
        ++available_;
      } catch (const std::system_error& e) {
        // No other thread took a task meanwhile (we hold the lock): the
        // last one is this one.
        workers_.erase(self);
        queue_.pop_back();
        --running_;
        result = Unexpected(Errorf("start thread: {}", e.what()));
      }
    }
  }
  for (Worker& w : ended) w.thread.join();
  return result;
}

void TaskGroup::RequestStop() { stop_.request_stop(); }

void TaskGroup::JoinAll() {
  std::list<Worker> workers;
  {
    std::unique_lock<std::mutex> lock(mu_);
    ++joining_;
    cv_.notify_all();
    all_ended_.wait(lock, [this] { return running_ == 0 && available_ == 0; });
    workers.swap(workers_);
  }
  for (Worker& w : workers) w.thread.join();
  std::lock_guard<std::mutex> lock(mu_);
  --joining_;
}

size_t TaskGroup::Running() const {
  std::lock_guard<std::mutex> lock(mu_);
  return running_;
}

size_t TaskGroup::Threads() const {
  std::lock_guard<std::mutex> lock(mu_);
  size_t alive = 0;
  for (const Worker& w : workers_) alive += w.ended ? 0 : 1;
  return alive;
}

std::list<TaskGroup::Worker> TaskGroup::TakeEndedLocked() {
  std::list<Worker> ended;
  for (auto it = workers_.begin(); it != workers_.end();) {
    auto next = std::next(it);
    if (it->ended) ended.splice(ended.end(), workers_, it);
    it = next;
  }
  return ended;
}

void TaskGroup::Loop(std::list<Worker>::iterator self) {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      if (linger_.count() > 0 && joining_ == 0 && lingering_ < max_lingering_) {
        ++lingering_;
        cv_.wait_for(lock, linger_, [this] { return !queue_.empty() || joining_ > 0; });
        --lingering_;
      }
      if (queue_.empty()) break;
    }
    Task task = std::move(queue_.front());
    queue_.pop_front();
    --available_;
    lock.unlock();
    try {
      task(stop_.get_token());
    } catch (const std::exception& e) {
      // One task's fault must not take the others' thread down with it.
      Logf("task: {}", e.what());
    }
    task = nullptr;  // its captures go before the group counts it ended
    lock.lock();
    ++available_;
    --running_;
    all_ended_.notify_all();
  }
  --available_;
  self->ended = true;
  all_ended_.notify_all();
}

}  // namespace vellicor::base
