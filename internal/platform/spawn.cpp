#include "internal/platform/spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "internal/base/files.h"
#include "internal/base/thread_annotations.h"
#include "internal/platform/process.h"

extern char** environ;

namespace vellicor::platform {

namespace {

constexpr rlim_t kMaxOpenFiles = 1 << 20;

std::atomic<rlim_t> g_child_nofile{0};  // 0: not raised

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Owners of the two posix_spawn records.
struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};
struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

ExitStatus DecodeStatus(int status) {
  ExitStatus st;
  if (WIFEXITED(status)) {
    st.exited = true;
    st.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    st.signal = WTERMSIG(status);
  }
  return st;
}

// Everything the child of SpawnRestoringLimit needs, prepared before the
// fork: the child itself only makes system calls.
struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  int std_fds[3];
  int null_fd;
  const char* dir;  // nullptr: keep the working folder
  bool new_session;
  bool search_path;
  rlim_t nofile;  // 0: leave the limit as it is
  int tty_fd;     // -1: no controlling terminal
};

// posix_spawn cannot set a resource limit in the child, and setting one on
// the new PID afterwards races with the program it runs. So while the
// daemon's limit is raised, children start the way glibc's posix_spawn
// starts them (vfork: the parent thread waits until the child has exec'd),
// with the soft open-file limit restored before the exec. The child shares
// the parent's memory until then: it runs with every signal blocked, resets
// every handler to the default before unblocking, touches no memory but its
// own stack and `err`, and calls nothing but system calls.
// A child on a pseudo-terminal starts here too: it needs setsid and
// TIOCSCTTY between the fork and the exec, which posix_spawn cannot do.
base::Result<pid_t> SpawnRestoringLimit(const ChildPlan& plan) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  volatile int err = 0;
  const pid_t pid = vfork();
  if (pid == 0) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);  // KILL, STOP: EINVAL
#if defined(__GLIBC__)
    // glibc's sigaction refuses the signals it reserves for itself, and a
    // process started by some posix_spawn inherits those as ignored; only
    // the system call itself can make them default again.
    struct KernelSigaction {
      void (*handler)(int);
      unsigned long flags;
      void (*restorer)();
      unsigned long mask;
    } kdfl{SIG_DFL, 0, nullptr, 0};
    for (int sig = __SIGRTMIN; sig < SIGRTMIN; ++sig) {
      syscall(SYS_rt_sigaction, sig, &kdfl, nullptr, sizeof kdfl.mask);
    }
#endif
    if ((plan.new_session || plan.tty_fd >= 0 ? setsid() : setpgid(0, 0)) < 0) {
      err = errno;
      _exit(127);
    }
    if (plan.tty_fd >= 0 && ioctl(plan.tty_fd, TIOCSCTTY, 0) < 0) {
      err = errno;
      _exit(127);
    }
    rlimit rl{};
    if (plan.nofile != 0 && getrlimit(RLIMIT_NOFILE, &rl) == 0 && plan.nofile <= rl.rlim_max) {
      rl.rlim_cur = plan.nofile;
      if (setrlimit(RLIMIT_NOFILE, &rl) != 0) {
        err = errno;
        _exit(127);
      }
    }
    for (int target = 0; target < 3; ++target) {
      const int src = plan.tty_fd >= 0            ? plan.tty_fd
                      : plan.std_fds[target] >= 0 ? plan.std_fds[target]
                                                  : plan.null_fd;
      const int r = src == target ? fcntl(target, F_SETFD, 0) : dup2(src, target);
      if (r < 0) {
        err = errno;
        _exit(127);
      }
    }
    close_range(3, ~0U, 0);
    if (plan.dir != nullptr && chdir(plan.dir) != 0) {
      err = errno;
      _exit(127);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (plan.search_path) {
      execvpe(plan.path, plan.argv, plan.envp);
    } else {
      execve(plan.path, plan.argv, plan.envp);
    }
    err = errno;
    _exit(127);
  }
  const int fork_errno = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return base::Unexpected(base::PosixError("vfork", fork_errno));
  if (err != 0) {
    // The program did not start; the child has exited.
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return base::Unexpected(base::PosixError("exec", err));
  }
  return pid;
}

}  // namespace

struct Child::State {
  pid_t pid = 0;
  std::mutex mu;
  bool reaped GUARDED_BY(mu) = false;
  std::optional<ExitStatus> status GUARDED_BY(mu);
};

