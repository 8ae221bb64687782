// Self-update with real processes: `vellicor-test` (0.3.41) installed as
// <config>/Vellicor/bin/vellicor, `vellicor-test-next` (0.3.42) published
// on a loopback TLS release host. The test is a child subreaper, so the
// daemons and helpers that outlive their starters become its children and
// are stopped at the end.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "cmd/vellicor/update_world_testutil.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/json_writer.h"
#include "internal/base/random.h"
#include "internal/base/text.h"
#include "internal/fakebackend/fakebackend.h"
#include "internal/httpclient/httpclient.h"
#include "internal/platform/process.h"
#include "internal/platform/spawn.h"
#include "internal/testutil/daemon.h"
#include "internal/testutil/testutil.h"
#include "internal/update/apply.h"
#include "internal/update/digest_testutil.h"
#include "internal/update/handshake.h"
#include "internal/update/signing_testutil.h"

namespace vellicor {
namespace {

using SteadyClock = std::chrono::steady_clock;

class UpdateE2E : public ::testing::Test, protected testing::UpdateWorld {
 protected:
  UpdateE2E() : UpdateWorld(VELLICOR_TEST_DAEMON_BIN, VELLICOR_TEST_NEXT_BIN) {}
  void SetUp() override {
    auto s = Init();
    ASSERT_TRUE(s.has_value()) << s.error().message();
  }
  void TearDown() override {
    StopAll();
    if (HasFailure()) {
      std::cerr << "daemon log:\n" << Log() << "\noutput:\n" << Output();
    }
  }
  void StartDaemon(const testutil::EnvChanges& extra = {},
                   const std::vector<std::string>& args = {}) {
    auto s = UpdateWorld::StartDaemon(extra, args);
    ASSERT_TRUE(s.has_value()) << s.error().message();
  }
  void CheckAndInstall() {
    auto s = UpdateWorld::CheckAndInstall();
    ASSERT_TRUE(s.has_value()) << s.error().message();
  }
  // The about document's one line on the last update.
  std::string LastResult() const {
    auto doc = base::json::Parse(About());
    const base::json::Json* update = doc ? base::json::Find(*doc, "update") : nullptr;
    const base::json::Json* line = update ? base::json::Find(*update, "last_result") : nullptr;
    return line && line->is_string() ? line->get<std::string>() : "";
  }
};

TEST_F(UpdateE2E, CheckAndInstallOverTheAPI) {
  StartDaemon();
  ASSERT_TRUE(WaitVersion("0.3.41"));
  CheckAndInstall();
  // The update gap: the old daemon's last health answer to the new one's
  // first (bench/update measures it apart).
  const auto gap = MeasureGap("0.3.41", "0.3.42");
  ASSERT_TRUE(gap.has_value()) << "0.3.42 never answered";
  std::cout << "update gap: " << std::chrono::duration_cast<std::chrono::milliseconds>(*gap).count()
            << " ms\n";
  EXPECT_TRUE(testutil::Eventually([&] { return !std::filesystem::exists(exe + ".old"); }));
  EXPECT_TRUE(testutil::Eventually([&] {
    return testutil::ReadFileOrEmpty(exe + ".update-result.json").find("\"succeeded\"") !=
           std::string::npos;
  }));
  EXPECT_EQ(testutil::ReadFileOrEmpty(exe), next);

  // The next start consumes the "succeeded" result.
  const pid_t serving = ServingDaemon();
  ASSERT_GT(serving, 0);
  kill(serving, SIGTERM);
  ASSERT_TRUE(testutil::Eventually([&] { return Health().empty(); }));
  ASSERT_TRUE(testutil::Eventually([&] {
    auto st = platform::ReadProcStat(serving);
    return !st || platform::IsGoneState(st->state);
  }));
  StartDaemon();
  ASSERT_TRUE(WaitVersion("0.3.42"));
  EXPECT_FALSE(std::filesystem::exists(exe + ".update-result.json"));
  EXPECT_EQ(Log().find("previous self-update did not complete"), std::string::npos);
}

TEST_F(UpdateE2E, ARestartIntoAnUpdateTellsTheOrganisationsSo) {
  auto backend = fakebackend::Server::Start();
  ASSERT_TRUE(backend.has_value());
  (*backend)->On("POST", "/runners/e2e/heartbeat",
                 fakebackend::JSONReply(200, R"({"runner_id":"r-42"})"));
  (*backend)->On("POST", "/runners/e2e/jobs", fakebackend::JSONReply(200, "{}"));
  fakebackend::Reply none;
  none.status = 204;
  (*backend)->On("GET", "/runners/e2e/actions/next", none);
  StartDaemon({{"VELLICOR_TEST_BACKEND_URL", (*backend)->URL()}});
  ASSERT_TRUE(WaitVersion("0.3.41"));
  auto reg = Call("POST", "/api/runner/register", false,
                  R"({"org_slug":"acme","name":"e2e","token":"tok"})");
  ASSERT_LT(reg.status, 300) << reg.body;

  CheckAndInstall();
  ASSERT_TRUE(WaitVersion("0.3.42"));
  std::vector<std::string> notices;
  for (const auto& r : (*backend)->Requests()) {
    if (r.method == "POST" && r.path == "/runners/e2e/shutdown") notices.push_back(r.body);
  }
  EXPECT_EQ(notices, std::vector<std::string>{R"({"reason":"update"})"});
}

struct Fault {
  const char* fault;
  const char* reason;
};

class UpdateFaultE2E : public UpdateE2E, public ::testing::WithParamInterface<Fault> {};

TEST_P(UpdateFaultE2E, PreviousVersionServesAgain) {
  StartDaemon(
      {{"VELLICOR_TEST_FAULT_VERSION", "0.3.42"}, {"VELLICOR_TEST_FAULT", GetParam().fault}});
  ASSERT_TRUE(WaitVersion("0.3.41"));
  CheckAndInstall();
  ASSERT_TRUE(testutil::Eventually(
      [&] { return Log().find("previous self-update did not complete: ") != std::string::npos; },
      std::chrono::seconds(40)));
  ASSERT_TRUE(WaitVersion("0.3.41"));
  const std::string log = Log();
  const size_t at = log.find("previous self-update did not complete: ");
  const std::string line = log.substr(at, log.find('\n', at) - at);
  EXPECT_NE(line.find(GetParam().reason), std::string::npos) << line;
  EXPECT_NE(line.find("previous version restored"), std::string::npos) << line;
  // "restarted" only from the helper, once the restored build answered.
  ASSERT_TRUE(testutil::Eventually([&] {
    return Log().find("update helper: ") != std::string::npos &&
           Log().find("previous version restored and restarted") != std::string::npos;
  })) << Log();
  EXPECT_EQ(testutil::ReadFileOrEmpty(exe), testutil::ReadFileOrEmpty(VELLICOR_TEST_DAEMON_BIN));
  EXPECT_NE(About().find("\"failed_attempts\":1"), std::string::npos) << About();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, UpdateFaultE2E,
    ::testing::Values(
        Fault{"exit", "update: the relaunched build exited before completing readiness"},
        Fault{"ack-exit", "update: the relaunched build exited before completing readiness"},
        Fault{"wrong-version", "update: the relaunched build reported version \"v0.0.1\""},
        Fault{"wrong-token", "readiness acknowledgement with the wrong token"},
        Fault{"no-ack", "did not report stable healthy readiness within 8s"}),
    [](const auto& info) {
      std::string n = info.param.fault;
      std::replace(n.begin(), n.end(), '-', '_');
      return n;
    });

// Automatic install of a release that always fails: three attempts, then
// the version is given up, and the restored build never saw the helper's
// readiness variables.
TEST_F(UpdateE2E, AutomaticInstallGivesUpAfterThreeFailures) {
  StartDaemon({{"VELLICOR_CHECK_FOR_UPDATES", "1"},
               {"VELLICOR_AUTO_UPDATE", "1"},
               {"VELLICOR_TEST_FAULT_VERSION", "0.3.42"},
               {"VELLICOR_TEST_FAULT", "exit"}});
  // Each attempt is a download, a swap, a relaunch and a rollback: on a busy
  // machine that is half a minute or more.
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        return About().find("Gave up on 0.3.42 after 3 failed attempts") != std::string::npos;
      },
      std::chrono::minutes(5)))
      << About();
  ASSERT_TRUE(WaitVersion("0.3.41"));
  // No fourth attempt follows.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_NE(About().find("\"failed_attempts\":3"), std::string::npos) << About();
  // One state everywhere: not ready, the tray says it gave up, and an
  // install is refused with the reason.
  EXPECT_NE(About().find("\"update_ready\":false"), std::string::npos) << About();
  ASSERT_TRUE(testutil::Eventually([&] {
    return TrayTitle("update.status") == "Gave up on 0.3.42 after 3 failed attempts";
  })) << TrayTitle("update.status");
  auto refused = Call("POST", "/api/update/install", true);
  EXPECT_EQ(refused.status, 409);
  EXPECT_NE(refused.body.find("gave up on 0.3.42 after 3 failed attempts"), std::string::npos)
      << refused.body;
  EXPECT_NE(About().find("\"failed_attempts\":3"), std::string::npos) << About();
  const pid_t serving = ServingDaemon();
  ASSERT_GT(serving, 0);
  const std::string environ = testutil::ReadFileOrEmpty(fmt::format("/proc/{}/environ", serving));
  ASSERT_FALSE(environ.empty());
  EXPECT_EQ(environ.find("VELLICOR_UPDATE_"), std::string::npos);
}

