/*
 * Runs the ownership checks against real files and folders, in a fresh temporary folder for each
 * test. Refusals are told apart by their message or errno, and folder modes are read back to show
 * that a loose folder was narrowed and a refused one left alone. The cases with a foreign owner
 * run only as root, because giving a file away needs that privilege.
 */
#include "internal/base/ownership.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "internal/testutil/testutil.h"

namespace vellicor::base {
namespace {

// The expected messages spell this number out, so they must change with it. Only root reaches the
// cases that use it, so it has to differ from 0.
constexpr uid_t kOtherUid = 65534;

// Follows links, so a link yields the mode of its target. A failing stat is recorded without
// ending the test.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A file with exactly this mode, whatever the umask.
void WriteWithMode(const std::string& path, mode_t mode) {
  testutil::WriteFileOrDie(path, "x", 0600);
  // chmod ignores the umask, which at 022 would turn a creation mode of 0666 into 0644.
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

// The name of a case is also its file name, so names must be unique, and "target" is taken by the
// link case.
TEST(CheckStateFile, OnlyARegularFileOfOursThatNobodyElseCanWrite) {
  testutil::TempDir dir;
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;  // nothing: missing
    std::string error;                             // empty: accepted
    bool needs_root = false;
  } cases[] = {
      {"missing", nullptr, ""},
      {"private", [](const std::string& p) { testutil::WriteFileOrDie(p, "x", 0600); }, ""},
      {"readable", [](const std::string& p) { testutil::WriteFileOrDie(p, "x", 0644); }, ""},
      {"open", [](const std::string& p) { WriteWithMode(p, 0666); },
       "is writable by group or others (mode 0666)"},
      {"group", [](const std::string& p) { WriteWithMode(p, 0620); },
       "is writable by group or others (mode 0620)"},
      {"link",
       [&dir](const std::string& p) {
         // The target alone would be accepted, so the link is the one ground for refusal.
         testutil::WriteFileOrDie(dir.Join("target"), "x", 0600);
         ASSERT_EQ(symlink(dir.Join("target").c_str(), p.c_str()), 0);
       },
       "is a symbolic link"},
      {"fifo", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
       "is not a regular file"},
      {"foreign",
       [](const std::string& p) {
         // Mode 0600 passes the write check, which leaves the owner as the reason for the error.
         testutil::WriteFileOrDie(p, "x", 0600);
         ASSERT_EQ(chown(p.c_str(), kOtherUid, kOtherUid), 0);
       },
       "is owned by uid 65534", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && geteuid() != 0) continue;
    const std::string path = dir.Join(c.name);
    if (c.make) c.make(path);
    auto st = CheckStateFile(path);
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().message();
    } else {
      // Ends the whole test, not just this case, since st.error() below needs a failed status.
      ASSERT_FALSE(st.has_value());
      EXPECT_NE(st.error().message().find(path), std::string::npos) << st.error().message();
      EXPECT_NE(st.error().message().find(c.error), std::string::npos) << st.error().message();
    }
  }
}

TEST(SecureFolder, NarrowsOursAndRefusesSharedOrForeignOnes) {
  testutil::TempDir dir;
  auto make = [&dir](const std::string& name, mode_t mode) {
    const std::string path = dir.Join(name);
    // The umask applies to mkdir, so the chmod after it sets the wanted mode, the sticky bit
    // included.
    EXPECT_EQ(mkdir(path.c_str(), 0700), 0);
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path;
  };
  std::optional<mode_t> narrowed;

  const std::string private_dir = make("private", 0700);
  ASSERT_TRUE(SecureFolder(private_dir, &narrowed).has_value());
  EXPECT_FALSE(narrowed.has_value());
  EXPECT_EQ(ModeOf(private_dir), 0700u);

  const std::string loose = make("loose", 0777);
  ASSERT_TRUE(SecureFolder(loose, &narrowed).has_value());
  EXPECT_EQ(narrowed, std::optional<mode_t>(0777));
  // 0777 without 0022, the write bits of group and others, is 0755.
  EXPECT_EQ(ModeOf(loose), 0755u);

  const std::string shared = make("shared", 01777);
  auto st = SecureFolder(shared, &narrowed);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("is shared with other users (mode 1777)"), std::string::npos)
      << st.error().message();
  EXPECT_EQ(ModeOf(shared), 01777u);  // left as it was

  if (geteuid() == 0) {
    const std::string foreign = make("foreign", 0700);
    ASSERT_EQ(chown(foreign.c_str(), kOtherUid, kOtherUid), 0);
    st = SecureFolder(foreign, &narrowed);
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().message().find(foreign + " is owned by uid 65534"), std::string::npos)
        << st.error().message();
  }
}

TEST(OpenSecureFolderAt, NeverThroughALink) {
  testutil::TempDir dir;
  ASSERT_EQ(mkdir(dir.Join("real").c_str(), 0700), 0);
  // Loose, so that following the link would show: the folder would then be narrowed to 0755, and
  // the mode check after the loop would fail.
  ASSERT_EQ(chmod(dir.Join("real").c_str(), 0775), 0);
  ASSERT_EQ(symlink(dir.Join("real").c_str(), dir.Join("link").c_str()), 0);
  // A link to nothing must be reported as a link too, not as a missing folder.
  ASSERT_EQ(symlink(dir.Join("nowhere").c_str(), dir.Join("dangling").c_str()), 0);
  UniqueFd parent(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(parent.valid());
  std::optional<mode_t> narrowed;
  for (const char* name : {"link", "dangling"}) {
    auto fd = OpenSecureFolderAt(parent.get(), name, dir.Join(name), &narrowed);
    ASSERT_FALSE(fd.has_value()) << name;
    EXPECT_EQ(fd.error().message(), dir.Join(name) + " is a symbolic link");
  }
  EXPECT_EQ(ModeOf(dir.Join("real")), 0775u);  // not narrowed through the link
  // A name that is absent altogether keeps its ENOENT, which lets a caller tell it from a refusal.
  auto missing = OpenSecureFolderAt(parent.get(), "missing", dir.Join("missing"), &narrowed);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotExist(missing.error())) << missing.error().message();
  auto real = OpenSecureFolderAt(AT_FDCWD, dir.Join("real"), dir.Join("real"), &narrowed);
  ASSERT_TRUE(real.has_value()) << real.error().message();
  EXPECT_EQ(narrowed, std::optional<mode_t>(0775));
  EXPECT_EQ(NarrowedText(dir.Join("real"), *narrowed),
            dir.Join("real") + " was writable by group or others (mode 0775); narrowed to 0755");
  EXPECT_EQ(ModeOf(dir.Join("real")), 0755u);
}

}  // namespace
}  // namespace vellicor::base