Child::Child() = default;

Child::~Child() {
  if (state_ == nullptr) return;
  bool reaped;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    reaped = state_->reaped;
  }
  if (!reaped) {
    SignalGroup(SIGKILL);
    (void)Wait();
  }
}

Child::Child(Child&& other) noexcept : state_(std::move(other.state_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    Child old(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

pid_t Child::pid() const { return state_ ? state_->pid : 0; }

base::Result<ExitStatus> Child::Wait() {
  if (state_ == nullptr) return base::Unexpected(base::PosixError("wait", ECHILD));
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->status) return *state_->status;
  }
  // Wait for the exit without reaping: the zombie keeps the PID (and the
  // group id) reserved while SignalGroup may still be called.
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->status) return *state_->status;  // another thread reaped it
    return base::Unexpected(base::PosixError(fmt::format("wait for pid {}", state_->pid), err));
  }
  std::lock_guard<std::mutex> lock(state_->mu);
  if (state_->status) return *state_->status;
  int status = 0;
  pid_t r;
  do {
    r = waitpid(state_->pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  state_->reaped = true;
  if (r < 0)
    return base::Unexpected(base::PosixError(fmt::format("reap pid {}", state_->pid), errno));
  state_->status = DecodeStatus(status);
  return *state_->status;
}

pid_t Child::Release() {
  const pid_t released = pid();
  state_.reset();
  return released;
}

bool Child::WhileUnreaped(const std::function<void()>& fn) {
  if (state_ == nullptr) return false;
  std::lock_guard<std::mutex> lock(state_->mu);
  if (state_->reaped) return false;
  fn();
  return true;
}

bool Child::SignalGroup(int sig) {
  if (state_ == nullptr) return false;
  std::lock_guard<std::mutex> lock(state_->mu);
  if (state_->reaped) return false;
  (void)SignalProcessGroup(state_->pid, sig);
  return true;
}

std::vector<std::string> DedupEnv(const std::vector<std::string>& env) {
  std::unordered_map<std::string_view, size_t> last;
  for (size_t i = 0; i < env.size(); ++i) {
    const size_t eq = env[i].find('=');
    if (eq == std::string::npos || eq == 0) continue;
    last[std::string_view(env[i]).substr(0, eq)] = i;
  }
  std::vector<std::string> out;
  out.reserve(last.size());
  for (size_t i = 0; i < env.size(); ++i) {
    const size_t eq = env[i].find('=');
    if (eq == std::string::npos || eq == 0) continue;
    if (last[std::string_view(env[i]).substr(0, eq)] == i) out.push_back(env[i]);
  }
  return out;
}

base::Result<Child> Spawn(const SpawnOptions& options) {
  if (options.path.empty()) return base::Unexpected(base::PosixError("spawn", ENOENT));
  std::vector<std::string> argv =
      options.argv.empty() ? std::vector<std::string>{options.path} : options.argv;
  std::vector<std::string> env = DedupEnv(options.env ? *options.env : CurrentEnvironment());

  std::vector<char*> c_argv = CStrings(argv);
  std::vector<char*> c_env = CStrings(env);
  const std::string context = fmt::format("spawn {}", options.path);
  pid_t pid = 0;

  const std::optional<rlim_t> child_limit = ChildOpenFileLimit();
  if (child_limit || options.terminal_fd >= 0) {
    base::UniqueFd null_fd(open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null_fd.valid()) return base::Unexpected(base::PosixError("open /dev/null", errno));
    const ChildPlan plan{options.path.c_str(),
                         c_argv.data(),
                         c_env.data(),
                         {options.stdin_fd, options.stdout_fd, options.stderr_fd},
                         null_fd.get(),
                         options.dir.empty() ? nullptr : options.dir.c_str(),
                         options.new_session,
                         options.search_path,
                         child_limit.value_or(0),
                         options.terminal_fd};
    auto spawned = SpawnRestoringLimit(plan);
    if (!spawned)
      return base::Unexpected(base::PosixError(context, base::ErrnoOf(spawned.error())));
    pid = *spawned;
  } else {
    SpawnAttr attr;
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    // A session leader also leads a new group; setpgid on it would fail.
    flags |= options.new_session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
    sigset_t all;
    sigfillset(&all);
#if defined(__GLIBC__)
    // glibc's sigfillset leaves out the signals it reserves for itself (those
    // below SIGRTMIN), and its posix_spawn sets every signal left out of this
    // set to SIG_IGN in the child, which survives the exec. Setting their bits
    // by hand makes them default too.
    constexpr int kBitsPerWord = 8 * sizeof(all.__val[0]);
    for (int sig = __SIGRTMIN; sig < SIGRTMIN; ++sig) {
      all.__val[(sig - 1) / kBitsPerWord] |= 1UL << ((sig - 1) % kBitsPerWord);
    }
#endif
    sigset_t none;
    sigemptyset(&none);
    int rc = posix_spawnattr_setflags(&attr.attr, flags);
    if (rc == 0) rc = posix_spawnattr_setpgroup(&attr.attr, 0);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr.attr, &all);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attr.attr, &none);
    if (rc != 0) return base::Unexpected(base::PosixError("spawn attributes", rc));

    FileActions fa;
    const int std_fds[3] = {options.stdin_fd, options.stdout_fd, options.stderr_fd};
    for (int target = 0; target < 3 && rc == 0; ++target) {
      rc = std_fds[target] >= 0
               ? posix_spawn_file_actions_adddup2(&fa.actions, std_fds[target], target)
               : posix_spawn_file_actions_addopen(&fa.actions, target, "/dev/null", O_RDWR, 0);
    }
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&fa.actions, 3);
    if (rc == 0 && !options.dir.empty()) {
      rc = posix_spawn_file_actions_addchdir_np(&fa.actions, options.dir.c_str());
    }
    if (rc != 0) return base::Unexpected(base::PosixError("spawn file actions", rc));

    rc = options.search_path ? posix_spawnp(&pid, options.path.c_str(), &fa.actions, &attr.attr,
                                            c_argv.data(), c_env.data())
                             : posix_spawn(&pid, options.path.c_str(), &fa.actions, &attr.attr,
                                           c_argv.data(), c_env.data());
    if (rc != 0) return base::Unexpected(base::PosixError(context, rc));
  }
  Child child;
  child.state_ = std::make_unique<Child::State>();
  child.state_->pid = pid;
  return child;
}