// A listening socket on a loopback port: another program's.
class HeldPort {
 public:
  HeldPort() : port_(testutil::FreePort()) {
    fd_.Reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    held_ = bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            listen(fd_.get(), 1) == 0;
  }
  bool held() const { return held_; }
  int port() const { return port_; }

 private:
  int port_;
  base::UniqueFd fd_;
  bool held_ = false;
};

// Started with "--port P" while the port the environment names is taken:
// the new build comes back on P.
TEST_F(UpdateE2E, TheDaemonKeepsItsPortThroughAnUpdate) {
  HeldPort taken;
  ASSERT_TRUE(taken.held());
  StartDaemon({{"VELLICOR_PORT", std::to_string(taken.port())}}, {"--port", std::to_string(port)});
  ASSERT_TRUE(WaitVersion("0.3.41"));
  CheckAndInstall();
  ASSERT_TRUE(WaitVersion("0.3.42", std::chrono::seconds(60))) << Log();
  EXPECT_EQ(Log().find("address already in use"), std::string::npos) << Log();
}

// The new build fails and the restored one does not come up: the helper
// says plainly that nothing runs, in the log and in the result.
TEST_F(UpdateE2E, ARollbackThatLeavesNothingRunningSaysSo) {
  StartDaemon(
      {{"VELLICOR_TEST_FAULT_VERSION", "0.3.42"}, {"VELLICOR_TEST_FAULT", "exit-restored-exits"}},
      {"--port", std::to_string(port)});
  ASSERT_TRUE(WaitVersion("0.3.41"));
  CheckAndInstall();
  ASSERT_TRUE(testutil::Eventually(
      [&] { return Log().find("no Vellicor daemon is running") != std::string::npos; },
      std::chrono::seconds(90)))
      << Log();
  EXPECT_EQ(Log().find("restored and restarted"), std::string::npos) << Log();
  const std::string result = testutil::ReadFileOrEmpty(exe + ".update-result.json");
  EXPECT_NE(result.find("previous binary was restored on disk but did not start serving: it "
                        "exited before its health route answered -- no Vellicor daemon is running"),
            std::string::npos)
      << result;
  EXPECT_EQ(Health(), "");
  EXPECT_EQ(testutil::ReadFileOrEmpty(exe), testutil::ReadFileOrEmpty(VELLICOR_TEST_DAEMON_BIN));

  // The next start reads it and counts the failure once.
  StartDaemon({}, {"--port", std::to_string(port)});
  ASSERT_TRUE(WaitVersion("0.3.41"));
  EXPECT_NE(About().find("\"failed_attempts\":1"), std::string::npos) << About();
}

