// The processes of terminal sessions: a program on the slave side of a new
// pseudo-terminal, the daemon holding the master.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <shared_mutex>

#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/platform/process.h"
#include "internal/platform/spawn.h"
#include "internal/terminal/terminal.h"

extern char** environ;

namespace vellicor::terminal {

namespace {

// How long a blocked keyboard write waits per look at whether the terminal
// was closed meanwhile.
constexpr int kWritePollMs = 50;

class UnixPty final : public Pty {
 public:
  UnixPty(base::UniqueFd master, dev_t tty, platform::Child child, base::UniqueFd exited)
      : master_(std::move(master)),
        tty_(tty),
        child_(std::move(child)),
        exited_(std::move(exited)) {}

  ~UnixPty() override { Close(); }

  void Close() override {
    // Exclusive: no read, write, resize or kill scan uses the descriptor
    // while it goes, and a scan never trusts a terminal number that another
    // session may already have been given.
    std::unique_lock<std::shared_mutex> lock(fd_mu_);
    master_.Reset();
  }

  // Under job control a pipeline or an editor runs in a process group of
  // its own, which a signal to the shell's group misses: everything in the
  // shell's session goes. While the shell is unreaped its PID cannot be
  // reused, so the session id alone names ours; once it is reaped, only
  // processes on this session's terminal are taken for ours.
  void Kill() override {
    base::Result<int> killed = 0;
    const bool unreaped =
        child_.WhileUnreaped([&] { killed = platform::KillSession(child_.pid(), std::nullopt); });
    if (!unreaped) {
      std::shared_lock<std::shared_mutex> lock(fd_mu_);
      if (!master_.valid()) return;
      killed = platform::KillSession(child_.pid(), tty_);
    }
    if (!killed) base::Logf("terminal: kill session of pid {}: {}", child_.pid(), killed.error());
  }

  ReadResult Read(char* buf, size_t len, std::chrono::milliseconds timeout) override {
    std::shared_lock<std::shared_mutex> lock(fd_mu_);
    if (!master_.valid()) return {0, true};
    for (;;) {
      pollfd fds[2] = {{master_.get(), POLLIN, 0}, {exited_.get(), POLLIN, 0}};
      const int nfds = exit_seen_ ? 1 : 2;
      const int r = poll(fds, nfds, timeout.count() < 0 ? -1 : static_cast<int>(timeout.count()));
      if (r < 0) {
        if (errno == EINTR) continue;
        return {0, true};
      }
      if (r == 0) return {};
      if (fds[0].revents != 0) {
        const ssize_t n = read(master_.get(), buf, len);
        if (n > 0) return {static_cast<size_t>(n), false};
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        // EIO: no process holds the slave side any more.
        return {0, true};
      }
      if (nfds == 2 && fds[1].revents != 0) {
        exit_seen_ = true;
        return {};
      }
    }
  }

  base::Status Resize(uint16_t cols, uint16_t rows) override {
    std::shared_lock<std::shared_mutex> lock(fd_mu_);
    if (!master_.valid()) return base::Unexpected(base::PosixError("resize terminal", EBADF));
    return platform::ResizePty(master_.get(), cols, rows);
  }

  int Wait() override {
    auto st = child_.Wait();
    const uint64_t one = 1;
    (void)!write(exited_.get(), &one, sizeof one);
    if (!st) return -1;
    if (!st->exited) return -1;
    return st->code;
  }

  base::Status Write(std::string_view data) override {
    while (!data.empty()) {
      std::shared_lock<std::shared_mutex> lock(fd_mu_);
      if (!master_.valid()) return base::Unexpected(base::PosixError("write terminal", EBADF));
      const ssize_t n = write(master_.get(), data.data(), data.size());
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        // The program does not read its input: wait for room, looking now
        // and then whether the terminal went away.
        pollfd p{master_.get(), POLLOUT, 0};
        (void)poll(&p, 1, kWritePollMs);
        continue;
      }
      return base::Unexpected(base::PosixError("write terminal", n < 0 ? errno : EIO));
    }
    return {};
  }

 private:
  std::shared_mutex fd_mu_;  // exclusive to close the master, shared to use it
  base::UniqueFd master_;
  const dev_t tty_;
  platform::Child child_;
  base::UniqueFd exited_;   // an eventfd, signalled once the child is reaped
  bool exit_seen_ = false;  // pump thread only
};

}  // namespace

std::vector<std::string> ChildEnv(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  out.reserve(env.size() + 2);
  for (const std::string& entry : env) {
    const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    const std::string upper = base::ToUpperASCII(name);
    if (base::HasPrefix(upper, "VELLICOR_") || base::HasPrefix(upper, "CLERK_")) continue;
    // glibc's getenv takes the first of two entries with one name: an
    // inherited TERM would win over ours.
    if (name == "TERM" || name == "COLORTERM") continue;
    out.push_back(entry);
  }
  out.push_back("TERM=xterm-256color");
  out.push_back("COLORTERM=truecolor");
  return out;
}

std::string PwshPath() {
  const char* path = getenv("PATH");
  if (path == nullptr) return "";
  for (const std::string& dir : base::Split(path, ':')) {
    // An empty element means the working folder, which a daemon should not
    // trust for a program to run.
    if (dir.empty() || dir[0] != '/') continue;
    const std::string candidate = base::JoinPath(dir, "pwsh");
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

std::vector<std::string> Presets() {
  std::vector<std::string> out = {"shell", "claude"};
  if (!PwshPath().empty()) out.push_back("pwsh");
  return out;
}

base::Result<std::unique_ptr<Pty>> StartPTY(const Spec& spec) {
  const char* shell_env = getenv("SHELL");
  const std::string shell = shell_env != nullptr && shell_env[0] != '\0' ? shell_env : "/bin/sh";
  std::vector<std::string> argv;
  if (spec.Preset == "claude") {
    argv = {shell, "-lc", "claude"};
  } else if (spec.Preset == "launcher") {
    argv = {shell, "-lc", spec.Command};
  } else if (spec.Preset == "pwsh") {
    argv = {PwshPath(), "-NoLogo"};
  } else {
    argv = {shell, "-l"};
  }
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);

  VL_ASSIGN_OR_RETURN(auto pair, platform::OpenPty(spec.Cols, spec.Rows));
  // The pump waits on the terminal and on the reaping at once.
  base::UniqueFd exited(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!exited.valid()) return base::Unexpected(base::PosixError("eventfd", errno));
  // Keyboard writes must never block a viewer's thread for good.
  const int flags = fcntl(pair.master.get(), F_GETFL);
  if (flags < 0 || fcntl(pair.master.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return base::Unexpected(base::PosixError("terminal: non-blocking", errno));
  }

  platform::SpawnOptions opts;
  opts.path = argv[0];
  opts.argv = argv;
  opts.env = ChildEnv(env);
  opts.dir = spec.Cwd;
  opts.terminal_fd = pair.slave.get();
  VL_ASSIGN_OR_RETURN(auto child, platform::Spawn(opts));
  // Only the child holds the slave side now, so the master reads EIO once
  // the child and whatever it started have let go of it.
  pair.slave.Reset();
  return std::unique_ptr<Pty>(
      new UnixPty(std::move(pair.master), pair.tty, std::move(child), std::move(exited)));
}

}  // namespace vellicor::terminal
