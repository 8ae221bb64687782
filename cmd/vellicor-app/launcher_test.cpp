/*
 * Tests the launcher on two levels. The Launcher tests call Run in this process on a made-up
 * bundle whose daemon is a shell script, with a free port so that the first probe finds no daemon.
 * The LauncherProgram tests run the built executable in an environment of its own, where a script
 * in place of xdg-open records what would have been opened. A started daemon outlives the launcher
 * by design, so it is found by its PID and stopped at the end.
 */
#include "cmd/vellicor-app/launcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/base/paths.h"
#include "internal/platform/process.h"
#include "internal/platform/run.h"
#include "internal/testutil/daemon.h"
#include "internal/testutil/testutil.h"

namespace vellicor::launcher {
namespace {

using namespace std::chrono_literals;

// The cases sit on both sides of each limit: 0 and 65536 are just outside, 1 and 65535 just
// inside. A nullopt stands for the unset variable.
TEST(Port, FromTheEnvironmentWithinRange) {
  const struct {
    std::optional<std::string> value;
    int port;
  } cases[] = {{std::nullopt, 7654}, {"0", 7654},    {"65536", 7654},  {"abc", 7654},
               {"-80", 7654},        {"8080", 8080}, {"65535", 65535}, {"1", 1}};
  for (const auto& c : cases) {
    testutil::ScopedEnv env("VELLICOR_PORT", c.value);
    EXPECT_EQ(Port(), c.port) << c.value.value_or("(unset)");
  }
  EXPECT_EQ(DashboardURL(8080), "http://127.0.0.1:8080/");
  EXPECT_EQ(WebAppURL(8080), "https://app.vellicor.dev/?daemon=127.0.0.1:8080");
}

TEST(SetupLog, RotatesAboveQuarterMebibyte) {
  // 262144 is kMaxLogBytes (256 << 10): a file of exactly that size stays, one byte more is
  // rotated.
  for (const size_t size : {size_t{262145}, size_t{262144}}) {
    auto dir = base::VellicorConfigDir();
    ASSERT_TRUE(dir.has_value());
    ASSERT_TRUE(base::MakeDirs(*dir, 0755).has_value());
    const std::string log = base::JoinPath(*dir, "app-launcher.log");
    // The first round leaves a rotated file behind, which the second would otherwise take for its
    // own.
    unlink((log + ".1").c_str());
    testutil::WriteFileOrDie(log, std::string(size, 'x'));
    EXPECT_EQ(SetupLog(), log);
    struct stat st;
    EXPECT_EQ(stat((log + ".1").c_str(), &st) == 0, size == 262145) << size;
    // SetupLog silenced standard error for the whole process; later tests get it back.
    base::SetLogToStderr(true);
  }
}

// Vellicor.app/Contents/{MacOS/vellicor-app, Helpers/...} under `root`, and
// a symbolic link "open-me" to the launcher beside it.
struct FakeBundle {
  // Makes the folders and names the paths, but creates neither the launcher nor the link. Run
  // copes with that in process, because HelpersDir keeps a path that realpath cannot resolve. The
  // checks are EXPECT, since ASSERT cannot be used in a constructor.
  explicit FakeBundle(const std::string& root) : contents(root + "/Vellicor.app/Contents") {
    EXPECT_TRUE(base::MakeDirs(contents + "/MacOS", 0755).has_value());
    EXPECT_TRUE(base::MakeDirs(contents + "/Helpers", 0755).has_value());
    launcher = contents + "/MacOS/vellicor-app";
    link = root + "/open-me";
  }
  // The name is relative to Contents; the default mode makes the file executable, as a helper must
  // be to be spawned.
  void Put(const std::string& name, const std::string& data, int mode = 0755) const {
    testutil::WriteFileOrDie(contents + "/" + name, data, mode);
  }
  std::string helper(const std::string& name) const { return contents + "/Helpers/" + name; }
  std::string contents, launcher, link;
};

// A daemon stand-in that reports a version and then never answers; it
// writes its PID so the test can stop it.
std::string SilentDaemonScript(const std::string& pid_file) {
  // The PID goes to a temporary name and is then moved, so that a reader sees either no file or
  // the whole number. Because of exec the sleep keeps the PID that was written, so killing that
  // PID ends it, and the 60 seconds bound its life if the test stops early.
  return "#!/bin/sh\n"
         "if [ \"$1\" = --version ]; then echo 'vellicor 0.3.41  (update v0.3.41)  abc'; exit 0; "
         "fi\n"
         "echo $$ > " +
         pid_file + ".tmp && mv " + pid_file + ".tmp " + pid_file +
         "\n"
         "exec sleep 60\n";
}

TEST(Launcher, OutsideABundleFails) {
  testutil::TempDir dir;
  Launcher l;
  // The file exists, but the folder two levels up is not called "Contents".
  l.own_exe = dir.Join("vellicor-app");
  testutil::WriteFileOrDie(l.own_exe, "");
  auto s = l.Run();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "not running from inside an app bundle (" + l.own_exe + ")");
}

TEST(Launcher, ASilentBundleDaemonIsADamagedApp) {
  testutil::TempDir dir;
  FakeBundle b(dir.path());
  // It exits with 0 and prints nothing, so the run itself succeeds and it is the parsed version
  // that comes out empty. Run ends there, before anything is installed.
  b.Put("Helpers/vellicor", "#!/bin/sh\nexit 0\n");
  Launcher l;
  l.own_exe = b.launcher;
  l.port = testutil::FreePort();
  auto s = l.Run();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(),
            "the app is damaged: " + b.helper("vellicor") + " did not report a version");
}

