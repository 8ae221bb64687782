/*
 * Downloads a release asset to a staged file, checks it against the manifest's size and hash and
 * the build's signing key, and decides when an unsigned update may be installed. Download yields a
 * path, which VerifyHash and VerifySignature open again, while FetchSignature obtains the bytes to
 * check. A build without a key can install while the dated interim window is open; a build with
 * one needs a matching signature. The window and its warnings take the time from Now, as the
 * status record does, so one replaced clock moves them together. Path helpers tell whether an
 * executable lies in the canonical install folder.
 */
#include "internal/update/verify.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "internal/base/cleanup.h"
#include "internal/base/files.h"
#include "internal/base/paths.h"
#include "internal/base/random.h"
#include "internal/base/text.h"
#include "internal/update/check.h"
#include "internal/update/config.h"

namespace vellicor::update {
namespace {

using base::Errorf;
using base::Unexpected;

constexpr auto kInterimWarnEvery = std::chrono::hours(24 * 7);
constexpr auto kDay = std::chrono::hours(24);

// Not owned. Null means the real clock, and a replacement must outlive its use. No lock guards the
// pointer, so set it while no other thread calls Now.
const base::Clock* g_clock = nullptr;

bool IsHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// "YYYY-MM-DD" at 00:00 UTC.
std::optional<base::Time> ParseDay(std::string_view s) {
  // The shape is checked first, so the fixed substr positions below are valid.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  auto y = base::ParseInt(s.substr(0, 4));
  auto m = base::ParseInt(s.substr(5, 2));
  auto d = base::ParseInt(s.substr(8, 2));
  // The month is tested before DaysIn sees it. 2025-02-29 fails here, as that February has 28
  // days.
  if (!y || !m || !d || *m < 1 || *m > 12 || *d < 1 ||
      *d > base::DaysIn(*y, static_cast<int>(*m))) {
    return std::nullopt;
  }
  // Requires plain digits, whatever else the integer parser may accept, such as a sign. Positions
  // 4 and 7 were already checked as dashes.
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  }
  return base::Time::FromCivilUTC(*y, static_cast<int>(*m), static_cast<int>(*d), 0, 0, 0);
}

std::string FormatDay(base::Time t) {
  const base::Civil c = t.UTC();
  return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
}

// Works on the text alone: /a/b/../c becomes /a/c, links are not resolved and the path need not
// exist. Empty means failure, which the callers treat as no match.
std::string Cleaned(const std::string& p) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(p, ec);
  if (ec) return {};
  return abs.lexically_normal().string();
}

}  // namespace

base::Time Now() { return g_clock ? g_clock->Now() : base::Time::Now(); }
void SetClock(const base::Clock* clock) { g_clock = clock; }