// A helper killed between the backup and the replacement (kill -9, power
// loss) leaves a working build at the install path; the next start removes
// the staged download and the backup.
TEST_F(UpdateE2E, AHelperKilledMidSwapLeavesABuildInPlace) {
  StartDaemon({{"VELLICOR_TEST_FAULT_VERSION", "0.3.41"}, {"VELLICOR_TEST_FAULT", "pause-in-swap"}},
              {"--port", std::to_string(port)});
  ASSERT_TRUE(WaitVersion("0.3.41"));
  CheckAndInstall();
  ASSERT_TRUE(testutil::Eventually([&] { return std::filesystem::exists(exe + ".swap-paused"); },
                                   std::chrono::seconds(60)));
  pid_t helper = 0;
  for (pid_t pid : testing::OwnChildren()) {
    if (testutil::ReadFileOrEmpty(fmt::format("/proc/{}/cmdline", pid)).find("--vl-apply-update") !=
        std::string::npos) {
      helper = pid;
    }
  }
  ASSERT_GT(helper, 0);
  ASSERT_EQ(kill(helper, SIGKILL), 0);
  ASSERT_TRUE(testutil::Eventually([&] {
    auto st = platform::ReadProcStat(helper);
    return !st || platform::IsGoneState(st->state);
  }));
  EXPECT_EQ(testutil::ReadFileOrEmpty(exe), testutil::ReadFileOrEmpty(VELLICOR_TEST_DAEMON_BIN));
  EXPECT_EQ(access(exe.c_str(), X_OK), 0);
  auto staged = [&] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(bin)) {
      if (e.path().filename().string().starts_with(".vl-update-")) ++n;
    }
    return n;
  };
  EXPECT_EQ(staged(), 1) << "the download the helper left";

  StartDaemon({}, {"--port", std::to_string(port)});
  ASSERT_TRUE(WaitVersion("0.3.41"));
  EXPECT_EQ(staged(), 0);
  EXPECT_FALSE(std::filesystem::exists(exe + ".old"));
  // Not without a word: the log and the about document say the update did
  // not complete.
  const std::string said =
      "previous self-update did not complete: " + std::string(update::kInstallInterrupted);
  EXPECT_NE(Log().find("vellicor: " + said), std::string::npos) << Log();
  EXPECT_EQ(LastResult(), "The " + said) << About();
}