base::Result<PtyPair> OpenPty(uint16_t cols, uint16_t rows) {
  int master = -1, slave = -1;
  winsize ws{};
  ws.ws_col = cols;
  ws.ws_row = rows;
  if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0) {
    return base::Unexpected(base::PosixError("openpty", errno));
  }
  PtyPair pair{base::UniqueFd(master), base::UniqueFd(slave), 0};
  // Neither end may leak into children that other threads start meanwhile.
  if (fcntl(master, F_SETFD, FD_CLOEXEC) != 0 || fcntl(slave, F_SETFD, FD_CLOEXEC) != 0) {
    return base::Unexpected(base::PosixError("openpty: close-on-exec", errno));
  }
  struct stat st {};
  if (fstat(slave, &st) != 0) return base::Unexpected(base::PosixError("openpty: stat", errno));
  pair.tty = st.st_rdev;
  return pair;
}

base::Status ResizePty(int master_fd, uint16_t cols, uint16_t rows) {
  winsize ws{};
  ws.ws_col = cols;
  ws.ws_row = rows;
  if (ioctl(master_fd, TIOCSWINSZ, &ws) != 0) {
    return base::Unexpected(base::PosixError("resize terminal", errno));
  }
  return {};
}

base::Result<rlim_t> RaiseOpenFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) {
    return base::Unexpected(base::PosixError("get open-file limit", errno));
  }
  const rlim_t original = rl.rlim_cur;
  rlim_t target =
      rl.rlim_max == RLIM_INFINITY ? kMaxOpenFiles : std::min(rl.rlim_max, kMaxOpenFiles);
  if (target <= original) return original;
  rl.rlim_cur = target;
  if (setrlimit(RLIMIT_NOFILE, &rl) != 0) {
    return base::Unexpected(base::PosixError("raise open-file limit", errno));
  }
  rlim_t expected = 0;
  g_child_nofile.compare_exchange_strong(expected, original);
  return target;
}

std::optional<rlim_t> ChildOpenFileLimit() {
  const rlim_t limit = g_child_nofile.load();
  if (limit == 0) return std::nullopt;
  return limit;
}

}  // namespace vellicor::platform
