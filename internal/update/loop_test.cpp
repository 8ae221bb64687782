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
    c.Apply = [this](const Manifest& m, const std::string& target, const Progress& progress) {
      installs.push_back(m.Version + " " + target);
      progress("Downloading update...");
      return apply_result;
    };
    return c;
  }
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
  base::Status apply_result;
};

TEST_F(LoopTest, OffersANewerReleaseAndInstallsOnClick) {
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
  EXPECT_TRUE(Item(UpdateItem::kInstallNow).hidden);
}

TEST_F(LoopTest, FailedInstallOffersRetryAndCountsTheFailure) {
  ASSERT_TRUE(SaveSettings(dir.Join("update_settings.json"), {true, false}).has_value());
  host.Publish("0.3.42", "new");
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
  EXPECT_TRUE(base::ValidUTF8(cut)) << cut;
}

TEST_F(LoopTest, TimerAndSettingsReachTheRunningLoop) {
  host.Publish("0.3.41", "same");
  LoopConfig c = Config();
  c.PeriodicInterval = base::Duration::zero();
  UpdateLoop loop(std::move(c), menu);
  loop.Start();
  Settle(loop);
  EXPECT_EQ(loop.NextPeriodic(), clock.Now() + std::chrono::hours(6) + std::chrono::minutes(5));
  EXPECT_EQ(Item(UpdateItem::kStatus).title, "Up to date (v0.3.41)");

  // The dashboard turns checks off; the next timer sees it.
  ASSERT_TRUE(SaveSettings(dir.Join("update_settings.json"), {false, false}).has_value());
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(std::chrono::hours(7));
  ASSERT_TRUE(testutil::Eventually(
      [&] { return Item(UpdateItem::kStatus).title == "Automatic checks are off"; }));
  EXPECT_FALSE(menu.Checked(UpdateItem::kCheckAuto));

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
  ASSERT_TRUE(requests.Offer());
  Settle(loop);
  EXPECT_TRUE(installs.empty()) << "nothing pending, nothing stored: nothing to do";

  // Nothing pending in the loop, but a check (the API's) stored a newer
  // release: the request installs it.
  const Manifest m = host.Publish("0.3.42", "new");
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

}  // namespace
}  // namespace vellicor::update
