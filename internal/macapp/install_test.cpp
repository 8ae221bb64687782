/*
 * Exercises the installation step at three levels: the version parser and the decision as pure
 * functions on literal values, the copy of one executable, and the step that applies a decision.
 * The copying tests work on real files, each test in a temporary folder of its own, and judge the
 * result by reading back content, mode and file type. Failure cases also look at what was left on
 * disk, because an untouched destination and no stray temporary copy are part of the contract.
 */
#include "internal/macapp/install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "internal/base/files.h"
#include "internal/testutil/testutil.h"

namespace vellicor::macapp {
namespace {

TEST(ParseVersionOutput, TakesTheUpdateVersion) {
  EXPECT_EQ(ParseVersionOutput("vellicor 0.3.41  (update v0.3.41)  abc123 2026-01-01\n"),
            "v0.3.41");
  // The first marker wins and the blanks around its text go: " v1.2.3 " becomes "v1.2.3", and the
  // later v9.9.9 is not looked at.
  EXPECT_EQ(ParseVersionOutput("(update  v1.2.3 ) (update v9.9.9)"), "v1.2.3");
  EXPECT_EQ(ParseVersionOutput("vellicor 0.3.41 v0.3.41"), "");
  // An opening marker without its ")" yields nothing, so a line cut short is not taken for a
  // version.
  EXPECT_EQ(ParseVersionOutput("vellicor 0.3.41 (update v0.3.41"), "");
  EXPECT_EQ(ParseVersionOutput(""), "");
}

TEST(Decide, Table) {
  // The first five rows copy both executables even though the client is present. The "CLI missing"
  // row copies the client alone, although the bundle is older than the installed daemon. In the
  // last row v0.3.41-rc.1 sorts below v0.3.41, so a pre-release does not replace its release.
  const struct {
    const char *bundle, *installed;
    bool cli_present;
    InstallDecision want;
  } cases[] = {
      {"v0.3.41", "", true, {true, true, "no installed daemon"}},
      {"dev", "v0.3.42", true, {true, true, "bundled build is a dev build"}},
      {" ", "v0.3.42", true, {true, true, "bundled build is a dev build"}},
      {"v0.3.41", "garbage", true, {true, true, "installed version \"garbage\" is not comparable"}},
      {"v0.3.42", "v0.3.41", true, {true, true, "bundled v0.3.42 is newer than installed v0.3.41"}},
      {"v0.3.41", "v0.3.42", false, {false, true, "CLI missing"}},
      {"v0.3.41",
       "v0.3.42",
       true,
       {false, false, "installed v0.3.42 is current (bundled v0.3.41)"}},
      {"v0.3.41-rc.1",
       "v0.3.41",
       true,
       {false, false, "installed v0.3.41 is current (bundled v0.3.41-rc.1)"}},
  };
  for (const auto& c : cases) {
    const InstallDecision got = Decide(c.bundle, c.installed, c.cli_present);
    EXPECT_EQ(got.Daemon, c.want.Daemon) << c.bundle << " " << c.installed;
    EXPECT_EQ(got.CLI, c.want.CLI) << c.bundle << " " << c.installed;
    // The reason is compared in full, so rewording a log text in Decide means changing this table
    // too.
    EXPECT_EQ(got.Reason, c.want.Reason);
  }
}

// Names in `dir` other than `keep`: temporary copies left behind.
std::vector<std::string> Leftovers(const std::string& dir, const std::string& keep) {
  // `dir` must exist, since this form of directory_iterator throws otherwise; `keep` need not.
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename() != keep) out.push_back(e.path().filename());
  }
  return out;
}

TEST(CopyExecutable, CopiesWholeWithMode0755) {
  testutil::TempDir dir;
  const std::string src = dir.Join("src");
  std::string data(300000, '\0');
  // The pattern repeats every 256 bytes, and 300000 is not a multiple of that, so a lost tail or a
  // chunk written at most wrong offsets shows up in the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  // The source is 0600, so the 0755 found below cannot have been carried over from it.
  testutil::WriteFileOrDie(src, data, 0600);
  // Neither bin nor bin/sub exists yet: the copy has to create the folders.
  const std::string dst = dir.Join("bin/sub/vellicor");
  ASSERT_TRUE(CopyExecutable(src, dst).has_value());
  // Compared with == inside EXPECT_TRUE, so that a mismatch does not print 300000 bytes of binary
  // data.
  EXPECT_TRUE(testutil::ReadFileOrEmpty(dst) == data);
  struct stat st;
  ASSERT_EQ(stat(dst.c_str(), &st), 0);
  // The mask 07777 keeps the set-id and sticky bits in the comparison, so those must be clear as
  // well.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_TRUE(Leftovers(dir.Join("bin/sub"), "vellicor").empty());
}

