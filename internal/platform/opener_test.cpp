/*
 * Checks the clipboard and opener functions, and the process runner under them, against small
 * shell scripts instead of a real desktop. The fixture puts a folder of such scripts first on PATH
 * and clears both display variables, so each test decides which session and which tools exist. A
 * script appends what it was given to a file named `got`, which the test then compares with the
 * exact text it expects. The runner's own test needs no fixture and starts programs from /bin.
 */
#include "internal/platform/opener.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "internal/platform/run.h"
#include "internal/testutil/testutil.h"

namespace vellicor::platform {
namespace {

using namespace std::chrono_literals;

// A folder of stub programs first on PATH, display variables cleared.
class Stubs : public ::testing::Test {
 protected:
  void Stub(const std::string& name, const std::string& body) {
    testutil::WriteFileOrDie(bin_.Join(name), "#!/bin/sh\n" + body + "\n", 0755);
  }
  testutil::TempDir bin_;
  // Built from `bin_`, which must therefore be declared first. The system folders stay on PATH
  // because the stubs call `cat`.
  testutil::ScopedEnv path_{"PATH", bin_.path() + ":/usr/bin:/bin"};
  testutil::ScopedEnv display_{"DISPLAY", std::nullopt};
  testutil::ScopedEnv wayland_{"WAYLAND_DISPLAY", std::nullopt};
};

TEST_F(Stubs, ClipboardPicksTheSessionsToolAndFeedsItsInput) {
  const std::string got = bin_.Join("got");
  // `>` truncates `got`, so each copy starts afresh; the tool's own line is then appended behind
  // the input.
  Stub("wl-copy", "cat > " + got + "; echo wl-copy >> " + got);
  Stub("xclip", "cat > " + got + "; echo \"xclip $*\" >> " + got);
  Stub("xsel", "cat > " + got + "; echo \"xsel $*\" >> " + got);

  // Without a tool of the session's kind the error says what to install.
  const struct {
    std::optional<std::string> wayland, display;
    std::string error;
  } missing[] = {
      {std::nullopt, std::nullopt,
       "clipboard: no clipboard tool available; no graphical session (neither WAYLAND_DISPLAY nor "
       "DISPLAY is set)"},
      {"wayland-0", std::nullopt, "clipboard: no clipboard tool available; install wl-clipboard"},
      {std::nullopt, ":0", "clipboard: no clipboard tool available; install xclip or xsel"},
      {"wayland-0", ":0",
       "clipboard: no clipboard tool available; install wl-clipboard, xclip or xsel"},
  };
  {
    // Names a folder that was never created, so even the stubs cannot be found.
    testutil::ScopedEnv bare_path("PATH", bin_.Join("none"));
    for (const auto& c : missing) {
      testutil::ScopedEnv w("WAYLAND_DISPLAY", c.wayland);
      testutil::ScopedEnv d("DISPLAY", c.display);
      for (const base::Status& s : {CopyToClipboard("secret"), ClipboardReady()}) {
        ASSERT_FALSE(s.has_value()) << c.error;
        EXPECT_EQ(s.error().message(), c.error);
        // The longer message must still match the plain error, since callers test for it with Is.
        EXPECT_TRUE(s.error().Is(ErrNoClipboardTool));
      }
    }
  }
  EXPECT_FALSE(std::filesystem::exists(got));

  // Order matters: a removed stub stays removed. The fourth row deletes wl-copy, so the choice
  // falls through to X11 although WAYLAND_DISPLAY is set; the fifth deletes xclip too, leaving
  // xsel.
  const struct {
    std::optional<std::string> wayland, display;
    std::string remove, tool_line;
  } cases[] = {
      {"wayland-0", ":0", "", "wl-copy"},
      {"wayland-0", std::nullopt, "", "wl-copy"},
      {std::nullopt, ":0", "", "xclip -selection clipboard"},
      {"wayland-0", ":0", "wl-copy", "xclip -selection clipboard"},
      {std::nullopt, ":0", "xclip", "xsel --clipboard --input"},
  };
  for (const auto& c : cases) {
    testutil::ScopedEnv w("WAYLAND_DISPLAY", c.wayland);
    testutil::ScopedEnv d("DISPLAY", c.display);
    if (!c.remove.empty()) unlink(bin_.Join(c.remove).c_str());
    ASSERT_TRUE(ClipboardReady().has_value()) << c.tool_line;
    ASSERT_TRUE(CopyToClipboard("secret").has_value()) << c.tool_line;
    EXPECT_EQ(testutil::ReadFileOrEmpty(got), "secret" + c.tool_line + "\n");
  }
  Stub("xsel", "exit 3");
  testutil::ScopedEnv d("DISPLAY", ":0");
  auto failed = CopyToClipboard("secret");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "clipboard: xsel: exit status 3");
}

TEST_F(Stubs, OpenersRunXdgOpenWithTheTargetAlone) {
  const std::string got = bin_.Join("got");
  Stub("xdg-open", "printf '%s|' \"$@\" >> " + got + "; exit ${FAIL:-0}");
  ASSERT_TRUE(OpenWithXdgOpen("http://127.0.0.1:1/a b").has_value());
  // This open returns without waiting for the stub, hence the polling. It also settles the order
  // of the two appends, as the next open adds to the same file.
  EXPECT_TRUE(testutil::Eventually(
      [&] { return testutil::ReadFileOrEmpty(got) == "http://127.0.0.1:1/a b|"; }));
  ASSERT_TRUE(OpenWithXdgOpenAndWait("https://x/?q=1").has_value());
  EXPECT_EQ(testutil::ReadFileOrEmpty(got), "http://127.0.0.1:1/a b|https://x/?q=1|");
  testutil::ScopedEnv fail("FAIL", "4");
  auto s = OpenWithXdgOpenAndWait("https://x/");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "xdg-open: exit status 4");
}

