// The output of logged command runs: one thread drains every run's output
// pipe into its log.
//
// A command may leave children behind that keep its output open long after
// the run ended (`server &`, `nohup x &`). A thread per pipe would let a few
// hundred of them exhaust the daemon's threads and descriptors; here such
// an output costs one descriptor (the pipe's reading end, which must stay
// open: closing it would hand the child SIGPIPE) and an entry in one epoll
// set, and its log gives its own descriptor back (runlog::Log::Park).
//
// Thread-safe: Add may be called from any thread. The thread starts with the
// first output and then waits in epoll_wait, costing nothing while idle.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "internal/base/error.h"
#include "internal/base/files.h"
#include "internal/base/thread_annotations.h"
#include "internal/runlog/runlog.h"

namespace vellicor::executor {

class OutputPoller {
 public:
  OutputPoller() = default;
  // Stops the thread; outputs still open are cut off there and their logs
  // closed.
  ~OutputPoller();
  OutputPoller(const OutputPoller&) = delete;
  OutputPoller& operator=(const OutputPoller&) = delete;

  // Drains `read_end` into `log` until every holder of the pipe's writing
  // end has closed it, then closes the log and forgets the run's secrets
  // (runlog::Finish). An error when the pipe cannot be watched; `read_end`
  // is closed then and the log left to the caller.
  base::Status Add(base::UniqueFd read_end, std::shared_ptr<runlog::Log> log);

  // How many outputs are open. For tests.
  size_t Open() const;

 private:
  struct Stream {
    base::UniqueFd fd;
    std::shared_ptr<runlog::Log> log;
    bool write_failed = false;  // logged once per run
  };

  // Starts the epoll set and the thread.
  base::Status StartLocked() REQUIRES(mu_);
  void Loop(std::stop_token stop);
  // Reads once from a ready stream; ends it at the end of its output.
  void Drain(int fd, std::string& buf);
  void End(int fd);

  mutable std::mutex mu_;  // also serialises the start
  std::unordered_map<int, Stream> streams_ GUARDED_BY(mu_);
  base::UniqueFd epoll_;
  base::UniqueFd wake_;  // an eventfd in the set: wakes the thread to stop
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

}  // namespace vellicor::executor
