// One thread that waits for many children at once.
//
// A `Reaper` holds a pidfd of every child it watches in one epoll set: the
// end of any of them wakes its thread, which reaps that child (through its
// `Child`, so its PID stays reserved until then) and reports the end at
// once. A burst of children that end together is thus seen ending as it
// happens, without a waiting thread per child.
//
// Thread-safe: Watch may be called from any thread, also from an `on_exit`.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/base/error.h"
#include "internal/base/files.h"
#include "internal/base/thread_annotations.h"
#include "internal/platform/spawn.h"

namespace vellicor::platform {

class Reaper {
 public:
  using OnExit = std::move_only_function<void(base::Result<ExitStatus>)>;

  Reaper();
  // Stops the thread. Children still watched are ended as a Child's
  // destructor ends them (their group killed, then reaped); their
  // `on_exit` is dropped uncalled.
  ~Reaper();
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;

  // Watches `child` (which others may go on signalling) and calls
  // `on_exit` once, on the reaper's thread, right after reaping it; it
  // must not block for long, as every other end waits for it. An error,
  // with `on_exit` left untouched, when the child cannot be watched (no
  // pidfd: the descriptors ran out, or the kernel has none); the caller
  // then waits for the child itself.
  base::Status Watch(std::shared_ptr<Child> child, OnExit&& on_exit);

  // Children watched and not reported yet. For tests.
  size_t Watched() const;

 private:
  struct Entry {
    base::UniqueFd pidfd;
    std::shared_ptr<Child> child;
    OnExit on_exit;
  };
  void Loop(std::stop_token stop);

  base::UniqueFd epoll_;
  base::UniqueFd wake_;  // an eventfd: the stop
  mutable std::mutex mu_;
  // By pidfd number, which the epoll set reports.
  std::map<int, std::unique_ptr<Entry>> entries_ GUARDED_BY(mu_);
  std::jthread thread_;  // last: started after everything it reads
};

}  // namespace vellicor::platform
