// Installing an update in two processes. The running daemon validates the
// manifest, downloads and verifies the asset, and starts a second copy of
// its own executable, the apply helper, in a new session; then it quits.
// The helper takes an install lock beside the executable, waits for the
// old daemon to exit, checks the staged file again, moves the old
// executable aside as a backup and the staged file into its place, and
// relaunches the new build to wait for its readiness (handshake.h), or
// rolls back. Every outcome goes to the result file beside the executable,
// which the next daemon reads at start.
//
// Files beside the target (its full path plus a suffix): ".update-lock"
// (the lock, never removed), ".old" (backup), ".update-failed" (a failed
// new build moved aside), ".update-ack" (readiness), ".update-result.json"
// (the outcome), ".update-error" (a plain-text note from elsewhere).
//
// Helper exit codes: 0 replaced (and ready, when relaunching); 1 lock busy
// (nothing written) or a failure before the replacement; 2 bad arguments
// or paths (nothing written); 3 blocked; 4 rolled back; 5 rollback failed.
//
// Helper command line: the switch, the daemon's PID, the staged path, the
// target, the SHA-256, the version (empty without relaunch), "relaunch" or
// "norelaunch", the release signature in hex, then the arguments the
// daemon was started with: every build the helper starts gets them, so a
// daemon started with "--port P" comes back on P.
//
// The swap never leaves the target without an executable: the current
// build is hard-linked to ".old" and the staged file renamed over the
// target in one step; a rollback does the same the other way round.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/files.h"
#include "internal/base/time.h"
#include "internal/update/check.h"

