/*
 * Installs a downloaded release over the running executable, using two processes because the old
 * build must be gone before it is replaced. The running build checks the manifest, downloads and
 * verifies a staged file beside the target, then starts its own executable again as a detached
 * helper and hands the file over. The helper takes the install lock, waits for the first process
 * to exit, verifies the file again and renames it over the target, keeping the previous build as a
 * ".old" backup. With a relaunch, the new build must then pass VerifyReplacement while the lock is
 * held. Process, rename and sleep steps go through the shared Hooks() table.
 */
#include "internal/update/apply.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "internal/base/cleanup.h"
#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/base/random.h"
#include "internal/base/text.h"
#include "internal/platform/process.h"
#include "internal/platform/spawn.h"
#include "internal/update/config.h"
#include "internal/update/handshake.h"
#include "internal/update/verify.h"
#include "internal/update/version.h"

namespace vellicor::update {
namespace {

using base::Errorf;
using base::Unexpected;
using SteadyClock = std::chrono::steady_clock;

// Owns one started build until it is stopped or released. After either, child_ is no longer valid,
// so later calls find nothing to do and the destructor leaves the process alone.
class SpawnedProcess final : public ManagedProcess {
 public:
  explicit SpawnedProcess(platform::Child child) : child_(std::move(child)) {}
  ~SpawnedProcess() override {
    // A child that was neither released nor stopped is stopped: the helper
    // never leaves a build it gave up on running.
    if (child_.valid()) Stop();
  }
  pid_t pid() const override { return child_.valid() ? child_.pid() : 0; }
  // Only looks and never reaps, so the PID stays taken until Stop collects it. A process with no
  // stat entry counts as ended too.
  bool Done() override {
    if (!child_.valid()) return true;
    // Nobody reaps it but us, so its end shows as a zombie.
    auto st = platform::ReadProcStat(child_.pid());
    return !st || platform::IsGoneState(st->state);
  }
  void Stop() override {
    if (!child_.valid()) return;
    // SpawnManaged puts the child in a session of its own, so this reaches the child's group and
    // not the helper's.
    child_.SignalGroup(SIGKILL);
    const auto deadline = SteadyClock::now() + Hooks().stop_wait;
    while (!Done() && SteadyClock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Wait is called only once the child is known to have ended, so it cannot block past the
    // deadline above.
    if (Done()) {
      (void)child_.Wait();
    } else {
      child_.Release();  // it ignores even SIGKILL for now; do not hang on it
    }
  }
  void Release() override { child_.Release(); }

 private:
  platform::Child child_;
};

// `args` must not hold the program name: the path is put in front of them as argv[0].
base::Result<std::unique_ptr<ManagedProcess>> SpawnManaged(const std::string& path,
                                                           const std::vector<std::string>& args,
                                                           const std::vector<std::string>& env) {
  platform::SpawnOptions opts;
  opts.path = path;
  opts.argv = {path};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.env = env;
  opts.new_session = true;
  VL_ASSIGN_OR_RETURN(auto child, platform::Spawn(opts));
  return std::unique_ptr<ManagedProcess>(new SpawnedProcess(std::move(child)));
}

// Makes a single attempt; RenameWithRetry repeats it through the hook. An existing `to` is
// replaced in one step, so a reader of that name finds either the old file or the new one.
base::Status RenameOnce(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Unexpected(base::PosixError(fmt::format("rename {} {}", from, to), errno));
  }
  return {};
}

HelperHooks DefaultHooks() {
  HelperHooks h;
  h.wait_parent_exit = WaitForProcessExit;
  // Reports no other processes, so with this default WaitForSameImageQuiescence returns an empty
  // list on its first pass.
  h.same_image_processes = [](const std::string&, pid_t) {
    return base::Result<std::vector<ProcConflict>>(std::vector<ProcConflict>{});
  };
  h.relaunch_process = SpawnManaged;
  h.health_url = [](const std::vector<std::string>&) { return std::string(); };
  h.rename = RenameOnce;
  h.own_executable = [] { return platform::OwnExecutable(); };
  h.sleep = [](base::Duration d) { std::this_thread::sleep_for(d); };
  return h;
}

// Best effort: a file that is already gone or cannot be removed does not change the caller's
// outcome.
void RemoveFile(const std::string& path) { (void)unlink(path.c_str()); }

// Records "failed" and, when relaunching, starts the unchanged previous
// executable again. The result comes first, so that the restarted build
// counts the failure when it starts.
int FailBeforeReplacement(const std::string& target, const std::string& version, bool relaunch,
                          const std::string& reason, const std::vector<std::string>& args) {
  if (relaunch) {
    RecordFailureAndRestart(target, version, reason, args, RestartKind::kUnchanged);
  } else {
    RecordResult(target, "failed", version, reason);
  }
  // The same code as for a busy lock; what tells the two apart is the result recorded above.
  return kExitLockBusyOrFailed;
}

// Accepts digits only: "12" passes, while "", "-1", "+5" and " 7" fail. Range is left to the
// caller.
bool IsDecimal(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Created on first use and never deleted, so it stays usable while other statics are destroyed.
// The reference is writable, and a change is seen by all later callers.
HelperHooks& Hooks() {
  static HelperHooks* hooks = new HelperHooks(DefaultHooks());
  return *hooks;
}

// Success means that the helper has started, not that the update is installed. The caller must
// then exit, since the helper waits for this PID before it touches the target. The cheap checks
// come before any network access.
base::Status ApplyWithOptions(const base::Context& ctx, const Manifest& m,
                              const std::string& target, const Progress& progress,
                              const ApplyOptions& opts) {
  auto report = [&](const std::string& stage) {
    if (progress) progress(stage);
  };
  if (auto s = m.Validate(m.Binary); !s) return s;
  const std::string name = base::BaseName(target);
  if (!base::EqualFold(name, m.Binary)) {
    return Unexpected(
        Errorf("update: manifest is for {} but the install target is {} -- refusing to install one "
               "binary over another",
               base::Quote(m.Binary), base::Quote(name)));
  }
  // A development build skips the comparison and may install any version; a release build accepts
  // only a newer one.
  if (!IsDev(Version()) && !IsNewer(Version(), m.Version)) return Unexpected(ErrNotNewer);
  // Nothing is fetched for a release this build could never install.
  if (!CanInstallUpdates()) return Unexpected(ErrNoSigningKey.Wrap("verify"));

  report("Downloading update...");
  // The signature first: a release that cannot pass is not downloaded.
  std::string signature;
  if (HasSigningKey()) {
    auto sig = FetchSignature(ctx, m);
    if (!sig) return Unexpected(sig.error().Wrap("verify"));
    signature = std::move(*sig);
  }
  // Staged in the target's own directory, so that the final rename stays on one file system and
  // CheckHelperPaths accepts the file.
  auto staged = Download(ctx, m.URL, base::DirName(target), m.Size);
  if (!staged) return Unexpected(staged.error().Wrap("download"));
  // Removed unless handed over to the helper.
  base::Cleanup remove_staged([&path = *staged] { RemoveFile(path); });

  report("Verifying...");
  // The hash ties the file to the manifest, then VerifyForInstall judges it with the signature.
  // The helper repeats both checks before the swap.
  if (auto s = VerifyHash(*staged, m.SHA256); !s) return Unexpected(s.error().Wrap("verify"));
  if (auto s = VerifyForInstall(*staged, signature); !s) {
    return Unexpected(s.error().Wrap("verify"));
  }
  if (InterimWindowActive()) report(InterimNoticeLine());

  report("Installing...");
  HelperOptions helper{opts.Relaunch ? m.Version : "", opts.Relaunch, signature, opts.Arguments};
  if (auto s = SpawnApplyHelperWithOptions(*staged, target, m.SHA256, helper); !s) {
    return Unexpected(s.error().Wrap("install"));
  }
  // From here the helper owns the staged file. Cancelling any earlier would leave the file behind
  // if the spawn failed.
  remove_staged.Cancel();
  report("Restarting...");
  return {};
}

base::Status SpawnApplyHelperWithOptions(const std::string& staged, const std::string& target,
                                         const std::string& sha, const HelperOptions& opts) {
  const std::string own = Hooks().own_executable();
  if (own.empty()) {
    return Unexpected(Errorf("update: resolve own executable path: {}",
                             "the running executable's path is unknown"));
  }
  // The helper is this same executable and may replace only itself, so a different target is
  // refused before anything is started.
  if (!SamePath(own, target)) {
    return Unexpected(Errorf("update: refusing to update {} from an executable running at {}",
                             base::Quote(target), base::Quote(own)));
  }
  platform::SpawnOptions spawn;
  spawn.path = own;
  // The order is a contract with RunApplyHelper, which reads its arguments by position, counting
  // from the switch as 0: PID 1, staged file 2, target 3, hash 4, version 5, relaunch flag 6,
  // signature 7, daemon arguments from 8. Empty values are still passed, to keep the later ones in
  // place. The signature travels as hex because raw bytes could hold a NUL, which would end the
  // argument early.
  spawn.argv = {own,
                std::string(kApplySwitch),
                std::to_string(getpid()),
                staged,
                target,
                sha,
                opts.ExpectedVersion,
                opts.Relaunch ? "relaunch" : "norelaunch",
                base::HexEncode(opts.Signature)};
  spawn.argv.insert(spawn.argv.end(), opts.Arguments.begin(), opts.Arguments.end());
  // The helper must outlive this process, so it gets its own session and misses signals sent to
  // this one's group.
  spawn.new_session = true;
  auto child = platform::Spawn(spawn);
  if (!child) return Unexpected(child.error().Wrap("update: start update helper"));
  // Not waited for: the helper itself waits for this process to exit, so each would wait for the
  // other.
  child->Release();
  return {};
}

// Takes the full argv, program name included, whereas RunApplyHelper expects the list to start at
// the switch.
bool IsApplyHelperInvocation(const std::vector<std::string>& args) {
  return args.size() >= 2 && args[1] == kApplySwitch;
}

// Returns the helper's exit code. `args` starts at the switch, so the PID is args[1]. The first
// five entries are required; the later ones have defaults.
int RunApplyHelper(const std::vector<std::string>& args) {
  if (args.size() < 5 || !IsDecimal(args[1])) return kExitBadArguments;
  const auto pid = base::ParseInt(args[1]);
  // Keeps the casts to pid_t below from wrapping and rules out 0, which names no single process.
  if (!pid || *pid <= 0 || *pid > INT32_MAX) return kExitBadArguments;
  const std::string& staged = args[2];
  const std::string& target = args[3];
  const std::string& sha = args[4];
  // Relaunching is the default: only the exact word "norelaunch" in this position turns it off.
  const bool relaunch = !(args.size() > 6 && args[6] == "norelaunch");
  const std::string version = relaunch && args.size() > 5 ? args[5] : "";
  const std::string signature_hex = args.size() > 7 ? args[7] : "";
  // The min keeps the range valid for short lists: with 6 entries it starts at the end and is
  // empty, with 10 it holds the last two.
  const std::vector<std::string> daemon_args(args.begin() + std::min<size_t>(args.size(), 8),
                                             args.end());

  // Comes before anything else uses the paths, because the failure branches below delete `staged`.
  // Until this passes, it is only a name from the command line.
  if (auto s = CheckHelperPaths(staged, target); !s) return kExitBadArguments;
  // Taken before the wait, so that a second helper for the same target gives up at once instead of
  // queueing behind this one.
  InstallLock lock = AcquireInstallLock(target);
  if (!lock.acquired()) return kExitLockBusyOrFailed;

  HelperHooks& hooks = Hooks();
  bool gone = hooks.wait_parent_exit(static_cast<pid_t>(*pid), hooks.helper_wait);
  // A relaunch gets a second, additional wait.
  if (!gone && relaunch)
    gone = hooks.wait_parent_exit(static_cast<pid_t>(*pid), hooks.late_exit_wait);
  // The old build is still running, so the target is left alone and nothing is relaunched beside
  // it.
  if (!gone) {
    RemoveFile(staged);
    RecordResult(target, "blocked", version,
                 fmt::format("the process being updated (PID {}) did not exit within {}; close it "
                             "and retry",
                             *pid, base::FormatDuration(hooks.helper_wait)));
    return kExitOtherInstancesRunning;
  }

  // The helper runs from the target too, so it passes its own PID to be left out.
  auto conflicts =
      WaitForSameImageQuiescence(target, getpid(), hooks.same_image_wait, hooks.same_image_poll);
  if (!conflicts) {
    RemoveFile(staged);
    RecordResult(target, "blocked", version,
                 "could not safely inventory processes using this executable: " +
                     conflicts.error().message());
    // The old process has already exited and the target is unchanged, so it is started again
    // rather than leaving no daemon running. Without Release, the handle's destructor would kill
    // it at once.
    if (relaunch) {
      if (auto child = hooks.relaunch_process(target, daemon_args, HelperEnvironment())) {
        (*child)->Release();
      }
    }
    return kExitOtherInstancesRunning;
  }
  if (!conflicts->empty()) {
    RemoveFile(staged);
    RecordResult(target, "blocked", version,
                 "other Vellicor processes are still running (" + FormatConflicts(*conflicts) +
                     "); close them and check for updates again");
    return kExitOtherInstancesRunning;
  }

  // The file has lain on disk while the helper waited, so the earlier check in the other process
  // no longer vouches for it.
  if (auto s = VerifyHash(staged, sha); !s) {
    RemoveFile(staged);
    return FailBeforeReplacement(target, version, relaunch,
                                 "staged hash verification failed: " + s.error().message(),
                                 daemon_args);
  }
  // Undecodable hex becomes an empty signature, which VerifyForInstall judges like a missing one.
  const auto signature = HexDecode(signature_hex);
  if (auto s = VerifyForInstall(staged, signature ? *signature : ""); !s) {
    RemoveFile(staged);
    return FailBeforeReplacement(target, version, relaunch,
                                 "staged signature verification failed: " + s.error().message(),
                                 daemon_args);
  }
  // On failure the target still holds the previous build, which is what FailBeforeReplacement
  // relies on when it restarts it.
  auto backup = SwapInPlace(staged, target);
  if (!backup) {
    RemoveFile(staged);
    return FailBeforeReplacement(target, version, relaunch,
                                 "binary replacement failed: " + backup.error().message(),
                                 daemon_args);
  }
  // The lock stays held through the handshake, so that the new daemon's
  // start-up clean-up cannot take the backup a rollback needs.
  if (relaunch) return VerifyReplacement(target, *backup, version, daemon_args);
  // Without a relaunch no new process is there to be checked, so the completed swap itself counts
  // as success.
  RecordResult(target, "succeeded", "", "");
  return 0;
}

// Limits what the helper's command line can make it replace or delete: only its own executable,
// and only with a staged download lying beside it.
base::Status CheckHelperPaths(const std::string& staged, const std::string& target) {
  const std::string own = Hooks().own_executable();
  if (own.empty()) {
    return Unexpected(base::Error(
        "update: resolve own executable path: the running executable's path is unknown"));
  }
  if (!SamePath(own, target)) {
    return Unexpected(Errorf("update: helper may only replace its own executable ({}), not {}",
                             base::Quote(own), base::Quote(target)));
  }
  // lstat does not follow links, so a symbolic link is seen as one and fails the regular-file test
  // below.
  struct stat st;
  if (lstat(target.c_str(), &st) != 0) {
    return Unexpected(base::PosixError("lstat", errno).Wrap("update: stat install target"));
  }
  if (!S_ISREG(st.st_mode)) {
    return Unexpected(
        Errorf("update: install target {} is not a regular file", base::Quote(target)));
  }
  if (!SamePath(base::DirName(staged), base::DirName(target))) {
    return Unexpected(
        Errorf("update: staged file {} is not in the install directory", base::Quote(staged)));
  }
  const std::string name = base::BaseName(staged);
  // The length is tested first, so that a name shorter than the prefix is refused outright. Case
  // is ignored.
  if (name.size() < kStagedPrefix.size() ||
      !base::EqualFold(std::string_view(name).substr(0, kStagedPrefix.size()), kStagedPrefix)) {
    return Unexpected(Errorf("update: {} is not a staged update download", base::Quote(staged)));
  }
  if (lstat(staged.c_str(), &st) != 0) {
    return Unexpected(base::PosixError("lstat", errno).Wrap("update: stat staged file"));
  }
  if (!S_ISREG(st.st_mode)) {
    return Unexpected(Errorf("update: staged file {} is not a regular file", base::Quote(staged)));
  }
  return {};
}

// Closing the descriptor drops the flock; the lock file itself stays.
void InstallLock::Release() { fd_.Reset(); }

// Never blocks. If the file cannot be opened or another holder has the lock, the returned object
// is simply not acquired. The lock sits on a separate file because the swap puts a different file
// under the target's name.
InstallLock AcquireInstallLock(const std::string& target) {
  InstallLock lock;
  base::UniqueFd fd(open((target + ".update-lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) return lock;
  if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return lock;
  lock.fd_ = std::move(fd);
  return lock;
}

// Probes before it looks at the clock, so even a zero limit gets one check. A probe that fails
// does not count as an exit; the loop goes on until the deadline.
bool WaitForProcessExit(pid_t pid, base::Duration limit) {
  const auto deadline = SteadyClock::now() + limit;
  for (;;) {
    auto probe = platform::ProbeProcess(pid);
    if (probe && *probe == platform::Probe::kNoSuchProcess) return true;
    // A parent that has not reaped it keeps a zombie: it runs nothing.
    if (auto st = platform::ReadProcStat(pid); st && platform::IsGoneState(st->state)) return true;
    if (SteadyClock::now() >= deadline) return false;
    Hooks().sleep(Hooks().exit_probe);
  }
}

// An empty list means that the executable is quiet. Processes still there at the deadline come
// back as a list, not as an error; a failed inventory returns at once, without another try.
base::Result<std::vector<ProcConflict>> WaitForSameImageQuiescence(const std::string& exe,
                                                                   pid_t self, base::Duration limit,
                                                                   base::Duration poll) {
  const auto deadline = SteadyClock::now() + limit;
  for (;;) {
    auto found = Hooks().same_image_processes(exe, self);
    if (!found) return found;
    std::vector<ProcConflict> conflicts;
    for (const auto& c : *found) {
      if (c.PID > 0 && c.PID != self) conflicts.push_back(c);
    }
    // Sorted, so that the recorded message lists them in a steady order.
    std::sort(conflicts.begin(), conflicts.end(),
              [](const ProcConflict& a, const ProcConflict& b) { return a.PID < b.PID; });
    if (conflicts.empty() || SteadyClock::now() >= deadline) return conflicts;
    Hooks().sleep(poll);
  }
}

// For PIDs 12 and 40 this gives "PID 12, PID 40".
std::string FormatConflicts(const std::vector<ProcConflict>& conflicts) {
  std::vector<std::string> parts;
  for (const auto& c : conflicts) parts.push_back(fmt::format("PID {}", c.PID));
  return base::JoinStrings(parts, ", ");
}

// The target's name exists throughout: the backup is added beside it, then the rename replaces it
// in one step. Returns the backup's path, which a rollback needs.
base::Result<std::string> SwapInPlace(const std::string& staged, const std::string& target) {
  const std::string backup = target + ".old";
  if (auto s = LinkOrCopy(target, backup); !s) return Unexpected(s.error());
  // Runs while the backup exists and the target is still the previous build.
  if (Hooks().after_backup) Hooks().after_backup();
  if (auto s = RenameWithRetry(staged, target); !s) {
    // The target never changed; the backup of it is not needed.
    RemoveFile(backup);
    return Unexpected(s.error());
  }
  // Flushes the directory, so that the new entry is not lost if the machine goes down just after
  // the swap.
  SyncDir(base::DirName(target));
  return backup;
}

base::Status LinkOrCopy(const std::string& path, const std::string& link) {
  // link() fails if the name exists, so a backup left from an earlier update has to go first.
  RemoveFile(link);
  if (::link(path.c_str(), link.c_str()) == 0) return {};
  // Saved at once, before later calls can overwrite errno.
  const int err = errno;
  // These errors mean that a hard link cannot be made here, so a copy is tried. Any other, such as
  // EACCES or ENOSPC, is returned.
  if (err != EPERM && err != ENOTSUP && err != EOPNOTSUPP && err != EMLINK && err != EXDEV) {
    return Unexpected(base::PosixError(fmt::format("link {} {}", path, link), err));
  }
  // A file system without hard links: a copy, flushed before it counts.
  auto data = base::ReadFile(path);
  if (!data) return Unexpected(data.error());
  struct stat st;
  // Keeps the permission bits, so that the copy can be executed like the original.
  const mode_t mode = stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0755;
  return base::WriteFileAtomic(link, *data, mode);
}

void SyncDir(const std::string& dir) {
  base::UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) (void)fsync(fd.get());
}

// Returns true only if at least one file was removed; a busy lock gives false, just as finding
// nothing does.
bool CleanupStaleFiles(const std::string& exe) {
  if (exe.empty()) return false;
  const std::string dir = base::DirName(exe);
  std::vector<std::string> staged;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d)) {
      if (base::HasPrefix(e->d_name, kStagedPrefix))
        staged.push_back(base::JoinPath(dir, e->d_name));
    }
    closedir(d);
  }
  struct stat st;
  const bool have_backup = lstat((exe + ".old").c_str(), &st) == 0 && S_ISREG(st.st_mode);
  // A look without the lock first, so that a start with nothing to clean neither creates the lock
  // file nor competes for it.
  if (staged.empty() && !have_backup) return false;
  // A helper holds this lock until its handshake is over, so its staged file and backup are out of
  // reach here.
  InstallLock lock = AcquireInstallLock(exe);
  if (!lock.acquired()) return false;
  bool removed = false;
  for (const std::string& path : staged) {
    // A download in progress holds a lock on its file; it is no leftover.
    base::UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.valid() && flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && unlink(path.c_str()) == 0) {
      removed = true;
    }
  }
  // Checked afresh, since the first look was made before the lock was held.
  if (lstat((exe + ".old").c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      unlink((exe + ".old").c_str()) == 0) {
    removed = true;
  }
  return removed;
}

base::Status RenameWithRetry(const std::string& from, const std::string& to) {
  const HelperHooks& hooks = Hooks();
  base::Status last;
  for (int attempt = 0; attempt < hooks.rename_retries; ++attempt) {
    last = hooks.rename(from, to);
    if (last) return last;
    // Sleeps only between attempts: with 3 retries there are three renames and at most two pauses,
    // and the last error is returned without delay.
    if (attempt + 1 < hooks.rename_retries) hooks.sleep(hooks.rename_retry_delay);
  }
  return last;
}

// The path comes from the environment, so it is removed only if it ends in ".old", in any case,
// and lies in this executable's own directory.
void CleanupIfRequested() {
  const std::string& path = TakeUpdateEnvironment().cleanup_path;
  if (path.empty() || !base::HasSuffix(base::ToLowerASCII(path), ".old")) return;
  const std::string own = Hooks().own_executable();
  if (own.empty() || !SamePath(base::DirName(path), base::DirName(own))) return;
  RemoveFile(path);
}

}  // namespace vellicor::update
