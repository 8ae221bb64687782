// The values of self-update that are fixed when the daemon is built, the
// running build's update-comparison version, and the seams through which
// tests point the package at a loopback release host.
//
// The download base URL and the release signing key are CMake cache
// variables (VELLICOR_DOWNLOAD_BASE_URL, VELLICOR_UPDATE_PUBLIC_KEY). A
// build without a key cannot install updates: it neither downloads nor
// offers one.
//
// Thread-safety: the setters are for main (or a test's set-up) before any
// thread reads the values; the getters may then be called from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/httpclient/httpclient.h"

namespace vellicor::update {

// The running build's update-comparison version ("v0.3.41"). A blank value
// or "dev" marks a development build.
const std::string& Version();
// REQUIRES: before any thread starts.
void SetVersion(std::string version);

// The download host's root, without a trailing "/".
const std::string& DownloadBaseURL();
// DownloadBaseURL() + "/latest/": every asset URL begins with it.
std::string AssetURLPrefix();
// The host names a manifest, an asset or a redirect hop may name.
const std::vector<std::string>& AllowedRedirectHosts();
// DownloadBaseURL() + "/latest/" + asset.
std::string LatestReleaseManifestURL(std::string_view asset);
// The manifest of this platform's releases.
inline constexpr std::string_view kManifestAsset = "vellicor-linux-manifest.json";
// The label of the release project in manifest errors.
inline constexpr std::string_view kReleaseProject = "vellicor/vellicor";

// The publisher's Ed25519 public key (64 hexadecimal characters) whose
// detached signature every release must carry; empty in a build that
// cannot verify releases.
const std::string& ReleasePublicKey();
// The last day of the interim unsigned-update window set by the build;
// empty (no window) in this build.
const std::string& UnsignedUpdatesUntil();

// The client every check and download starts from.
httpclient::Client& Client();

// For tests only: the release host's base URL, and a CA file that the
// package's client trusts instead of the system's. REQUIRES: before any
// thread uses the package.
void SetTestEndpoint(std::string base_url, std::string ca_file);
// For tests only: the build values above.
void SetTestBuildValues(std::string public_key, std::string unsigned_until);

}  // namespace vellicor::update
