// Interactive shells on pseudo-terminals inside the daemon, for the hosted
// web application's terminal page.
//
// The `Manager` keeps the table of sessions and the single-use viewer
// tickets. Each `Session` keeps its most recent output (a ring of 256 KiB)
// so that a viewer who joins late sees the screen's history, and fans live
// output out to any number of viewers through bounded queues: the pump never
// waits for a viewer, and one that falls 256 chunks behind is dropped (its
// drop hook lets its connection go at once). The history grows with the
// output, so a session that printed little costs little.
//
// Threads: each session has a waiter (reaps the process) and a pump (reads
// the terminal); both end with the session, the pump joins the waiter, and
// the manager joins the pump of an ended session the next time it reaps.
// At most kMaxEnded ended sessions stay listed, the oldest ends dropped
// first. Viewers read their queues on their own threads. Lock order:
// the manager's lock before a session's, a session's before a viewer
// queue's; no path takes the manager's lock while holding a session's.
// Processes are started and killed outside the manager's lock. Every method
// is thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/json_writer.h"
#include "internal/base/thread_annotations.h"
#include "internal/base/time.h"

namespace vellicor::terminal {

inline constexpr int kMaxSessions = 8;           // live sessions at most
inline constexpr size_t kRingSize = 256 * 1024;  // output kept for replay
inline constexpr base::Duration kExitedKeep = std::chrono::hours(1);
inline constexpr size_t kMaxEnded = 32;  // ended sessions kept listed at most
inline constexpr base::Duration kTicketTTL = std::chrono::seconds(60);
inline constexpr size_t kChunkSize = 16 * 1024;    // one read of the terminal
inline constexpr size_t kViewerQueueChunks = 256;  // a viewer's queue
inline constexpr uint16_t kDefaultCols = 120;
inline constexpr uint16_t kDefaultRows = 30;

// A request to start a session. Command is used by the preset "launcher"
// only.
struct Spec {
  std::string Name{};
  std::string Preset{};
  std::string Command{};
  std::string Cwd{};
  uint16_t Cols = 0;
  uint16_t Rows = 0;
};

// The public view of a session.
struct Info {
  std::string ID;  // 16 lower-case hex digits
  std::string Name;
  std::string Preset;
  std::string Cwd;
  base::Time StartedAt;  // UTC
  bool Exited = false;
  int ExitCode = 0;  // the exit status once ended; -1 after a signal
  int Clients = 0;   // viewers subscribed right now (snapshots only)
};
// {"id", "name", "preset", "cwd", "started_at", "exited", "exit_code", "clients"}.
void WriteInfo(base::json::Writer& w, const Info& info);

// What a session needs of its process.
class Pty {
 public:
  // What one Read brought.
  struct ReadResult {
    size_t n = 0;        // bytes read into the buffer
    bool ended = false;  // the terminal is closed or nobody holds its other end
  };
  virtual ~Pty() = default;
  // Closes the terminal. Called once, by the pump, after its last Read.
  virtual void Close() = 0;
  // Ends the process and everything on its terminal.
  virtual void Kill() = 0;
  // Waits at most `timeout` (forever when negative) for output. Returns at
  // once, with n = 0, when the process has been reaped since the last call.
  virtual ReadResult Read(char* buf, size_t len, std::chrono::milliseconds timeout) = 0;
  virtual base::Status Resize(uint16_t cols, uint16_t rows) = 0;
  // Blocks until the process ends: 0, its non-zero exit status, or -1
  // after a signal or a failed wait.
  virtual int Wait() = 0;
  // Writes all of `data` as keyboard input.
  virtual base::Status Write(std::string_view data) = 0;
};

using SpawnFn = std::function<base::Result<std::unique_ptr<Pty>>(const Spec&)>;

// Starts the session's program on a new pseudo-terminal in a new session
// (preset "shell": $SHELL -l; "claude": $SHELL -lc claude; "launcher":
// $SHELL -lc <command>; "pwsh": pwsh -NoLogo), in Cwd (empty: the daemon's
// folder), with ChildEnv of the daemon's environment. REQUIRES: Cols and
// Rows set.
base::Result<std::unique_ptr<Pty>> StartPTY(const Spec& spec);

// The environment of a terminal's program: `env` without the entries whose
// upper-cased name begins "VELLICOR_" or "CLERK_" and without TERM and
// COLORTERM, then "TERM=xterm-256color" and "COLORTERM=truecolor".
std::vector<std::string> ChildEnv(const std::vector<std::string>& env);

// "shell", "claude", and "pwsh" when PwshPath finds it.
std::vector<std::string> Presets();
// The full path of "pwsh" on the daemon's PATH; empty when not found.
std::string PwshPath();

using Chunk = std::shared_ptr<const std::string>;

// One viewer's queue of output chunks: bounded, filled by the pump without
// waiting, drained by the viewer.
class ViewerQueue {
 public:
  enum class Next { kChunk, kEnded, kInterrupted };

