#include "internal/base/context.h"

#include <pthread.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <stop_token>
#include <thread>
#include <vector>

namespace vellicor::base {

struct Context::Node : std::enable_shared_from_this<Context::Node> {
  std::shared_ptr<Node> parent;
  std::optional<Clock::time_point> deadline;  // the earliest of this node's and its ancestors'
  const void* key = nullptr;
  std::any value;
  bool cancellable = false;

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<Error> err;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  // While Finish runs callbacks: which thread, and which callback.
  std::thread::id running_thread;
  uint64_t running_id = 0;
  bool running = false;

  // The registration of this node in its parent, removed when this node dies.
  DoneRegistration in_parent;

  void Finish(const Error& e);
  bool CheckDeadline();
};

namespace {

// One thread for all deadlines: contexts with a timeout are common (every
// cloud call has one), a thread each would be wasteful.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    // Leaked on purpose: it must outlive every context, also during exit.
    static DeadlineTimer* timer = new DeadlineTimer();
    return *timer;
  }

  void Add(Context::Clock::time_point at, std::weak_ptr<Context::Node> node) {
    std::lock_guard<std::mutex> lock(mu_);
    heap_.push(Entry{at, std::move(node)});
    // Started on first use, and again after Stop: a process that never sets
    // a deadline has no thread for them.
    // Each thread has a stop token of its own, so that one started here
    // while Stop still joins the last cannot keep that one running.
    if (!thread_.joinable()) {
      thread_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
      pthread_setname_np(thread_.native_handle(), "vl-deadlines");
    }
    cv_.notify_one();
  }

  void Stop() {
    std::jthread t;
    {
      std::lock_guard<std::mutex> lock(mu_);
      t = std::move(thread_);
    }
    // Joins: the wait in Loop ends on the stop request.
  }

 private:
  struct Entry {
    Context::Clock::time_point at;
    std::weak_ptr<Context::Node> node;
    bool operator>(const Entry& o) const { return at > o.at; }
  };

  void Loop(std::stop_token stop) {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stop.stop_requested()) {
      if (heap_.empty()) {
        cv_.wait(lock, stop, [&] { return !heap_.empty(); });
        continue;
      }
      const auto at = heap_.top().at;
      if (Context::Clock::now() < at) {
        // Woken early by an entry due sooner.
        cv_.wait_until(lock, stop, at, [&] { return heap_.empty() || heap_.top().at < at; });
        continue;
      }
      auto node = heap_.top().node.lock();
      heap_.pop();
      if (!node) continue;
      lock.unlock();
      node->Finish(ErrDeadlineExceeded);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> heap_;
  std::jthread thread_;
};

}  // namespace

void StopDeadlineThread() { DeadlineTimer::Get().Stop(); }

void Context::Node::Finish(const Error& e) {
  std::map<uint64_t, std::function<void()>> fns;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (done) return;
    done = true;
    err = e;
    fns.swap(callbacks);
    running = true;
    running_thread = std::this_thread::get_id();
  }
  cv.notify_all();
  for (auto& [id, fn] : fns) {
    {
      std::lock_guard<std::mutex> lock(mu);
      running_id = id;
    }
    fn();
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    running = false;
    running_id = 0;
  }
  cv.notify_all();
}

bool Context::Node::CheckDeadline() {
  if (deadline && Clock::now() >= *deadline) {
    Finish(ErrDeadlineExceeded);
    return true;
  }
  return false;
}

struct DoneRegistration::State {};

DoneRegistration::DoneRegistration(DoneRegistration&& other) noexcept
    : node_(std::move(other.node_)), id_(other.id_) {
  other.id_ = 0;
}

