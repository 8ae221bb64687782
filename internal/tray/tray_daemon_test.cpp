// The tray of the real daemon, driven through its control socket, with stub
// xdg-open and xclip first on PATH.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/platform/process.h"
#include "internal/testutil/daemon.h"
#include "internal/testutil/testutil.h"

namespace vellicor::tray {
namespace {

using namespace std::chrono_literals;

using testutil::ExchangeLines;

std::string Click(const std::string& id) { return R"({"op":"click","id":")" + id + R"("})"; }

class TrayDaemon : public ::testing::Test {
 protected:
  void SetUp() override { StartDaemon(true); }

  // With `clipboard_tool` false, PATH holds the stub xdg-open alone.
  void StartDaemon(bool clipboard_tool) {
    bin_ = root_.Join("bin");
    ASSERT_TRUE(base::MakeDirs(bin_, 0755).has_value());
    opened_ = root_.Join("opened");
    clip_ = root_.Join("clip");
    testutil::WriteFileOrDie(bin_ + "/xdg-open", "#!/bin/sh\necho \"$#:$*\" >> " + opened_ + "\n",
                             0755);
    // Saves its input as a clipboard would hold it: readable by the owner
    // only.
    if (clipboard_tool) {
      testutil::WriteFileOrDie(bin_ + "/xclip",
                               "#!/bin/sh\numask 077\necho \"$*\" > " + clip_ + ".args\ncat > " +
                                   clip_ + ".tmp && mv " + clip_ + ".tmp " + clip_ + "\n",
                               0755);
    }
    ASSERT_TRUE(
        daemon_
            .Start(VELLICOR_DAEMON_BIN, {{"PATH", clipboard_tool ? bin_ + ":/usr/bin:/bin" : bin_},
                                         {"DISPLAY", ":99"},
                                         {"WAYLAND_DISPLAY", std::nullopt}})
            .has_value())
        << daemon_.Output();
    sock_ = daemon_.config_dir() + "/tray.sock";
    ASSERT_TRUE(testutil::Eventually([&] { return std::filesystem::exists(sock_); }, 30s))
        << daemon_.Output();
  }

  // Switches the login item on and expects its entry to start this
  // executable on the daemon's port.
  void ExpectLaunchAtLoginOnOurPort() {
    EXPECT_EQ(ExchangeLines(sock_, {Click("launch_at_login")}),
              std::vector<std::string>{R"({"ok":true})"});
    char exe[PATH_MAX];
    ASSERT_NE(realpath(VELLICOR_DAEMON_BIN, exe), nullptr);
    const std::string entry =
        testutil::ReadFileOrEmpty(daemon_.config_home() + "/autostart/app.vellicor.daemon.desktop");
    EXPECT_NE(entry.find(fmt::format("\nExec=\"{}\" \"--port\" \"{}\"\n", exe, daemon_.port())),
              std::string::npos)
        << entry;
  }

  std::vector<std::string> OpenedLines() {
    return base::Split(base::TrimSpace(testutil::ReadFileOrEmpty(opened_)), '\n');
  }