  // Blocks until a chunk is there (kChunk, stored in *out), the queue was
  // closed and is empty (kEnded), or Interrupt was called (kInterrupted).
  Next Pop(Chunk* out);
  // Appends unless the queue is closed or full; false when full.
  bool Offer(Chunk chunk);
  // No more chunks: Pop returns what is queued, then kEnded.
  void Close();
  // Close, for a viewer that fell behind: runs the drop hook too.
  void Drop();
  // `hook` runs (once, on the dropping thread, under the session's lock)
  // when the queue is dropped; at once when it already was. It must not
  // call back into the session.
  void OnDrop(std::function<void()> hook);
  // Wakes Pop at once with kInterrupted, now and from now on.
  void Interrupt();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Chunk> chunks_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  bool interrupted_ GUARDED_BY(mu_) = false;
  bool dropped_ GUARDED_BY(mu_) = false;
  std::function<void()> on_drop_ GUARDED_BY(mu_);
};

class Manager;

class Session {
 public:
  // What a new viewer gets: the history, then live output through its queue
  // (together every byte once, in order, until it is dropped).
  struct Subscription {
    std::string replay;
    std::shared_ptr<ViewerQueue> queue;
    std::function<void()> cancel;  // idempotent
  };

  Session(Info info, std::unique_ptr<Pty> pty, base::Clock* clock);
  // Kills the process if it still runs and waits for both threads.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Subscription Subscribe();
  // Keyboard input.
  base::Status Write(std::string_view data);
  // Accepts 2 <= cols <= 1000 and 1 <= rows <= 1000, else "bad size".
  base::Status Resize(uint16_t cols, uint16_t rows);
  // A copy of the info, with Clients filled in.
  Info Snapshot() const;
  // Blocks until the end is recorded or `timeout` passed; whether it was.
  bool WaitEnded(std::chrono::milliseconds timeout) const;

 private:
  friend class Manager;
  void Start();  // the waiter and the pump
  void Pump();
  void Fanout(Chunk chunk);
  void Kill();
  // Joins the pump once the end is recorded; the manager's reaping only.
  void JoinPump();
  bool EndedLocked() const REQUIRES(mu_) { return info_.Exited; }
  base::Time exit_at() const;

  base::Clock* const clock_;
  const std::unique_ptr<Pty> pty_;

  mutable std::mutex mu_;
  mutable std::condition_variable ended_cv_;
  Info info_ GUARDED_BY(mu_);
  base::Time exit_at_ GUARDED_BY(mu_);
  // The output history: at most kRingSize bytes, the oldest at
  // `ring_start_`. Until it holds kRingSize bytes it only grows (oldest at
  // 0); then it wraps around.
  std::string ring_ GUARDED_BY(mu_);
  size_t ring_start_ GUARDED_BY(mu_) = 0;
  std::set<std::shared_ptr<ViewerQueue>> subs_ GUARDED_BY(mu_);

  // The exit code handed from the waiter to the pump.
  std::mutex code_mu_;
  std::condition_variable code_cv_;
  std::optional<int> code_ GUARDED_BY(code_mu_);

  std::thread waiter_;  // joined by the pump, or by the destructor
  std::thread pump_;    // joined by JoinPump or the destructor
};

class Manager {
 public:
  struct Options {
    base::Clock* clock = nullptr;  // nullptr: the system clock
    // n bytes from a cryptographic source; nullptr: base::RandomBytes.
    std::function<std::string(size_t)> random;
    SpawnFn spawn;  // nullptr: StartPTY
  };
  struct Ticket {
    std::string text;  // 64 lower-case hex digits
    base::Time expires;
  };

  Manager();
  explicit Manager(Options options);
  // Kills every session.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Starts a session. Errors, in the order checked: "unknown preset %q",
  // "PowerShell 7 (pwsh) is not installed on this machine", "launcher has
  // no command", "cwd is not a directory", "too many terminal sessions",
  // then the start error.
  base::Result<Info> Create(Spec spec);
  // Every listed session, running or ended, after reaping.
  std::vector<Info> List();
  // Takes the session out of the table and kills its process; false when
  // the id names none.
  bool Kill(const std::string& id);
  // Empties the table and kills every session; returns once their ends are
  // recorded (a few seconds at most).
  void KillAll();
  // A ticket for a listed session (running or ended); nullopt otherwise.
  std::optional<Ticket> IssueTicket(const std::string& id);
  // The session a ticket admits to: spent by this first use, whatever
  // follows; null when unknown, expired, or its session is gone.
  std::shared_ptr<Session> Redeem(const std::string& ticket);

 private:
  // Drops expired tickets, ended sessions older than kExitedKeep and the
  // oldest ended ones beyond kMaxEnded, and joins the pumps of ended ones.
  void ReapLocked() REQUIRES(mu_);

  base::Clock* const clock_;
  const std::function<std::string(size_t)> random_;
  const SpawnFn spawn_;

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Session>> sessions_ GUARDED_BY(mu_);
  struct PendingTicket {
    std::string session;
    base::Time expires;
  };
  std::map<std::string, PendingTicket> tickets_ GUARDED_BY(mu_);  // by ticket text
};

}  // namespace vellicor::terminal
