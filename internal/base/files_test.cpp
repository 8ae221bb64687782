/*
 * Tests file replacement, limited reading and the path functions, the config folder's among them.
 * The file tests work in a temporary folder; the path tests compare strings and, for the config
 * folder, set environment variables first.
 */
#include "internal/base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "internal/base/paths.h"
#include "internal/testutil/testutil.h"

namespace vellicor::base {
namespace {

TEST(WriteFileAtomic, ReplacesWholeWithModeAndLeavesNoTemp) {
  testutil::TempDir dir;
  const std::string path = dir.Join("state.json");
  // With this umask a plain create would cut 0644 down to 0600, so the mode check below shows that
  // the umask does not count.
  const mode_t old = umask(077);
  ASSERT_TRUE(WriteFileAtomic(path, "{\"a\":1}", 0644).has_value());
  umask(old);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The new text is one byte shorter than the old, so a leftover of the old one would show.
  ASSERT_TRUE(WriteFileAtomic(path, "second", 0600).has_value());
  EXPECT_EQ(*ReadFile(path), "second");
  // Two writes must leave one entry, the file itself; a temporary file left behind would raise the
  // count.
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST(WriteFileAtomic, DoesNotFollowALinkAtThePath) {
  testutil::TempDir dir;
  const std::string target = dir.Join("target");
  testutil::WriteFileOrDie(target, "keep");
  ASSERT_EQ(symlink(target.c_str(), dir.Join("link").c_str()), 0);
  ASSERT_TRUE(WriteFileAtomic(dir.Join("link"), "new", 0600).has_value());
  EXPECT_EQ(*ReadFile(target), "keep");  // the link itself was replaced
}

TEST(ReadFile, MissingAndLimited) {
  testutil::TempDir dir;
  auto missing = ReadFile(dir.Join("nope"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotExist(missing.error()));
  testutil::WriteFileOrDie(dir.Join("big"), std::string(100, 'x'));
  // The limit is inclusive: 100 bytes fail at 99 and pass at 100.
  EXPECT_FALSE(ReadFileLimited(dir.Join("big"), 99).has_value());
  EXPECT_TRUE(ReadFileLimited(dir.Join("big"), 100).has_value());
}

TEST(Paths, ConfigDirFollowsXdgOnlyWhenAbsolute) {
  {
    testutil::ScopedEnv xdg("XDG_CONFIG_HOME", "/x/conf");
    EXPECT_EQ(*VellicorConfigDir(), "/x/conf/Vellicor");
  }
  {
    // A relative value is ignored and the folder is taken from HOME instead.
    testutil::ScopedEnv xdg("XDG_CONFIG_HOME", "relative/conf");
    testutil::ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(*VellicorConfigDir(), "/home/u/.config/Vellicor");
  }
  {
    testutil::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    testutil::ScopedEnv home("HOME", std::nullopt);
    EXPECT_FALSE(VellicorConfigDir().has_value());
  }
}

TEST(Paths, DirAndBaseName) {
  EXPECT_EQ(DirName("/a/b/c.db"), "/a/b");
  EXPECT_EQ(DirName("c.db"), ".");
  EXPECT_EQ(DirName("/c.db"), "/");
  EXPECT_EQ(BaseName("/a/b/c.db"), "c.db");
  EXPECT_EQ(BaseName("c.db"), "c.db");
  EXPECT_EQ(BaseName("/run/svc/"), "svc");
  EXPECT_EQ(BaseName("//"), "/");
  EXPECT_EQ(BaseName(""), ".");
  EXPECT_EQ(JoinPath("/a/", "b"), "/a/b");
}

TEST(Paths, CleanPathIsLexical) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},
      {"/", "/"},
      {"//a//b/", "/a/b"},
      {"/a/./b/.", "/a/b"},
      {"/a/b/../c", "/a/c"},
      {"/../a", "/a"},
      {"/a/..", "/"},
      {"a/../../b", "../b"},
      {"./", "."},
      {"/.hidden/x", "/.hidden/x"},
  };
  // The input is printed with a failure to tell which case it was.
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

}  // namespace
}  // namespace vellicor::base