TEST(Launcher, ADaemonThatNeverAnswersFailsAfterTheWait) {
  testutil::TempDir dir;
  FakeBundle b(dir.path());
  const std::string pid_file = dir.Join("daemon.pid");
  b.Put("Helpers/vellicor", SilentDaemonScript(pid_file));
  Launcher l;
  l.own_exe = b.launcher;
  l.port = testutil::FreePort();
  // Short for the test's sake; the error below prints the same value in whole seconds.
  l.wait = 1s;
  auto s = l.Run();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(),
            "Vellicor started but its daemon did not answer at http://127.0.0.1:" +
                std::to_string(l.port) + "/ within 1 seconds");
  // It was installed, started from the install folder, and left running.
  auto installed = base::JoinPath(*base::VellicorConfigDir(), "bin/vellicor");
  // The script holds this test's own PID path, so equal contents prove that this bundle's file was
  // copied.
  EXPECT_EQ(testutil::ReadFileOrEmpty(installed), SilentDaemonScript(pid_file));
  ASSERT_TRUE(
      testutil::Eventually([&] { return !testutil::ReadFileOrEmpty(pid_file).empty(); }, 30s));
  // The PID file may appear after Run has given up, hence the wait above it.
  const pid_t pid = std::stoi(testutil::ReadFileOrEmpty(pid_file));
  // Signal 0 delivers nothing and only asks whether the process exists.
  EXPECT_EQ(kill(pid, 0), 0);
  kill(pid, SIGKILL);
}

// The real launcher program, its environment pointed at `root`.
struct LauncherRun {
  // Stays -1 when the launcher could not be run or did not exit by itself, so that it cannot pass
  // for status 0 or 1.
  int exit_code = -1;
  std::string err;
};

