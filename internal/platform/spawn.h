// The one way this system starts a child process, and the child's handle.
//
// `Spawn` uses posix_spawn so that a large, multi-threaded daemon never
// forks its address space. Every child:
//   - leads a new process group (or, on request, a new session), so that a
//     signal to the group reaches everything it starts there;
//   - starts with an empty signal mask and every signal at its default
//     disposition (the daemon ignores SIGPIPE; its children must not);
//   - inherits no descriptor above 2 (a leaked listener would keep the next
//     daemon from binding its port); descriptors 0-2 are the caller's or
//     /dev/null;
//   - gets its environment de-duplicated, the later of two entries with one
//     name winning;
//   - gets the soft open-file limit the daemon started with, even after
//     RaiseOpenFileLimit.
//
// posix_spawn cannot set a resource limit in the child, and setting one on
// the new PID afterwards races with the program it runs (which may already
// have read it), nor give it a controlling terminal. So while the daemon's
// limit is raised (RaiseOpenFileLimit), and for every child on a
// pseudo-terminal, children start through a vfork of our own, which does what posix_spawn
// does with the flags above and restores the soft open-file limit right
// before the exec; otherwise posix_spawn starts them. (A re-exec of our own
// executable as a wrapper was measured first: loading a 40-library daemon
// costs tens of milliseconds per child.)
//
// Children are reaped only through their `Child`: nothing in this system
// may call waitpid(-1) or wait().
//
// Thread-safe: Spawn may be called from any thread. A `Child` may be waited
// for by one thread while others signal it.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/files.h"

namespace vellicor::platform {

struct SpawnOptions {
  // The program: a path, or with search_path a name looked up in PATH.
  std::string path{};
  // The arguments, argv[0] included; empty means {path}.
  std::vector<std::string> argv{};
  // NAME=value entries; nullopt means the caller's own environment.
  std::optional<std::vector<std::string>> env{};
  // Descriptors to become the child's 0, 1 and 2; -1 means /dev/null.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // Working folder of the child; empty keeps the caller's.
  std::string dir{};
  // A new session instead of a new process group (terminal sessions); the
  // child still leads a group of its own.
  bool new_session = false;
  // Look `path` up in PATH (posix_spawnp), for programs such as xdg-open.
  bool search_path = false;
  // The slave side of a pseudo-terminal (OpenPty): the child starts in a
  // new session with it as its controlling terminal and as descriptors 0-2
  // (the three above are then unused). Such children always start through
  // the vfork path, since posix_spawn cannot acquire a controlling terminal.
  int terminal_fd = -1;
};

// A new pseudo-terminal pair. The master stays with the caller (close-on-
// exec); the slave goes to Spawn's terminal_fd and is then closed here.
struct PtyPair {
  base::UniqueFd master;
  base::UniqueFd slave;
  dev_t tty = 0;  // the slave's device number, as /proc names a process's terminal
};
// Opens a pair with the window size set before any program reads it.
base::Result<PtyPair> OpenPty(uint16_t cols, uint16_t rows);
// Sets the window size of the terminal whose master is `master_fd`; the
// foreground group gets SIGWINCH.
base::Status ResizePty(int master_fd, uint16_t cols, uint16_t rows);

// How a child ended.
struct ExitStatus {
  bool exited = false;  // exited normally with `code`
  int code = -1;
  int signal = 0;  // the signal that ended it, when not exited
};

// A started child process. Destroying a child that was not reaped kills its
// process group and reaps it, so no zombie and no stray group are left.
class Child {
 public:
  Child();
  ~Child();
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool valid() const { return state_ != nullptr; }
  pid_t pid() const;

  // Blocks until the child has ended and reaps it. Between its exit and the
  // reaping the PID stays reserved, so SignalGroup never reaches a process
  // that reused it.
  base::Result<ExitStatus> Wait();

  // Sends `sig` to the child's process group unless the child was reaped
  // already (then nothing is sent and false is returned). Safe to call from
  // any thread, also while another one is in Wait.
  bool SignalGroup(int sig);

  // Runs `fn` unless the child was reaped already, holding the reaping off
  // meanwhile: the child's PID (as a process, group or session id) cannot
  // pass to another process while `fn` runs. Returns whether it ran.
  bool WhileUnreaped(const std::function<void()>& fn);

  // Lets the child go: it is neither killed nor reaped when this handle
  // goes, and the handle becomes invalid. For children meant to outlive
  // their starter (a detached daemon, a relaunch after an update), which
  // start in a new session. One that ends before its starter stays a
  // zombie until the starter exits. Returns its PID (0 for an invalid one).
  pid_t Release();

 private:
  friend base::Result<Child> Spawn(const SpawnOptions& options);
  struct State;
  std::unique_ptr<State> state_;
};

// Starts a child as described above.
base::Result<Child> Spawn(const SpawnOptions& options);

// The environment entries with duplicates removed: of several entries with
// one name only the last is kept, at the place of that last entry. Entries
// without "=" are dropped.
std::vector<std::string> DedupEnv(const std::vector<std::string>& env);

// Raises the soft open-file limit to the hard limit (at most 1,048,576) and
// remembers the original for children. Call once, early at daemon start,
// before any thread spawns. Returns the new soft limit.
base::Result<rlim_t> RaiseOpenFileLimit();
// The soft open-file limit children get: the one before
// RaiseOpenFileLimit, or nullopt when it was not raised.
std::optional<rlim_t> ChildOpenFileLimit();

}  // namespace vellicor::platform
