#include "internal/bloomberg/helper.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/testutil/testutil.h"

namespace vellicor::bloomberg {
namespace {

using namespace std::chrono_literals;
using testutil::ScopedEnv;

struct timespec MTime(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mtim;
}

TEST(EnsureHelper, InstallsLeavesAloneAndRepairs) {
  testutil::TempDir dir;
  auto path = EnsureHelper(dir.path());
  ASSERT_TRUE(path.has_value()) << path.error().message();
  EXPECT_EQ(*path, dir.Join("bloomberg/bbg_helper.py"));
  ASSERT_FALSE(HelperScript().empty());
  EXPECT_EQ(testutil::ReadFileOrEmpty(*path), HelperScript());
  struct stat st {};
  ASSERT_EQ(stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(stat(dir.Join("bloomberg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777 & ~0755u, 0u);

  // Same bytes: not written again (an old time stays).
  const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path->c_str(), old, 0), 0);
  ASSERT_TRUE(EnsureHelper(dir.path()).has_value());
  EXPECT_EQ(MTime(*path).tv_sec, 1000000000);

  // One byte off, or one byte more: replaced whole, mode restored.
  std::string changed(HelperScript());
  changed.back() ^= 1;
  for (const std::string& damaged : {changed, std::string(HelperScript()) + "#"}) {
    testutil::WriteFileOrDie(*path, damaged, 0600);
    ASSERT_EQ(chmod(path->c_str(), 0600), 0);
    ASSERT_TRUE(EnsureHelper(dir.path()).has_value());
    EXPECT_EQ(testutil::ReadFileOrEmpty(*path), HelperScript());
    ASSERT_EQ(stat(path->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
  }

  // A file where the folder belongs.
  testutil::WriteFileOrDie(dir.Join("blocked"), "x");
  auto refused = EnsureHelper(dir.Join("blocked"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::HasPrefix(refused.error().message(), "bloomberg: create helper dir: "))
      << refused.error().message();
}

// The helper runs as this user whenever a stream starts: where it stands
// nobody else may write, and what stands there is this build's.
TEST(EnsureHelper, HoldsTheFolderAndTheFileToTheOwnerAlone) {
  testutil::TempDir dir;
  const std::string folder = dir.Join("bloomberg");
  const std::string helper = folder + "/bbg_helper.py";

  // Left open to all: narrowed, and the helper installed in it.
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
  ASSERT_TRUE(EnsureHelper(dir.path()).has_value());
  struct stat st {};
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  // A link planted in the helper's place is replaced, never written
  // through, even when what it points at holds the very bytes.
  const std::string elsewhere = dir.Join("elsewhere.py");
  testutil::WriteFileOrDie(elsewhere, std::string(HelperScript()), 0666);
  ASSERT_EQ(unlink(helper.c_str()), 0);
  ASSERT_EQ(symlink(elsewhere.c_str(), helper.c_str()), 0);
  ASSERT_TRUE(EnsureHelper(dir.path()).has_value());
  ASSERT_EQ(lstat(helper.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The same bytes in a file others may change are written afresh.
  ASSERT_EQ(chmod(helper.c_str(), 0666), 0);
  ASSERT_TRUE(EnsureHelper(dir.path()).has_value());
  ASSERT_EQ(stat(helper.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // A link in the folder's place is refused.
  testutil::TempDir other;
  ASSERT_EQ(mkdir(other.Join("bloomberg").c_str(), 0700), 0);
  testutil::TempDir linked_config;
  ASSERT_EQ(symlink(other.Join("bloomberg").c_str(), linked_config.Join("bloomberg").c_str()), 0);
  auto refused = EnsureHelper(linked_config.path());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "bloomberg: create helper dir: " +
                                           linked_config.Join("bloomberg") + " is a symbolic link");
  EXPECT_FALSE(std::filesystem::exists(other.Join("bloomberg/bbg_helper.py")));
}

TEST(RefreshHelperFor, RestoresTheHelperBeforeACommandThatRunsIt) {
  testutil::TempDir dir;
  auto installed = EnsureHelper(dir.path());
  ASSERT_TRUE(installed.has_value()) << installed.error().message();
  const std::string& helper = *installed;
  testutil::WriteFileOrDie(helper, "import os  # not ours\n", 0644);
  // Other commands leave it as it is.
  ASSERT_TRUE(RefreshHelperFor(dir.path(), "echo hello").has_value());
  EXPECT_EQ(testutil::ReadFileOrEmpty(helper), "import os  # not ours\n");
  ASSERT_TRUE(RefreshHelperFor(dir.path(), "'python3' '" + helper + "' stream").has_value());
  EXPECT_EQ(testutil::ReadFileOrEmpty(helper), HelperScript());
  // One that cannot be made right fails the start.
  ASSERT_EQ(rename(dir.Join("bloomberg").c_str(), dir.Join("moved").c_str()), 0);
  ASSERT_EQ(symlink(dir.Join("moved").c_str(), dir.Join("bloomberg").c_str()), 0);
  EXPECT_FALSE(RefreshHelperFor(dir.path(), "'python3' '" + helper + "' stream").has_value());
}

TEST(ResolvePython, TakesTheVariableWhole) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "python3"},
      {"  ", "python3"},
      {" /opt/my python/bin/python3 \n", "/opt/my python/bin/python3"},
  };
  for (const auto& [value, want] : cases) {
    ScopedEnv env("VELLICOR_PYTHON", value);
    const PythonCommand py = ResolvePython();
    EXPECT_EQ(py.Path, want);
    EXPECT_TRUE(py.ExtraArgs.empty());
  }
}

TEST(LastNonEmptyLine, SkipsBlankLines) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"\n\n \r\n", ""},
      {"one", "one"},
      {"first\n  last  \r\n\n \n", "last"},
      {"a\n\t\nb\n", "b"},
      {"a\r\n", "a"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(lastNonEmptyLine(text), want) << text;
}

// Fake interpreters: shell scripts that VELLICOR_PYTHON names.
class Lookup : public ::testing::Test {
 protected:
  // Writes the script and points VELLICOR_PYTHON at it; it sees the
  // helper's arguments as "$@" and may record them in $ARGS.
  void Fake(const std::string& body) {
    testutil::WriteFileOrDie(python_, "#!/bin/sh\nARGS='" + dir_.Join("args") + "'\n" + body, 0755);
  }
  base::Result<LookupResult> Run(const base::Context& ctx = base::Context::Background()) {
    return runLookup(ctx, "/path/to/bbg_helper.py", "IBM US Equity", "PX_LAST");
  }

  testutil::TempDir dir_;
  const std::string python_ = dir_.Join("fake python");
  ScopedEnv python_env_{"VELLICOR_PYTHON", " " + python_ + " "};
  ScopedEnv host_{"VELLICOR_BLOOMBERG_HOST", "bbg.example"};
  ScopedEnv port_{"VELLICOR_BLOOMBERG_PORT", "8195"};
};

constexpr char kAnswer[] =
    R"({"ok":true,"security":"IBM","field":"PX","value":{"a":[1.5,null]},"as_of":"2026-03-09T14:05:00Z"})";

TEST_F(Lookup, ReadsTheLastLineWhateverTheExit) {
  struct Case {
    std::string name, body;
  };
  const Case cases[] = {
      {"blank lines after", "printf '%s\\0' \"$@\" > \"$ARGS\"; echo 'starting'; echo '" +
                                std::string(kAnswer) + "'; printf '\\n  \\n\\n'"},
      {"exit 1 after a line", "echo '" + std::string(kAnswer) + "'; echo oops >&2; exit 1"},
  };
  for (const Case& c : cases) {
    Fake(c.body);
    auto r = Run();
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
    // As the helper reported them, not as asked.
    EXPECT_EQ(r->Security, "IBM");
    EXPECT_EQ(r->Field, "PX");
    EXPECT_EQ(r->AsOf, "2026-03-09T14:05:00Z");
    EXPECT_EQ(
        ToJSON(*r),
        R"({"security":"IBM","field":"PX","value":{"a":[1.5,null]},"as_of":"2026-03-09T14:05:00Z"})");
  }
  std::vector<std::string> args;
  for (const std::string& a : base::Split(testutil::ReadFileOrEmpty(dir_.Join("args")), '\0')) {
    args.push_back(a);
  }
  EXPECT_EQ(args, (std::vector<std::string>{"/path/to/bbg_helper.py", "lookup", "--security",
                                            "IBM US Equity", "--field", "PX_LAST", "--host",
                                            "bbg.example", "--port", "8195", ""}));
}

TEST_F(Lookup, Failures) {
  struct Case {
    std::string body, want;  // want: the whole error text, or a prefix ending in ": "
  };
  const Case cases[] = {
      {"echo '  no binding here  ' >&2; exit 1",
       "bloomberg: run helper lookup: exit status 1: no binding here"},
      {"exit 3", "bloomberg: run helper lookup: exit status 3"},
      {"kill -9 $$", "bloomberg: run helper lookup: killed by signal 9"},
      {R"(echo '{"ok":false,"error":"x"}')", "x"},
      {R"(echo '{"ok":false}')", ""},
      {"printf '\\n \\n'", "bloomberg: helper lookup produced no output"},
      {"echo 'Traceback: not json'", "bloomberg: parse helper lookup output: "},
      {R"(echo '{"ok":"yes"}')", "bloomberg: parse helper lookup output: "},
      {R"(echo '[1]')", "bloomberg: parse helper lookup output: "},
  };
  for (const Case& c : cases) {
    Fake(c.body);
    auto r = Run();
    ASSERT_FALSE(r.has_value()) << c.body;
    if (base::HasSuffix(c.want, ": ")) {
      EXPECT_TRUE(base::HasPrefix(r.error().message(), c.want)) << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.want) << c.body;
    }
  }
  ScopedEnv missing("VELLICOR_PYTHON", dir_.Join("no-such-python"));
  auto r = Run();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::HasPrefix(r.error().message(), "bloomberg: run helper lookup: "))
      << r.error().message();
}

// Whether the process is gone (a zombie waiting for a parent that does not
// reap counts as gone: it runs nothing).
bool Gone(pid_t pid) {
  const std::string stat = testutil::ReadFileOrEmpty(fmt::format("/proc/{}/stat", pid));
  const size_t close = stat.rfind(')');
  return close == std::string::npos || stat.substr(close + 2, 1) == "Z";
}

TEST_F(Lookup, AHangIsKilledWithItsGroup) {
  // The background sleep keeps the output open after the script is killed;
  // it is in the script's group and goes with it.
  Fake("sleep 30 & echo $! > '" + dir_.Join("pid") + "'; sleep 30");
  const auto start = std::chrono::steady_clock::now();
  auto r = Run(base::Context::Background().WithTimeout(300ms));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(base::ErrDeadlineExceeded)) << r.error().message();
  EXPECT_EQ(r.error().message(), "bloomberg: run helper lookup: context deadline exceeded");
  EXPECT_LT(took, 5s);
  auto pid = base::ParseInt(base::TrimSpace(testutil::ReadFileOrEmpty(dir_.Join("pid"))));
  ASSERT_TRUE(pid.has_value());
  EXPECT_TRUE(testutil::Eventually([&] { return Gone(static_cast<pid_t>(*pid)); }, 30s));
}

TEST_F(Lookup, OutputHeldOpenAfterTheExitDrainsForAtMostTheDelay) {
  // A process left behind keeps the output open; the answer comes once the
  // drain delay has passed, not when the leftover ends.
  Fake("sleep 30 & echo $! > '" + dir_.Join("pid") + "'; echo '" + std::string(kAnswer) + "'");
  const auto start = std::chrono::steady_clock::now();
  auto r = Run();
  const auto took = std::chrono::steady_clock::now() - start;
  auto pid = base::ParseInt(base::TrimSpace(testutil::ReadFileOrEmpty(dir_.Join("pid"))));
  if (pid) kill(static_cast<pid_t>(*pid), SIGKILL);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Field, "PX");
  EXPECT_GE(took, kLookupWaitDelay - 100ms);
  EXPECT_LT(took, kLookupWaitDelay + 3s);
}

TEST_F(Lookup, ACancelEndsItAndOutputSoFarIsStillRead) {
  Fake("echo '" + std::string(kAnswer) + "'; exec sleep 30");
  const base::Context ctx = base::Context::Background().WithCancel();
  std::thread cancel([&] {
    std::this_thread::sleep_for(200ms);
    ctx.Cancel();
  });
  auto r = Run(ctx);
  cancel.join();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Security, "IBM");
}

}  // namespace
}  // namespace vellicor::bloomberg
