// What the kernel tells about processes: the host's boot time, a process's
// identity beyond its PID, signal probes and signals to process groups.
//
// A process identity is "linux-v1:" + the process's start time in clock
// ticks since boot (field 22 of /proc/PID/stat) + ":" + the boot id
// (/proc/sys/kernel/random/boot_id). A PID that the kernel hands to another
// process gets another start time, and a reboot another boot id, so equal
// identity texts prove that a PID still names the same process, also across
// daemon restarts. A zombie counts as gone: it runs nothing and can be
// signalled harmlessly, but it must not keep a run "alive".
//
// Signals are only ever sent to a PID or group id above 1 and never to the
// caller's own process group, so that no bad row can make the daemon signal
// everything or itself.
//
// Thread-safe: these functions keep no state but a cached boot id.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace vellicor::platform {

// The identity scheme written by this build.
inline constexpr std::string_view kIdentityScheme = "linux-v1";

// When the host booted ("btime" of /proc/stat), UTC.
base::Result<base::Time> BootTime();

// The kernel's boot id, read once and cached.
base::Result<std::string> BootID();

// The fields of /proc/PID/stat that the daemon uses.
struct ProcStat {
  std::string comm;  // the command name, without its parentheses
  char state = '?';  // 'R', 'S', 'Z', ...
  int64_t ppid = 0;
  int64_t pgrp = 0;
  int64_t session = 0;  // the session id
  // The controlling terminal as the kernel encodes it (major in bits 8-15,
  // minor in bits 0-7 and 20-31); 0 for none.
  int64_t tty_nr = 0;
  uint64_t start_ticks = 0;  // start time in clock ticks since boot
  uint64_t flags = 0;        // the kernel's PF_* flags
};
// Parses one /proc/PID/stat text. The command name may hold spaces and
// ')' itself, so the fields are counted from its last ')'.
base::Result<ProcStat> ParseProcStat(std::string_view text);
// Reads /proc/PID/stat. An error with errno ENOENT or ESRCH when there is no
// such process.
base::Result<ProcStat> ReadProcStat(pid_t pid);

// Whether a state letter means the process is gone (zombie or dead).
bool IsGoneState(char state);

// Whether the record is a kernel thread's: it has no memory of its own, so
// no environment or command line.
bool IsKernelThread(const ProcStat& st);

// "linux-v1:<start ticks>:<boot id>".
std::string FormatIdentity(uint64_t start_ticks, std::string_view boot_id);

// The result of a signal-0 probe.
enum class Probe {
  kExists,         // the signal could be sent
  kNotPermitted,   // EPERM: the process exists but belongs to another user
  kNoSuchProcess,  // ESRCH
};
// Probes a PID with signal 0. Another failure is an error. pid <= 0 is
// refused (it would address a group or every process).
base::Result<Probe> ProbeProcess(pid_t pid);

// A process as the identity test sees it.
struct ProcessState {
  bool alive = false;    // exists and is not a zombie
  std::string identity;  // empty when not alive
  int64_t pgrp = 0;      // its process group, when alive
};
// The identity of a live process, or alive = false when there is none (or
// only a zombie). An error when the probe fails otherwise or the process
// record cannot be read (the process then may well be alive).
base::Result<ProcessState> InspectPid(pid_t pid);

// The identity of a process also when it has already exited: for a child of
// ours that is not reaped yet, whose PID cannot have been reused, the
// record still names it. A fast command may well be a zombie by the time
// its start is reported.
base::Result<std::string> ChildIdentity(pid_t pid);

// Sends `sig` to process group `pgid`. ESRCH is returned as an error with
// that errno, so callers decide what "already gone" means. Refuses
// pgid <= 1 and the caller's own group (EINVAL).
base::Status SignalProcessGroup(pid_t pgid, int sig);

// The path of this process's own executable, as the kernel names it
// (/proc/self/exe), read on the first call. Call it first thing in main:
// once an update has replaced the file, the kernel's name for it ends in
// " (deleted)". Empty when it cannot be read.
const std::string& OwnExecutable();

// When a process started, from its stat record (UTC, to the clock tick).
base::Result<base::Time> StartTime(const ProcStat& st);

// The processes of this user (effective uid; a non-dumpable process of ours
// counts, whose records show as root's) that `candidate` accepts by
// their stat record and whose environment holds `entry` ("NAME=value") as
// one whole entry, this process left out. A run whose process was never
// recorded is found this way by its run token. An error when a candidate's
// environment could not be read (it might be the one looked for) and none
// was found: then nobody can tell.
base::Result<std::vector<pid_t>> FindProcessesWithEnv(
    std::string_view entry, const std::function<bool(pid_t, const ProcStat&)>& candidate);

// Sends SIGKILL to every process of session `sid` (with `tty`, only those
// whose controlling terminal is that device), again and again until /proc
// shows none alive or `limit` has passed; the session leader goes last in
// each pass, since its death takes the terminal from the others. Processes
// that left the session (setsid) are not reached. Returns how many signals
// were sent.
// REQUIRES: `sid` names our session for sure: without `tty`, its leader is
// our unreaped child (WhileUnreaped); with it, the terminal stays open
// meanwhile, so that its number cannot pass to another session.
base::Result<int> KillSession(pid_t sid, std::optional<dev_t> tty,
                              std::chrono::milliseconds limit = std::chrono::seconds(2));

// Whether process group `pgid` still has a member that is not a zombie.
// Zombies are left out so that a reaper that is slow (or absent, as PID 1 of
// some containers) cannot keep a stopped group "alive".
base::Result<bool> ProcessGroupAlive(pid_t pgid);

}  // namespace vellicor::platform