  testutil::TempDir root_;
  testutil::DaemonProcess daemon_{root_.path()};
  std::string bin_, opened_, clip_, sock_;
};

TEST_F(TrayDaemon, OpensCopiesAndQuits) {
  struct stat st;
  ASSERT_EQ(stat(sock_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto menu = base::json::Parse(ExchangeLines(sock_, {R"({"op":"menu"})"}).at(0));
  ASSERT_TRUE(menu.has_value());
  EXPECT_EQ((*menu)["title"], "Vellicor");
  EXPECT_EQ((*menu)["items"].back()["id"], "quit");
  EXPECT_EQ((*menu)["items"][0]["title"], "Vellicor: Not connected: no organization yet");

  const std::string port = std::to_string(daemon_.port());
  const std::string app = "https://app.vellicor.dev/?daemon=127.0.0.1%3A" + port;
  EXPECT_EQ(ExchangeLines(sock_, {Click("open_app"), Click("settings"), Click("pair_phone"),
                                  Click("about"), Click("copy_token"), Click("org.0")}),
            (std::vector<std::string>{R"({"ok":true})", R"({"ok":true})", R"({"ok":true})",
                                      R"({"ok":true})", R"({"ok":true})",
                                      R"({"error":"item \"org.0\" is hidden"})"}));
  ASSERT_TRUE(testutil::Eventually([&] { return OpenedLines().size() == 4; }, 30s));
  auto opened = OpenedLines();
  std::sort(opened.begin(), opened.end());  // the openers run side by side
  EXPECT_EQ(opened, (std::vector<std::string>{"1:http://127.0.0.1:" + port + "/dashboard/#about",
                                              "1:http://127.0.0.1:" + port + "/pair", "1:" + app,
                                              "1:" + app + "&open=MACHINE"}));

  // The token reaches the clipboard tool's input, never its command line or
  // the log.
  ASSERT_TRUE(testutil::Eventually([&] { return std::filesystem::exists(clip_); }, 30s));
  const std::string token(
      base::TrimSpace(testutil::ReadFileOrEmpty(daemon_.config_dir() + "/daemon-token")));
  ASSERT_EQ(token.size(), 64u);
  EXPECT_EQ(testutil::ReadFileOrEmpty(clip_), token);
  ASSERT_EQ(stat(clip_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(testutil::ReadFileOrEmpty(clip_ + ".args"), "-selection clipboard\n");
  EXPECT_EQ(testutil::ReadFileOrEmpty(daemon_.config_dir() + "/vellicor.log").find(token),
            std::string::npos);

  // Quit: the shutdown runs in order and the daemon exits 0.
  const pid_t pid = daemon_.pid();
  EXPECT_EQ(ExchangeLines(sock_, {Click("quit")}), std::vector<std::string>{R"({"ok":true})"});
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        auto stat = platform::ReadProcStat(pid);
        return !stat || platform::IsGoneState(stat->state);
      },
      30s));
  EXPECT_EQ(daemon_.Stop(), 0);
  const std::string log = daemon_.Output();
  EXPECT_NE(log.find("vellicor: shutting down"), std::string::npos) << log;
  EXPECT_FALSE(std::filesystem::exists(sock_));
}

// The daemon gives the tray its update loop and its pairing functions:
// their items show, and a pairing code is issued without reaching the log.
TEST_F(TrayDaemon, UpdateAndPairingItemsAreLive) {
  auto shown = [&](const std::string& id) -> std::optional<bool> {
    auto menu = base::json::Parse(ExchangeLines(sock_, {R"({"op":"menu"})"}).at(0));
    if (!menu) return std::nullopt;
    for (const auto& item : (*menu)["items"]) {
      if (item["id"] == id) return !item.value("hidden", false);
    }
    return std::nullopt;
  };
  for (const char* id : {"updates", "update.check_now", "update.check_auto", "pair_browser",
                         "paired", "revoke_all"}) {
    ASSERT_TRUE(testutil::Eventually([&] { return shown(id) == std::optional<bool>(true); }, 30s))
        << id;
  }
  EXPECT_EQ(ExchangeLines(sock_, {Click("pair_browser"), Click("update.check_now")}),
            (std::vector<std::string>{R"({"ok":true})", R"({"ok":true})"}));
  ASSERT_TRUE(testutil::Eventually([&] { return std::filesystem::exists(clip_); }, 30s));
  const std::string code = testutil::ReadFileOrEmpty(clip_);
  ASSERT_EQ(code.size(), 9u) << code;
  EXPECT_EQ(code[4], '-');
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        return testutil::ReadFileOrEmpty(daemon_.config_dir() + "/vellicor.log")
                   .find("vellicor: browser pairing code issued") != std::string::npos;
      },
      30s));
  EXPECT_EQ(testutil::ReadFileOrEmpty(daemon_.config_dir() + "/vellicor.log").find(code),
            std::string::npos);
}

// The login item starts the daemon as it was started: on its port.
TEST_F(TrayDaemon, LaunchAtLoginKeepsTheDaemonsArguments) { ExpectLaunchAtLoginOnOurPort(); }

class TrayDaemonPortFromEnvironment : public TrayDaemon {
 protected:
  void SetUp() override {
    daemon_.PassPortInEnvironment();
    StartDaemon(true);
  }
};

// A login's environment holds no VELLICOR_PORT: the login item names the
// port, or the daemon would come back on the default one.
TEST_F(TrayDaemonPortFromEnvironment, LaunchAtLoginKeepsThePort) { ExpectLaunchAtLoginOnOurPort(); }

// Clicks that come the moment the socket appears are each answered ok and
// acted on: the menu is served only once every item has its action.
TEST(TrayDaemonAtStart, ActsOnEveryClickItAnswersOk) {
  testutil::TempDir root;
  testutil::DaemonProcess daemon(root.path());
  const std::string sock = daemon.config_dir() + "/tray.sock";
  const std::string settings = daemon.config_dir() + "/update_settings.json";
  std::vector<std::string> answers;
  std::jthread clicker([&](std::stop_token stop) {
    // Knocks until the socket takes the connection, the first moment it can.
    while (!stop.stop_requested()) {
      answers = ExchangeLines(sock, {Click("update.check_auto"), Click("update.auto_install"),
                                     Click("launch_at_login")});
      if (!answers.empty()) return;
      std::this_thread::yield();
    }
  });
  ASSERT_TRUE(daemon.Start(VELLICOR_DAEMON_BIN).has_value()) << daemon.Output();
  ASSERT_TRUE(testutil::Eventually([&] { return std::filesystem::exists(sock); }, 30s))
      << daemon.Output();
  clicker.join();
  ASSERT_EQ(answers, std::vector<std::string>(3, R"({"ok":true})"));

  // Both switches were off (the environment's); each click turned one on.
  EXPECT_TRUE(testutil::Eventually([&] {
    const auto doc = base::json::Parse(testutil::ReadFileOrEmpty(settings));
    return doc && doc->is_object() && doc->value("check_automatically", false) &&
           doc->value("auto_install", false);
  })) << testutil::ReadFileOrEmpty(settings);
  EXPECT_TRUE(
      std::filesystem::exists(daemon.config_home() + "/autostart/app.vellicor.daemon.desktop"));
}

class TrayDaemonWithoutClipboard : public TrayDaemon {
 protected:
  void SetUp() override { StartDaemon(false); }
};

// An action that fails at once is answered as a failure, with the reason:
// no copy without a clipboard tool (and no pairing code that could reach
// the user only through it), no page without an opener.
TEST_F(TrayDaemonWithoutClipboard, FailedActionsAnswerWhy) {
  const std::string no_tool = "clipboard: no clipboard tool available; install xclip or xsel";
  EXPECT_EQ(ExchangeLines(sock_, {Click("copy_token"), Click("pair_browser"), Click("open_app")}),
            (std::vector<std::string>{
                R"({"error":"copy terminal token: )" + no_tool + R"("})",
                R"({"error":"pair browser: )" + no_tool + R"("})",
                R"({"ok":true})",
            }));
  // The opener is let go once its page has opened.
  const std::string app =
      "https://app.vellicor.dev/?daemon=127.0.0.1%3A" + std::to_string(daemon_.port());
  ASSERT_TRUE(testutil::Eventually(
      [&] { return testutil::ReadFileOrEmpty(opened_) == "1:" + app + "\n"; }));
  ASSERT_EQ(unlink((bin_ + "/xdg-open").c_str()), 0);
  const auto answers = ExchangeLines(sock_, {Click("settings")});
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0].starts_with(R"({"error":"open browser: )")) << answers[0];

  const std::string log = testutil::ReadFileOrEmpty(daemon_.config_dir() + "/vellicor.log");
  EXPECT_NE(log.find("tray: copy terminal token: " + no_tool), std::string::npos) << log;
  EXPECT_EQ(log.find("pairing code issued"), std::string::npos) << log;
}

TEST_F(TrayDaemon, AnotherUserGetsNoAnswer) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const std::string verdict = testutil::RunAsNobody([&] {
    const auto answers = ExchangeLines(sock_, {R"({"op":"menu"})", Click("quit")});
    return answers.empty()      ? std::string("refused")
           : answers[0].empty() ? std::string("closed")
                                : answers[0];
  });
  EXPECT_TRUE(verdict == "refused" || verdict == "closed") << verdict;
  // Still serving its owner.
  EXPECT_EQ(ExchangeLines(sock_, {Click("open_app")}), std::vector<std::string>{R"({"ok":true})"});
}

}  // namespace
}  // namespace vellicor::tray