LauncherRun RunLauncher(const std::string& path, const testutil::EnvChanges& env) {
  testutil::TempDir out;
  const std::string err_path = out.Join("stderr");
  base::UniqueFd err(open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  platform::SpawnOptions opts;
  opts.path = path;
  opts.env = testutil::EnvironmentWith(env);
  opts.stderr_fd = err.get();
  // The limit is twice the default wait of Launcher, so a launcher that gives up after 30 s can
  // still report its own error.
  auto run = platform::RunToEnd(opts, {.limit = 60s});
  LauncherRun r;
  if (run && run->status.exited) r.exit_code = run->status.code;
  r.err = testutil::ReadFileOrEmpty(err_path);
  return r;
}

// The PIDs of processes running `exe`.
std::vector<pid_t> ProcessesOf(const std::string& exe) {
  std::vector<pid_t> pids;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return pids;
  while (dirent* e = readdir(proc)) {
    // Names such as "self" give 0 and are skipped; only numeric entries are processes.
    const pid_t pid = atoi(e->d_name);
    if (pid <= 0) continue;
    char target[PATH_MAX];
    // readlink adds no terminating zero, so the length comes from its result; a process that has
    // ended or may not be inspected gives -1 and is passed over. The kernel reports the resolved
    // path, so `exe` must not contain links.
    const ssize_t n = readlink(fmt::format("/proc/{}/exe", pid).c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<size_t>(n)) == exe) pids.push_back(pid);
  }
  closedir(proc);
  return pids;
}

class LauncherProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = root_.Join("bin");
    ASSERT_TRUE(base::MakeDirs(bin_, 0755).has_value());
    opened_ = root_.Join("opened");
    // Appends one line per call, so the file shows how often something was opened as well as what.
    testutil::WriteFileOrDie(bin_ + "/xdg-open", "#!/bin/sh\necho \"$@\" >> " + opened_ + "\n",
                             0755);
    port_ = testutil::FreePort();
    const std::string home = root_.Join("home");
    config_ = home + "/.config/Vellicor";
    // A nullopt removes the variable, so nothing is inherited from the caller's session; without
    // the two display variables Alert stops at standard error. The script folder comes first in
    // PATH to win over an installed xdg-open, while the system folders still supply the tools that
    // scripts need.
    env_ = {{"HOME", home},
            {"XDG_CONFIG_HOME", home + "/.config"},
            {"VELLICOR_DB", std::nullopt},
            {"VELLICOR_PORT", std::to_string(port_)},
            {"VELLICOR_CHECK_FOR_UPDATES", "0"},
            {"VELLICOR_AUTO_UPDATE", "0"},
            {"VELLICOR_BLOOMBERG_DETECT", "0"},
            {"DISPLAY", std::nullopt},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"PATH", bin_ + ":/usr/bin:/bin"}};
  }
  void TearDown() override {
    // Stop the daemon the launcher started, by its PID.
    for (pid_t pid : ProcessesOf(config_ + "/bin/vellicor")) {
      // The daemon gets up to 30 s to end by itself before it is killed. This happens while root_
      // still exists, since the fixture's members are destroyed only after TearDown.
      kill(pid, SIGTERM);
      testutil::Eventually([pid] { return kill(pid, 0) != 0; }, 30s);
      kill(pid, SIGKILL);
    }
  }

  testutil::TempDir root_;
  std::string bin_, opened_, config_;
  int port_ = 0;
  testutil::EnvChanges env_;
};

