/*
 * Tests how a daemon token is read from disk, created or replaced there, taken from a request
 * header and compared. The disk tests share one pattern: a fresh temporary folder, a file planted
 * at the place Path gives for it, a call to Read or LoadOrCreate, then a check of both the
 * returned token and what is left on disk. The header and comparison tests are pure string checks.
 */
#include "internal/daemontoken/daemontoken.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/files.h"
#include "internal/testutil/testutil.h"

namespace vellicor::daemontoken {
namespace {

using testutil::ReadFileOrEmpty;
using testutil::TempDir;
using testutil::WriteFileOrDie;

// Well-formed as a token, so a test that plants it and gets another value back knows that
// something other than the content caused the replacement.
const std::string kHex64(64, 'a');

// True for an empty string as well, so the caller checks the length separately.
bool IsLowerHex(const std::string& s) {
  return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Uses lstat, so a symlink reports its own mode and not its target's. The mask drops the file type
// bits, which lets the result be compared with plain values such as 0600.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(Read, AcceptsTrimmedContentOfAtLeast32Characters) {
  struct Case {
    std::string content;
    std::string want;  // empty: malformed
  };
  const Case cases[] = {
      {kHex64, kHex64},
      {kHex64 + "\n", kHex64},
      {"\n  \n " + kHex64 + " \n\n", kHex64},
      {std::string(32, 'x'), std::string(32, 'x')},  // not checked beyond its length
      {std::string(31, 'a'), ""},
      {"   \n", ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    WriteFileOrDie(Path(dir.path()), c.content, 0600);
    auto got = Read(dir.path());
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value()) << c.content;
      EXPECT_TRUE(got.error().Is(ErrMalformed));
      EXPECT_EQ(got.error().message(), "daemon token file is malformed");
    } else {
      ASSERT_TRUE(got.has_value()) << c.content;
      EXPECT_EQ(*got, c.want);
    }
  }
}

// A missing file must stay distinct from a malformed one.
TEST(Read, MissingFileIsTheFileSystemError) {
  TempDir dir;
  auto got = Read(dir.path());
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::IsNotExist(got.error()));
}

TEST(LoadOrCreate, CreatesFolderAndTokenFile) {
  TempDir root;
  // Neither "a" nor the folder below it exists yet, so both levels have to be made.
  const std::string dir = root.Join("a/Vellicor");
  auto token = LoadOrCreate(dir);
  ASSERT_TRUE(token.has_value()) << token.error().message();
  EXPECT_EQ(token->size(), 64u);
  EXPECT_TRUE(IsLowerHex(*token));
  // The file ends with a newline that the returned token does not carry.
  EXPECT_EQ(ReadFileOrEmpty(Path(dir)), *token + "\n");
  EXPECT_EQ(ModeOf(Path(dir)), 0600);
  EXPECT_EQ(ModeOf(dir), 0700);
  auto again = LoadOrCreate(dir);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *token);  // a valid token is kept for ever
  EXPECT_EQ(*Read(dir), *token);
}

TEST(LoadOrCreate, KeepsAHandWrittenTokenOfOurs) {
  TempDir dir;
  // 36 characters once trimmed and not hex: the minimum length of 32 is what counts, not the
  // generated form.
  WriteFileOrDie(Path(dir.path()), "  my-own-token-that-is-long-enough-xyz  \n", 0600);
  auto token = LoadOrCreate(dir.path());
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(*token, "my-own-token-that-is-long-enough-xyz");
}

