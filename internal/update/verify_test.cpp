/*
 * Runs the download, hash, signature, interim-window and path rules against a fake release host
 * and temporary folders, and mostly pins the exact error text. Build values and the clock are set
 * through package-wide calls, so a test that sets them puts them back at its end; the tests of a
 * build without a key count on finding none.
 */
#include "internal/update/verify.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "internal/base/clock.h"
#include "internal/base/files.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/update/release_host_testutil.h"

namespace vellicor::update {
namespace {

using fakebackend::Reply;
using testing::ReleaseHost;

// Looks only at the folder's own entries, not below it. The prefix is spelled out here, so a
// change of kStagedPrefix must be repeated, or the check for leftovers would pass without seeing
// them.
std::vector<std::string> Staged(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(".vl-update-")) out.push_back(e.path().string());
  }
  return out;
}

TEST(Download, StreamsIntoAnExecutableStagedFile) {
  ReleaseHost host;
  testutil::TempDir dir;
  const Manifest m = host.Publish("0.3.42", "#!/bin/sh\necho new\n");
  auto path = Download(base::Context::Background(), m.URL, dir.path(), m.Size);
  ASSERT_TRUE(path.has_value()) << path.error().message();
  EXPECT_TRUE(base::BaseName(*path).starts_with(".vl-update-"));
  EXPECT_TRUE(path->ends_with(".tmp"));
  EXPECT_EQ(testutil::ReadFileOrEmpty(*path), "#!/bin/sh\necho new\n");
  struct stat st;
  ASSERT_EQ(stat(path->c_str(), &st), 0);
  // The mask drops the file-type bits that st_mode also carries, leaving only the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // Passes the digest in upper case, since a digest must match whichever case its letters have.
  EXPECT_TRUE(VerifyHash(*path, base::ToUpperASCII(m.SHA256)).has_value());
}

TEST(Download, RefusesAndLeavesNothing) {
  ReleaseHost host;
  testutil::TempDir dir;
  const std::string url = host.URL() + "/latest/vellicor";
  // Both sides of the allowed range: zero and a negative size below it, one byte over the limit
  // above it. The braces give the list a single element type, which the loop needs.
  for (int64_t size : {int64_t{0}, int64_t{-1}, kMaxAssetBytes + 1}) {
    auto path = Download(base::Context::Background(), url, dir.path(), size);
    ASSERT_FALSE(path.has_value());
    EXPECT_EQ(path.error().message(),
              fmt::format("update: refusing download with out-of-range expected size {}", size));
  }
  // The three sizes were refused before any connection was made; a request sent first would be
  // counted here.
  EXPECT_EQ(host.server().RequestCount(), 0u);

  // Five bytes against a manifest size of 4: the declared length alone is enough to refuse.
  host.server().On("GET", "/latest/vellicor", Reply{.body = "12345"});
  auto path = Download(base::Context::Background(), url, dir.path(), 4);
  ASSERT_FALSE(path.has_value());
  EXPECT_EQ(path.error().message(), "update: server declared 5 bytes, manifest says 4");

  // No declared length, one byte more than the manifest says.
  host.server().On("GET", "/latest/vellicor",
                   Reply{.raw = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n12345"});
  // With no length header the body ends when the connection closes, so only counting the received
  // bytes can reveal the fifth one.
  path = Download(base::Context::Background(), url, dir.path(), 4);
  ASSERT_FALSE(path.has_value());
  EXPECT_EQ(path.error().message(), "update: downloaded 5 bytes, manifest says 4");

  host.server().On("GET", "/latest/vellicor", Reply{.status = 404});
  path = Download(base::Context::Background(), url, dir.path(), 4);
  ASSERT_FALSE(path.has_value());
  EXPECT_EQ(path.error().message(), "update: download request returned 404");

  // The scheme decides here, though the path is the one used above.
  path = Download(base::Context::Background(), "http://127.0.0.1/latest/vellicor", dir.path(), 4);
  ASSERT_FALSE(path.has_value());
  EXPECT_TRUE(path.error().message().starts_with("update: refusing non-https URL"));
  // One check at the end covers every call above, as they all share this folder and a file left by
  // any of them would still be there.
  EXPECT_TRUE(Staged(dir.path()).empty());
}

TEST(VerifyHash, Errors) {
  testutil::TempDir dir;
  testutil::WriteFileOrDie(dir.Join("f"), "abc");
  auto s = VerifyHash(dir.Join("f"), "xyz");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(),
            "update: expected sha256 is not a valid 64-char hex digest: \"xyz\"");
  // Sixty-four zeros are a well-formed digest, so this gets past the format check and fails on the
  // comparison with the file's own hash.
  s = VerifyHash(dir.Join("f"), std::string(64, '0'));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "update: sha256 mismatch: manifest says " + std::string(64, '0') +
                                     ", downloaded file is " + testing::Sha256Hex("abc"));
  // The digest is well formed again, so the failure comes from opening the file. Only the start of
  // the message is compared, which leaves the rest free to vary.
  s = VerifyHash(dir.Join("missing"), std::string(64, '0'));
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().message().starts_with("update: open for hash verification: "));
}

