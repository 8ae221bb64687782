// Download of a release asset into a staged file beside the executable it
// replaces, its SHA-256 and code-signature checks, the interim
// unsigned-update window, and the canonical install folder.
//
// This build names no signing identity, so every signature check refuses
// (ErrSignerNotConfigured) before running anything, and no release can be
// installed. With a Team ID set, a missing signing tool refuses too.
//
// Thread-safe, but SetVerifySignature and SetClock are for set-up only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace vellicor::update {

inline constexpr auto kDownloadTimeout = std::chrono::minutes(10);
inline constexpr std::string_view kAppleCodeIdentifier = "app.vellicor.daemon";
inline constexpr std::string_view kStagedPrefix = ".vl-update-";

inline const base::Error ErrSignerNotConfigured{
    "update: no expected code-signing identity is configured in this build "
    "(ExpectedSignerCommonName is empty) -- refusing to install"};
inline const base::Error ErrInvalidAppleTeamID{
    "update: ExpectedAppleTeamID is not a 10-character Apple Team ID"};

// The time the package reads; the system clock unless a test set another.
base::Time Now();
// REQUIRES: set-up only; nullptr restores the system clock.
void SetClock(const base::Clock* clock);

// Streams the asset at `url` into a new staged file ".vl-update-*.tmp" in
// `dest_dir` (mode 0755) and returns its path. Every failure removes it.
base::Result<std::string> Download(const base::Context& ctx, const std::string& url,
                                   const std::string& dest_dir, int64_t expected_size);

// Whether the file's SHA-256 is `want_hex` (either case).
base::Status VerifyHash(const std::string& path, const std::string& want_hex);

// The code-signing requirement for a Team ID and code identifier.
base::Result<std::string> AppleRequirement(std::string_view team_id, std::string_view identifier);

using SignatureVerifier = std::function<base::Status(const std::string& path)>;
// Checks a file's code signature through the replaceable verifier.
base::Status VerifySignature(const std::string& path);
// The platform's check: the build's Team ID, then the signing tool.
base::Status PlatformVerifySignature(const std::string& path);
// REQUIRES: set-up only; an empty function restores the platform's.
void SetVerifySignature(SignatureVerifier verifier);

// The signature check before an install; passes an unconfigured signer
// only while the interim window is open.
base::Status VerifyForInstall(const std::string& path);

// "Apple Developer ID team <id>", or empty without a Team ID.
std::string PinnedSignerName();

struct InterimStatus {
  bool Configured = false;
  bool Active = false;
  bool Expired = false;
  base::Time Day;  // zero when unparsable
  int64_t DaysRemaining = 0;
};
InterimStatus InterimUnsignedStatus();
bool InterimWindowActive();
std::string InterimNoticeLine();
// The warning the tray logs now, if any (weekly while the window is open,
// always once it has ended).
std::optional<std::string> MaybeInterimWarning(const std::string& state_path);

// "bin" under the configuration folder, where the launcher installs the
// executables; empty when the folder is unknown.
std::string CanonicalInstallDir();
bool IsCanonicalInstall(const std::string& exe_path);

// Whether two paths name the same file (device and inode), or, when either
// is missing, the same cleaned absolute path.
bool SamePath(const std::string& a, const std::string& b);

}  // namespace vellicor::update
