/*
 * Run is the backbone of this code: one health probe decides whether anything has to be started.
 * Only when it fails are the bundle located, the bundled and installed versions compared, the
 * install decision carried out and the installed daemon spawned, and then the same probe is polled
 * until it answers or the wait is over. Steps hand their errors back instead of showing them, so
 * that Main alone turns a failure into an alert and an exit status. Main takes the path that
 * SetupLog returns, so the log is set up first.
 */
#include "cmd/vellicor-app/launcher.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/paths.h"
#include "internal/base/product.h"
#include "internal/base/text.h"
#include "internal/httpclient/httpclient.h"
#include "internal/macapp/install.h"
#include "internal/platform/opener.h"
#include "internal/platform/run.h"
#include "internal/platform/spawn.h"

namespace vellicor::launcher {
namespace {

using base::Logf;

// A probe may take 750 ms and a pause of 200 ms precedes the next one, so the polling in Run can
// pass its deadline by roughly the sum of both.
constexpr auto kProbeTimeout = std::chrono::milliseconds(750);
constexpr auto kProbeEvery = std::chrono::milliseconds(200);

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

}  // namespace

int Port() {
  const char* v = std::getenv("VELLICOR_PORT");
  if (v == nullptr) return kDefaultPort;
  // Checking for digits first turns away signs, blanks and the empty string, whatever ParseInt
  // would make of them: "-80" ends here.
  const std::string_view text(v);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
    return kDefaultPort;
  auto n = base::ParseInt(text);
  // Digits alone do not make a port: "0" and "65536" come this far and fall back to the default.
  if (!n || *n < 1 || *n > 65535) return kDefaultPort;
  return static_cast<int>(*n);
}

std::string DashboardURL(int port) { return fmt::format("http://127.0.0.1:{}/", port); }

std::string WebAppURL(int port) {
  return fmt::format("{}/?daemon=127.0.0.1:{}", base::kHostedAppURL, port);
}

std::string SetupLog() {
  auto dir = base::VellicorConfigDir();
  if (!dir) return "(no log)";
  (void)base::MakeDirs(*dir, 0755);
  const std::string path = base::JoinPath(*dir, "app-launcher.log");
  // Rotated before it becomes the log, so that this run's lines go into the fresh file.
  base::RotateLogFile(path, kMaxLogBytes);
  if (!base::SetLogFile(path)) return "(no log)";
  // Standard error is switched off only once the file is in use; after a failure above, the log
  // setting for it is left as it was.
  base::SetLogToStderr(false);
  return path;
}

// Healthy means status 200 and a JSON object whose "status" is "ok". A missing "version" still
// counts and gives an empty string, so callers must test the optional and not the text; a version
// that is not a string counts as unhealthy.
std::optional<std::string> Launcher::HealthyVersion() const {
  httpclient::Request req;
  req.url = DashboardURL(port) + "api/health";
  req.policy.timeout = kProbeTimeout;
  req.policy.reuse_connections = false;
  req.policy.max_body_bytes = 64 << 10;
  static httpclient::Client client;
  auto resp = client.Do(base::Context::Background(), req);
  if (!resp || resp->status != 200) return std::nullopt;
  auto body = base::json::Parse(resp->body);
  if (!body || !body->is_object()) return std::nullopt;
  const base::json::Json* status = base::json::FindExact(*body, "status");
  const base::json::Json* version = base::json::FindExact(*body, "version");
  if (status == nullptr || !status->is_string() || *status != "ok") return std::nullopt;
  if (version != nullptr && !version->is_string()) return std::nullopt;
  return version != nullptr ? version->get<std::string>() : "";
}

base::Result<std::string> Launcher::HelpersDir() const {
  std::string path = own_exe;
  char resolved[PATH_MAX];
  // If the path cannot be resolved, it is kept as given and still has to pass the checks below.
  if (!path.empty() && realpath(path.c_str(), resolved) != nullptr) path = resolved;
  // Two levels up from X.app/Contents/MacOS/vellicor-app is X.app/Contents, whose last part must
  // be "Contents".
  const std::string contents = base::DirName(base::DirName(path));
  if (path.empty() || path[0] != '/' || base::BaseName(contents) != "Contents") {
    return base::Unexpected(base::Errorf("not running from inside an app bundle ({})", path));
  }
  return base::JoinPath(contents, "Helpers");
}

// Run reads the empty result in two ways: for the bundled daemon it is fatal, for the installed
// one it goes to Decide just as a missing file does.
std::string BinaryVersion(const std::string& path) {
  platform::SpawnOptions opts;
  opts.path = path;
  opts.argv = {path, "--version"};
  auto run = platform::RunToEnd(opts, {.capture_output = true, .limit = std::chrono::seconds(10)});
  if (!run) {
    Logf("vellicor-app: {} --version: {}", path, run.error());
    return "";
  }
  if (auto failure = platform::FailureText(run->status)) {
    Logf("vellicor-app: {} --version: {}", path, *failure);
    return "";
  }
  return macapp::ParseVersionOutput(run->output);
}

// Success means only that the process was spawned; whether it serves is for the probe to find out.
// The new session separates it from the launcher's terminal and process group, and after Release
// the launcher does not wait for it.
base::Status StartDetached(const std::string& exe, const std::string& dir) {
  platform::SpawnOptions opts;
  opts.path = exe;
  opts.dir = dir;
  opts.new_session = true;
  VL_ASSIGN_OR_RETURN(auto child, platform::Spawn(opts));
  child.Release();
  return {};
}

void Alert(const std::string& title, const std::string& message) {
  const std::string line = title + ": " + message + "\n";
  [[maybe_unused]] auto written = base::WriteAll(STDERR_FILENO, line);
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // A variable that is set but empty counts as no display.
  if ((display == nullptr || *display == '\0') && (wayland == nullptr || *wayland == '\0')) return;
  const std::string zenity = platform::FindInPath("zenity");
  if (zenity.empty()) return;
  platform::SpawnOptions opts;
  opts.path = zenity;
  // Without --no-markup zenity would read the text as markup, and a path with "&" or "<" in it
  // could spoil the message.
  opts.argv = {zenity, "--error", "--no-markup", "--title", title, "--text", message};
  // The dialog waits for the user; no limit that a reader would notice.
  (void)platform::RunToEnd(opts, {.limit = std::chrono::hours(24)});
}

base::Status Launcher::Run() const {
  if (auto version = HealthyVersion()) {
    Logf("vellicor-app: daemon {} already running; opening the web app", *version);
    return platform::OpenWithXdgOpenAndWait(WebAppURL(port));
  }
  VL_ASSIGN_OR_RETURN(auto helpers, HelpersDir());
  auto install_dir = macapp::InstallDir();
  if (!install_dir) return base::Unexpected(install_dir.error().Wrap("resolve install directory"));
  const std::string bundle_daemon = base::JoinPath(helpers, macapp::kDaemonName);
  const std::string installed_daemon = base::JoinPath(*install_dir, macapp::kDaemonName);

  const std::string bundle_version = BinaryVersion(bundle_daemon);
  if (bundle_version.empty()) {
    return base::Unexpected(
        base::Errorf("the app is damaged: {} did not report a version", bundle_daemon));
  }
  // A missing file is not run, so a first start leaves no failed version query in the log.
  const std::string installed_version =
      Exists(installed_daemon) ? BinaryVersion(installed_daemon) : "";
  const bool cli_present = Exists(base::JoinPath(*install_dir, macapp::kClientName));
  const macapp::InstallDecision decision =
      macapp::Decide(bundle_version, installed_version, cli_present);
  Logf("vellicor-app: bundled={} installed={}: {}", bundle_version, base::Quote(installed_version),
       decision.Reason);
  if (auto s = macapp::Install(decision, helpers, *install_dir); !s) return s;

  if (auto s = StartDetached(installed_daemon, *install_dir); !s) {
    return base::Unexpected(s.error().Wrap("start " + installed_daemon));
  }
  // The wait begins after the spawn, so time spent on installing is not taken from it.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // The probe comes before the deadline check, so even a wait of zero gets one probe.
  while (!HealthyVersion()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return base::Unexpected(base::Errorf(
          "Vellicor started but its daemon did not answer at {} within {} seconds",
          DashboardURL(port), std::chrono::duration_cast<std::chrono::seconds>(wait).count()));
    }
    std::this_thread::sleep_for(kProbeEvery);
  }
  return platform::OpenWithXdgOpenAndWait(WebAppURL(port));
}

int Main(const Launcher& launcher, const std::string& log_path) {
  if (auto s = launcher.Run(); !s) {
    Logf("vellicor-app: {}", s.error());
    Alert("Vellicor could not start", s.error().message() + "\n\nDetails are in " + log_path);
    return 1;
  }
  return 0;
}

}  // namespace vellicor::launcher