TEST(Signature, RequirementRules) {
  EXPECT_TRUE(AppleRequirement("", "app.vellicor.daemon").error().Is(ErrSignerNotConfigured));
  // A Team ID of blanks counts as not configured, not as malformed.
  EXPECT_TRUE(AppleRequirement("   ", "app.vellicor.daemon").error().Is(ErrSignerNotConfigured));
  // Nine characters, one short of the required ten.
  EXPECT_TRUE(
      AppleRequirement("ABCDE1234", "app.vellicor.daemon").error().Is(ErrInvalidAppleTeamID));
  // Ten characters, so the length is right; the lower-case letter is what is refused.
  EXPECT_TRUE(
      AppleRequirement("ABCDE1234x", "app.vellicor.daemon").error().Is(ErrInvalidAppleTeamID));
  EXPECT_EQ(AppleRequirement("ABCDE12345", "app_vellicor").error().message(),
            "update: AppleCodeIdentifier \"app_vellicor\" is not a valid bundle-style identifier");
  // The blanks around the Team ID are trimmed and do not reach the requirement text.
  EXPECT_EQ(*AppleRequirement(" ABCDE12345 ", "app.vellicor.daemon"),
            "identifier \"app.vellicor.daemon\" and anchor apple generic and certificate "
            "leaf[subject.OU] = \"ABCDE12345\"");
}

// Sets no build values, so it checks the state in which the build names neither a key nor an
// interim day.
TEST(Signature, UnsignedBuildRefusesEverything) {
  testutil::TempDir dir;
  testutil::WriteFileOrDie(dir.Join("f"), "x");
  testing::SigningKey key;
  // The signature is a genuine one over the file's bytes, so the missing key is the only reason
  // left for the refusal.
  auto s = VerifyForInstall(dir.Join("f"), key.Sign("x"));
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Is(ErrNoSigningKey));
  EXPECT_EQ(PinnedSignerName(), "");
  EXPECT_FALSE(HasSigningKey());
  EXPECT_FALSE(CanInstallUpdates());
  EXPECT_FALSE(InterimUnsignedStatus().Configured);
  EXPECT_FALSE(MaybeInterimWarning(dir.Join("state")).has_value());
}

// The file's bytes, signed with Ed25519 by the key the build names.
TEST(Signature, Ed25519OfTheFileByTheBuildsKey) {
  testutil::TempDir dir;
  testutil::WriteFileOrDie(dir.Join("f"), "release bytes");
  // An empty file can be signed like any other, so length zero must not be treated as an error.
  testutil::WriteFileOrDie(dir.Join("empty"), "");
  testing::SigningKey key, other;
  SetTestBuildValues(key.PublicHex(), "");
  struct Case {
    const char* file;
    std::string signature;
    std::string error;  // empty: passes
  };
  // A foreign key and changed bytes share one message, because Ed25519 verification answers only
  // yes or no. A wrong length is reported apart, with the count: 64 + 1 gives 65.
  const std::string bad_key = "update: release signature does not match this build's signing key";
  const std::vector<Case> cases = {
      {"f", key.Sign("release bytes"), ""},
      {"empty", key.Sign(""), ""},
      {"f", other.Sign("release bytes"), bad_key},
      {"f", key.Sign("other bytes"), bad_key},
      {"f", "", "update: release signature is 0 bytes, an Ed25519 signature is 64"},
      {"f", key.Sign("release bytes") + "x",
       "update: release signature is 65 bytes, an Ed25519 signature is 64"},
  };
  for (const Case& c : cases) {
    auto s = VerifyForInstall(dir.Join(c.file), c.signature);
    if (c.error.empty()) {
      EXPECT_TRUE(s.has_value()) << c.file << ": " << s.error().message();
    } else {
      ASSERT_FALSE(s.has_value()) << c.file;
      EXPECT_EQ(s.error().message(), c.error);
    }
  }
  EXPECT_EQ(PinnedSignerName(), "Ed25519 release key " + key.PublicHex());
  // "abcd" is valid hexadecimal but only 4 characters; a public key of 32 bytes needs 64.
  SetTestBuildValues("abcd", "");
  EXPECT_EQ(VerifySignature(dir.Join("f"), key.Sign("release bytes")).error().message(),
            "update: the build's release signing key is not 64 hexadecimal characters");
  // Clears the key again, or later tests in the same process would run as a signed build.
  SetTestBuildValues("", "");
}