// On success the caller owns the staged file, which is closed, executable and of the expected
// size; its hash and signature are not checked here. Failures after the file is made go through
// remove_staged, so no partial file is left behind.
base::Result<std::string> Download(const base::Context& ctx, const std::string& url,
                                   const std::string& dest_dir, int64_t expected_size) {
  // Checked before the size is cast to size_t and raised by one below.
  if (expected_size < 1 || expected_size > kMaxAssetBytes) {
    return Unexpected(
        Errorf("update: refusing download with out-of-range expected size {}", expected_size));
  }
  VL_RETURN_IF_ERROR(CheckURLPolicy(url));

  // The staged file is made when the asset's first bytes arrive, after the
  // answer's status and declared length were found good.
  std::string staged;
  base::UniqueFd file;
  std::optional<base::Error> failure;
  int64_t written = 0;
  // The descriptor is closed before the unlink, and clearing the name makes a second call do
  // nothing.
  auto remove_staged = [&] {
    file.Reset();
    if (!staged.empty()) unlink(staged.c_str());
    staged.clear();
  };
  // A missing or unreadable length is no error, because the count of written bytes decides in the
  // end. It is asked before the first byte is stored and again after the transfer, which covers an
  // answer with no body.
  auto declared_mismatch = [&](const httpclient::Response& head) -> std::optional<base::Error> {
    const std::string cl = head.headers.Get("Content-Length");
    if (cl.empty()) return std::nullopt;
    auto declared = base::ParseInt(base::TrimSpace(cl));
    if (declared && *declared >= 0 && *declared != expected_size) {
      return Errorf("update: server declared {} bytes, manifest says {}", *declared, expected_size);
    }
    return std::nullopt;
  };
  httpclient::Policy policy;
  // One byte of room above the manifest's size, so a body one byte too long can show up as a
  // mismatch in the written count.
  policy.max_body_bytes = static_cast<size_t>(expected_size) + 1;
  policy.body_sink = [&](const httpclient::Response& head, std::string_view chunk) {
    if (head.status >= 300) return true;  // read below, not kept
    if (!file.valid()) {
      if (auto e = declared_mismatch(head)) {
        failure = *e;
        return false;
      }
      std::string pattern = base::JoinPath(dest_dir, std::string(kStagedPrefix) + "XXXXXX.tmp");
      // The 4 is the length of ".tmp". The call fills in the X characters in place, so pattern
      // then holds the real file name.
      const int fd = mkostemps(pattern.data(), 4, O_CLOEXEC);
      if (fd < 0) {
        failure = base::PosixError("open", errno).Wrap("update: create temp file");
        return false;
      }
      file.Reset(fd);
      staged = pattern;
      // Held while it downloads: the start-up clean-up of another daemon
      // of this executable leaves a locked staged file alone.
      (void)flock(fd, LOCK_EX | LOCK_NB);
    }
    if (auto s = base::WriteAll(file.get(), chunk); !s) {
      failure = s.error().Wrap("update: download body");
      return false;
    }
    written += static_cast<int64_t>(chunk.size());
    return true;
  };
  auto resp = GetFollowingPolicy(ctx.WithTimeout(kDownloadTimeout), url, policy);
  // Looked at before the transport result, because the sink's own error names the cause, while
  // stopping early may just look like a broken transfer.
  if (failure) {
    remove_staged();
    return Unexpected(*failure);
  }
  if (!resp) {
    remove_staged();
    return Unexpected(resp.error().Wrap("update: download"));
  }
  if (resp->status >= 300) {
    remove_staged();
    return Unexpected(Errorf("update: download request returned {}", resp->status));
  }
  if (auto e = declared_mismatch(*resp)) {
    remove_staged();
    return Unexpected(*e);
  }
  if (!file.valid()) {
    // An empty body: still a staged file, so the size check below speaks.
    std::string pattern = base::JoinPath(dest_dir, std::string(kStagedPrefix) + "XXXXXX.tmp");
    const int fd = mkostemps(pattern.data(), 4, O_CLOEXEC);
    if (fd < 0) {
      return Unexpected(base::PosixError("open", errno).Wrap("update: create temp file"));
    }
    file.Reset(fd);
    staged = pattern;
  }
  // If fsync fails, close is skipped and remove_staged closes the descriptor. Release gives up
  // ownership, so it is not closed twice. The error is built before the clean-up, whose system
  // calls could overwrite errno.
  if (fsync(file.get()) != 0 || close(file.Release()) != 0) {
    const base::Error e = base::PosixError("close", errno).Wrap("update: write temp file");
    remove_staged();
    return Unexpected(e);
  }
  // A transfer can end without an error and still be short: 900 bytes against a manifest size of
  // 1000 are thrown away here.
  if (written != expected_size) {
    remove_staged();
    return Unexpected(
        Errorf("update: downloaded {} bytes, manifest says {}", written, expected_size));
  }
  // mkostemps creates the file with mode 0600, which cannot be executed.
  if (chmod(staged.c_str(), 0755) != 0) {
    const base::Error e =
        base::PosixError("chmod", errno).Wrap("update: make staged file executable");
    remove_staged();
    return Unexpected(e);
  }
  return staged;
}

// The wanted digest may be in either letter case. Its form is checked first, so a malformed
// manifest value gets its own error and not a mismatch.
base::Status VerifyHash(const std::string& path, const std::string& want_hex) {
  if (!IsHex64(want_hex)) {
    return Unexpected(Errorf("update: expected sha256 is not a valid 64-char hex digest: {}",
                             base::Quote(want_hex)));
  }
  base::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    return Unexpected(base::PosixError("open", errno).Wrap("update: open for hash verification"));
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    return Unexpected(base::Error("update: hash file: cannot start SHA-256"));
  }
  // Reads 64 KiB at a time, so memory use does not grow with the asset.
  std::string buf(1 << 16, '\0');
  for (;;) {
    const ssize_t n = read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected(base::PosixError("read", errno).Wrap("update: hash file"));
    }
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  const std::string got =
      base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
  if (!base::EqualFold(got, want_hex)) {
    return Unexpected(
        Errorf("update: sha256 mismatch: manifest says {}, downloaded file is {}", want_hex, got));
  }
  return {};
}

