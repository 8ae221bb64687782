/*
 * Drives a real UpdateLoop with a test release host, a fake clock and an in-memory menu, while the
 * installer is replaced by a recorder. A typical test saves the switches and publishes a release
 * before Start, because the first check runs at once. It then clicks or advances the clock, waits
 * for the loop to settle, and compares the menu, the status record, the state file and the
 * recorded installs.
 */
#include "internal/update/loop.h"

#include <gtest/gtest.h>

#include "internal/base/clock.h"
#include "internal/base/text.h"
#include "internal/update/release_host_testutil.h"
#include "internal/update/settings.h"

namespace vellicor::update {
namespace {

using testing::ReleaseHost;

class LoopTest : public ::testing::Test {
 protected:
  // The callbacks capture the fixture, so the loop has to go first; as a local of the test body it
  // does. Jitter is fixed at 5 minutes to make the timer's deadline exact, and the running version
  // v0.3.41 makes 0.3.42 newer and 0.3.41 the same.
  LoopConfig Config() {
    LoopConfig c;
    c.ManifestURL = host.ManifestURL();
    c.CurrentVersion = "v0.3.41";
    c.StatePath = dir.Join("state.json");
    c.SettingsPath = dir.Join("update_settings.json");
    c.LogPath = dir.Join("vellicor.log");
    c.ExePath = dir.Join("vellicor");
    c.Status = &status;
    c.Requests = &requests;
    c.clock = &clock;
    c.Quit = [this] { ++quits; };
    c.OpenPath = [this](const std::string& p) { opened.push_back(p); };
    c.Jitter = [](base::Duration) { return std::chrono::minutes(5); };
    c.CanInstall = [this] { return can_install; };
    c.BusyRuns = [this] {
      // The loop's thread calls this while a test may be changing the list.
      std::lock_guard lock(busy_mu);
      return busy;
    };
    c.Apply = [this](const Manifest& m, const std::string& target, const Progress& progress) {
      installs.push_back(m.Version + " " + target);
      // The hash tells apart two uploads published under the same version.
      installed_shas.push_back(m.SHA256);
      progress("Downloading update...");
      return apply_result;
    };
    return c;
  }
  // WaitIdle returns after the loop has cleared busy_ under its mutex, so what the callbacks wrote
  // for handled events, such as installs and quits, can be read next. A failed assertion here
  // marks the test failed but leaves only this helper.
  void Settle(UpdateLoop& loop) { ASSERT_TRUE(loop.WaitIdle()); }
  MenuState::Item Item(UpdateItem i) const { return menu.Get(i); }