TEST(Interim, WindowOpensClosesAndWarnsWeekly) {
  testutil::TempDir dir;
  const std::string state = dir.Join("state");
  base::FakeClock clock(base::Time::FromCivilUTC(2026, 12, 17, 15, 0, 0));
  SetClock(&clock);
  SetTestBuildValues("", "2026-12-17");
  testutil::WriteFileOrDie(dir.Join("f"), "x");
  InterimStatus st = InterimUnsignedStatus();
  EXPECT_TRUE(st.Active);
  // At 15:00 UTC on the last day nine hours remain, and a started day counts as a whole one: 1,
  // not 0.
  EXPECT_EQ(st.DaysRemaining, 1);
  // An empty signature passes here because the build names no key and the window is open.
  EXPECT_TRUE(VerifyForInstall(dir.Join("f"), "").has_value());
  EXPECT_EQ(
      InterimNoticeLine(),
      "Installing without signature verification (interim window ends 2026-12-17, 1 day(s) left).");

  // The first call finds no earlier warning under the state path and warns; an hour later the same
  // path keeps the second call silent.
  EXPECT_TRUE(MaybeInterimWarning(state).has_value());
  clock.Advance(std::chrono::hours(1));
  EXPECT_FALSE(MaybeInterimWarning(state).has_value()) << "once a week";

  // Moves the last day out first, because the clock then reaches 24 December, 16:00, which would
  // lie past the old one. The previous warning is then seven days and an hour old.
  SetTestBuildValues("", "2026-12-31");
  clock.Advance(std::chrono::hours(24 * 7));
  EXPECT_TRUE(MaybeInterimWarning(state).has_value()) << "a week later again";

  SetTestBuildValues("", "2026-12-17");
  // Midnight UTC after the last day is the first moment outside the window. The clock goes back
  // from 24 December to get there.
  clock.Set(base::Time::FromCivilUTC(2026, 12, 18, 0, 0, 0));
  EXPECT_TRUE(InterimUnsignedStatus().Expired);
  EXPECT_FALSE(VerifyForInstall(dir.Join("f"), "").has_value());
  // Two calls at the same moment give the same text, so the weekly limit no longer holds once the
  // window has ended.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(MaybeInterimWarning(state).value_or(""),
              "Warning: the temporary unsigned auto-update window has ended (2026-12-17). "
              "Automatic updates are paused until a code-signed build is released. Vellicor "
              "keeps running normally; install the next version manually.");
  }
  SetTestBuildValues("", "");
  // The fake clock is a local of this test; left set, the package would go on reading a destroyed
  // object.
  SetClock(nullptr);
}

// Linux file names are case-sensitive: "Vellicor" and "vellicor" are two
// folders, and a hard link is the same file under another name.
TEST(SamePath, ComparesFilesNotSpellings) {
  testutil::TempDir dir;
  std::filesystem::create_directories(dir.Join("Vellicor"));
  std::filesystem::create_directories(dir.Join("vellicor"));
  testutil::WriteFileOrDie(dir.Join("a"), "x");
  // The hard link gives one inode a second name, so the paths differ as text but match by device
  // and inode.
  ASSERT_EQ(link(dir.Join("a").c_str(), dir.Join("b").c_str()), 0);
  EXPECT_TRUE(SamePath(dir.Join("a"), dir.Join("b")));
  EXPECT_TRUE(SamePath(dir.Join("a"), dir.Join("Vellicor/../a")));
  // Needs a case-sensitive file system: elsewhere both names would lead to a single folder.
  EXPECT_FALSE(SamePath(dir.Join("Vellicor"), dir.Join("vellicor")));
  // Neither path exists, so the cleaned text is compared: "./" drops out here, while the case of
  // "X" still counts below.
  EXPECT_TRUE(SamePath(dir.Join("missing/./x"), dir.Join("missing/x")));
  EXPECT_FALSE(SamePath(dir.Join("missing/X"), dir.Join("missing/x")));
}

TEST(CanonicalInstall, BinUnderTheConfigFolder) {
  auto config = base::VellicorConfigDir();
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(CanonicalInstallDir(), *config + "/bin");
  // Only the folder is created; the test makes no executable in it, and the path must count as
  // canonical all the same.
  std::filesystem::create_directories(*config + "/bin");
  EXPECT_TRUE(IsCanonicalInstall(*config + "/bin/vellicor"));
  EXPECT_FALSE(IsCanonicalInstall(*config + "/BIN/vellicor"));
  EXPECT_FALSE(IsCanonicalInstall(""));
}

}  // namespace
}  // namespace vellicor::update