// Children of this process that have ended and wait to be reaped.
int Zombies() {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string stat = testutil::ReadFileOrEmpty((e.path() / "stat").string());
    // A command name may itself hold `)`, so the fields are read from the last one: `42 (a) b) Z
    // 7` gives state Z and parent 7.
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + paren + 1, " %c %d", &state, &ppid) == 2 && state == 'Z' &&
        ppid == getpid()) {
      ++n;
    }
  }
  return n;
}

TEST_F(Stubs, OpenersThatEndedAreReapedByTheNextOpen) {
  const std::string got = bin_.Join("got");
  Stub("xdg-open", "echo x >> " + got);
  // The list of openers is shared by the whole process, so the first open also reaps one that an
  // earlier test left behind.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(OpenWithXdgOpen("http://127.0.0.1:1/").has_value());
    // This one has ended; the ones before it were reaped by this open.
    ASSERT_TRUE(testutil::Eventually([] { return Zombies() == 1; })) << Zombies();
  }
  EXPECT_EQ(testutil::ReadFileOrEmpty(got), "x\nx\nx\n");
}

TEST(RunToEnd, CollectsOutputAndKillsAtTheLimit) {
  auto out = RunToEnd({.path = "/bin/sh", .argv = {"sh", "-c", "cat; echo done"}},
                      {.input = "in-", .capture_output = true});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->output, "in-done\n");
  EXPECT_FALSE(FailureText(out->status).has_value());

  // A child that never ends, with a grandchild holding its output open.
  const auto start = std::chrono::steady_clock::now();
  // Both sleeps last 30 seconds, so finishing within 10 shows that the runner waited for neither
  // the child nor the grandchild's hold on the output.
  auto hung = RunToEnd({.path = "/bin/sh", .argv = {"sh", "-c", "sleep 30 & sleep 30"}},
                       {.capture_output = true, .limit = 200ms});
  ASSERT_FALSE(hung.has_value());
  EXPECT_EQ(hung.error().message(), "timed out after 200ms");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  // A child that exits without reading its input does not end us.
  auto deaf = RunToEnd({.path = "/bin/true"}, {.input = std::string(1 << 20, 'x')});
  ASSERT_TRUE(deaf.has_value());
  EXPECT_EQ(FailureText({.exited = true, .code = 2}), "exit status 2");
  EXPECT_EQ(FailureText({.exited = false, .signal = 9}), "killed by signal 9");
}

}  // namespace
}  // namespace vellicor::platform
