// The release manifest, the URL policy that every manifest, asset and
// redirect hop must pass, the update checker, and the check state kept in
// update_check_state_daemon.json.
//
// The check state remembers the last successful check, backs off for 15
// minutes after a failed one, and counts failed installations per version:
// a version that failed three times is no longer offered. Every
// read-change-write of the file happens under one process-wide lock and
// the file is replaced whole (temporary file, fsync, rename), so the tray's
// loop and the API's check route never undo each other's changes and a
// crash never leaves half a file.
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/httpclient/httpclient.h"

namespace vellicor::update {

inline constexpr auto kDefaultTimeout = std::chrono::seconds(3);
inline constexpr size_t kMaxManifestBytes = 65536;
// The most of an error answer's body a manifest fetch reads.
inline constexpr size_t kMaxErrorBodyBytes = 4096;
inline constexpr int kMaxRedirects = 5;
inline constexpr int64_t kMaxAssetBytes = 201326592;
inline constexpr auto kCheckFailureBackoff = std::chrono::minutes(15);
inline constexpr int kMaxInstallAttemptsPerVersion = 3;

inline const base::Error ErrCheckBackoff{
    "update: update check is backing off after a recent failure"};

struct Manifest {
  std::string Binary;
  std::string Version;
  std::string URL;
  std::string SHA256;
  int64_t Size = 0;
  base::Time Published;

  // The rules every manifest passes before it is offered or installed;
  // `want_binary` may be empty.
  base::Status Validate(std::string_view want_binary) const;
};

// {"binary","version","url","sha256","size","published"}.
base::json::Json ManifestToJSON(const Manifest& m);
// Keys without regard to case; unknown keys ignored.
base::Result<Manifest> ManifestFromJSON(const base::json::Json& j);

// The outcome of one check.
struct CheckResult {
  std::string Current;
  bool CurrentIsDev = false;
  bool Available = false;
  update::Manifest Manifest;
};

// Whether an update may fetch this URL: https, an allowed host.
base::Status CheckURLPolicy(std::string_view raw);

// GET `url`, following redirects by hand: each hop must pass CheckURLPolicy,
// and a chain stops after kMaxRedirects requests.
base::Result<httpclient::Response> GetFollowingPolicy(const base::Context& ctx, std::string url,
                                                      httpclient::Policy policy);

base::Result<Manifest> FetchManifest(const base::Context& ctx, const std::string& url,
                                     std::string_view want_binary);

struct Checker {
  std::string ManifestURL;
  std::string Binary;
  // Null: the system clock.
  const base::Clock* clock = nullptr;

  base::Result<CheckResult> Check(const base::Context& ctx, const std::string& current) const;
  base::Result<CheckResult> CachedCheck(const base::Context& ctx, const std::string& current,
                                        const std::string& state_path,
                                        base::Duration min_interval) const;
  base::Result<CheckResult> ForceCheck(const base::Context& ctx, const std::string& current,
                                       const std::string& state_path) const;
};

// The file's content.
struct CheckState {
  int64_t LastCheckedUnix = 0;
  CheckResult Result;
  bool HadResult = false;
  int64_t LastFailureUnix = 0;
  std::string FailedVersion;
  int64_t FailedAttempts = 0;
  int64_t LastInterimWarnUnix = 0;
  // Why the last self-update did not complete, as the next start found it;
  // empty when it did, or when a later attempt superseded it.
  std::string IncompleteUpdate;
};

// A missing, unreadable or malformed file reads as the zero state.
CheckState LoadCheckState(const std::string& path);
// Loads, lets `change` edit, writes back; all under the state lock.
// Write errors are ignored.
void UpdateCheckState(const std::string& path, const std::function<void(CheckState&)>& change);
std::string CheckStateJSON(const CheckState& s);

// Whether the state gave `version` up: it failed to install three times.
bool GaveUpOn(const CheckState& s, std::string_view version);
// "Gave up on <version> after <n> failed attempts".
std::string GaveUpLine(std::string_view version, int64_t attempts);

// Both also drop a recorded incomplete update: a later attempt supersedes it.
void RecordInstallFailure(const std::string& state_path, const std::string& version);
void ClearInstallFailures(const std::string& state_path);
void RecordIncompleteUpdate(const std::string& state_path, const std::string& reason);

struct CheckStateSnapshot {
  base::Time LastChecked;  // zero when never
  base::Time LastFailure;
  bool HadResult = false;
  std::string LatestVersion;
  bool Available = false;  // as stored, not suppressed
  std::string FailedVersion;
  int64_t FailedAttempts = 0;
  std::string IncompleteUpdate;
};
CheckStateSnapshot LoadCheckStateSnapshot(const std::string& state_path);

}  // namespace vellicor::update