TEST_F(LauncherProgram, FirstRunInstallsStartsAndOpensThenOnlyOpens) {
  FakeBundle b(root_.path());
  ASSERT_TRUE(
      platform::RunToEnd({.path = "/bin/cp", .argv = {"cp", VELLICOR_APP_BIN, b.launcher}}, {})
          .has_value());
  ASSERT_TRUE(
      platform::RunToEnd(
          {.path = "/bin/cp", .argv = {"cp", VELLICOR_DAEMON_BIN, b.helper("vellicor")}}, {})
          .has_value());
  ASSERT_TRUE(
      platform::RunToEnd(
          {.path = "/bin/cp", .argv = {"cp", VELLICOR_CLI_BIN, b.helper("vellicor-cli")}}, {})
          .has_value());
  // Both starts go through this link, whose own folder is not in the bundle: the helpers are found
  // only if the link is resolved.
  ASSERT_EQ(symlink(b.launcher.c_str(), b.link.c_str()), 0);

  const LauncherRun first = RunLauncher(b.link, env_);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  for (const std::string name : {"vellicor", "vellicor-cli"}) {
    const std::string installed = config_ + "/bin/" + name;
    struct stat st;
    ASSERT_EQ(stat(installed.c_str(), &st), 0) << name;
    // The mask takes in the set-ID and sticky bits too, so the mode must be exactly 0755.
    EXPECT_EQ(st.st_mode & 07777, 0755u) << name;
    // Compared inside EXPECT_TRUE, so that a mismatch does not print two whole executables.
    EXPECT_TRUE(testutil::ReadFileOrEmpty(installed) == testutil::ReadFileOrEmpty(b.helper(name)))
        << name;
  }
  const std::string app_url =
      "https://app.vellicor.dev/?daemon=127.0.0.1:" + std::to_string(port_) + "\n";
  // It can be read at once: the launcher waits for xdg-open before it exits.
  EXPECT_EQ(testutil::ReadFileOrEmpty(opened_), app_url);
  EXPECT_EQ(ProcessesOf(config_ + "/bin/vellicor").size(), 1u);
  const std::string log = testutil::ReadFileOrEmpty(config_ + "/app-launcher.log");
  EXPECT_NE(log.find("vellicor-app: bundled=v0.3.41 installed=\"\": no installed daemon"),
            std::string::npos)
      << log;

  const LauncherRun second = RunLauncher(b.link, env_);
  ASSERT_EQ(second.exit_code, 0) << second.err;
  // Exactly one more line: the second start opened the page once.
  EXPECT_EQ(testutil::ReadFileOrEmpty(opened_), app_url + app_url);
  const std::string log2 = testutil::ReadFileOrEmpty(config_ + "/app-launcher.log");
  // The old log must be an unchanged prefix, so the search below covers only what the second start
  // added.
  EXPECT_EQ(log2.substr(0, log.size()), log);
  EXPECT_NE(log2.substr(log.size())
                .find("vellicor-app: daemon 0.3.41 already running; opening the web app"),
            std::string::npos)
      << log2;
}

TEST_F(LauncherProgram, OutsideABundleAlertsAndExits1) {
  const std::string app = root_.Join("vellicor-app");
  ASSERT_TRUE(platform::RunToEnd({.path = "/bin/cp", .argv = {"cp", VELLICOR_APP_BIN, app}}, {})
                  .has_value());
  const LauncherRun run = RunLauncher(app, env_);
  const std::string message = "not running from inside an app bundle (" + app +
                              ")\n\nDetails are in " + config_ + "/app-launcher.log";
  EXPECT_EQ(run.exit_code, 1);
  // The comparison is exact, so it also shows that log lines go to the file and not to standard
  // error.
  EXPECT_EQ(run.err, "Vellicor could not start: " + message + "\n");
  EXPECT_NE(testutil::ReadFileOrEmpty(config_ + "/app-launcher.log")
                .find("vellicor-app: not running from inside"),
            std::string::npos);

  // With a display and zenity installed, the same texts in a dialog; the
  // dialog's failure changes nothing.
  const std::string args = root_.Join("zenity-args");
  // Each argument is followed by "|", which shows where one ends even when it holds blanks or line
  // breaks. Status 5 plays the failing dialog.
  testutil::WriteFileOrDie(bin_ + "/zenity",
                           "#!/bin/sh\nprintf '%s|' \"$@\" > " + args + "\nexit 5\n", 0755);
  // The value only has to be non-empty, as the script in place of zenity connects to no display.
  env_["DISPLAY"] = ":99";
  const LauncherRun shown = RunLauncher(app, env_);
  // Still the launcher's own status, not the dialog's 5.
  EXPECT_EQ(shown.exit_code, 1);
  EXPECT_EQ(testutil::ReadFileOrEmpty(args),
            "--error|--no-markup|--title|Vellicor could not start|--text|" + message + "|");
}

}  // namespace
}  // namespace vellicor::launcher