// What an install left beside the executable without a result (its helper
// or its daemon was killed) is removed at the next start, which says so in
// the log and in the about document. A start with nothing left, beside a
// helper still at work (it holds the install lock), or after a recorded
// success says nothing.
TEST_F(UpdateE2E, AStartSaysWhenItFindsAnInterruptedInstall) {
  struct Case {
    const char* name;
    bool backup, staged, helper_at_work;
    const char* result;
    bool reported;
  };
  const Case cases[] = {
      {"backup", true, false, false, nullptr, true},
      {"staged download", false, true, false, nullptr, true},
      {"backup and staged download", true, true, false, nullptr, true},
      {"nothing left", false, false, false, nullptr, false},
      {"helper at work", true, true, true, nullptr, false},
      {"recorded success", true, false, false,
       R"({"status":"succeeded","recorded":"2026-01-02T03:04:05Z"})", false},
  };
  const std::string staged = bin + "/.vl-update-planted.tmp";
  const std::string said =
      "previous self-update did not complete: " + std::string(update::kInstallInterrupted);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(config_dir + "/update_check_state_daemon.json");
    if (c.backup) testutil::WriteFileOrDie(exe + ".old", testutil::ReadFileOrEmpty(exe), 0755);
    if (c.staged) testutil::WriteFileOrDie(staged, next, 0755);
    if (c.result) testutil::WriteFileOrDie(exe + ".update-result.json", c.result);
    update::InstallLock helper;
    if (c.helper_at_work) {
      helper = update::AcquireInstallLock(exe);
      ASSERT_TRUE(helper.acquired());
    }
    const size_t logged = Log().size();
    StartDaemon();
    ASSERT_TRUE(WaitVersion("0.3.41")) << Log();
    const std::string log = Log().substr(std::min(logged, Log().size()));
    const std::string state =
        testutil::ReadFileOrEmpty(config_dir + "/update_check_state_daemon.json");
    if (c.reported) {
      EXPECT_NE(log.find("vellicor: " + said), std::string::npos) << log;
      EXPECT_EQ(LastResult(), "The " + said) << About();
      EXPECT_NE(state.find(update::kInstallInterrupted), std::string::npos) << state;
    } else {
      EXPECT_EQ(log.find("did not complete"), std::string::npos) << log;
      EXPECT_EQ(LastResult().find("did not complete"), std::string::npos) << About();
      EXPECT_EQ(state.find("incomplete_update"), std::string::npos) << state;
    }
    EXPECT_EQ(std::filesystem::exists(exe + ".old"), c.backup && c.helper_at_work);
    EXPECT_EQ(std::filesystem::exists(staged), c.staged && c.helper_at_work);
    StopAll();
    ASSERT_TRUE(testutil::Eventually([&] { return Health().empty(); }));
    helper.Release();
    std::filesystem::remove(exe + ".old");
    std::filesystem::remove(staged);
  }
}