TEST(LoadOrCreate, ReplacesMalformedAndExposedFiles) {
  struct Case {
    const char* name;
    std::string content;
    int mode;
  };
  const Case cases[] = {
      {"too short", std::string(31, 'a'), 0600},
      {"group readable", kHex64, 0640},
      {"world readable", kHex64, 0604},
      {"group writable", kHex64, 0620},
  };
  for (const Case& c : cases) {
    TempDir dir;
    WriteFileOrDie(Path(dir.path()), c.content, c.mode);
    // With a umask of 022, a file created as 0620 would end up 0600, which is acceptable, and its
    // case would test nothing.
    chmod(Path(dir.path()).c_str(), c.mode);  // past the umask
    auto token = LoadOrCreate(dir.path());
    ASSERT_TRUE(token.has_value()) << c.name;
    EXPECT_NE(*token, kHex64) << c.name;
    // Carries the "too short" case: its 31 characters differ from kHex64 even if kept, but they
    // have no newline after them.
    EXPECT_EQ(ReadFileOrEmpty(Path(dir.path())), *token + "\n") << c.name;
    EXPECT_EQ(ModeOf(Path(dir.path())), 0600) << c.name;
  }
}

TEST(LoadOrCreate, ReplacesASymlinkWithoutTouchingItsTarget) {
  TempDir dir;
  const std::string target = dir.Join("elsewhere");
  WriteFileOrDie(target, kHex64 + "\n", 0600);
  ASSERT_EQ(symlink(target.c_str(), Path(dir.path()).c_str()), 0);
  auto token = LoadOrCreate(dir.path());
  ASSERT_TRUE(token.has_value());
  EXPECT_NE(*token, kHex64);
  struct stat st;
  // stat would follow a surviving link and report a regular file either way.
  ASSERT_EQ(lstat(Path(dir.path()).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(ReadFileOrEmpty(target), kHex64 + "\n");
}

TEST(LoadOrCreate, RemovesAStaleTemporaryFile) {
  TempDir dir;
  const std::string stale = Path(dir.path()) + ".tmp";
  WriteFileOrDie(stale, "left behind", 0644);
  auto token = LoadOrCreate(dir.path());
  ASSERT_TRUE(token.has_value());
  EXPECT_NE(access(stale.c_str(), F_OK), 0);
}

TEST(LoadOrCreate, ReplacesAFileOwnedBySomeoneElse) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  TempDir dir;
  WriteFileOrDie(Path(dir.path()), kHex64 + "\n", 0600);
  // Content and mode are both acceptable, so the owner is the only ground for replacement.
  ASSERT_EQ(chown(Path(dir.path()).c_str(), 65534, 65534), 0);
  auto token = LoadOrCreate(dir.path());
  ASSERT_TRUE(token.has_value());
  EXPECT_NE(*token, kHex64);
  struct stat st;
  ASSERT_EQ(stat(Path(dir.path()).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, geteuid());
}

TEST(LoadOrCreate, FailsWhenTheFolderCannotBeMade) {
  TempDir dir;
  WriteFileOrDie(dir.Join("file"), "x");
  // A path below a regular file cannot be created even by root, so this fails whoever runs the
  // test.
  auto token = LoadOrCreate(dir.Join("file/sub"));
  EXPECT_FALSE(token.has_value());
}

// An empty result stands for every header without a usable token; Equal refuses two empty strings,
// so such a result matches nothing.
TEST(BearerFromHeader, TakesTheTokenAfterTheWordInAnyCase) {
  const std::pair<std::string, std::string> cases[] = {
      {"Bearer abc", "abc"}, {"bearer abc", "abc"}, {"BEARER   abc  ", "abc"},
      {"Bearer", ""},        {"Bearer ", ""},       {"Bearer   ", ""},
      {"Basic abc", ""},     {"abc", ""},           {"", ""},
      {"Bearerabc", ""},
  };
  for (const auto& [header, want] : cases) {
    EXPECT_EQ(BearerFromHeader(header), want) << '"' << header << '"';
  }
}

TEST(Equal, ComparesWholeTokens) {
  const std::string real = kHex64;
  EXPECT_TRUE(Equal(real, real));
  EXPECT_FALSE(Equal(real.substr(0, 63) + "b", real));  // last character differs
  EXPECT_FALSE(Equal(real.substr(0, 32), real));        // a prefix
  EXPECT_FALSE(Equal("", ""));
  EXPECT_FALSE(Equal("", real));
}

}  // namespace
}  // namespace vellicor::daemontoken
