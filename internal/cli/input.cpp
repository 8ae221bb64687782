#include "internal/cli/input.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "internal/base/error.h"

namespace vellicor::cli {
namespace {

// The write end of the running catch's pipe; -1 when none runs.
std::atomic<int> interrupt_pipe{-1};

void OnInterrupt(int) {
  const int saved = errno;
  if (const int fd = interrupt_pipe.load(std::memory_order_relaxed); fd >= 0) {
    const char byte = 1;
    [[maybe_unused]] ssize_t n = write(fd, &byte, 1);
  }
  errno = saved;
}

// Catches the interrupt signal while a question waits and wakes the wait
// through a pipe, whichever thread the signal lands on; the handler before
// it (the line editor's, which drops signals while a command runs) comes
// back afterwards.
class InterruptCatch {
 public:
  explicit InterruptCatch(bool on) {
    if (!on || pipe2(fds_, O_NONBLOCK | O_CLOEXEC) != 0) {
      fds_[0] = fds_[1] = -1;
      return;
    }
    interrupt_pipe.store(fds_[1]);
    struct sigaction now {};
    now.sa_handler = OnInterrupt;
    sigemptyset(&now.sa_mask);
    now.sa_flags = SA_RESTART;
    if (sigaction(SIGINT, &now, &previous_) != 0) {
      interrupt_pipe.store(-1);
      Close();
    }
  }
  ~InterruptCatch() {
    if (fds_[0] < 0) return;
    sigaction(SIGINT, &previous_, nullptr);
    interrupt_pipe.store(-1);
    Close();
  }
  InterruptCatch(const InterruptCatch&) = delete;
  InterruptCatch& operator=(const InterruptCatch&) = delete;

  // Waits until `fd` has input (true) or an interrupt came (false).
  bool WaitInput(int fd) const {
    if (fds_[0] < 0) return true;
    while (true) {
      pollfd p[2] = {{fd, POLLIN, 0}, {fds_[0], POLLIN, 0}};
      const int n = poll(p, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return true;  // the read then tells what is wrong
      if ((p[1].revents & POLLIN) != 0) return false;
      return true;
    }
  }

 private:
  void Close() {
    close(fds_[0]);
    close(fds_[1]);
    fds_[0] = fds_[1] = -1;
  }

  int fds_[2] = {-1, -1};
  struct sigaction previous_ {};
};

}  // namespace

void Wipe(std::string& s) {
  if (!s.empty()) explicit_bzero(s.data(), s.size());
  s.clear();
}

LineReader::~LineReader() { Wipe(pending_); }

void LineReader::Take(size_t n, size_t skip, std::string* line) {
  line->assign(pending_, 0, n);
  if (!line->empty() && line->back() == '\r') line->pop_back();
  explicit_bzero(pending_.data(), n + skip);
  pending_.erase(0, n + skip);
  scanned_ = 0;
}

LineReader::Status LineReader::TooLong() {
  too_long_ = true;
  ended_ = true;
  Wipe(pending_);
  return Status::kTooLong;
}

LineReader::Status LineReader::Next(std::string* line) {
  line->clear();
  // Remembered: a line too long for a question still stops the commands.
  if (too_long_) return Status::kTooLong;
  char chunk[16 * 1024];
  // Not remembered: on a terminal, Ctrl-D ends one answer, not the input.
  bool eof = false;
  const InterruptCatch interrupt(interrupt_cancels_);
  while (true) {
    if (const size_t nl = pending_.find('\n', scanned_); nl != std::string::npos) {
      // A carriage return before the line feed is not part of the line.
      const size_t len = nl > 0 && pending_[nl - 1] == '\r' ? nl - 1 : nl;
      if (len > kMaxInputLine) return TooLong();
      Take(nl, 1, line);
      return Status::kLine;
    }
    scanned_ = pending_.size();
    // A line that can no longer fit is refused before the rest of it is read.
    if (pending_.size() > kMaxInputLine + 1) return TooLong();
    if (ended_) return Status::kEnd;
    if (eof) break;
    if (!interrupt.WaitInput(fd_)) {
      Wipe(pending_);
      scanned_ = 0;
      return Status::kInterrupted;
    }
    const ssize_t n = read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error_ = base::PosixError("read", errno).message();
      ended_ = true;
      explicit_bzero(chunk, sizeof chunk);
      return Status::kError;
    }
    if (n == 0) {
      eof = true;
      continue;
    }
    pending_.append(chunk, static_cast<size_t>(n));
    explicit_bzero(chunk, static_cast<size_t>(n));
  }
  if (pending_.empty()) return Status::kEnd;
  size_t len = pending_.size();
  if (pending_.back() == '\r') --len;
  if (len > kMaxInputLine) return TooLong();
  Take(pending_.size(), 0, line);
  return Status::kLast;
}

}  // namespace vellicor::cli