// An automatic install found while a batch run is in progress waits for
// it; the run ends as it would have, and the update follows.
TEST_F(UpdateE2E, AnAutomaticInstallWaitsForRunningJobs) {
  StartDaemon({{"VELLICOR_AUTO_UPDATE", "1"}}, {"--port", std::to_string(port)});
  ASSERT_TRUE(WaitVersion("0.3.41"));
  const std::string go = root.Join("go");
  auto job = Call("POST", "/api/jobs", false,
                  R"({"name":"waiter","trigger_type":"command","schedule_type":"manual",)"
                  R"("command":"while [ ! -e )" +
                      go + R"( ]; do sleep 0.1; done"})");
  ASSERT_EQ(job.status, 201) << job.body;
  auto job_doc = base::json::Parse(job.body);
  ASSERT_TRUE(job_doc.has_value());
  const std::string job_id = (*job_doc)["id"];
  auto trigger = Call("POST", "/api/jobs/" + job_id + "/trigger");
  ASSERT_LT(trigger.status, 300) << trigger.body;
  const std::string run_id = (*base::json::Parse(trigger.body))["run_id"];
  auto run_status = [&] {
    auto doc = base::json::Parse(Call("GET", "/api/runs/" + run_id).body);
    return doc && doc->is_object() ? doc->value("status", "") : "";
  };
  ASSERT_TRUE(testutil::Eventually([&] { return run_status() == "running"; }));

  // The tray's socket opens once start-up is done.
  ASSERT_TRUE(
      testutil::Eventually([&] { return TrayClick("update.check_now") == R"({"ok":true})"; }));
  ASSERT_TRUE(testutil::Eventually(
      [&] { return About().find("waiting for 1 running job(s) to finish") != std::string::npos; },
      std::chrono::seconds(30)))
      << About();
  EXPECT_EQ(Health(), "0.3.41");
  EXPECT_EQ(run_status(), "running");
  EXPECT_NE(Log().find("tray: update to 0.3.42 waits for 1 running job(s) to finish: waiter"),
            std::string::npos);

  testutil::WriteFileOrDie(go, "");
  ASSERT_TRUE(WaitVersion("0.3.42", std::chrono::seconds(90))) << Log();
  EXPECT_EQ(run_status(), "success");
}