namespace vellicor::update {

inline constexpr std::string_view kApplySwitch = "--vl-apply-update";

inline constexpr int kExitLockBusyOrFailed = 1;
inline constexpr int kExitBadArguments = 2;
inline constexpr int kExitOtherInstancesRunning = 3;
inline constexpr int kExitReplacementRolledBack = 4;
inline constexpr int kExitReplacementUnrecoverable = 5;

inline const base::Error ErrNotNewer{
    "update: manifest version is not newer than the running build -- already up to date"};

struct ApplyOptions {
  bool Relaunch = false;
  // The daemon's own arguments (without the program name), for the builds
  // the helper starts.
  std::vector<std::string> Arguments;
};

struct HelperOptions {
  std::string ExpectedVersion;
  bool Relaunch = false;
  // The release's detached signature (raw bytes).
  std::string Signature;
  std::vector<std::string> Arguments;
};

using Progress = std::function<void(const std::string& stage)>;

struct ProcConflict {
  pid_t PID = 0;
  std::string Path;
};

// A child the helper started: the relaunched build or a restored one.
class ManagedProcess {
 public:
  virtual ~ManagedProcess() = default;
  virtual pid_t pid() const = 0;
  // Whether it has ended (without reaping it).
  virtual bool Done() = 0;
  // Kills it and waits up to 5 s for its end.
  virtual void Stop() = 0;
  // Lets it run on after the helper exits.
  virtual void Release() = 0;
};

// The helper's replaceable waits and actions. Tests and the test daemon
// shorten the waits; the defaults are the product's.
struct HelperHooks {
  base::Duration helper_wait = std::chrono::seconds(90);
  base::Duration late_exit_wait = std::chrono::minutes(10);
  base::Duration same_image_wait = std::chrono::seconds(5);
  base::Duration same_image_poll = std::chrono::milliseconds(250);
  base::Duration rename_retry_delay = std::chrono::milliseconds(250);
  int rename_retries = 20;
  base::Duration exit_probe = std::chrono::milliseconds(100);
  base::Duration readiness_timeout = std::chrono::seconds(90);
  base::Duration readiness_poll = std::chrono::milliseconds(250);
  base::Duration readiness_stability = std::chrono::seconds(2);
  base::Duration stop_wait = std::chrono::seconds(5);
  // How long a restarted previous build has to answer its health route.
  base::Duration restart_health_wait = std::chrono::seconds(60);
  // Whether the process is gone within the limit.
  std::function<bool(pid_t, base::Duration)> wait_parent_exit;
  // Other processes of the same executable (none on this platform).
  std::function<base::Result<std::vector<ProcConflict>>(const std::string&, pid_t)>
      same_image_processes;
  // Starts the executable with these arguments (after the program name)
  // and exactly this environment.
  std::function<base::Result<std::unique_ptr<ManagedProcess>>(const std::string&,
                                                              const std::vector<std::string>& args,
                                                              const std::vector<std::string>& env)>
      relaunch_process;
  // The health route a daemon started with these arguments serves; empty
  // when unknown (a restart is then taken on trust). The daemon's shell
  // sets it in the helper, since it alone knows how arguments name a port.
  std::function<std::string(const std::vector<std::string>& args)> health_url;
  // One rename attempt (replaced to inject failures).
  std::function<base::Status(const std::string&, const std::string&)> rename;
  // The own executable's path; empty when unknown.
  std::function<std::string()> own_executable;
  // Sleeps (the helper's polls).
  std::function<void(base::Duration)> sleep;
  // Called by the swap between the backup and the replacement (tests stop
  // the helper there).
  std::function<void()> after_backup;
};
// REQUIRES: changed at set-up only.
HelperHooks& Hooks();

// Validates, downloads, verifies and starts the helper for `target`.
base::Status ApplyWithOptions(const base::Context& ctx, const Manifest& m,
                              const std::string& target, const Progress& progress,
                              const ApplyOptions& opts);
base::Status SpawnApplyHelperWithOptions(const std::string& staged, const std::string& target,
                                         const std::string& sha, const HelperOptions& opts);

bool IsApplyHelperInvocation(const std::vector<std::string>& args);
// args[0] is the switch.
int RunApplyHelper(const std::vector<std::string>& args);

base::Status CheckHelperPaths(const std::string& staged, const std::string& target);

// The install lock on target + ".update-lock", taken without waiting.
class InstallLock {
 public:
  InstallLock() = default;
  InstallLock(InstallLock&&) noexcept = default;
  InstallLock& operator=(InstallLock&&) noexcept = default;
  ~InstallLock() { Release(); }
  bool acquired() const { return fd_.valid(); }
  void Release();

 private:
  friend InstallLock AcquireInstallLock(const std::string& target);
  base::UniqueFd fd_;
};
InstallLock AcquireInstallLock(const std::string& target);

// Whether the process ended (a zombie counts as ended) within `limit`.
bool WaitForProcessExit(pid_t pid, base::Duration limit);
base::Result<std::vector<ProcConflict>> WaitForSameImageQuiescence(const std::string& exe,
                                                                   pid_t self, base::Duration limit,
                                                                   base::Duration poll);
std::string FormatConflicts(const std::vector<ProcConflict>& conflicts);

// Hard-links target to target + ".old", renames staged over target and
// flushes the folder; the backup's path. The target holds an executable
// throughout: the old build until the rename, the new one after it.
base::Result<std::string> SwapInPlace(const std::string& staged, const std::string& target);
// Makes `link` a second name of `path`'s file (replacing any file there);
// a copy where the file system has no hard links.
base::Status LinkOrCopy(const std::string& path, const std::string& link);
// Flushes the folder's entries (a rename is durable only after this).
void SyncDir(const std::string& dir);
// Removes staged downloads (".vl-update-*") that a crash left beside the
// executable, and its ".old" backup; under the install lock, so nothing a
// helper is using goes. Whether anything was removed.
bool CleanupStaleFiles(const std::string& exe);
base::Status RenameWithRetry(const std::string& from, const std::string& to);

// Removes the backup named by the cleanup variable the daemon took at
// start, when it lies beside the own executable.
void CleanupIfRequested();

}  // namespace vellicor::update