TEST(CopyExecutable, ReplacesALinkInsteadOfWritingThroughIt) {
  testutil::TempDir dir;
  testutil::WriteFileOrDie(dir.Join("src"), "new");
  testutil::WriteFileOrDie(dir.Join("target"), "keep me");
  ASSERT_EQ(symlink(dir.Join("target").c_str(), dir.Join("dst").c_str()), 0);
  ASSERT_TRUE(CopyExecutable(dir.Join("src"), dir.Join("dst")).has_value());
  struct stat st;
  // lstat describes dst itself; stat would follow a surviving link and report the regular file
  // behind it.
  ASSERT_EQ(lstat(dir.Join("dst").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(testutil::ReadFileOrEmpty(dir.Join("dst")), "new");
  EXPECT_EQ(testutil::ReadFileOrEmpty(dir.Join("target")), "keep me");
}

TEST(CopyExecutable, FailuresLeaveTheDestinationAlone) {
  testutil::TempDir dir;
  ASSERT_TRUE(base::MakeDirs(dir.Join("folder"), 0755).has_value());
  auto folder = CopyExecutable(dir.Join("folder"), dir.Join("out/vellicor"));
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().message(), "macapp: " + dir.Join("folder") + " is not a regular file");
  EXPECT_FALSE(std::filesystem::exists(dir.Join("out")));  // nothing created first

  // A source that does not exist fails like a folder does, but its message is left unchecked.
  EXPECT_FALSE(CopyExecutable(dir.Join("missing"), dir.Join("out/vellicor")).has_value());

  // The rename fails onto a non-empty folder: the old content stays and no
  // temporary copy is left.
  testutil::WriteFileOrDie(dir.Join("src"), "new");
  // A folder stands at the destination's own name, so the copy gets as far as the rename, which
  // cannot put a regular file over a folder.
  ASSERT_TRUE(base::MakeDirs(dir.Join("bin/vellicor"), 0755).has_value());
  testutil::WriteFileOrDie(dir.Join("bin/vellicor/inside"), "old");
  EXPECT_FALSE(CopyExecutable(dir.Join("src"), dir.Join("bin/vellicor")).has_value());
  EXPECT_EQ(testutil::ReadFileOrEmpty(dir.Join("bin/vellicor/inside")), "old");
  EXPECT_TRUE(Leftovers(dir.Join("bin"), "vellicor").empty());
}

TEST(Install, CopiesWhatTheDecisionAsks) {
  testutil::TempDir dir;
  const std::string helpers = dir.Join("Helpers"), bin = dir.Join("bin");
  ASSERT_TRUE(base::MakeDirs(helpers, 0755).has_value());
  testutil::WriteFileOrDie(helpers + "/vellicor", "daemon", 0755);

  // A bundle without the client skips it silently.
  ASSERT_TRUE(Install({true, true, ""}, helpers, bin).has_value());
  EXPECT_EQ(testutil::ReadFileOrEmpty(bin + "/vellicor"), "daemon");
  EXPECT_FALSE(std::filesystem::exists(bin + "/vellicor-cli"));

  testutil::WriteFileOrDie(helpers + "/vellicor-cli", "client", 0755);
  // The bundled daemon changes too, yet the next call asks for the client alone; finding "daemon"
  // rather than "daemon 2" installed shows that the flag was obeyed.
  testutil::WriteFileOrDie(helpers + "/vellicor", "daemon 2", 0755);
  ASSERT_TRUE(Install({false, true, ""}, helpers, bin).has_value());
  EXPECT_EQ(testutil::ReadFileOrEmpty(bin + "/vellicor"), "daemon");
  EXPECT_EQ(testutil::ReadFileOrEmpty(bin + "/vellicor-cli"), "client");

  // Unlike the client, a daemon that was asked for and is absent from the bundle is an error.
  unlink((helpers + "/vellicor").c_str());
  auto missing = Install({true, true, ""}, helpers, bin);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with("install daemon: "))
      << missing.error().message();
}

}  // namespace
}  // namespace vellicor::macapp