// The host corrected a bad digest after a failed install; a check stored
// the good release: the next install uses it.
TEST_F(UpdateE2E, AnInstallUsesTheNewestCheck) {
  update::Manifest bad = manifest;
  bad.SHA256 = update::testing::Sha256Hex("not the asset");
  ServeManifest(bad);
  StartDaemon({}, {"--port", std::to_string(port)});
  ASSERT_TRUE(WaitVersion("0.3.41"));
  CheckAndInstall();
  ASSERT_TRUE(testutil::Eventually(
      [&] { return About().find("\"failed_attempts\":1") != std::string::npos; },
      std::chrono::seconds(60)))
      << About();

  ServeManifest(manifest);
  CheckAndInstall();
  ASSERT_TRUE(WaitVersion("0.3.42", std::chrono::seconds(60))) << Log();
}

// The helper run by hand against the installed executable.
class HelperE2E : public UpdateE2E {
 protected:
  std::string Stage() {
    const std::string staged = bin + "/.vl-update-test.tmp";
    testutil::WriteFileOrDie(staged, next, 0755);
    return staged;
  }
  // The release's signature as the daemon hands it to the helper.
  std::string Sig() const { return base::HexEncode(key.Sign(next)); }
  int RunHelper(std::vector<std::string> args, const testutil::EnvChanges& extra = {}) {
    platform::SpawnOptions opts;
    opts.path = exe;
    opts.argv = {exe, "--vl-apply-update"};
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    opts.env = Environment(extra);
    auto child = platform::Spawn(opts);
    EXPECT_TRUE(child.has_value());
    if (!child) return -1;
    auto st = child->Wait();
    return st && st->exited ? st->code : -1;
  }
  // A PID whose process has ended but was never reaped.
  pid_t Zombie() {
    platform::SpawnOptions opts;
    opts.path = "/bin/true";
    auto child = platform::Spawn(opts);
    const pid_t pid = child->pid();
    zombies.push_back(std::move(*child));
    testutil::Eventually([&] {
      auto st = platform::ReadProcStat(pid);
      return st && platform::IsGoneState(st->state);
    });
    return pid;
  }
  std::vector<platform::Child> zombies;
};