// Both values are placed inside quotes in the requirement, so the character checks keep a quote or
// space from changing its meaning. Spaces around the team id are trimmed, but lower-case letters
// are refused, not converted.
base::Result<std::string> AppleRequirement(std::string_view team_id, std::string_view identifier) {
  team_id = base::TrimSpace(team_id);
  if (team_id.empty()) return Unexpected(ErrSignerNotConfigured);
  if (team_id.size() != 10) return Unexpected(ErrInvalidAppleTeamID);
  for (char c : team_id) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
      return Unexpected(ErrInvalidAppleTeamID);
    }
  }
  // An empty identifier starts as false, and one bad character keeps the result false for the rest
  // of the loop.
  bool ok = !identifier.empty();
  for (char c : identifier) {
    ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-');
  }
  if (!ok) {
    return Unexpected(
        Errorf("update: AppleCodeIdentifier {} is not a valid bundle-style identifier",
               base::Quote(identifier)));
  }
  return fmt::format(
      "identifier \"{}\" and anchor apple generic and certificate leaf[subject.OU] = \"{}\"",
      identifier, team_id);
}

bool HasSigningKey() { return !base::TrimSpace(ReleasePublicKey()).empty(); }

bool CanInstallUpdates() { return HasSigningKey() || InterimWindowActive(); }

std::string SignatureURL(std::string_view asset_url) { return std::string(asset_url) + ".sig"; }

base::Result<std::string> FetchSignature(const base::Context& ctx, const Manifest& m) {
  const std::string url = SignatureURL(m.URL);
  VL_RETURN_IF_ERROR(CheckURLPolicy(url));
  httpclient::Policy policy;
  policy.max_body_bytes = kMaxSignatureBytes;
  auto resp = GetFollowingPolicy(ctx.WithTimeout(kDefaultTimeout), url, policy);
  if (!resp) return Unexpected(resp.error().Wrap("update: fetch release signature"));
  if (resp->status >= 300) {
    return Unexpected(Errorf("update: release signature request returned {}", resp->status));
  }
  // The signature is raw bytes, 64 for Ed25519, so a hex text of 128 characters is refused.
  if (resp->body.size() != kSignatureBytes) {
    return Unexpected(Errorf("update: release signature is {} bytes, an Ed25519 signature is {}",
                             resp->body.size(), kSignatureBytes));
  }
  return std::move(resp->body);
}

base::Status VerifySignature(const std::string& path, std::string_view signature) {
  const std::string_view key_hex = base::TrimSpace(ReleasePublicKey());
  // This exact error matters: VerifyForInstall looks for it to permit the interim window. A
  // malformed key gives a different error below and so cannot use the window.
  if (key_hex.empty()) return Unexpected(ErrNoSigningKey);
  const auto key = HexDecode(key_hex);
  if (!key || key->size() != 32) {
    return Unexpected(
        base::Error("update: the build's release signing key is not 64 hexadecimal characters"));
  }
  if (signature.size() != kSignatureBytes) {
    return Unexpected(Errorf("update: release signature is {} bytes, an Ed25519 signature is {}",
                             signature.size(), kSignatureBytes));
  }
  base::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (!fd.valid() || fstat(fd.get(), &st) != 0) {
    return Unexpected(base::PosixError("open", errno).Wrap("update: open for signature check"));
  }
  // Ed25519 reads the message twice, so it takes it whole: mapped, not
  // copied, so that the asset is never held in memory twice over.
  const size_t size = static_cast<size_t>(st.st_size);
  // mmap refuses a length of zero, so an empty file is left unmapped and kEmpty stands in for its
  // data.
  void* data = size == 0 ? nullptr : mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (data == MAP_FAILED) {
    return Unexpected(base::PosixError("mmap", errno).Wrap("update: read for signature check"));
  }
  base::Cleanup unmap([&] {
    if (data != nullptr) munmap(data, size);
  });
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(key->data()), key->size()),
      EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The digest argument stays null because Ed25519 does its own hashing; OpenSSL rejects a
  // separate digest here.
  if (!pkey || !md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return Unexpected(base::Error("update: cannot start the Ed25519 check"));
  }
  static const unsigned char kEmpty = 0;
  const int ok = EVP_DigestVerify(
      md.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
      data != nullptr ? static_cast<const unsigned char*>(data) : &kEmpty, size);
  // Just 1 means a match. Zero is a mismatch and other values are errors, so a test for non-zero
  // would accept failures.
  if (ok != 1) {
    return Unexpected(
        base::Error("update: release signature does not match this build's signing key"));
  }
  return {};
}

// The window excuses a missing key and nothing else. A wrong signature, an unreadable file or a
// malformed key still fails while it is open.
base::Status VerifyForInstall(const std::string& path, std::string_view signature) {
  auto s = VerifySignature(path, signature);
  if (!s && s.error().Is(ErrNoSigningKey) && InterimWindowActive()) return {};
  return s;
}

