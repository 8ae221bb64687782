// Download of a release asset into a staged file beside the executable it
// replaces, its SHA-256 and signature checks, the interim unsigned-update
// window, and the canonical install folder.
//
// The signature: the publisher signs the asset's bytes with Ed25519
// (`openssl pkeyutl -sign -rawin`) and publishes the 64 raw bytes beside
// it, at the asset's URL + ".sig"; the build names the public key
// (ReleasePublicKey). A build without a key refuses every release
// (ErrNoSigningKey) before anything is downloaded: "updates need a signed
// build".
//
// Thread-safe, but SetClock is for set-up only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/update/check.h"

namespace vellicor::update {

inline constexpr auto kDownloadTimeout = std::chrono::minutes(10);
inline constexpr std::string_view kAppleCodeIdentifier = "app.vellicor.daemon";
inline constexpr std::string_view kStagedPrefix = ".vl-update-";

// What the tray and the about route say of a build that names no key.
inline constexpr std::string_view kNeedsSignedBuild = "updates need a signed build";
inline const base::Error ErrNoSigningKey{
    "update: this build names no release signing key -- updates need a signed build"};
inline constexpr size_t kSignatureBytes = 64;
// The most of a signature answer that is read.
inline constexpr size_t kMaxSignatureBytes = 4096;
// The macOS form of the signature check (codesign requirements), kept for
// the builds that share this package.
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

// Whether the build names a release signing key.
bool HasSigningKey();
// Whether this build may install updates at all: it names a key, or the
// interim window is open.
bool CanInstallUpdates();
// Where a release's signature lies: its asset URL + ".sig".
std::string SignatureURL(std::string_view asset_url);
// The release's detached signature (64 bytes), fetched under the URL
// policy; nothing larger than kMaxSignatureBytes is read.
base::Result<std::string> FetchSignature(const base::Context& ctx, const Manifest& m);
// Whether `signature` is the build key's Ed25519 signature of the file's
// bytes; ErrNoSigningKey without a key.
base::Status VerifySignature(const std::string& path, std::string_view signature);

// The signature check before an install; passes a build without a key
// only while the interim window is open.
base::Status VerifyForInstall(const std::string& path, std::string_view signature);

// "Ed25519 release key <hex>", or empty without a key.
std::string PinnedSignerName();

// The bytes of a hexadecimal text (either case); nullopt when it is not one.
std::optional<std::string> HexDecode(std::string_view hex);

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