  ReleaseHost host;
  testutil::TempDir dir;
  base::FakeClock clock{base::Time::FromUnix(1'800'000'000)};
  MenuState menu;
  StatusReporter status;
  InstallRequests requests;
  int quits = 0;
  std::vector<std::string> opened;
  std::vector<std::string> installs;
  std::vector<std::string> installed_shas;
  base::Status apply_result;
  bool can_install = true;
  std::mutex busy_mu;
  std::vector<std::string> busy;
};

TEST_F(LoopTest, OffersANewerReleaseAndInstallsOnClick) {
  // The first value switches automatic checks on, the second leaves automatic installs off, so the
  // release is offered and not installed until the click.
  ASSERT_TRUE(SaveSettings(dir.Join("update_settings.json"), {true, false}).has_value());
  host.Publish("0.3.42", "new");
  UpdateLoop loop(Config(), menu);
  loop.Start();
  Settle(loop);
  EXPECT_EQ(Item(UpdateItem::kStatus).title, "Update available: 0.3.42");
  EXPECT_FALSE(Item(UpdateItem::kInstallNow).hidden);
  EXPECT_EQ(Item(UpdateItem::kInstallNow).title, "Download and install 0.3.42");
  EXPECT_EQ(status.Snapshot().LatestVersion, "0.3.42");
  EXPECT_TRUE(installs.empty());

  loop.Click(UpdateItem::kInstallNow);
  Settle(loop);
  ASSERT_EQ(installs.size(), 1u);
  EXPECT_EQ(installs[0], "0.3.42 " + dir.Join("vellicor"));
  EXPECT_EQ(quits, 1);
  EXPECT_EQ(status.Snapshot().Phase, "restarting");
  EXPECT_EQ(Item(UpdateItem::kStatus).title, "Restarting…");
}

TEST_F(LoopTest, AutomaticInstallWithoutShowingTheItem) {
  ASSERT_TRUE(SaveSettings(dir.Join("update_settings.json"), {true, true}).has_value());
  host.Publish("0.3.42", "new");
  UpdateLoop loop(Config(), menu);
  loop.Start();
  Settle(loop);
  EXPECT_EQ(installs.size(), 1u);
  // Start hides the item and Reflect hides it again when automatic installs are on; a visible one
  // would mean the offering branch ran.
  EXPECT_TRUE(Item(UpdateItem::kInstallNow).hidden);
}

TEST_F(LoopTest, FailedInstallOffersRetryAndCountsTheFailure) {
  ASSERT_TRUE(SaveSettings(dir.Join("update_settings.json"), {true, false}).has_value());
  host.Publish("0.3.42", "new");
  // Without its prefix the text has 60 + 2 + 59 = 121 bytes, over the limit of 90. The first 45
  // are all 'a', and the last 40 start at byte 81, all 'b'; the two-byte character at 60 falls in
  // the part left out.
  apply_result =
      base::Unexpected(base::Error("update: " + std::string(60, 'a') + "é" + std::string(59, 'b')));
  UpdateLoop loop(Config(), menu);
  loop.Start();
  Settle(loop);
  loop.Click(UpdateItem::kInstallNow);
  Settle(loop);
  const std::string detail = std::string(45, 'a') + "… " + std::string(40, 'b');
  EXPECT_EQ(status.Snapshot().Phase, "failed");
  EXPECT_EQ(status.Snapshot().Detail, detail);
  EXPECT_EQ(Item(UpdateItem::kStatus).title, "Update failed: " + detail);
  EXPECT_FALSE(Item(UpdateItem::kRetry).hidden);
  EXPECT_EQ(Item(UpdateItem::kRetry).title, "Retry update to 0.3.42");
  EXPECT_EQ(LoadCheckStateSnapshot(dir.Join("state.json")).FailedAttempts, 1);
  EXPECT_EQ(quits, 0);

  // A check error while the release is pending keeps it offered.
  host.server().On("GET", host.ManifestPath(), fakebackend::Reply{.status = 500});
  loop.Click(UpdateItem::kCheckNow);
  Settle(loop);
  EXPECT_FALSE(Item(UpdateItem::kInstallNow).hidden);
  EXPECT_EQ(Item(UpdateItem::kStatus).title, "Checking for updates…");

  loop.Click(UpdateItem::kViewLog);
  Settle(loop);
  EXPECT_EQ(opened, std::vector<std::string>{dir.Join("vellicor.log")});
}

TEST_F(LoopTest, ShortReasonCutsBetweenCharacters) {
  const std::string text(120, 'x');
  EXPECT_EQ(ShortReason(base::Error("update: " + text)),
            std::string(45, 'x') + "… " + std::string(40, 'x'));
  EXPECT_EQ(ShortReason(base::Error("update: short")), "short");
  // A two-byte character across byte 45 stays whole or goes whole.
  const std::string cut =
      ShortReason(base::Error(std::string(44, 'a') + "é" + std::string(80, 'b')));
  // The character takes bytes 44 and 45, so a plain cut after 45 bytes would keep its first half
  // and give invalid UTF-8.
  EXPECT_TRUE(base::ValidUTF8(cut)) << cut;
}

TEST_F(LoopTest, TimerAndSettingsReachTheRunningLoop) {
  host.Publish("0.3.41", "same");
  LoopConfig c = Config();
  // Zero selects the built-in period of 6 hours, which the deadline below shows together with the
  // fixed jitter of 5 minutes.
  c.PeriodicInterval = base::Duration::zero();
  UpdateLoop loop(std::move(c), menu);
  loop.Start();
  Settle(loop);
  EXPECT_EQ(loop.NextPeriodic(), clock.Now() + std::chrono::hours(6) + std::chrono::minutes(5));
  EXPECT_EQ(Item(UpdateItem::kStatus).title, "Up to date (v0.3.41)");

  // The dashboard turns checks off; the next timer sees it.
  ASSERT_TRUE(SaveSettings(dir.Join("update_settings.json"), {false, false}).has_value());
  ASSERT_TRUE(clock.AwaitWaiters(1));
  // Seven hours pass the deadline at 6 hours 5 minutes.
  clock.Advance(std::chrono::hours(7));
  // Polled, not settled: right after the advance the loop may not have woken yet, and WaitIdle
  // would take it for idle and return at once.
  ASSERT_TRUE(testutil::Eventually(
      [&] { return Item(UpdateItem::kStatus).title == "Automatic checks are off"; }));
  EXPECT_FALSE(menu.Checked(UpdateItem::kCheckAuto));

  // The click flips the stored value back on and checks at once, without waiting for the timer.
  loop.Click(UpdateItem::kCheckAuto);
  Settle(loop);
  EXPECT_TRUE(LoadSettings(dir.Join("update_settings.json")).first.CheckAutomatically);
  EXPECT_EQ(Item(UpdateItem::kStatus).title, "Up to date (v0.3.41)");
}

TEST_F(LoopTest, InstallRequestsFromTheAPI) {
  ASSERT_TRUE(SaveSettings(dir.Join("update_settings.json"), {false, false}).has_value());
  UpdateLoop loop(Config(), menu);
  loop.Start();
  Settle(loop);
  // Offer sets the flag before Settle looks, so WaitIdle cannot return until the loop has taken
  // and handled the request.
  ASSERT_TRUE(requests.Offer());
  Settle(loop);
  EXPECT_TRUE(installs.empty()) << "nothing pending, nothing stored: nothing to do";

  // Nothing pending in the loop, but a check (the API's) stored a newer
  // release: the request installs it.
  const Manifest m = host.Publish("0.3.42", "new");
  // A separate checker writes the state file that the loop's Pending reads, so the loop learns of
  // the release from there alone.
  Checker{host.ManifestURL(), "vellicor", &clock}.ForceCheck(base::Context::Background(), "v0.3.41",
                                                             dir.Join("state.json"));
  ASSERT_TRUE(requests.Offer());
  Settle(loop);
  ASSERT_EQ(installs.size(), 1u);
  EXPECT_EQ(installs[0], "0.3.42 " + dir.Join("vellicor"));
}

TEST_F(LoopTest, AutoInstallTurnedOnWhilePendingInstallsAtOnce) {
  ASSERT_TRUE(SaveSettings(dir.Join("update_settings.json"), {true, false}).has_value());
  host.Publish("0.3.42", "new");
  UpdateLoop loop(Config(), menu);
  loop.Start();
  Settle(loop);
  EXPECT_TRUE(installs.empty());
  loop.Click(UpdateItem::kAutoInstall);
  Settle(loop);
  EXPECT_EQ(installs.size(), 1u);
  EXPECT_TRUE(LoadSettings(dir.Join("update_settings.json")).first.AutoInstall);
}

// A build without a release key fetches nothing and says why.
TEST_F(LoopTest, AnUnsignedBuildChecksNothing) {
  can_install = false;
  host.Publish("0.3.42", "new");
  UpdateLoop loop(Config(), menu);
  loop.Start();
  Settle(loop);
  loop.Click(UpdateItem::kCheckNow);
  Settle(loop);
  EXPECT_EQ(Item(UpdateItem::kStatus).title, "Updates need a signed build");
  EXPECT_EQ(status.Snapshot().Detail, "updates need a signed build");
  EXPECT_TRUE(Item(UpdateItem::kInstallNow).hidden);
  // Covers both the check at start and the click on "Check now".
  EXPECT_EQ(host.server().RequestCount(), 0u);
  EXPECT_TRUE(installs.empty());
}

// An automatic install waits while a batch run is in progress and goes at
// the first look that finds none; a manual one goes at once and names the
// runs it stops.
TEST_F(LoopTest, AutomaticInstallWaitsForBatchRuns) {
  testutil::LogCapture log;
  ASSERT_TRUE(SaveSettings(dir.Join("update_settings.json"), {true, true}).has_value());
  host.Publish("0.3.42", "new");
  {
    std::lock_guard lock(busy_mu);
    busy = {"nightly (run r1)"};
  }
  UpdateLoop loop(Config(), menu);
  loop.Start();
  Settle(loop);
  EXPECT_TRUE(installs.empty());
  EXPECT_EQ(Item(UpdateItem::kStatus).title,
            "Update to 0.3.42 waiting for 1 running job(s) to finish");
  EXPECT_TRUE(
      log.Contains("tray: update to 0.3.42 waits for 1 running job(s) to finish: "
                   "nightly (run r1)"));
  // Still running at the next look: still waiting.
  ASSERT_TRUE(clock.AwaitWaiters(1));
  // Five seconds is the default BusyRecheck, and the recheck is due as soon as the clock reaches
  // it.
  clock.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(clock.AwaitWaiters(1));
  Settle(loop);
  EXPECT_TRUE(installs.empty());
  {
    std::lock_guard lock(busy_mu);
    busy.clear();
  }
  clock.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(testutil::Eventually([&] { return quits == 1; }));
  EXPECT_EQ(installs.size(), 1u);

  // By hand, with a run in progress.
  LoopTest::quits = 0;
  MenuState manual_menu;
  // Saved before the second loop starts, so that its first check only offers the release and the
  // install comes from the click.
  ASSERT_TRUE(SaveSettings(dir.Join("update_settings.json"), {true, false}).has_value());
  {
    std::lock_guard lock(busy_mu);
    busy = {"nightly (run r2)"};
  }
  UpdateLoop manual(Config(), manual_menu);
  manual.Start();
  Settle(manual);
  manual.Click(UpdateItem::kInstallNow);
  Settle(manual);
  EXPECT_EQ(installs.size(), 2u);
  EXPECT_TRUE(log.Contains("tray: update to 0.3.42 stops 1 running job(s): nightly (run r2)"));
}

// The host corrected a release after a failed install; a check (the API's)
// stored the corrected one: the retry installs that, not the old one.
TEST_F(LoopTest, AnInstallUsesTheNewestCheck) {
  ASSERT_TRUE(SaveSettings(dir.Join("update_settings.json"), {true, false}).has_value());
  const Manifest bad = host.Publish("0.3.42", "broken upload");
  apply_result = base::Unexpected(base::Error("update: sha256 mismatch"));
  UpdateLoop loop(Config(), menu);
  loop.Start();
  Settle(loop);
  loop.Click(UpdateItem::kInstallNow);
  Settle(loop);
  // The version stays 0.3.42 and only the content changes, so a loop that compared versions alone
  // would keep the old manifest.
  const Manifest good = host.Publish("0.3.42", "good upload");
  const Checker checker{host.ManifestURL(), "vellicor", &clock};
  ASSERT_TRUE(checker.ForceCheck(base::Context::Background(), "v0.3.41", dir.Join("state.json"))
                  .has_value());
  // An empty status is success. The loop is idle here, so its thread is not reading the value.
  apply_result = {};
  loop.Click(UpdateItem::kRetry);
  Settle(loop);
  EXPECT_EQ(installed_shas, (std::vector<std::string>{bad.SHA256, good.SHA256}));
}

// Three failures: the loop says it gave up, installs nothing (not even on
// request), until automatic installs are turned off and on.
TEST_F(LoopTest, AGivenUpVersionIsSaidAndNotInstalled) {
  ASSERT_TRUE(SaveSettings(dir.Join("update_settings.json"), {true, false}).has_value());
  host.Publish("0.3.42", "new");
  // Recorded before Start, so the first check already meets a version at the limit of three
  // failures.
  for (int i = 0; i < 3; ++i) RecordInstallFailure(dir.Join("state.json"), "0.3.42");
  UpdateLoop loop(Config(), menu);
  loop.Start();
  Settle(loop);
  EXPECT_EQ(Item(UpdateItem::kStatus).title, "Gave up on 0.3.42 after 3 failed attempts");
  EXPECT_TRUE(Item(UpdateItem::kInstallNow).hidden);
  EXPECT_TRUE(Item(UpdateItem::kRetry).hidden);
  ASSERT_TRUE(requests.Offer());
  Settle(loop);
  EXPECT_TRUE(installs.empty());

  loop.Click(UpdateItem::kAutoInstall);  // on: a new chance
  Settle(loop);
  EXPECT_EQ(installs.size(), 1u);
  // Zero shows that switching on cleared the count, and that the successful install added nothing
  // to it.
  EXPECT_EQ(LoadCheckStateSnapshot(dir.Join("state.json")).FailedAttempts, 0);
}

}  // namespace
}  // namespace vellicor::update