DoneRegistration& DoneRegistration::operator=(DoneRegistration&& other) noexcept {
  if (this != &other) {
    Reset();
    node_ = std::move(other.node_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

void DoneRegistration::Reset() {
  if (!node_) return;
  auto* n = static_cast<Context::Node*>(node_.get());
  {
    std::unique_lock<std::mutex> lock(n->mu);
    if (n->callbacks.erase(id_) == 0 && n->running &&
        n->running_thread != std::this_thread::get_id()) {
      // The callback may be running right now on the cancelling thread; the
      // caller may free what it uses as soon as we return, so wait for it.
      n->cv.wait(lock, [&] { return !n->running || n->running_id > id_; });
    }
  }
  node_.reset();
  id_ = 0;
}

Context Context::Background() {
  static const std::shared_ptr<Node> root = std::make_shared<Node>();
  return Context(root);
}

Context Context::Child(std::optional<Clock::time_point> deadline) const {
  auto child = std::make_shared<Node>();
  child->parent = node_;
  child->cancellable = true;
  child->deadline = node_->deadline;
  if (deadline && (!child->deadline || *deadline < *child->deadline)) child->deadline = deadline;
  if (node_->cancellable) {
    std::weak_ptr<Node> weak = child;
    child->in_parent = Context(node_).OnDone([weak, parent = node_.get()] {
      if (auto c = weak.lock()) {
        std::optional<Error> e;
        {
          std::lock_guard<std::mutex> lock(parent->mu);
          e = parent->err;
        }
        c->Finish(e.value_or(ErrCanceled));
      }
    });
  }
  if (child->deadline && child->deadline != node_->deadline) {
    DeadlineTimer::Get().Add(*child->deadline, child);
  }
  return Context(child);
}

Context Context::WithCancel() const { return Child(std::nullopt); }

Context Context::WithDeadline(Clock::time_point deadline) const { return Child(deadline); }

Context Context::WithTimeout(Clock::duration timeout) const {
  return Child(Clock::now() + timeout);
}

Context Context::WithValue(const void* key, std::any value) const {
  Context c = Child(std::nullopt);
  c.node_->key = key;
  c.node_->value = std::move(value);
  return c;
}

Context Context::WithStopToken(std::stop_token token) const {
  Context c = Child(std::nullopt);
  if (token.stop_requested()) {
    c.Cancel();
    return c;
  }
  // The stop callback lives as long as the node: it is kept in the node's
  // values as a shared owner.
  std::weak_ptr<Node> weak = c.node_;
  auto cb = std::make_shared<std::stop_callback<std::function<void()>>>(
      std::move(token), std::function<void()>([weak] {
        if (auto n = weak.lock()) n->Finish(ErrCanceled);
      }));
  static const int kStopKey = 0;
  c.node_->key = &kStopKey;
  c.node_->value = std::shared_ptr<void>(cb);
  return c;
}

void Context::Cancel() const {
  if (node_->cancellable) node_->Finish(ErrCanceled);
}

bool Context::Done() const {
  {
    std::lock_guard<std::mutex> lock(node_->mu);
    if (node_->done) return true;
  }
  return node_->CheckDeadline();
}

Status Context::Err() const {
  if (!Done()) return {};
  std::lock_guard<std::mutex> lock(node_->mu);
  return Unexpected(node_->err.value_or(ErrCanceled));
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return node_->deadline; }

std::optional<Context::Clock::duration> Context::Remaining() const {
  if (!node_->deadline) return std::nullopt;
  return *node_->deadline - Clock::now();
}

const std::any* Context::Value(const void* key) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key == key && key != nullptr) return &n->value;
  }
  return nullptr;
}

bool Context::WaitFor(Clock::duration timeout) const {
  auto until = Clock::now() + timeout;
  if (node_->deadline && *node_->deadline < until) until = *node_->deadline;
  {
    std::unique_lock<std::mutex> lock(node_->mu);
    if (node_->cv.wait_until(lock, until, [&] { return node_->done; })) return true;
  }
  return node_->CheckDeadline();
}

void Context::Wait() const {
  for (;;) {
    if (node_->deadline) {
      std::unique_lock<std::mutex> lock(node_->mu);
      if (node_->cv.wait_until(lock, *node_->deadline, [&] { return node_->done; })) return;
      lock.unlock();
      if (node_->CheckDeadline()) return;
    } else {
      std::unique_lock<std::mutex> lock(node_->mu);
      node_->cv.wait(lock, [&] { return node_->done; });
      return;
    }
  }
}

DoneRegistration Context::OnDone(std::function<void()> fn) const {
  if (!node_->cancellable) return {};  // never done: nothing to register
  if (!Done()) {
    std::lock_guard<std::mutex> lock(node_->mu);
    if (!node_->done) {
      const uint64_t id = node_->next_id++;
      node_->callbacks.emplace(id, std::move(fn));
      return DoneRegistration(node_, id);
    }
  }
  fn();
  return {};
}

}  // namespace vellicor::base
