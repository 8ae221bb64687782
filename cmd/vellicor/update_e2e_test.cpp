// Self-update with real processes: `vellicor-test` (0.3.41) installed as
// <config>/Vellicor/bin/vellicor, `vellicor-test-next` (0.3.42) published
// on a loopback TLS release host. The test is a child subreaper, so the
// daemons and helpers that outlive their starters become its children and
// are stopped at the end.
#include <fcntl.h>
#include <gtest/gtest.h>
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
#include "internal/base/json_writer.h"
#include "internal/base/text.h"
#include "internal/fakebackend/fakebackend.h"
#include "internal/httpclient/httpclient.h"
#include "internal/platform/process.h"
#include "internal/platform/spawn.h"
#include "internal/testutil/daemon.h"
#include "internal/testutil/testutil.h"
#include "internal/update/apply.h"
#include "internal/update/digest_testutil.h"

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
  void StartDaemon(const testutil::EnvChanges& extra = {}) {
    auto s = UpdateWorld::StartDaemon(extra);
    ASSERT_TRUE(s.has_value()) << s.error().message();
  }
  void CheckAndInstall() {
    auto s = UpdateWorld::CheckAndInstall();
    ASSERT_TRUE(s.has_value()) << s.error().message();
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
  EXPECT_NE(line.find("previous version restored and restarted"), std::string::npos) << line;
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
  const pid_t serving = ServingDaemon();
  ASSERT_GT(serving, 0);
  const std::string environ = testutil::ReadFileOrEmpty(fmt::format("/proc/{}/environ", serving));
  ASSERT_FALSE(environ.empty());
  EXPECT_EQ(environ.find("VELLICOR_UPDATE_"), std::string::npos);
}

// The helper run by hand against the installed executable.
class HelperE2E : public UpdateE2E {
 protected:
  std::string Stage() {
    const std::string staged = bin + "/.vl-update-test.tmp";
    testutil::WriteFileOrDie(staged, next, 0755);
    return staged;
  }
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
  EXPECT_EQ(RunHelper({"x", Stage(), exe, next_sha, "", "norelaunch"}), 2);
  EXPECT_FALSE(std::filesystem::exists(exe + ".update-result.json"));

  {
    auto lock = update::AcquireInstallLock(exe);
    ASSERT_TRUE(lock.acquired());
    EXPECT_EQ(RunHelper({z, Stage(), exe, next_sha, "", "norelaunch"}), 1);
    EXPECT_FALSE(std::filesystem::exists(exe + ".update-result.json"));
  }

  // Changed after the daemon verified it.
  const std::string staged = Stage();
  testutil::WriteFileOrDie(staged, "tampered", 0755);
  EXPECT_EQ(RunHelper({z, staged, exe, next_sha, "", "norelaunch"}), 1);
  EXPECT_FALSE(std::filesystem::exists(staged));
  EXPECT_NE(testutil::ReadFileOrEmpty(exe + ".update-result.json")
                .find("staged hash verification failed"),
            std::string::npos);

  // An unreaped old daemon does not hold the helper: a zombie is gone.
  const auto start = SteadyClock::now();
  EXPECT_EQ(RunHelper({z, Stage(), exe, next_sha, "", "norelaunch"}), 0);
  EXPECT_LT(SteadyClock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(testutil::ReadFileOrEmpty(exe), next);
}

TEST_F(HelperE2E, RollbackAndUnrecoverable) {
  const std::string z = std::to_string(Zombie());
  EXPECT_EQ(RunHelper({z, Stage(), exe, next_sha, "0.3.42", "relaunch"},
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

  EXPECT_EQ(RunHelper({z, Stage(), exe, next_sha, "0.3.42", "relaunch"},
                      {{"VELLICOR_TEST_FAULT_VERSION", "0.3.42"},
                       {"VELLICOR_TEST_FAULT", "exit-remove-backup"}}),
            5);
  EXPECT_FALSE(std::filesystem::exists(exe));
  EXPECT_EQ(testutil::ReadFileOrEmpty(exe + ".update-failed"), next);
  EXPECT_NE(
      testutil::ReadFileOrEmpty(exe + ".update-result.json")
          .find("recover by renaming vellicor.old (or vellicor.update-failed) back to vellicor"),
      std::string::npos);
}

// The release build: unsigned, it says so and holds no test seam.
TEST(ReleaseBuild, UnsignedAndWithoutTestSeams) {
  testutil::DaemonProcess daemon(testutil::TempDir().path() + "-release");
  // A fresh folder of its own; DaemonProcess lays it out.
  ASSERT_TRUE(daemon.Start(VELLICOR_DAEMON_BIN).has_value()) << daemon.Output();
  auto about = daemon.Call("GET", "/api/about");
  ASSERT_TRUE(about.has_value());
  EXPECT_NE(about->body.find("\"signature\":{\"signed\":false,\"detail\":\"unsigned build\"}"),
            std::string::npos)
      << about->body;
  EXPECT_EQ(testutil::ReadFileOrEmpty(VELLICOR_DAEMON_BIN).find("VELLICOR_TEST_"),
            std::string::npos);
  daemon.Stop();
  std::error_code ec;
  std::filesystem::remove_all(daemon.root(), ec);
}

}  // namespace
}  // namespace vellicor
