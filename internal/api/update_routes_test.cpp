/*
 * Sends requests to the fixture's server and checks the about, settings, check and install routes
 * together. Attach wires in a reporter, a request queue and paths for the state and settings
 * files; a test that skips it sees the unwired answers. A ReleaseHost publishes a release to check
 * against, and its TrustKey turns the build into one that can install. Tests also write to the
 * stored state or the reporter directly between requests, relying on the handlers to read both
 * afresh.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/api/server_fixture.h"
#include "internal/update/config.h"
#include "internal/update/loop.h"
#include "internal/update/release_host_testutil.h"
#include "internal/update/settings.h"

namespace vellicor::api {
namespace {

using testing::Exchange;
using testing::Req;

class UpdateRoutesTest : public testing::ServerFixture {
 protected:
  // Call this before requests that need the wiring. The server takes a copy of info, so later
  // changes to the member do not reach it, while reporter and requests are shared by pointer.
  void Attach() {
    info.reporter = &reporter;
    info.state_path = dir_.Join("update_check_state_daemon.json");
    info.settings_path = dir_.Join("update_settings.json");
    info.config_dir = dir_.path();
    info.port = port_;
    server_->WithUpdateInfo(info);
    server_->WithInstallRequests(&requests);
  }
  base::json::Json About() {
    auto res = Call("GET", "/api/about");
    EXPECT_EQ(res.status, 200);
    auto doc = base::json::Parse(res.body);
    EXPECT_TRUE(doc.has_value()) << res.body;
    // A body that does not parse yields an empty document, so the test goes on to failed
    // expectations instead of dereferencing an empty optional.
    return doc ? *doc : base::json::Json{};
  }
  // Builds the request by hand so that the Authorization header can be left out to provoke the
  // 401.
  testing::RawResponse Install(bool with_token = true) {
    return Exchange(
        port_, Req("POST", "/api/update/install", "",
                   with_token ? "Authorization: Bearer " + testing::kFixtureToken + "\r\n" : ""));
  }

  update::StatusReporter reporter;
  update::InstallRequests requests;
  Server::UpdateInfo info;
};

TEST_F(UpdateRoutesTest, WithoutWiring) {
  auto about = About();
  EXPECT_EQ(about["update"]["phase"], "idle");
  EXPECT_EQ(about["update"]["last_result"], "unknown (update wiring not attached)");
  EXPECT_EQ(about["signature"]["detail"], "updates need a signed build");
  EXPECT_EQ(about["signature"]["signed"], false);
  EXPECT_EQ(about["update_version"], "v0.3.41");
  EXPECT_EQ(Call("POST", "/api/settings", "{}").status, 503);
  EXPECT_EQ(Call("POST", "/api/update/check").status, 503);
  // The token is tested before the wiring: 401 without it, 501 with it.
  EXPECT_EQ(Install(false).status, 401);
  EXPECT_EQ(Install().status, 501);
}

TEST_F(UpdateRoutesTest, SettingsKeepWhatTheBodyLeavesOut) {
  Attach();
  // With this variable set to "yes", the settings answer and the about document are both still
  // expected to report check_automatically as false.
  testutil::ScopedEnv env("VELLICOR_CHECK_FOR_UPDATES", "yes");
  EXPECT_EQ(Call("POST", "/api/settings", "").status, 400);
  EXPECT_EQ(Call("POST", "/api/settings", "[1]").status, 400);
  // An unknown key is ignored and the missing check_automatically keeps its stored value.
  auto res = Call("POST", "/api/settings", R"({"auto_install": false, "extra": 1})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, "{\"check_automatically\":false,\"auto_install\":false}\n");
  EXPECT_EQ(update::LoadSettings(info.settings_path).second, true);
  auto about = About();
  EXPECT_EQ(about["update"]["check_automatically"], false);
  // null is a body whose every key is null: nothing changes.
  res = Call("POST", "/api/settings", "null");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, "{\"check_automatically\":false,\"auto_install\":false}\n");
}

// A build that names no release key offers and installs nothing, and says
// why.
TEST_F(UpdateRoutesTest, UnsignedBuildOffersNothing) {
  Attach();
  update::testing::ReleaseHost host;
  host.Publish("0.3.42", "new build");
  auto res = Call("POST", "/api/update/check");
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(Detail(res), "updates need a signed build");
  // The refusal must come before the network is touched, so the host has seen no request.
  EXPECT_EQ(host.server().RequestCount(), 0u);
  res = Install();
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(Detail(res), "updates need a signed build");
  auto about = About();
  EXPECT_EQ(about["update"]["update_ready"], false);
  EXPECT_EQ(about["update"]["detail"], "updates need a signed build");
  EXPECT_EQ(about["update"]["last_result"], "Updates need a signed build");
  EXPECT_EQ(about["update"]["can_install"], false);

  // Nothing is restarted here: about works out the signing state per request, so trusting the key
  // shows at once.
  host.TrustKey();
  about = About();
  EXPECT_EQ(about["update"]["can_install"], true);
  EXPECT_EQ(about["signature"]["signed"], true);
  EXPECT_EQ(about["signature"]["publisher"], "Ed25519 release key " + host.key().PublicHex());
}

// Given up after three failures: not ready, refused with a reason, until
// automatic installs are turned off and on.
TEST_F(UpdateRoutesTest, AGivenUpVersionIsNotReadyNorInstalled) {
  Attach();
  update::testing::ReleaseHost host;
  host.TrustKey();
  host.Publish("0.3.42", "new build");
  ASSERT_EQ(Call("POST", "/api/update/check").status, 200);
  // Three failures reach the limit for one version, counted against the same 0.3.42 that the check
  // has just stored.
  for (int i = 0; i < 3; ++i) update::RecordInstallFailure(info.state_path, "0.3.42");
  auto about = About();
  EXPECT_EQ(about["update"]["update_ready"], false);
  EXPECT_EQ(about["update"]["last_result"], "Gave up on 0.3.42 after 3 failed attempts");
  auto res = Install();
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(Detail(res),
            "gave up on 0.3.42 after 3 failed attempts; it is installed again only when a newer "
            "version appears or automatic installs are turned off and on");
  // A refused install must not leave a request behind for the loop.
  EXPECT_FALSE(requests.Pending());

  // The failures are cleared by the step from off to on, so the test first makes sure the setting
  // is off. Sending true while it was already on would change nothing.
  ASSERT_EQ(Call("POST", "/api/settings", R"({"auto_install": false})").status, 200);
  EXPECT_EQ(Install().status, 409) << "off alone is not enough";
  ASSERT_EQ(Call("POST", "/api/settings", R"({"auto_install": true})").status, 200);
  EXPECT_EQ(About()["update"]["update_ready"], true);
  EXPECT_EQ(Install().status, 202);
}

TEST_F(UpdateRoutesTest, CheckThenInstallQueuesOneRequest) {
  Attach();
  update::testing::ReleaseHost host;
  host.TrustKey();
  // With no stored result there is no release to offer, although the build can install.
  EXPECT_EQ(Install().status, 409) << "nothing checked yet";
  host.Publish("0.3.42", "new build");
  auto res = Call("POST", "/api/update/check");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, "{\"available\":true,\"current\":\"v0.3.41\",\"latest\":\"0.3.42\"}\n");
  EXPECT_EQ(reporter.Snapshot().Phase, "available");

  auto about = About();
  EXPECT_EQ(about["update"]["update_ready"], true);
  EXPECT_EQ(about["update"]["last_result"], "Update available: 0.3.42");
  EXPECT_EQ(about["update"]["latest_version"], "0.3.42");

  res = Install();
  EXPECT_EQ(res.status, 202) << res.body;
  EXPECT_EQ(res.body, "{\"status\":\"installing\",\"version\":\"0.3.42\"}\n");
  // The second request is accepted too but merges with the one waiting, hence one successful Take
  // and then an empty queue.
  EXPECT_EQ(Install().status, 202);
  EXPECT_TRUE(requests.Take());
  EXPECT_FALSE(requests.Take()) << "the queue holds one request";

  // An error from the release host becomes a 502 for the caller, and the reporter's phase turns to
  // failed.
  host.server().On("GET", host.ManifestPath(), fakebackend::Reply{.status = 500});
  res = Call("POST", "/api/update/check");
  EXPECT_EQ(res.status, 502);
  EXPECT_EQ(Detail(res), "check failed: update: manifest request returned 500");
  EXPECT_EQ(reporter.Snapshot().Phase, "failed");
}

TEST_F(UpdateRoutesTest, LastResultWording) {
  Attach();
  update::testing::ReleaseHost host;
  host.TrustKey();
  // Recorded without a check beforehand, which shows that the give-up wording does not depend on a
  // completed check.
  for (int i = 0; i < 3; ++i) update::RecordInstallFailure(info.state_path, "0.3.42");
  EXPECT_EQ(About()["update"]["last_result"], "Gave up on 0.3.42 after 3 failed attempts");
  EXPECT_EQ(About()["update"]["failed_attempts"], 3);
  // The count is still at the limit here, so this shows the phase taking precedence over the
  // given-up version.
  reporter.Set(update::kPhaseDownloading, "");
  EXPECT_EQ(About()["update"]["last_result"], "In progress (downloading)");
  reporter.Set(update::kPhaseIdle, "");
  update::ClearInstallFailures(info.state_path);
  // One failure is below the limit of three, so the wording falls through to the missing check
  // result.
  update::RecordInstallFailure(info.state_path, "0.3.42");
  EXPECT_EQ(About()["update"]["last_result"], "No check has completed yet");
  EXPECT_EQ(About()["update"]["last_checked"], "0001-01-01T00:00:00Z");
  // An update the last start found incomplete says so until a later
  // attempt; the work at hand and a given-up version come first.
  update::RecordIncompleteUpdate(info.state_path, "it was interrupted");
  EXPECT_EQ(About()["update"]["last_result"],
            "The previous self-update did not complete: it was interrupted");
  // The incomplete update is still recorded, yet the running phase is named first.
  reporter.Set(update::kPhaseChecking, "");
  EXPECT_EQ(About()["update"]["last_result"], "In progress (checking)");
  reporter.Set(update::kPhaseIdle, "");
  update::ClearInstallFailures(info.state_path);
  for (int i = 0; i < 3; ++i) update::RecordInstallFailure(info.state_path, "0.3.42");
  // Now both an incomplete update and a given-up version are on record with the phase idle, which
  // pins down that giving up is named first.
  update::RecordIncompleteUpdate(info.state_path, "it was interrupted");
  EXPECT_EQ(About()["update"]["last_result"], "Gave up on 0.3.42 after 3 failed attempts");
}

// The install route offers only what a fresh check would: a stored result
// whose manifest no longer passes the rules (a state file edited by hand)
// is no update ready to install.
TEST_F(UpdateRoutesTest, InstallValidatesTheStoredReleaseAgain) {
  Attach();
  update::testing::ReleaseHost host;
  host.TrustKey();
  host.Publish("0.3.42", "new build");
  ASSERT_EQ(Call("POST", "/api/update/check").status, 200);
  // Changes nothing but the URL. The version is still newer and the result still marked available,
  // so the refusal has to come from validating the manifest.
  update::UpdateCheckState(info.state_path, [](update::CheckState& st) {
    st.Result.Manifest.URL = "https://elsewhere.example/latest/vellicor";
  });
  auto res = Install();
  EXPECT_EQ(res.status, 409) << res.body;
  EXPECT_EQ(Detail(res), "there is no update ready to install; check for updates first");
  EXPECT_FALSE(requests.Pending());
}

TEST_F(UpdateRoutesTest, DevelopmentBuild) {
  Attach();
  update::SetVersion("dev");
  update::testing::ReleaseHost host;
  host.TrustKey();
  host.Publish("0.3.42", "new build");
  ASSERT_EQ(Call("POST", "/api/update/check").status, 200);
  auto about = About();
  // The version is shared by the whole process and must be put back for later tests. The about
  // document has already been fetched, so the expectations below still describe the "dev" build.
  update::SetVersion("v0.3.41");
  EXPECT_EQ(about["looks_like_dev_build"], true);
  // 0.3.42 is published and checked, but it does not count as newer than "dev", so nothing is
  // offered.
  EXPECT_EQ(about["update"]["last_result"], "Up to date (dev)");
  EXPECT_EQ(about["update"]["update_ready"], false);
}

TEST_F(UpdateRoutesTest, ContextNamesTheRegistrations) {
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  // Fetches the document again on each call, so changes to the registrations show without
  // attaching the update wiring.
  auto context = [&] { return About()["context"]; };
  EXPECT_EQ(context()["machine"], host);
  EXPECT_EQ(context()["orgs"], base::json::Json::array());

  // A registration without a name adds its org but leaves the machine under the host's name.
  ASSERT_TRUE(identity_->Set({.org_slug = "acme", .name = "", .token = "t1"}).has_value());
  EXPECT_EQ(context()["machine"], host);
  EXPECT_EQ(context()["orgs"], base::json::Json({"acme"}));

  // The second registration is the first with a name, so it names the machine, while the orgs keep
  // both slugs in order.
  ASSERT_TRUE(
      identity_->Set({.org_slug = "beta", .name = "Studio Mac", .token = "t2"}).has_value());
  EXPECT_EQ(context()["machine"], "Studio Mac");
  EXPECT_EQ(context()["orgs"], base::json::Json({"acme", "beta"}));
}

}  // namespace
}  // namespace vellicor::api
