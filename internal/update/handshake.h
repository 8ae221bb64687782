// After the swap: the helper relaunches the new build and trusts it only
// once it proves, through an acknowledgement file, that it serves its
// health route with the promised version and stays up; otherwise the
// helper stops it, puts the previous executable back and restarts that.
// The outcome goes to target + ".update-result.json", which the next
// daemon reads and deletes at start.
//
// The new daemon's side takes the four VELLICOR_UPDATE_* variables out of
// its environment first thing at start (TakeUpdateEnvironment), so that no
// child of it, and no build restored later from it, ever sees them: a
// restored build must never acknowledge an update or clear a failure count.
#pragma once

#include <stop_token>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/update/apply.h"

namespace vellicor::update {

// The variables between the helper and the new daemon.
inline constexpr const char* kEnvAckPath = "VELLICOR_UPDATE_ACK_PATH";
inline constexpr const char* kEnvExpectVersion = "VELLICOR_UPDATE_EXPECT_VERSION";
inline constexpr const char* kEnvAckToken = "VELLICOR_UPDATE_ACK_TOKEN";
inline constexpr const char* kEnvCleanupPath = "VELLICOR_UPDATE_CLEANUP_PATH";

// What the daemon was started with, taken out of the environment.
struct UpdateEnvironment {
  std::string ack_path;
  std::string expect_version;
  std::string ack_token;
  std::string cleanup_path;
};
// Reads and unsets the four variables (once; later calls return the
// first reading). REQUIRES: before any thread or child starts.
const UpdateEnvironment& TakeUpdateEnvironment();
// For tests: replaces what TakeUpdateEnvironment holds.
void SetUpdateEnvironmentForTesting(UpdateEnvironment env);

struct ReplacementResult {
  std::string Status;  // "succeeded", "failed" or "blocked"
  std::string Version;
  std::string Reason;
  base::Time Recorded;
};
void WriteReplacementResult(const std::string& target, const ReplacementResult& r);
// Writes a result recorded now.
void RecordResult(const std::string& target, std::string status, std::string version,
                  std::string reason);
// Which previous build a restart brings back: the one a rollback restored,
// or the one an update never replaced.
enum class RestartKind { kRestored, kUnchanged };
// Records "failed" with `reason`, then starts the executable at target
// again with the daemon's arguments and without the update variables, and
// waits until it serves its health route. The record comes first, so that
// the started build counts the failure when it reads the result; the
// final outcome (restarted, or nothing running) is logged and, while the
// started build has not consumed the first record, written over it. Once
// it has, the outcome is recorded without a version, so that the failure
// is counted once.
void RecordFailureAndRestart(const std::string& target, const std::string& version,
                             const std::string& reason, const std::vector<std::string>& args,
                             RestartKind kind);
// Waits until `child`, started with `args`, answers its health route with
// this build's version, at most restart_health_wait; an error says why not.
base::Status AwaitServing(ManagedProcess& child, const std::vector<std::string>& args);

// Helper side.
int VerifyReplacement(const std::string& target, const std::string& backup,
                      const std::string& expected, const std::vector<std::string>& args);
base::Result<std::string> NewReadinessToken();
base::Status AwaitReadiness(const std::string& ack_path, const std::string& expected,
                            const std::string& token, ManagedProcess* child, base::Duration timeout,
                            base::Duration poll, base::Duration stability);
int RollbackAfterFailure(std::unique_ptr<ManagedProcess> child, const std::string& target,
                         const std::string& backup, const std::string& version,
                         const std::string& reason, const std::vector<std::string>& args);
// Puts the backup back over the target in one rename, the failed build
// kept at target + ".update-failed" until then: the target is never empty.
base::Status RollbackSwap(const std::string& target, const std::string& backup);
// The helper's environment without the update variables: what a restored
// or re-started previous build gets.
std::vector<std::string> HelperEnvironment();

// New daemon side.
bool ReadinessRequested();
base::Status SignalReadiness(const std::string& version);
std::string ConsumeReplacementResult(const std::string& exe_path, const std::string& state_path);
std::string ReadAndClearReplacementError(const std::string& exe_path);
// The reason start-up gives for an install that left files beside the
// executable but no result: its helper or its daemon was killed.
inline constexpr std::string_view kInstallInterrupted =
    "the install was interrupted and recorded no outcome; its leftover files were removed";
// Start-up's clean-up of what installs left beside `exe` (CleanupStaleFiles);
// whether what it removed belonged to an interrupted install.
bool CleanupInterruptedInstall(const std::string& exe);
bool CleanupStaleBackup();
// Tries CleanupStaleBackup 40 times, 250 ms apart, until one removes the
// backup or a stop is requested.
void CleanupStaleBackupEventually(std::stop_token stop = {});

// Polls the daemon's own health route (750 ms per request, 50 ms apart)
// until it answers 200 {"status":"ok"} with `expected` (with or without
// "v"), or ctx ends.
base::Status WaitForDaemonHealth(const base::Context& ctx, const std::string& health_url,
                                 const std::string& expected);
bool SameReleaseVersion(std::string_view a, std::string_view b);

}  // namespace vellicor::update
