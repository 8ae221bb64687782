// A self-update world with real processes, for the end-to-end tests and
// the update-gap bench: the old test daemon installed as
// <config>/Vellicor/bin/vellicor, the next one published with its
// signature on a loopback TLS release host, the environment that points
// the test daemons at it and names the throw-away signing key. The
// caller becomes a child subreaper, so the daemons and helpers that outlive
// their starters become its children, and StopAll ends them.
// No GoogleTest here: failures come back as errors.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/fakebackend/fakebackend.h"
#include "internal/httpclient/httpclient.h"
#include "internal/platform/process.h"
#include "internal/platform/spawn.h"
#include "internal/testutil/daemon.h"
#include "internal/testutil/testutil.h"
#include "internal/update/check.h"
#include "internal/update/digest_testutil.h"
#include "internal/update/signing_testutil.h"

namespace vellicor::testing {

// The processes whose parent is this one.
inline std::vector<pid_t> OwnChildren() {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    auto pid = base::ParseInt(e.path().filename().string());
    if (!pid) continue;
    auto st = platform::ReadProcStat(static_cast<pid_t>(*pid));
    if (st && st->ppid == getpid()) out.push_back(static_cast<pid_t>(*pid));
  }
  return out;
}

class UpdateWorld {
 public:
  UpdateWorld(std::string old_bin, std::string next_bin)
      : old_bin_(std::move(old_bin)), next_bin_(std::move(next_bin)) {}

