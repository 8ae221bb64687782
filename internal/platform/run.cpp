/*
 * Runs a helper program on the calling thread while a second thread holds the time limit. RunToEnd
 * makes the pipes, spawns the child, writes all input, reads output to its end and only then
 * waits. The watchdog shares the child and a flag with it; killing the group is what unblocks a
 * caller stuck on a pipe or in Wait.
 */
#include "internal/platform/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/text.h"

namespace vellicor::platform {
namespace {

// The read end comes first. Close-on-exec keeps both ends out of children that other threads start
// meanwhile, where a stray write end would hold back the end of file.
base::Result<std::pair<base::UniqueFd, base::UniqueFd>> Pipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return base::Unexpected(base::PosixError("pipe", errno));
  return std::pair{base::UniqueFd(fds[0]), base::UniqueFd(fds[1])};
}

// Writes `data` to a pipe whose reader may have gone. SIGPIPE is held back
// in this thread and a pending one consumed, so that a child that exits
// without reading cannot end a process that does not ignore the signal.
void WriteInput(int fd, std::string_view data) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  const bool failed = !base::WriteAll(fd, data).has_value();
  if (failed && errno == EPIPE) {
    const struct timespec zero = {0, 0};
    // The zero timeout polls without blocking until no SIGPIPE is pending. This must come before
    // the old mask returns, or the signal would be delivered then.
    while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// 10000 ms gives "10s", 1500 ms gives "1500ms".
std::string FormatLimit(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{}s", limit.count() / 1000);
  return fmt::format("{}ms", limit.count());
}

}  // namespace

base::Result<RunResult> RunToEnd(const SpawnOptions& spawn, const RunOptions& options) {
  SpawnOptions opts = spawn;
  base::UniqueFd in_read, in_write, out_read, out_write;
  if (options.input) {
    VL_ASSIGN_OR_RETURN(auto p, Pipe());
    in_read = std::move(p.first);
    in_write = std::move(p.second);
    opts.stdin_fd = in_read.get();
  }
  if (options.capture_output) {
    VL_ASSIGN_OR_RETURN(auto p, Pipe());
    out_read = std::move(p.first);
    out_write = std::move(p.second);
    opts.stdout_fd = out_write.get();
  }
  VL_ASSIGN_OR_RETURN(auto child, Spawn(opts));
  // The child has its own copies. With out_write still open here the read loop would never see the
  // end of file, and with in_read open a write to a departed child could block instead of failing
  // with EPIPE.
  in_read.Reset();
  out_write.Reset();

  // The watchdog kills the group at the limit; its pipes then reach their
  // end and Wait returns.
  std::mutex mu;
  std::condition_variable_any cv;
  bool timed_out = false;
  std::jthread watchdog([&](std::stop_token stop) {
    std::unique_lock lock(mu);
    // The predicate is constantly false, so a timeout and a stop both come back as false; the next
    // check tells them apart.
    if (cv.wait_for(lock, stop, options.limit, [] { return false; })) return;
    if (stop.stop_requested()) return;
    timed_out = true;
    child.SignalGroup(SIGKILL);
  });

  if (options.input) {
    WriteInput(in_write.get(), *options.input);
    in_write.Reset();
  }
  RunResult result;
  if (options.capture_output) {
    char buf[4096];
    for (;;) {
      const ssize_t n = read(out_read.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // The inner min keeps the subtraction from wrapping. With a limit of 65536 and 65000 bytes
      // held, a read of 4096 adds 536; later reads add nothing but go on, so the child does not
      // stall on a full pipe.
      const size_t room = options.max_output - std::min(options.max_output, result.output.size());
      result.output.append(buf, std::min(room, static_cast<size_t>(n)));
    }
  }
  auto status = child.Wait();
  watchdog.request_stop();
  // After the join, `timed_out` can be read without the mutex.
  watchdog.join();
  if (!status) return base::Unexpected(status.error());
  if (timed_out) {
    return base::Unexpected(
        base::Error(fmt::format("timed out after {}", FormatLimit(options.limit))));
  }
  result.status = *status;
  return result;
}

std::optional<std::string> FailureText(const ExitStatus& status) {
  if (status.exited && status.code == 0) return std::nullopt;
  if (status.exited) return fmt::format("exit status {}", status.code);
  return fmt::format("killed by signal {}", status.signal);
}

std::string FindInPath(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos) return "";
  const char* path = std::getenv("PATH");
  if (path == nullptr) return "";
  for (const std::string& dir : base::Split(path, ':')) {
    // An empty entry in PATH means the working folder.
    const std::string candidate = base::JoinPath(dir.empty() ? "." : dir, name);
    struct stat st;
    // Folders can pass the X_OK check too, so the file type is tested first.
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return "";
}

}  // namespace vellicor::platform
