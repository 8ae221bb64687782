/*
 * Exercises the tray's identity, its state reading and its update loop with real stores in
 * temporary folders and a headless menu. The identity and state tests write a runner.json, open
 * the store on it and compare what is derived. The loop test runs the callable on its own thread,
 * waits until it is attached, clicks, then stops and joins it before clicking again.
 */
#include "cmd/vellicor/trayconfig.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "internal/base/time.h"
#include "internal/platform/menu.h"
#include "internal/testutil/testutil.h"
#include "internal/update/settings.h"

namespace vellicor::cmd {
namespace {

TEST(TrayIdentity, MachineAndOrganisationsFromTheIdentities) {
  testutil::TempDir dir;
  // The entries cover an empty name, a repeated organisation and a name without an organisation.
  testutil::WriteFileOrDie(dir.Join("runner.json"),
                           R"([{"org_slug":"acme","name":"","token":"t1"},)"
                           R"({"org_slug":"beta","name":"box-1","token":"t2"},)"
                           R"({"org_slug":"acme","name":"box-2","token":"t3"},)"
                           R"({"org_slug":"","name":"legacy","token":"t4"}])",
                           0600);
  auto identity = runnerid::NewStore(dir.path());
  ASSERT_TRUE(identity.has_value()) << identity.error().message();
  const TrayIdentity ident = BuildTrayIdentity(nullptr, identity->get());
  // The acme entry comes first but has no name, so beta's is taken; box-2 and legacy come too
  // late.
  EXPECT_EQ(ident.machine, "box-1");
  EXPECT_EQ(ident.orgs, (std::vector<std::string>{"acme", "beta"}));
  EXPECT_EQ(ident.email, "");
  EXPECT_FALSE(ident.exe_path.empty());
  EXPECT_FALSE(ident.is_canonical);  // the test binary is not installed

  // No identities: the host's name.
  char host[256] = {};
  // Read with the same buffer size as the code under test, so a truncated name would still match.
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(BuildTrayIdentity(nullptr, nullptr).machine, host);
}

TEST(TrayIdentity, StateCarriesEachOrganisationsHeartbeat) {
  testutil::TempDir dir;
  // Three organisations for three conditions: a gets a good heartbeat, b a failed one, c none.
  testutil::WriteFileOrDie(
      dir.Join("runner.json"),
      R"([{"org_slug":"a","name":"n","token":"t"},{"org_slug":"b","name":"n","token":"t"},)"
      R"({"org_slug":"c","name":"n","token":"t"}])",
      0600);
  auto identity = runnerid::NewStore(dir.path());
  ASSERT_TRUE(identity.has_value());
  (*identity)->RecordHeartbeat("a", std::nullopt, base::Time::Now());
  (*identity)->RecordHeartbeat("b", base::Error("runnerid: heartbeat: HTTP 503"),
                               base::Time::Now());
  auto st = store::Open(dir.Join("vellicor.db"));
  ASSERT_TRUE(st.has_value());
  const tray::State s = TrayStateProvider(**st, **identity)();
  EXPECT_EQ(s.ActiveRuns, 0);
  EXPECT_EQ(s.Machine, "");
  ASSERT_EQ(s.Orgs.size(), 3u);
  EXPECT_TRUE(s.Orgs[0].Tried && s.Orgs[0].Online);
  EXPECT_TRUE(s.Orgs[1].Tried && !s.Orgs[1].Online);
  EXPECT_EQ(s.Orgs[1].Err, "runnerid: heartbeat: HTTP 503");
  // Not yet tried is neither online nor an error.
  EXPECT_FALSE(s.Orgs[2].Tried || s.Orgs[2].Online);
  // Only a counts as connected: b failed and c was never tried, hence 1 of 3.
  EXPECT_EQ(tray::Connection(s.Orgs).first, "Connected to 1 of 3 organizations");
}

// The Updates items' clicks reach the loop while it runs, and are refused
// once it has stopped, not answered as if something were done.
TEST(TrayUpdateLoop, ClicksReachTheLoopOnlyWhileItRuns) {
  testutil::TempDir dir;
  platform::HeadlessMenu menu;  // not running: its changes apply at once
  // The items are added before the loop attaches, because it finds them by ID.
  for (std::string_view id :
       {tray::UpdateItems::kStatus, tray::UpdateItems::kInstall, tray::UpdateItems::kRetry,
        tray::UpdateItems::kViewLog, tray::UpdateItems::kCheckNow, tray::UpdateItems::kCheckAuto,
        tray::UpdateItems::kAutoInstall}) {
    platform::MenuItem item;
    item.id = id;
    menu.Add(std::move(item));
  }
  update::LoopConfig config;
  config.StatePath = dir.Join("update_check_state_daemon.json");
  config.SettingsPath = dir.Join("update_settings.json");
  config.CanInstall = [] { return false; };  // nothing is fetched
  // Read beforehand rather than assumed, so the test only expects the click to flip whatever value
  // is in force.
  const bool checks_before = update::EffectiveSettings(config.SettingsPath).CheckAutomatically;

  std::promise<void> attached;
  // Declared after all that it captures by reference, so if an assertion returns early, the
  // jthread stops and joins before those are destroyed.
  std::jthread loop([&, run = TrayUpdateLoop(config)](std::stop_token stop) {
    run(menu, tray::UpdateConfig{}, stop, [&] { attached.set_value(); });
  });
  // A click sent before this point might find no listener yet.
  attached.get_future().wait();
  EXPECT_TRUE(menu.Click(tray::UpdateItems::kCheckAuto).has_value());
  // A successful click only means that the work was queued, so the settings file is polled.
  // `stored` must be true as well, so that defaults without a written file do not pass.
  EXPECT_TRUE(testutil::Eventually([&] {
    const auto [settings, stored] = update::LoadSettings(config.SettingsPath);
    return stored && settings.CheckAutomatically != checks_before;
  }));

  loop.request_stop();
  // request_stop returns at once; only after the join is it certain that the loop pointer has been
  // cleared.
  loop.join();
  // The listeners are still on the menu and hold the shared target, so these clicks are answered
  // with the error.
  for (std::string_view id : {tray::UpdateItems::kCheckNow, tray::UpdateItems::kCheckAuto}) {
    const base::Status s = menu.Click(id);
    ASSERT_FALSE(s.has_value()) << id;
    EXPECT_EQ(s.error().message(), "updates: the update loop has stopped") << id;
  }
}

}  // namespace
}  // namespace vellicor::cmd