  base::Status Init() {
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
      return base::Unexpected(base::PosixError("prctl", errno));
    }
    config_dir = root.Join("home/.config/Vellicor");
    bin = config_dir + "/bin";
    exe = bin + "/vellicor";
    std::error_code ec;
    std::filesystem::create_directories(bin, ec);
    std::filesystem::copy_file(old_bin_, exe, ec);
    if (ec) return base::Unexpected(base::Error("copy the old build: " + ec.message()));
    next = testutil::ReadFileOrEmpty(next_bin_);
    if (next.empty()) return base::Unexpected(base::Error("no next build at " + next_bin_));
    old_sha = update::testing::Sha256Hex(testutil::ReadFileOrEmpty(exe));
    VL_ASSIGN_OR_RETURN(cert, fakebackend::MakeTestCertificate(root.path()));
    VL_ASSIGN_OR_RETURN(host, fakebackend::Server::StartTLS(cert));
    update::Manifest m;
    m.Binary = "vellicor";
    m.Version = "0.3.42";
    m.URL = host->URL() + "/latest/vellicor";
    m.SHA256 = update::testing::Sha256Hex(next);
    m.Size = static_cast<int64_t>(next.size());
    fakebackend::Reply asset;
    asset.body = next;
    host->On("GET", "/latest/vellicor", asset);
    fakebackend::Reply sig;
    sig.body = key.Sign(next);
    host->On("GET", "/latest/vellicor.sig", sig);
    ServeManifest(m);
    manifest = m;
    next_sha = m.SHA256;
    port = testutil::FreePort();
    return {};
  }

  void ServeManifest(const update::Manifest& m) {
    host->On("GET", "/latest/vellicor-linux-manifest.json",
             fakebackend::JSONReply(200, base::json::Dump(update::ManifestToJSON(m))));
  }

  // Ends everything the daemons and helpers left (our children now).
  void StopAll() {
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
  }

  std::vector<std::string> Environment(const testutil::EnvChanges& extra = {}) const {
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
        {"VELLICOR_TEST_UPDATE_PUBLIC_KEY", key.PublicHex()},
        {"VELLICOR_TEST_UPDATE_FAST", "1"},
    };
    for (const auto& [k, v] : extra) env[k] = v;
    return testutil::EnvironmentWith(env);
  }

  // Starts the installed executable with `args`, its output appended to
  // Output().
  base::Status StartDaemon(const testutil::EnvChanges& extra = {},
                           const std::vector<std::string>& args = {}) {
    base::UniqueFd out(
        open(root.Join("out").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    platform::SpawnOptions opts;
    opts.path = exe;
    opts.argv = {exe};
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    opts.env = Environment(extra);
    opts.stdout_fd = out.get();
    opts.stderr_fd = out.get();
    VL_ASSIGN_OR_RETURN(auto child, platform::Spawn(opts));
    children.push_back(std::move(child));
    return {};
  }

  // The version the health route reports; empty without an answer.
  std::string Health() const { return HealthAt(port); }
  std::string HealthAt(int at) const {
    httpclient::Request req;
    req.url = fmt::format("http://127.0.0.1:{}/api/health", at);
    req.policy.timeout = std::chrono::milliseconds(500);
    req.policy.reuse_connections = false;
    auto resp = httpclient::DefaultClient().Do(base::Context::Background(), req);
    if (!resp || resp->status != 200) return "";
    auto doc = base::json::Parse(resp->body);
    const base::json::Json* v = doc ? base::json::Find(*doc, "version") : nullptr;
    return v && v->is_string() ? v->get<std::string>() : "";
  }

  bool WaitVersion(const std::string& v, std::chrono::seconds limit = std::chrono::seconds(30)) {
    return testutil::Eventually([&] { return Health() == v; }, limit);
  }

  // One request; the daemon may be between builds: no answer is status 0.
  httpclient::Response Call(const std::string& method, const std::string& path, bool token = false,
                            const std::string& body = "") const {
    httpclient::Request req;
    req.method = method;
    req.url = fmt::format("http://127.0.0.1:{}{}", port, path);
    req.policy.timeout = std::chrono::seconds(10);
    if (method == "POST") req.body = body;
    if (token) {
      req.headers.Set("Authorization",
                      "Bearer " + std::string(base::TrimSpace(
                                      testutil::ReadFileOrEmpty(config_dir + "/daemon-token"))));
    }
    auto resp = httpclient::DefaultClient().Do(base::Context::Background(), req);
    return resp ? *resp : httpclient::Response{};
  }

  // POST /api/update/check, then the install request with the token.
  base::Status CheckAndInstall() const {
    auto check = Call("POST", "/api/update/check");
    if (check.status != 200 || check.body.find("\"available\":true") == std::string::npos) {
      return base::Unexpected(base::Error("check: " + check.body));
    }
    auto install = Call("POST", "/api/update/install", true);
    if (install.status != 202) return base::Unexpected(base::Error("install: " + install.body));
    return {};
  }

  // From the old build's last health answer to the new one's first.
  std::optional<std::chrono::nanoseconds> MeasureGap(const std::string& old_version,
                                                     const std::string& new_version) const {
    using SteadyClock = std::chrono::steady_clock;
    SteadyClock::time_point last_old = SteadyClock::now();
    const auto deadline = SteadyClock::now() + std::chrono::seconds(30);
    while (SteadyClock::now() < deadline) {
      const std::string v = Health();
      const auto now = SteadyClock::now();
      if (v == old_version) last_old = now;
      if (v == new_version) return now - last_old;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
  }

  // One request line on the tray's socket, and its answer line; empty
  // when the socket does not answer.
  std::string Tray(const std::string& line) const {
    const auto answers = testutil::ExchangeLines(config_dir + "/tray.sock", {line});
    return answers.empty() ? "" : answers[0];
  }
  std::string TrayClick(const std::string& id) const {
    return Tray(R"({"op":"click","id":")" + id + R"("})");
  }
  // The title of a menu item; empty when the menu does not answer.
  std::string TrayTitle(const std::string& id) const {
    auto menu = base::json::Parse(Tray(R"({"op":"menu"})"));
    if (!menu || !menu->is_object() || !menu->contains("items")) return "";
    for (const auto& item : (*menu)["items"]) {
      if (item.value("id", "") == id) return item.value("title", "");
    }
    return "";
  }

  std::string Log() const { return testutil::ReadFileOrEmpty(config_dir + "/vellicor.log"); }
  std::string Output() const { return testutil::ReadFileOrEmpty(root.Join("out")); }
  std::string About() const { return Call("GET", "/api/about").body; }

  // The daemon now serving: our child running bin/vellicor.
  pid_t ServingDaemon() const {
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
  update::testing::SigningKey key;
  update::Manifest manifest;
  std::string config_dir, bin, exe, next, next_sha, old_sha;
  fakebackend::TestCertificate cert;
  std::unique_ptr<fakebackend::Server> host;
  int port = 0;
  std::vector<platform::Child> children;

 private:
  std::string old_bin_, next_bin_;
};

}  // namespace vellicor::testing