std::string PinnedSignerName() {
  const std::string_view key = base::TrimSpace(ReleasePublicKey());
  return key.empty() ? "" : "Ed25519 release key " + base::ToLowerASCII(key);
}

// An odd length or a character outside the hex digits gives nullopt, while empty input gives an
// empty string. For "4f", 4 shifted left by four and joined with 15 gives the byte 79.
std::optional<std::string> HexDecode(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = nibble(hex[i]);
    const int lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

// No setting leaves all flags false. A date that cannot be read counts as configured and expired
// with a zero Day, so a typing error closes the window.
InterimStatus InterimUnsignedStatus() {
  InterimStatus st;
  const std::string_view setting = base::TrimSpace(UnsignedUpdatesUntil());
  if (setting.empty()) return st;
  st.Configured = true;
  const auto day = ParseDay(setting);
  if (!day) {
    st.Expired = true;
    return st;
  }
  st.Day = *day;
  // The named day counts in full: 2025-03-10 ends at 00:00 UTC on the 11th.
  const base::Time end = *day + kDay;
  const base::Time now = Now();
  if (now < end) {
    st.Active = true;
    // The started day is counted too: at noon on the last day 12 hours remain, the division gives
    // 0 and the result is 1.
    st.DaysRemaining = (end - now) / kDay + 1;
  } else {
    st.Expired = true;
  }
  return st;
}

bool InterimWindowActive() { return InterimUnsignedStatus().Active; }

// Does not look at Active, so the line makes sense just while the window is open.
std::string InterimNoticeLine() {
  const InterimStatus st = InterimUnsignedStatus();
  return fmt::format(
      "Installing without signature verification (interim window ends {}, {} day(s) left).",
      FormatDay(st.Day), st.DaysRemaining);
}

// Once the window has ended, the notice is returned on every call and the state file is not
// touched. While it is open, the warning comes at most once a week, as recorded in the state file.
std::optional<std::string> MaybeInterimWarning(const std::string& state_path) {
  const InterimStatus st = InterimUnsignedStatus();
  if (!st.Configured) return std::nullopt;
  if (st.Expired) {
    std::string text = "Warning: the temporary unsigned auto-update window has ended";
    // Day is zero when the setting could not be read, and then no date is shown.
    if (!st.Day.IsZero()) text += " (" + FormatDay(st.Day) + ")";
    text +=
        ". Automatic updates are paused until a code-signed build is released. Vellicor keeps "
        "running normally; install the next version manually.";
    return text;
  }
  const int64_t now = Now().Unix();
  bool show = false;
  UpdateCheckState(state_path, [&](CheckState& s) {
    // Zero means not warned yet. After a warning at 1000000, the next is due at 1604800, which is
    // 604800 seconds later. Testing and stamping in the same callback keeps the two in one state
    // update.
    if (s.LastInterimWarnUnix == 0 ||
        base::SecondsToDuration(now - s.LastInterimWarnUnix) >= kInterimWarnEvery) {
      s.LastInterimWarnUnix = now;
      show = true;
    }
  });
  if (!show) return std::nullopt;
  return fmt::format(
      "Warning: auto-update is running without signature verification until {} ({} day(s) "
      "left). Downloads are still SHA-256 checked against the release manifest. Signed updates "
      "take over automatically once code signing is enabled.",
      FormatDay(st.Day), st.DaysRemaining);
}

std::string CanonicalInstallDir() {
  auto dir = base::VellicorConfigDir();
  if (!dir) return "";
  return base::JoinPath(*dir, "bin");
}

// Compares the executable's parent folder, so the file name does not matter. An unknown config
// folder or an empty path gives false.
bool IsCanonicalInstall(const std::string& exe_path) {
  const std::string canonical = CanonicalInstallDir();
  if (exe_path.empty() || canonical.empty()) return false;
  const std::string folder = Cleaned(exe_path);
  if (folder.empty()) return false;
  return SamePath(base::DirName(folder), canonical);
}

bool SamePath(const std::string& a, const std::string& b) {
  const std::string ca = Cleaned(a);
  const std::string cb = Cleaned(b);
  if (ca.empty() || cb.empty()) return false;
  struct stat sa, sb;
  // stat follows links, so two spellings of one folder match by device and inode. If either path
  // cannot be read, the cleaned texts are compared instead.
  if (stat(ca.c_str(), &sa) == 0 && stat(cb.c_str(), &sb) == 0) {
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  }
  return ca == cb;
}

}  // namespace vellicor::update
