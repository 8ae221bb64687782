#include "internal/base/task_group.h"

#include <exception>
#include <iterator>
#include <system_error>

#include "internal/base/log.h"

namespace vellicor::base {

TaskGroup::TaskGroup(std::chrono::milliseconds linger, size_t max_lingering, size_t keep_idle)
    : linger_(linger), max_lingering_(max_lingering), keep_idle_(keep_idle) {}

TaskGroup::~TaskGroup() {
  RequestStop();
  JoinAll();
}

Status TaskGroup::Start(Task task) {
  Workers ended;  // joined after the lock is released
  Status result;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ended.swap(ended_);
    queue_.push_back(std::move(task));
    ++running_;
    if (available_ >= queue_.size()) {
      cv_.notify_one();
    } else {
      workers_.emplace_back();
      auto self = std::prev(workers_.end());
      try {
        *self = std::thread([this, self] { Loop(self); });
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
  for (std::thread& t : ended) t.join();
  return result;
}

void TaskGroup::RequestStop() { stop_.request_stop(); }

void TaskGroup::JoinAll() {
  Workers ended;
  {
    std::unique_lock<std::mutex> lock(mu_);
    ++joining_;
    cv_.notify_all();
    // With no task and no thread available every thread has left its loop.
    all_ended_.wait(lock, [this] { return running_ == 0 && available_ == 0; });
    ended.swap(ended_);
  }
  for (std::thread& t : ended) t.join();
  std::lock_guard<std::mutex> lock(mu_);
  --joining_;
}

size_t TaskGroup::Running() const {
  std::lock_guard<std::mutex> lock(mu_);
  return running_;
}

size_t TaskGroup::Threads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return workers_.size();
}

void TaskGroup::Loop(Workers::iterator self) {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      if (linger_.count() > 0 && joining_ == 0 && lingering_ < max_lingering_) {
        ++lingering_;
        // A thread whose linger passed stays while fewer than keep_idle
        // others wait beside it.
        while (!cv_.wait_for(lock, linger_, [this] { return !queue_.empty() || joining_ > 0; }) &&
               lingering_ <= keep_idle_) {
        }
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
    } catch (...) {
      Logf("task: unknown exception");
    }
    task = nullptr;  // its captures go before the group counts it ended
    lock.lock();
    ++available_;
    --running_;
    all_ended_.notify_all();
  }
  --available_;
  ended_.splice(ended_.end(), workers_, self);
  all_ended_.notify_all();
}

}  // namespace vellicor::base
