#include "internal/platform/process.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/text.h"

namespace vellicor::platform {

namespace {

template <typename T>
bool ParseNumber(std::string_view text, T* out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size();
}

// /proc files report their size as 0, so they are read until EOF.
base::Result<std::string> ReadProcFile(const std::string& path) {
  return base::ReadFileLimited(path, 1 << 16);
}

}  // namespace

base::Result<base::Time> BootTime() {
  auto text = ReadProcFile("/proc/stat");
  if (!text) return base::Unexpected(text.error().Wrap("boot time"));
  for (const std::string& line : base::Split(*text, '\n')) {
    if (!base::HasPrefix(line, "btime ")) continue;
    int64_t seconds = 0;
    if (!ParseNumber(base::TrimSpace(std::string_view(line).substr(6)), &seconds) || seconds <= 0) {
      return base::Unexpected(base::Errorf("boot time: bad btime line {}", base::Quote(line)));
    }
    return base::Time::FromUnix(seconds);
  }
  return base::Unexpected(base::Error("boot time: no btime in /proc/stat"));
}

base::Result<std::string> BootID() {
  static std::mutex mu;
  static std::optional<std::string> cached;
  std::lock_guard<std::mutex> lock(mu);
  if (cached) return *cached;
  auto text = ReadProcFile("/proc/sys/kernel/random/boot_id");
  if (!text) return base::Unexpected(text.error().Wrap("boot id"));
  std::string id(base::TrimSpace(*text));
  if (id.empty() || id.find(':') != std::string::npos) {
    return base::Unexpected(base::Errorf("boot id: unusable {}", base::Quote(id)));
  }
  cached = id;
  return id;
}

base::Result<ProcStat> ParseProcStat(std::string_view text) {
  const size_t open = text.find('(');
  const size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return base::Unexpected(base::Error("process stat: no command name"));
  }
  ProcStat st;
  st.comm = std::string(text.substr(open + 1, close - open - 1));
  // Fields 3 onwards, split on single spaces.
  std::vector<std::string_view> fields;
  std::string_view rest = text.substr(close + 1);
  size_t pos = 0;
  while (pos < rest.size()) {
    while (pos < rest.size() && (rest[pos] == ' ' || rest[pos] == '\n')) ++pos;
    size_t end = pos;
    while (end < rest.size() && rest[end] != ' ' && rest[end] != '\n') ++end;
    if (end > pos) fields.push_back(rest.substr(pos, end - pos));
    pos = end;
  }
  // fields[0] is field 3 (state); field 9 (flags) is fields[6], field 22
  // (starttime) fields[19].
  if (fields.size() < 20 || fields[0].size() != 1) {
    return base::Unexpected(base::Error("process stat: too few fields"));
  }
  st.state = fields[0][0];
  if (!ParseNumber(fields[1], &st.ppid) || !ParseNumber(fields[2], &st.pgrp) ||
      !ParseNumber(fields[3], &st.session) || !ParseNumber(fields[4], &st.tty_nr) ||
      !ParseNumber(fields[6], &st.flags) || !ParseNumber(fields[19], &st.start_ticks)) {
    return base::Unexpected(base::Error("process stat: bad number"));
  }
  return st;
}

base::Result<ProcStat> ReadProcStat(pid_t pid) {
  if (pid <= 0) return base::Unexpected(base::PosixError("process stat", EINVAL));
  VL_ASSIGN_OR_RETURN(auto text, ReadProcFile(fmt::format("/proc/{}/stat", pid)));
  auto st = ParseProcStat(text);
  if (!st) return base::Unexpected(st.error().Wrap(fmt::format("pid {}", pid)));
  return st;
}