TEST_F(HelperE2E, ExitCodes) {
  const std::string z = std::to_string(Zombie());
  EXPECT_EQ(RunHelper({z, Stage(), exe}), 2) << "too few values";
  EXPECT_EQ(RunHelper({"x", Stage(), exe, next_sha, "", "norelaunch", Sig()}), 2);
  EXPECT_FALSE(std::filesystem::exists(exe + ".update-result.json"));

  {
    auto lock = update::AcquireInstallLock(exe);
    ASSERT_TRUE(lock.acquired());
    EXPECT_EQ(RunHelper({z, Stage(), exe, next_sha, "", "norelaunch", Sig()}), 1);
    EXPECT_FALSE(std::filesystem::exists(exe + ".update-result.json"));
  }

  // Changed after the daemon verified it.
  const std::string staged = Stage();
  testutil::WriteFileOrDie(staged, "tampered", 0755);
  EXPECT_EQ(RunHelper({z, staged, exe, next_sha, "", "norelaunch", Sig()}), 1);
  EXPECT_FALSE(std::filesystem::exists(staged));
  EXPECT_NE(testutil::ReadFileOrEmpty(exe + ".update-result.json")
                .find("staged hash verification failed"),
            std::string::npos);

  // An unreaped old daemon does not hold the helper: a zombie is gone.
  const auto start = SteadyClock::now();
  EXPECT_EQ(RunHelper({z, Stage(), exe, next_sha, "", "norelaunch", Sig()}), 0);
  EXPECT_LT(SteadyClock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(testutil::ReadFileOrEmpty(exe), next);
}

// A staged release whose signature is by another key, of other bytes, or
// missing: the helper swaps nothing.
TEST_F(HelperE2E, ASignatureThatDoesNotPassSwapsNothing) {
  const std::string z = std::to_string(Zombie());
  update::testing::SigningKey other;
  for (const std::string& sig : {base::HexEncode(other.Sign(next)),
                                 base::HexEncode(key.Sign("other bytes")), std::string()}) {
    const std::string staged = Stage();
    EXPECT_EQ(RunHelper({z, staged, exe, next_sha, "", "norelaunch", sig}), 1);
    EXPECT_FALSE(std::filesystem::exists(staged));
    EXPECT_NE(testutil::ReadFileOrEmpty(exe + ".update-result.json")
                  .find("staged signature verification failed: update: release signature"),
              std::string::npos);
    EXPECT_EQ(testutil::ReadFileOrEmpty(exe), testutil::ReadFileOrEmpty(VELLICOR_TEST_DAEMON_BIN));
  }
}

TEST_F(HelperE2E, RollbackAndUnrecoverable) {
  const std::string z = std::to_string(Zombie());
  EXPECT_EQ(RunHelper({z, Stage(), exe, next_sha, "0.3.42", "relaunch", Sig()},
                      {{"VELLICOR_TEST_FAULT_VERSION", "0.3.42"}, {"VELLICOR_TEST_FAULT", "exit"}}),
            4);
  EXPECT_EQ(testutil::ReadFileOrEmpty(exe), testutil::ReadFileOrEmpty(VELLICOR_TEST_DAEMON_BIN));
  ASSERT_TRUE(WaitVersion("0.3.41")) << "the restored build runs";
  const pid_t restored = ServingDaemon();
  kill(restored, SIGTERM);
  ASSERT_TRUE(testutil::Eventually([&] { return Health().empty(); }));
  ASSERT_TRUE(testutil::Eventually([&] {
    auto st = platform::ReadProcStat(restored);
    return !st || platform::IsGoneState(st->state);
  }));

  // No backup to restore: the failed build stays in place rather than
  // nothing, and the result says that nothing runs.
  EXPECT_EQ(RunHelper({z, Stage(), exe, next_sha, "0.3.42", "relaunch", Sig()},
                      {{"VELLICOR_TEST_FAULT_VERSION", "0.3.42"},
                       {"VELLICOR_TEST_FAULT", "exit-remove-backup"}}),
            5);
  EXPECT_EQ(testutil::ReadFileOrEmpty(exe), next);
  EXPECT_FALSE(std::filesystem::exists(exe + ".update-failed"));
  EXPECT_NE(testutil::ReadFileOrEmpty(exe + ".update-result.json")
                .find("the new build stays installed as vellicor; no Vellicor daemon is running"),
            std::string::npos);
}

// The release build: it names no signing key, says so and holds no test
// seam.
TEST(ReleaseBuild, UnsignedAndWithoutTestSeams) {
  testutil::DaemonProcess daemon(testutil::TempDir().path() + "-release");
  // A fresh folder of its own; DaemonProcess lays it out.
  ASSERT_TRUE(daemon.Start(VELLICOR_DAEMON_BIN).has_value()) << daemon.Output();
  auto about = daemon.Call("GET", "/api/about");
  ASSERT_TRUE(about.has_value());
  EXPECT_NE(about->body.find(
                "\"signature\":{\"signed\":false,\"detail\":\"updates need a signed build\"}"),
            std::string::npos)
      << about->body;
  EXPECT_NE(about->body.find("\"last_result\":\"Updates need a signed build\""), std::string::npos)
      << about->body;
  EXPECT_EQ(testutil::ReadFileOrEmpty(VELLICOR_DAEMON_BIN).find("VELLICOR_TEST_"),
            std::string::npos);
  daemon.Stop();
  std::error_code ec;
  std::filesystem::remove_all(daemon.root(), ec);
}

}  // namespace
}  // namespace vellicor
