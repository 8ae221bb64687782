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

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/fakebackend/fakebackend.h"
#include "internal/httpclient/httpclient.h"
#include "internal/platform/process.h"
#include "internal/platform/spawn.h"
#include "internal/testutil/daemon.h"
#include "internal/testutil/testutil.h"
#include "internal/update/apply.h"
#include "internal/update/release_host_test.h"

namespace vellicor {
namespace {

using SteadyClock = std::chrono::steady_clock;

std::vector<pid_t> OwnChildren() {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    auto pid = base::ParseInt(name);
    if (!pid) continue;
    auto st = platform::ReadProcStat(static_cast<pid_t>(*pid));
    if (st && st->ppid == getpid()) out.push_back(static_cast<pid_t>(*pid));
  }
  return out;
}

class UpdateE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    config_dir = root.Join("home/.config/Vellicor");
    bin = config_dir + "/bin";
    std::filesystem::create_directories(bin);
    exe = bin + "/vellicor";
    std::filesystem::copy_file(VELLICOR_TEST_DAEMON_BIN, exe);
    next = testutil::ReadFileOrEmpty(VELLICOR_TEST_NEXT_BIN);
    ASSERT_FALSE(next.empty());
    old_sha = update::testing::Sha256Hex(testutil::ReadFileOrEmpty(exe));
    cert = *fakebackend::MakeTestCertificate(root.path());
    host = std::move(*fakebackend::Server::StartTLS(cert));
    Publish();
    port = testutil::FreePort();
  }

  void TearDown() override {
    // Everything the daemons and helpers left: our children now.
    for (int round = 0; round < 2; ++round) {
      for (pid_t pid : OwnChildren()) kill(pid, round == 0 ? SIGTERM : SIGKILL);
      testutil::Eventually(
          [] {
            for (pid_t pid : OwnChildren()) {
              auto st = platform::ReadProcStat(pid);
              if (st && !platform::IsGoneState(st->state)) return false;
            }
            return true;
          },
          std::chrono::seconds(5));
    }
    for (pid_t pid : OwnChildren()) waitpid(pid, nullptr, WNOHANG);
    children.clear();
    if (HasFailure())
      std::cerr << "daemon log:\n"
                << Log() << "\noutput:\n"
                << testutil::ReadFileOrEmpty(root.Join("out"));
  }

  void Publish() {
    update::Manifest m;
    m.Binary = "vellicor";
    m.Version = "0.3.42";
    m.URL = host->URL() + "/latest/vellicor";
    m.SHA256 = update::testing::Sha256Hex(next);
    m.Size = static_cast<int64_t>(next.size());
    host->On("GET", "/latest/vellicor", fakebackend::Reply{.status = 200, .body = next});
    host->On("GET", "/latest/vellicor-linux-manifest.json",
             fakebackend::JSONReply(200, base::json::Dump(update::ManifestToJSON(m))));
    next_sha = m.SHA256;
  }

  std::vector<std::string> Environment(const testutil::EnvChanges& extra = {}) {
    testutil::EnvChanges env = {
        {"HOME", root.Join("home")},
        {"XDG_CONFIG_HOME", root.Join("home/.config")},
        {"VELLICOR_DB", config_dir + "/vellicor.db"},
        {"VELLICOR_PORT", std::to_string(port)},
        {"TZ", "UTC"},
        {"VELLICOR_CHECK_FOR_UPDATES", "0"},
        {"VELLICOR_AUTO_UPDATE", "0"},
        {"VELLICOR_BLOOMBERG_DETECT", "0"},
        {"VELLICOR_TEST_UPDATE_BASE_URL", host->URL()},
        {"VELLICOR_TEST_UPDATE_CA_FILE", cert.cert_path},
        {"VELLICOR_TEST_TRUSTED_SHA256", old_sha + "," + next_sha},
        {"VELLICOR_TEST_UPDATE_FAST", "1"},
    };
    for (const auto& [k, v] : extra) env[k] = v;
    return testutil::EnvironmentWith(env);
  }

  void StartDaemon(const testutil::EnvChanges& extra = {}) {
    base::UniqueFd out(
        open(root.Join("out").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    platform::SpawnOptions opts;
    opts.path = exe;
    opts.argv = {exe};
    opts.env = Environment(extra);
    opts.stdout_fd = out.get();
    opts.stderr_fd = out.get();
    auto child = platform::Spawn(opts);
    ASSERT_TRUE(child.has_value()) << child.error().message();
    children.push_back(std::move(*child));
  }

  std::string Health() {
    httpclient::Request req;
    req.url = fmt::format("http://127.0.0.1:{}/api/health", port);
    req.policy.timeout = std::chrono::milliseconds(500);
    req.policy.reuse_connections = false;
    auto resp = httpclient::DefaultClient().Do(base::Context::Background(), req);
    if (!resp || resp->status != 200) return "";
    auto doc = base::json::Parse(resp->body);
    return doc && doc->contains("version") ? (*doc)["version"].get<std::string>() : "";
  }

  bool WaitVersion(const std::string& v, std::chrono::seconds limit = std::chrono::seconds(30)) {
    return testutil::Eventually([&] { return Health() == v; }, limit);
  }

  httpclient::Response Call(const std::string& method, const std::string& path,
                            bool token = false) {
    httpclient::Request req;
    req.method = method;
    req.url = fmt::format("http://127.0.0.1:{}{}", port, path);
    req.policy.timeout = std::chrono::seconds(10);
    if (method == "POST") req.body = "";
    if (token) {
      req.headers.Set("Authorization",
                      "Bearer " + std::string(base::TrimSpace(
                                      testutil::ReadFileOrEmpty(config_dir + "/daemon-token"))));
    }
    // The daemon may be between builds: no answer is status 0.
    auto resp = httpclient::DefaultClient().Do(base::Context::Background(), req);
    return resp ? *resp : httpclient::Response{};
  }

  void CheckAndInstall() {
    auto check = Call("POST", "/api/update/check");
    ASSERT_EQ(check.status, 200) << check.body;
    ASSERT_NE(check.body.find("\"available\":true"), std::string::npos) << check.body;
    auto install = Call("POST", "/api/update/install", true);
    ASSERT_EQ(install.status, 202) << install.body;
  }

  std::string Log() { return testutil::ReadFileOrEmpty(config_dir + "/vellicor.log"); }
  std::string About() { return Call("GET", "/api/about").body; }

  // The daemon now serving: our child (a subreaper's) running bin/vellicor.
  pid_t ServingDaemon() {
    for (pid_t pid : OwnChildren()) {
      auto st = platform::ReadProcStat(pid);
      if (!st || platform::IsGoneState(st->state)) continue;
      std::error_code ec;
      const auto target = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
      if (!ec && target.string().starts_with(exe)) return pid;
    }
    return 0;
  }

  testutil::TempDir root;
  std::string config_dir, bin, exe, next, next_sha, old_sha;
  fakebackend::TestCertificate cert;
  std::unique_ptr<fakebackend::Server> host;
  int port = 0;
  std::vector<platform::Child> children;
};

TEST_F(UpdateE2E, CheckAndInstallOverTheAPI) {
  StartDaemon();
  ASSERT_TRUE(WaitVersion("0.3.41"));
  CheckAndInstall();
  // The update gap: the old daemon's last health answer to the new one's
  // first.
  SteadyClock::time_point last_old = SteadyClock::now(), first_new{};
  const auto deadline = SteadyClock::now() + std::chrono::seconds(30);
  while (SteadyClock::now() < deadline) {
    const std::string v = Health();
    if (v == "0.3.41") last_old = SteadyClock::now();
    if (v == "0.3.42") {
      first_new = SteadyClock::now();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_NE(first_new, SteadyClock::time_point{}) << "0.3.42 never answered";
  std::cout << "update gap: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(first_new - last_old).count()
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
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        return About().find("Gave up on 0.3.42 after 3 failed attempts") != std::string::npos;
      },
      std::chrono::seconds(90)))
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