bool IsGoneState(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

bool IsKernelThread(const ProcStat& st) {
  constexpr uint64_t kPfKthread = 0x00200000;
  return (st.flags & kPfKthread) != 0;
}

std::string FormatIdentity(uint64_t start_ticks, std::string_view boot_id) {
  return fmt::format("{}:{}:{}", kIdentityScheme, start_ticks, boot_id);
}

base::Result<Probe> ProbeProcess(pid_t pid) {
  if (pid <= 0) return base::Unexpected(base::PosixError(fmt::format("probe pid {}", pid), EINVAL));
  if (kill(pid, 0) == 0) return Probe::kExists;
  const int err = errno;
  if (err == ESRCH) return Probe::kNoSuchProcess;
  if (err == EPERM) return Probe::kNotPermitted;
  return base::Unexpected(base::PosixError(fmt::format("probe pid {}", pid), err));
}

namespace {

// The identity text of the process a stat record describes.
base::Result<std::string> IdentityOf(const ProcStat& st) {
  VL_ASSIGN_OR_RETURN(auto boot_id, BootID());
  return FormatIdentity(st.start_ticks, boot_id);
}

}  // namespace

base::Result<ProcessState> InspectPid(pid_t pid) {
  VL_ASSIGN_OR_RETURN(auto probe, ProbeProcess(pid));
  if (probe == Probe::kNoSuchProcess) return ProcessState{};
  auto st = ReadProcStat(pid);
  if (!st) {
    const int err = base::ErrnoOf(st.error());
    // The process may have ended between the probe and the read.
    if (err == ENOENT || err == ESRCH) {
      auto again = ProbeProcess(pid);
      if (again && *again == Probe::kNoSuchProcess) return ProcessState{};
    }
    return base::Unexpected(st.error());
  }
  if (IsGoneState(st->state)) return ProcessState{};
  VL_ASSIGN_OR_RETURN(auto identity, IdentityOf(*st));
  return ProcessState{true, std::move(identity), st->pgrp};
}

base::Result<std::string> ChildIdentity(pid_t pid) {
  VL_ASSIGN_OR_RETURN(auto st, ReadProcStat(pid));
  return IdentityOf(st);
}

base::Status SignalProcessGroup(pid_t pgid, int sig) {
  const std::string context = fmt::format("signal {} to process group {}", sig, pgid);
  if (pgid <= 1 || pgid == getpgrp()) return base::Unexpected(base::PosixError(context, EINVAL));
  if (kill(-pgid, sig) == 0) return {};
  return base::Unexpected(base::PosixError(context, errno));
}

namespace {

// Signal 0 to the group: whether the kernel still knows a member (zombies
// included).
base::Result<bool> GroupKnown(pid_t pgid) {
  if (kill(-pgid, 0) == 0 || errno == EPERM) return true;
  if (errno == ESRCH) return false;
  return base::Unexpected(base::PosixError(fmt::format("probe process group {}", pgid), errno));
}

// Whether the NUL-separated environment block holds `entry` whole.
bool HasEnvEntry(std::string_view block, std::string_view entry) {
  for (size_t pos = 0; pos < block.size();) {
    const size_t end = std::min(block.find('\0', pos), block.size());
    if (block.substr(pos, end - pos) == entry) return true;
    pos = end + 1;
  }
  return false;
}

// How long a live candidate's empty environment is read again: an exec
// lays the new one out within microseconds, unless the machine is busy.
constexpr auto kExecSettle = std::chrono::milliseconds(200);

// One process's environment; a process that is gone reads as empty.
base::Result<std::string> ReadEnviron(int proc_fd, const char* pid_name) {
  const std::string path = fmt::format("{}/environ", pid_name);
  base::UniqueFd fd(openat(proc_fd, path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT || errno == ESRCH) return std::string();
    return base::Unexpected(base::PosixError("open /proc/" + path, errno));
  }
  std::string out;
  char buf[16 * 1024];
  for (;;) {
    const ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ESRCH) return std::string();
      return base::Unexpected(base::PosixError("read /proc/" + path, errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

base::Result<base::Time> StartTime(const ProcStat& st) {
  auto boot = BootTime();
  if (!boot) return boot;
  const long hz = sysconf(_SC_CLK_TCK);
  if (hz <= 0) return base::Unexpected(base::Error("clock ticks per second unknown"));
  const auto hz64 = static_cast<uint64_t>(hz);
  return *boot + std::chrono::seconds(st.start_ticks / hz64) +
         std::chrono::nanoseconds((st.start_ticks % hz64) * 1'000'000'000 / hz64);
}

base::Result<std::vector<pid_t>> FindProcessesWithEnv(
    std::string_view entry, const std::function<bool(pid_t, const ProcStat&)>& candidate) {
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return base::Unexpected(base::PosixError("list /proc", errno));
  const uid_t uid = geteuid();
  const pid_t self = getpid();
  std::vector<pid_t> found;
  std::optional<base::Error> unreadable;
  while (dirent* e = readdir(dir)) {
    pid_t pid = 0;
    if (!ParseNumber(std::string_view(e->d_name), &pid) || pid <= 0 || pid == self) continue;
    // /proc/PID belongs to the process's effective uid: other users'
    // processes are never ours, and their environment is not read. One of
    // ours that made itself non-dumpable (ssh-agent does) shows as root's,
    // so root's candidates are read too: unreadable, they leave the answer
    // unknowable rather than wrongly "none".
    struct stat st;
    if (fstatat(dirfd(dir), e->d_name, &st, 0) != 0 || (st.st_uid != uid && st.st_uid != 0)) {
      continue;
    }
    // The stat record is readable whatever the process; its environment
    // only when its credentials match ours. Only candidates are read, so
    // that an unreadable process that cannot be the one looked for (one
    // started long before, PID 1) does not make the answer unknowable.
    auto stat = ReadProcStat(pid);
    if (!stat || !candidate(pid, *stat)) continue;
    auto env = ReadEnviron(dirfd(dir), e->d_name);
    // A process in the middle of an exec shows no environment for a moment
    // (its new image's is not laid out yet), which would read as "not the
    // one": a stop would then settle a run whose process goes on. Read it
    // again while it lives; one that stays empty carries no token.
    const auto settle_until = std::chrono::steady_clock::now() + kExecSettle;
    while (env && env->empty() && !IsKernelThread(*stat) &&
           std::chrono::steady_clock::now() < settle_until) {
      auto again = ReadProcStat(pid);
      if (!again || IsGoneState(again->state)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      env = ReadEnviron(dirfd(dir), e->d_name);
    }
    if (!env) {
      unreadable = env.error();
      continue;
    }
    if (HasEnvEntry(*env, entry)) found.push_back(pid);
  }
  closedir(dir);
  if (found.empty() && unreadable) return base::Unexpected(*unreadable);
  return found;
}

base::Result<bool> ProcessGroupAlive(pid_t pgid) {
  if (pgid <= 1) return base::Unexpected(base::PosixError("probe process group", EINVAL));
  auto known = GroupKnown(pgid);
  if (!known || !*known) return known;
  // Members exist; find one that is not a zombie.
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return base::Unexpected(base::PosixError("list /proc", errno));
  bool alive = false;
  bool seen_member = false;
  while (dirent* entry = readdir(dir)) {
    pid_t pid = 0;
    if (!ParseNumber(std::string_view(entry->d_name), &pid) || pid <= 0) continue;
    auto st = ReadProcStat(pid);
    if (!st || st->pgrp != pgid) continue;
    seen_member = true;
    if (!IsGoneState(st->state)) {
      alive = true;
      break;
    }
  }
  closedir(dir);
  if (alive || seen_member) return alive;
  // The kernel knew members that /proc did not show: they may have been
  // reaped meanwhile, or /proc hides them. Only the kernel can tell.
  return GroupKnown(pgid);
}

namespace {

// The kernel's "new" device encoding of tty_nr, for comparison with a
// dev_t from stat.
int64_t EncodeTtyNr(dev_t dev) {
  const uint64_t maj = major(dev);
  const uint64_t min = minor(dev);
  return static_cast<int64_t>((min & 0xff) | (maj << 8) | ((min & ~0xffULL) << 12));
}

}  // namespace

base::Result<int> KillSession(pid_t sid, std::optional<dev_t> tty,
                              std::chrono::milliseconds limit) {
  if (sid <= 1 || sid == getsid(0))
    return base::Unexpected(base::PosixError("kill session", EINVAL));
  // Not an optional: g++ 12 takes its value for uninitialised below.
  const bool match_tty = tty.has_value();
  const int64_t tty_nr = tty ? EncodeTtyNr(*tty) : 0;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int sent = 0;
  for (;;) {
    DIR* dir = opendir("/proc");
    if (dir == nullptr) return base::Unexpected(base::PosixError("list /proc", errno));
    std::vector<pid_t> members;
    bool leader = false;
    while (dirent* entry = readdir(dir)) {
      pid_t pid = 0;
      if (!ParseNumber(std::string_view(entry->d_name), &pid) || pid <= 1) continue;
      auto st = ReadProcStat(pid);
      if (!st || st->session != sid || IsGoneState(st->state)) continue;
      if (match_tty && st->tty_nr != tty_nr) continue;
      if (pid == sid) {
        leader = true;
      } else {
        members.push_back(pid);
      }
    }
    closedir(dir);
    if (leader) members.push_back(sid);
    for (pid_t pid : members) {
      if (kill(pid, SIGKILL) == 0) ++sent;
    }
    // A member may have forked between the listing and its signal: look
    // again until a pass finds nobody (a killed process that has not
    // finished dying yet is simply signalled again).
    if (members.empty()) return sent;
    if (std::chrono::steady_clock::now() >= deadline) {
      return base::Unexpected(
          base::Errorf("kill session {}: {} processes still alive", sid, members.size()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

const std::string& OwnExecutable() {
  static const std::string path = [] {
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }();
  return path;
}

}  // namespace vellicor::platform
