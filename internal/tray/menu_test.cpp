// The tray's menu in process: its texts, the items after ready, the
// refreshes and the clicks, against a headless menu and recorded effects.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "internal/base/files.h"
#include "internal/macapp/loginitem.h"
#include "internal/testutil/testutil.h"
#include "internal/tray/tray.h"

namespace vellicor::tray {
namespace {

using namespace std::chrono_literals;

// One reachable organization is enough to count as connected, and the text gives the share as soon
// as one is missing. With none reachable, a single known failure says offline, and it is
// "Connecting..." only while no organization has an outcome yet.
TEST(Texts, Connection) {
  const OrgState online{"a", true, true, ""}, offline{"b", true, false, "x"},
      fresh{"c", false, false, ""};
  const struct {
    std::vector<OrgState> orgs;
    std::string text;
    bool connected;
  } cases[] = {
      {{}, "Not connected: no organization yet", false},
      {{online, online}, "Connected", true},
      {{online, online, offline}, "Connected to 2 of 3 organizations", true},
      {{offline, fresh}, "Offline: can't reach Vellicor", false},
      {{fresh, fresh}, "Connecting...", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Connection(c.orgs), std::make_pair(c.text, c.connected)) << c.text;
  }
}

// A hyphen followed by a long run of digits is cut from the name: ten and eleven digits go, three
// stay, and without the hyphen nothing is cut. A name that is just such a suffix becomes empty.
TEST(Texts, OrgLineAndFriendlyOrg) {
  EXPECT_EQ(FriendlyOrg("acme-1234567890"), "acme");
  EXPECT_EQ(FriendlyOrg("acme-12345678901"), "acme");
  EXPECT_EQ(FriendlyOrg("acme-123"), "acme-123");
  EXPECT_EQ(FriendlyOrg("acme1234567890"), "acme1234567890");
  EXPECT_EQ(FriendlyOrg("-1234567890"), "");
  EXPECT_EQ(OrgLine({"acme-1234567890", true, true, ""}), "acme: online");
  EXPECT_EQ(OrgLine({"acme", true, false, "runnerid: heartbeat: HTTP 401 Unauthorized"}),
            "acme: offline (this machine's credential was rejected)");
  EXPECT_EQ(OrgLine({"acme", false, false, ""}), "acme: connecting...");
}

// Errors are matched regardless of case and turned into short reasons; one that matches nothing is
// shown trimmed, without its "runnerid:" and "heartbeat:" prefixes. The limit is 60 bytes before
// the dots: 70 letters are cut to 60, exactly 60 stay whole, and an "é" on bytes 60 and 61 is
// dropped entirely, which leaves 59.
TEST(Texts, Reason) {
  const std::string seventy(70, 'e');
  const struct {
    std::string err, reason;
  } cases[] = {
      {"runnerid: heartbeat: Http 401", "this machine's credential was rejected"},
      {"HTTP 403 forbidden", "this machine's credential was rejected"},
      {"http 404", "this machine is no longer registered there"},
      {"HTTP 503 unavailable", "the server returned an error"},
      {"dial tcp: lookup x: no such host", "can't reach the server"},
      {"Connection Refused", "can't reach the server"},
      {"context deadline exceeded", "can't reach the server"},
      {"  \t\n", "unknown"},
      {"runnerid: heartbeat: odd failure ", "odd failure"},
      {"runnerid: something else", "something else"},
      {seventy, std::string(60, 'e') + "..."},
      {std::string(60, 'e'), std::string(60, 'e')},
      // A cut inside a character keeps the character out, whole.
      {std::string(59, 'e') + "é" + std::string(10, 'e'), std::string(59, 'e') + "..."},
      // Bytes that are not UTF-8 do not reach a title.
      {"bad \xff byte", "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(Reason(c.err), c.reason) << c.err;
}

// Empty parts vanish together with their separator, and a negative job count reads as none. The
// app's address takes just host and port from the dashboard URL, with the colon percent-encoded; a
// string that is no URL leaves the daemon parameter out.
TEST(Texts, ActivityPairedLineAppURL) {
  EXPECT_EQ(Activity("mac", "0.3.41", 2), "mac - v0.3.41 - 2 jobs running");
  EXPECT_EQ(Activity("", "0.3.41", 1), "v0.3.41 - 1 job running");
  EXPECT_EQ(Activity("mac", "", 0), "mac - no jobs running");
  EXPECT_EQ(Activity("", "", -1), "no jobs running");
  EXPECT_EQ(PairedLine(0), "No browsers paired");
  EXPECT_EQ(PairedLine(1), "1 browser paired");
  EXPECT_EQ(PairedLine(7), "7 browsers paired");
  EXPECT_EQ(AppURL("http://127.0.0.1:7654/", "MACHINE"),
            "https://app.vellicor.dev/?daemon=127.0.0.1%3A7654&open=MACHINE");
  EXPECT_EQ(AppURL("http://127.0.0.1:7654/", ""),
            "https://app.vellicor.dev/?daemon=127.0.0.1%3A7654");
  EXPECT_EQ(AppURL("not a url", "TERMINAL"), "https://app.vellicor.dev/?open=TERMINAL");
  EXPECT_EQ(AppURL("", ""), "https://app.vellicor.dev");
}

// A tray on a headless menu whose loop runs on a thread of the test; its
// effects are recorded.
class TrayTest : public ::testing::Test {
 protected:
  static constexpr char kDashboard[] = "http://127.0.0.1:7654/";

  // The callbacks stay unset here, so a test gets pairing, updates or organization state only by
  // adding them. ConfigDir is the temporary folder, which is where the tests put the token file.
  UpdateConfig BaseConfig() {
    UpdateConfig c;
    c.DisplayVersion = "0.3.41";
    c.Machine = "mac";
    c.ConfigDir = dir_.path();
    c.LogPath = dir_.Join("vellicor.log");
    return c;
  }

  // Builds the tray, runs the menu's loop on its own thread and returns once Ready() is through,
  // so a test can look at the finished menu straight away. The default refresh of one hour keeps
  // periodic refreshes out of tests that do not ask for them.
  void Start(UpdateConfig config, std::chrono::milliseconds refresh = 1h) {
    Effects fx;
    // A failing opener returns before recording, so Opened() holds just the pages that were really
    // handed over.
    fx.open_browser = [this](const std::string& url) -> base::Status {
      if (open_fails_)
        return base::Unexpected(base::Error("spawn xdg-open: No such file or directory"));
      std::lock_guard lock(mu_);
      opened_.push_back(url);
      return {};
    };
    // Asked separately from the copy itself, so that an action can refuse before it has done
    // anything, such as issuing a pairing code.
    fx.clipboard_ready = [this]() -> base::Status {
      if (no_clipboard_) {
        return base::Unexpected(
            base::Error("clipboard: no clipboard tool available; install xclip or xsel"));
      }
      return {};
    };
    // The text is recorded even when the copy is then made to fail; Copied() lists attempts, not
    // successes.
    fx.copy_to_clipboard = [this](std::string_view text) -> base::Status {
      std::lock_guard lock(mu_);
      copied_.emplace_back(text);
      if (copy_fails_)
        return base::Unexpected(base::Error("clipboard: no clipboard tool available"));
      return {};
    };
    fx.refresh_every = refresh;
    tray_ = std::make_unique<Tray>(menu_, kDashboard, std::move(config), std::move(fx));
    // The loop thread holds this local by reference, and the wait at the end keeps Start from
    // returning before it is signalled.
    std::promise<void> ready;
    loop_ = std::thread([this, &ready] {
      menu_.Run(
          [this, &ready] {
            tray_->Ready();
            ready.set_value();
          },
          [this] { tray_->Stop(); });
    });
    ready.get_future().get();
  }

  // The loop has to end before the members it uses go away, and destroying a thread that is still
  // joinable would end the process. A test that has already joined the loop is skipped by the
  // check.
  void TearDown() override {
    menu_.Quit();
    if (loop_.joinable()) loop_.join();
  }

  // Returns a copy made under the lock, because effects can add to the list from another thread
  // while a test compares it.
  std::vector<std::string> Opened() {
    std::lock_guard lock(mu_);
    return opened_;
  }
  std::vector<std::string> Copied() {
    std::lock_guard lock(mu_);
    return copied_;
  }
  // Clicks and waits until the click loop has handled it (a following
  // click on "paired"-free item would do; the recorded effect is awaited by
  // the caller).
  void Click(std::string_view id) { ASSERT_TRUE(menu_.Click(id).has_value()) << id; }

  testutil::TempDir dir_;
  // Declared before tray_, so that the menu outlives the tray built on it.
  platform::HeadlessMenu menu_;
  std::unique_ptr<Tray> tray_;
  std::thread loop_;
  std::mutex mu_;
  std::vector<std::string> opened_, copied_;
  // Switches thrown by the test while effects may be running on other threads, hence atomic.
  std::atomic<bool> copy_fails_ = false, open_fails_ = false, no_clipboard_ = false;
};

// One expected menu item. The tables fill it by position, so the order of the fields matters;
// leaving out the last three means an unchecked, enabled, visible item.
struct Row {
  std::string id, parent, kind, title, tooltip;
  bool checked = false, disabled = false, hidden = false;
};

// Builds the rows in menu order. The flags never remove a row: they set its hidden mark, or the
// check mark in the case of auto_install, so positions are the same in each configuration and a
// test can adjust a row by index.
std::vector<Row> ExpectedMenu(bool pairing, bool config_dir, bool updates, bool log_path,
                              bool auto_install) {
  std::vector<Row> rows = {
      {"connection", "", "checkbox", "Vellicor: connecting...",
       "Whether this machine can reach Vellicor. Click to open it."},
      {"machine", "", "item", "mac - v0.3.41 - no jobs running",
       "This machine. Click to open Vellicor."},
      {"orgs", "", "item", "Organizations",
       "Organizations this machine belongs to, and whether each is reachable"},
  };
  // The organization slots exist from the start, empty and hidden, and are filled and shown as
  // organizations turn up.
  for (int i = 0; i < 12; ++i)
    rows.push_back({"org." + std::to_string(i), "orgs", "item", "", "", false, false, true});
  std::vector<Row> rest = {
      {"org.none", "orgs", "item", "None yet: register this machine in Vellicor", ""},
      {"sep.1", "", "separator", "", ""},
      {"open_app", "", "item", "Open Vellicor", "Open Vellicor in your browser"},
      {"settings", "", "item", "Settings...",
       "This machine's settings, updates and registrations, in Vellicor"},
      {"connect", "", "item", "Connect a device", "Pair a browser or phone with this machine"},
      {"pair_browser", "connect", "item", "Pair this browser...",
       "Show a one-time code to type into the web app's Terminal page", false, false, !pairing},
      {"paired", "connect", "item", "No browsers paired",
       "Browsers paired with this machine: open the Terminal page", false, false, !pairing},
      {"revoke_all", "connect", "item", "Revoke all paired browsers",
       "Disconnect every browser paired with this machine", false, false, !pairing},
      {"pair_phone", "connect", "item", "Pair with iPhone",
       "Show a one-time QR code for this machine"},
      {"copy_token", "connect", "item", "Copy terminal token",
       "Copy this machine's daemon token to the clipboard, to paste into the Terminal page", false,
       false, !config_dir},
      {"sep.2", "", "separator", "", ""},
      {"updates", "", "item", "Updates", "Update status and controls", false, false, !updates},
      {"update.status", "updates", "item", "Checking for updates…", "", false, true, !updates},
      {"update.install", "updates", "item", "", "Download, verify, and install", false, false,
       true},
      {"update.retry", "updates", "item", "Retry last update", "Try the failed update again", false,
       false, true},
      {"update.view_log", "updates", "item", "View log", "Open the Vellicor log file", false, false,
       !updates || !log_path},
      {"update.check_now", "updates", "item", "Check now", "Check R2 for a newer release now",
       false, false, !updates},
      {"update.check_auto", "updates", "checkbox", "Check for updates automatically", "", true,
       false, !updates},
      {"update.auto_install", "updates", "checkbox", "Automatically install updates", "",
       auto_install, false, !updates},
      {"sep.3", "", "separator", "", "", false, false, !updates},
      {"about", "", "item", "About", "Version, build, and executable path"},
      {"launch_at_login", "", "checkbox", "Launch at Login",
       "Start Vellicor automatically when you sign in"},
      {"sep.4", "", "separator", "", ""},
      {"quit", "", "item", "Quit", "Stop Vellicor"},
  };
  rows.insert(rows.end(), rest.begin(), rest.end());
  return rows;
}

void ExpectMenu(const base::json::Json& snap, const std::vector<Row>& want) {
  // Stops here when the counts differ, since the loop indexes both lists together. This leaves the
  // helper only; the calling test carries on.
  ASSERT_EQ(snap["items"].size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& got = snap["items"][i];
    const Row& w = want[i];
    EXPECT_EQ(got["id"], w.id) << i;
    EXPECT_EQ(got["parent"], w.parent) << w.id;
    EXPECT_EQ(got["kind"], w.kind) << w.id;
    EXPECT_EQ(got["title"], w.title) << w.id;
    EXPECT_EQ(got["tooltip"], w.tooltip) << w.id;
    EXPECT_EQ(got["checked"], w.checked) << w.id;
    EXPECT_EQ(got["disabled"], w.disabled) << w.id;
    EXPECT_EQ(got["hidden"], w.hidden) << w.id;
  }
}

TEST_F(TrayTest, MenuAfterReadyWithEverything) {
  UpdateConfig c = BaseConfig();
  c.AutoInstall = false;
  c.PairBrowser = [] { return base::Result<PairingCode>(PairingCode{"123456", 120s}); };
  // Stands in for the real update loop: reports itself attached, then sleeps until it is asked to
  // stop.
  c.UpdateLoop = [](platform::Menu&, const UpdateConfig&, std::stop_token stop,
                    const std::function<void()>& attached) {
    attached();
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The predicate is never true, so nothing but the stop request ends the wait.
    cv.wait(lock, stop, [] { return false; });
  };
  c.RunningExePath = "/opt/elsewhere/vellicor";
  Start(std::move(c));
  const auto snap = menu_.Snapshot();
  ExpectMenu(snap, ExpectedMenu(true, true, true, true, false));
  EXPECT_EQ(snap["title"], "Vellicor");
  // IsCanonical keeps its default here, and the tooltip names the path the program runs from.
  EXPECT_EQ(snap["tooltip"], "Vellicor v0.3.41 — running from /opt/elsewhere/vellicor");
  EXPECT_GT(snap["icon_bytes"].get<size_t>(), 1000u);
}

TEST_F(TrayTest, MenuAfterReadyWithoutTheOptionalParts) {
  UpdateConfig c = BaseConfig();
  c.ConfigDir.clear();
  c.LogPath.clear();
  c.DisplayVersion.clear();
  c.Machine.clear();
  c.IsCanonical = true;
  c.RunningExePath = "/opt/v/vellicor";
  c.State = [] { return State{}; };  // no organisations, nothing running
  Start(std::move(c));
  // AutoInstall is not touched in this test, so its item is expected to be checked even though it
  // is hidden.
  auto want = ExpectedMenu(false, false, false, false, true);
  // A State callback is set, and its first reading is already in the titles when Start returns;
  // without one, the first row keeps its "connecting..." text.
  want[0].title = "Vellicor: Not connected: no organization yet";
  want[1].title = "no jobs running";
  want[2].title = "Organizations (0)";
  ExpectMenu(menu_.Snapshot(), want);
  EXPECT_EQ(menu_.Snapshot()["tooltip"], "Vellicor - Not connected: no organization yet");
  // Pairing items and the hidden update items are not clickable.
  for (const char* id : {"pair_browser", "copy_token", "update.check_now", "org.0", "sep.1"}) {
    // Covers items hidden for want of a callback or folder, an empty organization slot and a
    // separator: each must refuse the click with an error.
    EXPECT_FALSE(menu_.Click(id).has_value()) << id;
  }
}

TEST_F(TrayTest, RefresherShowsTheOrganisations) {
  // Guards state, which the test changes while the refresher reads it.
  std::mutex m;
  State state;
  state.ActiveRuns = 2;
  // Fourteen organizations for twelve slots: the two extra ones get no line of their own but still
  // count in the titles. Number 2 is the one offline, which gives 13 of 14.
  for (int i = 0; i < 14; ++i)
    state.Orgs.push_back({"org" + std::to_string(i) + "-1234567890", true, i != 2, "HTTP 404"});
  UpdateConfig c = BaseConfig();
  c.State = [&] {
    std::lock_guard lock(m);
    return state;
  };
  Start(std::move(c), 20ms);
  auto title = [&](std::string_view id) { return menu_.Item(id)->title; };
  EXPECT_EQ(title("connection"), "Vellicor: Connected to 13 of 14 organizations");
  EXPECT_TRUE(menu_.Item("connection")->checked);
  EXPECT_EQ(title("machine"), "mac - v0.3.41 - 2 jobs running");
  EXPECT_EQ(title("orgs"), "Organizations (14)");
  EXPECT_EQ(title("org.0"), "org0: online");
  EXPECT_EQ(title("org.2"), "org2: offline (this machine is no longer registered there)");
  for (int i = 0; i < 12; ++i) EXPECT_FALSE(menu_.Item(OrgSlotID(i))->hidden);
  EXPECT_TRUE(menu_.Item("org.none")->hidden);

  // The refresher picks up a change by itself.
  {
    std::lock_guard lock(m);
    // The one that stays is online, so the text changes from a share to plain "Connected".
    state.Orgs.resize(1);
    // The name was empty in the first reading, which left the configured "mac" in place; a name in
    // the state takes precedence.
    state.Machine = "renamed";
    state.ActiveRuns = 1;
  }
  // The tooltip is the refresh's last change.
  ASSERT_TRUE(testutil::Eventually(
      [&] { return menu_.Snapshot()["tooltip"] == "Vellicor v0.3.41 - Connected"; }, 30s));
  EXPECT_EQ(title("orgs"), "Organizations (1)");
  EXPECT_EQ(title("connection"), "Vellicor: Connected");
  EXPECT_EQ(title("machine"), "renamed - v0.3.41 - 1 job running");
  EXPECT_FALSE(menu_.Item("org.0")->hidden);
  // A slot that was in use must be hidden again once its organization is gone.
  EXPECT_TRUE(menu_.Item("org.1")->hidden);
}

TEST_F(TrayTest, RefresherLeavesTheMenuAloneWhileNothingChanges) {
  std::mutex m;
  State state;
  std::atomic<int> readings = 0;
  UpdateConfig c = BaseConfig();
  // Counts the readings, so the test can tell that refreshes have happened even though the menu
  // shows no sign of them.
  c.State = [&] {
    ++readings;
    std::lock_guard lock(m);
    return state;
  };
  Start(std::move(c), 20ms);
  // A title put there by hand stands through refreshes that read the same.
  menu_.SetItemTitle("machine", "by hand");
  const int seen = readings;
  // Several more readings give the refresher ample chance to overwrite the title, if it wrote
  // without a change.
  ASSERT_TRUE(testutil::Eventually([&] { return readings >= seen + 3; }, 30s));
  EXPECT_EQ(menu_.Item("machine")->title, "by hand");

  {
    std::lock_guard lock(m);
    // A real change in the job count makes the refresher write the title again, over the one set
    // by hand.
    state.ActiveRuns = 3;
  }
  ASSERT_TRUE(testutil::Eventually(
      [&] { return menu_.Item("machine")->title == "mac - v0.3.41 - 3 jobs running"; }, 30s));
}

TEST_F(TrayTest, ClicksOpenTheirPages) {
  UpdateConfig c = BaseConfig();
  // One organization makes org.0 visible, and the pairing callback below does the same for
  // "paired"; hidden items could not be clicked.
  c.State = [] { return State{"", 0, {{"acme", true, true, ""}}}; };
  c.PairBrowser = [] { return base::Result<PairingCode>(PairingCode{"1", 60s}); };
  c.PairedBrowserCount = [] { return int64_t{1}; };
  Start(std::move(c));
  const std::string app = "https://app.vellicor.dev/?daemon=127.0.0.1%3A7654";
  const struct {
    const char* id;
    std::string url;
  } cases[] = {
      {"connection", app},
      {"machine", app},
      {"open_app", app},
      {"org.0", app},
      {"settings", app + "&open=MACHINE"},
      {"paired", app + "&open=TERMINAL"},
      {"pair_phone", "http://127.0.0.1:7654/pair"},
      // The dashboard's page has the About panel; the root is the splash.
      {"about", "http://127.0.0.1:7654/dashboard/#about"},
  };
  for (const auto& c : cases) {
    // The page may open after Click has returned, so each case waits for one more entry before the
    // next click; the last entry is then its own.
    const size_t before = Opened().size();
    Click(c.id);
    ASSERT_TRUE(testutil::Eventually([&] { return Opened().size() == before + 1; }, 30s)) << c.id;
    EXPECT_EQ(Opened().back(), c.url) << c.id;
  }
}

TEST_F(TrayTest, CopyTokenPutsTheTokenOnTheClipboardOnly) {
  const std::string token(64, 'a');
  // The file ends in a newline that must not reach the clipboard.
  testutil::WriteFileOrDie(dir_.Join("daemon-token"), token + "\n", 0600);
  // Capturing starts before the tray does, so the search for the token at the end also covers the
  // lines logged at start-up.
  testutil::LogCapture log;
  Start(BaseConfig());
  Click("copy_token");
  ASSERT_TRUE(testutil::Eventually([&] { return !Copied().empty(); }, 30s));
  EXPECT_EQ(Copied(), std::vector<std::string>{token});

  // A copy that fails once under way is logged without the token.
  copy_fails_ = true;
  // This click itself succeeds, as Click asserts; the failure comes later and shows in the log
  // alone.
  Click("copy_token");
  ASSERT_TRUE(log.WaitFor("tray: copy terminal token: clipboard: no clipboard tool available"));
  // A token that cannot be read fails the click itself.
  unlink(dir_.Join("daemon-token").c_str());
  // Clicks the menu directly, because the helper would treat the expected error as a test failure.
  auto unread = menu_.Click("copy_token");
  ASSERT_FALSE(unread.has_value());
  EXPECT_TRUE(unread.error().message().starts_with("copy terminal token: "))
      << unread.error().message();
  // One line from the failed copy and one from the unreadable file. The empty pattern below then
  // goes through the whole log.
  EXPECT_EQ(log.Matching("tray: copy terminal token: ").size(), 2u);
  for (const auto& line : log.Matching("")) EXPECT_EQ(line.find(token), std::string::npos) << line;
}

// An action that fails at once fails its click with the reason, which is
// also logged; nothing of it is done.
TEST_F(TrayTest, ActionsThatFailAtOnceFailTheClick) {
  // With a readable token in place, the missing clipboard tool is what makes copy_token fail.
  testutil::WriteFileOrDie(dir_.Join("daemon-token"), std::string(64, 'a') + "\n", 0600);
  std::atomic<int> codes = 0;
  std::atomic<bool> pairing_fails = false;
  UpdateConfig c = BaseConfig();
  c.State = [] { return State{"", 0, {{"acme", true, true, ""}}}; };
  // Counts codes really issued; the pairing fault returns before the count.
  c.PairBrowser = [&]() -> base::Result<PairingCode> {
    if (pairing_fails) return base::Unexpected(base::Error("pairing is closed"));
    ++codes;
    return PairingCode{"1", 60s};
  };
  Start(std::move(c));
  const std::string no_tool = "clipboard: no clipboard tool available; install xclip or xsel";
  const std::string no_opener = "spawn xdg-open: No such file or directory";
  // Each row names the switch that breaks its item and the exact error expected, which combines
  // the action's prefix with the cause.
  const struct {
    const char* id;
    std::atomic<bool>* fault;
    std::string error;
  } cases[] = {
      {"copy_token", &no_clipboard_, "copy terminal token: " + no_tool},
      {"pair_browser", &no_clipboard_, "pair browser: " + no_tool},
      {"pair_browser", &pairing_fails, "pair browser: pairing is closed"},
      {"open_app", &open_fails_, "open browser: " + no_opener},
      {"connection", &open_fails_, "open browser: " + no_opener},
      {"org.0", &open_fails_, "open browser: " + no_opener},
      {"settings", &open_fails_, "open browser: " + no_opener},
      {"about", &open_fails_, "open browser: " + no_opener},
  };
  for (const auto& f : cases) {
    // A fresh capture for each case, so that an identical line from an earlier case cannot satisfy
    // the check.
    testutil::LogCapture log;
    *f.fault = true;
    auto s = menu_.Click(f.id);
    *f.fault = false;
    ASSERT_FALSE(s.has_value()) << f.id;
    EXPECT_EQ(s.error().message(), f.error) << f.id;
    EXPECT_TRUE(log.Contains("tray: " + f.error)) << f.id;
  }
  // Stays zero because the clipboard is checked before a code is asked for: without a tool, no
  // code is used up that nobody would see.
  EXPECT_EQ(codes.load(), 0);
  EXPECT_TRUE(Opened().empty());
  EXPECT_TRUE(Copied().empty());
}

TEST_F(TrayTest, PairingCodeNoticeSaysWhetherItWasCopied) {
  testutil::LogCapture log;
  UpdateConfig c = BaseConfig();
  // 179 seconds are announced as 2 minutes: the validity is rounded down to whole minutes, so it
  // is never overstated.
  c.PairBrowser = [] { return base::Result<PairingCode>(PairingCode{"654321", 179s}); };
  Start(std::move(c));
  Click("pair_browser");
  ASSERT_TRUE(
      log.WaitFor("tray: browser pairing code issued (valid 2 minutes, copied to the clipboard)"));
  EXPECT_EQ(Copied(), std::vector<std::string>{"654321"});

  copy_fails_ = true;
  // A copy that fails at this stage does not undo the pairing: the click succeeds, and the notice
  // says that the code was not copied.
  Click("pair_browser");
  ASSERT_TRUE(log.WaitFor(
      "tray: browser pairing code issued (valid 2 minutes, not copied to the clipboard)"));
  EXPECT_TRUE(log.Contains("tray: copy pairing code: clipboard: no clipboard tool available"));
  // The code is a secret, so the log may tell that one was issued but must not contain it.
  for (const auto& line : log.Matching(""))
    EXPECT_EQ(line.find("654321"), std::string::npos) << line;
}

TEST_F(TrayTest, RevokeAllCountsDownAndDisables) {
  testutil::LogCapture log;
  std::atomic<int64_t> paired{3};
  UpdateConfig c = BaseConfig();
  // Needed for the items under test to be visible, even though no code is requested here.
  c.PairBrowser = [] { return base::Result<PairingCode>(PairingCode{"1", 60s}); };
  c.PairedBrowserCount = [&] { return paired.load(); };
  // The exchange clears the count and returns the old value, 3, which the log line then reports.
  c.RevokePairedBrowsers = [&] { return paired.exchange(0); };
  Start(std::move(c));
  EXPECT_EQ(menu_.Item("paired")->title, "3 browsers paired");
  EXPECT_FALSE(menu_.Item("revoke_all")->disabled);
  Click("revoke_all");
  ASSERT_TRUE(log.WaitFor("tray: revoked 3 paired browser(s)"));
  ASSERT_TRUE(testutil::Eventually([&] { return menu_.Item("revoke_all")->disabled; }, 30s));
  EXPECT_EQ(menu_.Item("paired")->title, "No browsers paired");
  // With nobody left to revoke, the item is disabled and the menu itself turns the click down.
  auto again = menu_.Click("revoke_all");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "item \"revoke_all\" is disabled");
}

TEST_F(TrayTest, LaunchAtLoginFollowsTheLoginItem) {
  testutil::LogCapture log;
  // Needs a HOME in which an entry named Library can be created and removed, since the test uses
  // that folder directly.
  Start(BaseConfig());
  const std::string home = getenv("HOME");
  // A file where the LaunchAgents folder must go: the write fails and the
  // mark stays.
  testutil::WriteFileOrDie(home + "/Library", "in the way");
  auto failed = menu_.Click("launch_at_login");
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message().starts_with("launch at startup: "))
      << failed.error().message();
  EXPECT_TRUE(log.Contains("tray: " + failed.error().message()));
  EXPECT_FALSE(menu_.Item("launch_at_login")->checked);

  // With the obstacle gone, the same click goes through, which shows that the failure left nothing
  // behind that blocks a retry.
  unlink((home + "/Library").c_str());
  Click("launch_at_login");
  ASSERT_TRUE(testutil::Eventually([&] { return menu_.Item("launch_at_login")->checked; }, 30s));
  EXPECT_TRUE(std::filesystem::exists(home + "/Library/LaunchAgents/app.vellicor.daemon.plist"));
  // The second click turns the item off and takes the property list away again.
  Click("launch_at_login");
  ASSERT_TRUE(testutil::Eventually([&] { return !menu_.Item("launch_at_login")->checked; }, 30s));
  EXPECT_FALSE(std::filesystem::exists(home + "/Library/LaunchAgents/app.vellicor.daemon.plist"));
}

// On Linux the autostart entry is what starts the daemon: the mark follows
// it, also when something else deletes it.
TEST_F(TrayTest, LaunchAtLoginShowsTheAutostartEntry) {
  auto autostart = macapp::AutostartPath();
  ASSERT_TRUE(autostart.has_value());
  // Clears an entry that may be left from before, so the item starts unmarked and the first click
  // turns it on.
  ASSERT_TRUE(macapp::SetLaunchAgent(false, "").has_value());
  // The short refresh is what notices the deletion further down, as no click announces it.
  Start(BaseConfig(), 20ms);
  Click("launch_at_login");
  ASSERT_TRUE(testutil::Eventually([&] { return menu_.Item("launch_at_login")->checked; }, 30s));
  ASSERT_TRUE(std::filesystem::exists(*autostart));

  // A desktop's start-up panel removes the entry; the property list stays.
  ASSERT_EQ(unlink(autostart->c_str()), 0);
  ASSERT_TRUE(testutil::Eventually([&] { return !menu_.Item("launch_at_login")->checked; }, 30s));

  // The click must switch the item on again. If it went by the property list that is still there,
  // it would switch it off instead.
  Click("launch_at_login");
  ASSERT_TRUE(testutil::Eventually([&] { return menu_.Item("launch_at_login")->checked; }, 30s));
  EXPECT_TRUE(std::filesystem::exists(*autostart));
}

// The entry starts the daemon with the arguments it was started with.
TEST_F(TrayTest, LaunchAtLoginStartsTheDaemonWithItsArguments) {
  auto autostart = macapp::AutostartPath();
  ASSERT_TRUE(autostart.has_value());
  ASSERT_TRUE(macapp::SetLaunchAgent(false, "").has_value());
  UpdateConfig c = BaseConfig();
  c.Arguments = {"--port", "18431"};
  Start(std::move(c));
  Click("launch_at_login");
  // Read without waiting: the entry has to be on disk by the time the click returns.
  const std::string entry = testutil::ReadFileOrEmpty(*autostart);
  const size_t exec = entry.find("\nExec=\"");
  ASSERT_NE(exec, std::string::npos) << entry;
  // The first quote closes the program's path, then each argument follows in quotes of its own.
  // Matching up to the end of the file also requires Exec to be the last line.
  EXPECT_TRUE(entry.substr(exec).ends_with("\" \"--port\" \"18431\"\n")) << entry;
}

TEST_F(TrayTest, QuitEndsTheLoopAfterTheExitCallback) {
  Start(BaseConfig());
  Click("quit");
  // Returns only when the loop has ended by itself, before TearDown asks it to quit; TearDown then
  // finds nothing to join.
  loop_.join();
  EXPECT_TRUE(menu_.Quitting());
  EXPECT_FALSE(menu_.Click("open_app").has_value());
}

TEST_F(TrayTest, TheUpdateLoopDrivesItsItemsFromOutside) {
  std::promise<void> clicked;
  UpdateConfig c = BaseConfig();
  c.UpdateLoop = [&clicked](platform::Menu& menu, const UpdateConfig&, std::stop_token stop,
                            const std::function<void()>& attached) {
    // The handler is registered before attached() is called, so the item can be clicked from then
    // on. It fulfils a promise, which works once, so the test clicks a single time.
    menu.OnClick(std::string(UpdateItems::kCheckNow), [&clicked]() -> base::Status {
      clicked.set_value();
      return {};
    });
    attached();
    menu.SetItemTitle(UpdateItems::kStatus, "Up to date (0.3.41)");
    menu.SetItemHidden(UpdateItems::kInstall, false);
    // Set last on purpose of the test's wait: once this title is seen, the status text and the
    // visibility are in place too.
    menu.SetItemTitle(UpdateItems::kInstall, "Download and install v0.3.42");
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait(lock, stop, [] { return false; });
  };
  Start(std::move(c));
  ASSERT_TRUE(
      testutil::Eventually([&] { return !menu_.Item(UpdateItems::kInstall)->title.empty(); }, 30s));
  EXPECT_EQ(menu_.Item(UpdateItems::kStatus)->title, "Up to date (0.3.41)");
  EXPECT_EQ(menu_.Item(UpdateItems::kInstall)->title, "Download and install v0.3.42");
  Click(UpdateItems::kCheckNow);
  // The handler may run after the click has returned, so the wait has a limit instead of expecting
  // the result at once.
  EXPECT_EQ(clicked.get_future().wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace vellicor::tray
