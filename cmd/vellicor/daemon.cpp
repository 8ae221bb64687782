// Start-up and shutdown of the daemon, in their fixed order: later steps
// use what earlier steps built, the configuration folder is locked before
// anything in it is touched, and the store is closed only after every user
// of it has stopped.
#include "cmd/vellicor/daemon.h"

#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/vellicor/shell.h"
#include "cmd/vellicor/trayconfig.h"
#include "internal/actions/actions.h"
#include "internal/actions/adapters.h"
#include "internal/actions/poller.h"
#include "internal/api/httpserver.h"
#include "internal/api/server.h"
#include "internal/api/version.h"
#include "internal/base/context.h"
#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/base/memory.h"
#include "internal/base/time.h"
#include "internal/bloomberg/bloomberg.h"
#include "internal/bloomberg/helper.h"
#include "internal/bloomberg/stream.h"
#include "internal/browserpair/browserpair.h"
#include "internal/clerkauth/clerkauth.h"
#include "internal/daemontoken/daemontoken.h"
#include "internal/executor/runner.h"
#include "internal/health/monitor.h"
#include "internal/jobcontrol/service.h"
#include "internal/platform/host.h"
#include "internal/platform/process.h"
#include "internal/platform/spawn.h"
#include "internal/runlog/runlog.h"
#include "internal/runnerid/runnerid.h"
#include "internal/scheduler/businessday.h"
#include "internal/scheduler/clock.h"
#include "internal/scheduler/dependency.h"
#include "internal/scheduler/dispatcher.h"
#include "internal/sources/sources.h"
#include "internal/status/status.h"
#include "internal/store/store.h"
#include "internal/telemetry/telemetry.h"
#include "internal/theme/theme.h"
#include "internal/tray/tray.h"
#include "internal/update/apply.h"
#include "internal/update/check.h"
#include "internal/update/config.h"
#include "internal/update/handshake.h"
#include "internal/update/loop.h"
#include "internal/update/settings.h"
#include "internal/web/web.h"

namespace vellicor::cmd {
namespace {

using base::Logf;

// How long the shutdown (and a fatal error after the clock started) gives
// the daemon's own running jobs to stop.
constexpr auto kStopOwnedJobs = std::chrono::seconds(30);
constexpr auto kReconcileDeadline = std::chrono::seconds(30);
// The jobs snapshot goes out at start and then this often.
constexpr auto kJobsPollInterval = std::chrono::seconds(900);

[[noreturn]] void Fatal(const std::string& line) {
  base::LogLine(line);
  _exit(1);
}

void WriteStdout(const std::string& text) {
  // One write, so that a reader of the pipe sees the text whole.
  [[maybe_unused]] auto st = base::WriteAll(STDOUT_FILENO, text);
}

// What every start of this executable does first. Returns the exit status
// when the process is not the daemon: the update's apply helper, or a help
// or version request. `install_interrupted` tells whether the clean-up
// found an install that stopped before recording its outcome.
std::optional<int> PrepareProcess(const std::vector<std::string>& args, bool& install_interrupted) {
  // The update comparison version follows the display version of this
  // executable.
  update::SetVersion("v" + std::string(api::Version()));
  // The apply helper is this executable started by a daemon that installs
  // an update; it never runs the daemon.
  if (update::IsApplyHelperInvocation(args)) {
    // The helper's outcome belongs in the daemon's log, which the user
    // reads; the daemon it replaces has its environment, so the same
    // folder.
    if (auto dir = ConfigDir()) (void)base::SetLogFile(LogPath(*dir));
    // The builds the helper starts get the daemon's arguments, so they
    // serve where it served; this is where they answer.
    update::Hooks().health_url = [program = args[0]](const std::vector<std::string>& daemon_args) {
      std::vector<std::string> argv = {program};
      argv.insert(argv.end(), daemon_args.begin(), daemon_args.end());
      return fmt::format("http://127.0.0.1:{}/api/health", ListenPort(argv));
    };
    return update::RunApplyHelper(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  // The helper's readiness variables are taken out of the environment
  // before any thread or child starts: no child, and no build restored
  // later from this one, may ever acknowledge an update.
  (void)update::TakeUpdateEnvironment();
  update::CleanupIfRequested();
  install_interrupted = update::CleanupInterruptedInstall(platform::OwnExecutable());

  // Writes to a client that went away must fail, not end the daemon.
  signal(SIGPIPE, SIG_IGN);
  // Answers such as the job list take tens of kilobytes that are allocated
  // and freed on every request. With glibc's adaptive defaults each one is
  // handed back to the kernel and faulted in again, which costs more than
  // building the answer; keep such memory in the heap instead.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
  // glibc gives threads up to eight arenas per core, and each keeps up to
  // the trim threshold of free memory: after a burst of requests served by
  // dozens of pool threads the daemon stayed at 90-150 MiB. A few arenas
  // serve the loopback API as fast and keep it near 30 MiB.
  mallopt(M_ARENA_MAX, 4);

  if (WantsHelp(args)) {
    WriteStdout(HelpText());
    return 0;
  }
  if (WantsVersion(args)) {
    WriteStdout(VersionLine() + "\n");
    return 0;
  }
  return std::nullopt;
}

// The daemon proper: Start builds every long-lived service once, in a
// fixed order, and starts its background tasks; Run hands the main thread
// to the tray, whose exit callback is Shutdown. Members are declared in the
// order Start builds them, so that what Shutdown leaves is destroyed in
// reverse. Services built by a later step are empty until then.
class Daemon {
 public:
  Daemon(std::vector<std::string> args, const DaemonOptions& options, bool install_interrupted)
      : args_(std::move(args)), options_(options), install_interrupted_(install_interrupted) {}
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // A fatal error ends the process with status 1 after its log line.
  void Start();
  // Returns once the tray has quit and Shutdown is complete.
  void Run();

 private:
  void CheckSignInKey();
  void RaiseDescriptorLimit();
  void ClaimConfigDir();
  void OpenLog();
  void InstallBloombergHelper();
  void OpenStores();
  void StartHeartbeat();
  void BuildEngine();
  void ReconcileRuns();
  void RemoveStaleWindowedFolders();
  void BuildClock();
  void StartHealthMonitor();
  void StartClock();
  void CreateBloombergWatcher();
  void StartTelemetry();
  void BuildJobServices();
  void StartRelay();
  void BuildServer();
  void StartServing();
  void ConfirmUpdateReadiness();
  void BuildTrayConfig();

  void Shutdown();
  // Stops the clock and the daemon's own running jobs.
  void HaltEngine();
  // The run threads still record how their runs ended: the clock and the
  // dispatcher go, waiting for them, before anything closes the store.
  void FreeEngine();
  // From the clock's start on, a fatal error must not leave the jobs the
  // clock launched running without a daemon that knows them. Returns only
  // when the orderly shutdown is already under way (it then ends the
  // process).
  void FatalAfterClock(const std::string& line);
  // The jobs-snapshot publication as a hook for the services that change
  // jobs. One publication runs at a time; the hook only asks for the next.
  std::function<void()> PublishJobsTelemetry() {
    return [this] { publisher_->Trigger(); };
  }

  const std::vector<std::string> args_;
  const DaemonOptions& options_;
  // The previous install left files but no result; told once the log is open.
  const bool install_interrupted_;

  std::string dir_;
  // What securing the folder's state files found and mended, logged once
  // the log is open.
  std::vector<std::string> secure_notes_;
  base::UniqueFd dir_lock_;
  std::string log_file_;
  std::string db_path_;
  std::string update_state_path_;
  std::string update_settings_path_;
  // Empty when the helper could not be installed.
  std::string bbg_helper_path_;

  std::shared_ptr<store::Store> st_;
  std::unique_ptr<runnerid::Store> identity_;
  std::optional<sources::Registry> sources_registry_;
  std::unique_ptr<clerkauth::Store> auth_;
  const base::Context stop_heartbeat_ = base::Context::Background().WithCancel();
  std::thread heartbeat_thread_;

  std::unique_ptr<executor::Runner> runner_;
  std::unique_ptr<scheduler::Dispatcher> dispatcher_;
  std::unique_ptr<scheduler::Clock> clock_;
  std::optional<scheduler::CachedBusinessDays> business_days_;
  std::optional<health::StoreSource> health_source_;
  std::unique_ptr<health::Monitor> monitor_;
  const base::Context stop_health_ = base::Context::Background().WithCancel();
  std::thread health_thread_;
  // The fatal path and the orderly shutdown both take the engine apart;
  // whichever begins first does it.
  std::mutex teardown_mu_;

  // Absent when VELLICOR_BLOOMBERG_DETECT=0.
  std::unique_ptr<bloomberg::Watcher> bb_watcher_;
  const base::Context stop_bloomberg_ = base::Context::Background().WithCancel();
  std::optional<telemetry::Publisher> publisher_;
  std::jthread bloomberg_thread_;
  std::jthread jobs_poll_;

  std::optional<jobcontrol::Service> job_control_;
  std::unique_ptr<status::Service> status_svc_;
  std::optional<actions::Dispatcher> action_dispatcher_;
  std::optional<actions::JobControlOf> relay_jobs_;
  std::optional<actions::StatusOf> relay_status_;
  const base::Context stop_action_poll_ = base::Context::Background().WithCancel();
  std::thread action_poll_thread_;

  int64_t port_ = 0;
  std::optional<update::StatusReporter> update_reporter_;
  std::optional<update::InstallRequests> install_requests_;
  std::optional<api::Server> server_;
  std::unique_ptr<browserpair::Manager> pairing_;
  std::string dashboard_url_;
  std::thread serve_thread_;
  std::jthread backup_cleanup_;
  tray::UpdateConfig tray_config_;
};

void Daemon::Start() {
  CheckSignInKey();
  RaiseDescriptorLimit();
  ClaimConfigDir();
  OpenLog();
  InstallBloombergHelper();
  OpenStores();
  StartHeartbeat();
  BuildEngine();
  ReconcileRuns();
  RemoveStaleWindowedFolders();
  BuildClock();
  StartHealthMonitor();
  StartClock();
  CreateBloombergWatcher();
  StartTelemetry();
  BuildJobServices();
  StartRelay();
  BuildServer();
  StartServing();
  ConfirmUpdateReadiness();
  BuildTrayConfig();
}

void Daemon::Run() {
  // What start-up read and parsed (every job, the schedules, the time
  // zones) is freed by now; the idle daemon need not keep its pages.
  base::ReleaseFreeMemory();
  // Nor the code that only start-up ran: the idle loops and the first
  // requests fault back in, from the page cache, the little they run.
  base::ReleaseLibraryCode({reinterpret_cast<const void*>(&RunDaemon)});

  tray::Run(dashboard_url_, tray_config_, [this] { Shutdown(); });
}

// The sign-in service's address comes from a compiled-in key; one that
// does not decode is a broken build.
void Daemon::CheckSignInKey() {
  if (auto fapi = clerkauth::DeriveFrontendAPI(clerkauth::kPublishableKey); !fapi) {
    base::LogLine(fapi.error().message());
    _exit(1);
  }
}

// A thousand concurrent runs need more descriptors than the usual soft
// limit of 1,024; children still get the limit the daemon started with.
// Raised before any thread exists, as the spawn helper requires.
void Daemon::RaiseDescriptorLimit() {
  if (auto limit = platform::RaiseOpenFileLimit(); !limit) {
    Logf("vellicor: raise open-file limit: {}", limit.error());
  }
}

void Daemon::ClaimConfigDir() {
  auto dir_or = ConfigDir();
  if (!dir_or) Fatal(fmt::format("vellicor: resolve config dir: {}", dir_or.error()));
  dir_ = *dir_or;

  // Before anything in the folder is touched: state another user could
  // have planted is never used.
  auto secured = SecureStateFiles(dir_, DBPath(dir_));
  if (!secured) Fatal(fmt::format("vellicor: refusing to start: {}", secured.error()));
  secure_notes_ = std::move(*secured);

  // One daemon per configuration folder, decided before the log is rotated
  // and before any run is looked at.
  auto lock = LockConfigDir(dir_);
  if (!lock) Fatal(fmt::format("vellicor: {}", lock.error()));
  dir_lock_ = std::move(*lock);

  // SIGINT and SIGTERM ask for the orderly shutdown from here on; one that
  // arrives during start-up takes effect when the tray runs.
  tray::InstallSignalHandlers();
}

void Daemon::OpenLog() {
  log_file_ = SetupFileLogging(dir_);
  for (const std::string& note : secure_notes_) base::LogLine(note);
  db_path_ = DBPath(dir_);
  const std::string& exe = platform::OwnExecutable();
  Logf("vellicor: starting, version={} (update={}), exe={}", api::Version(), update::Version(),
       exe.empty() ? "?" : exe);
  Logf("vellicor: using database {}", db_path_);
  update_state_path_ = base::JoinPath(dir_, "update_check_state_daemon.json");
  update_settings_path_ = base::JoinPath(dir_, "update_settings.json");
  std::string reason = update::ConsumeReplacementResult(exe, update_state_path_);
  if (reason.empty() && install_interrupted_) reason = update::kInstallInterrupted;
  if (!reason.empty()) {
    Logf("vellicor: previous self-update did not complete: {}", reason);
    // Kept where the dashboard and the about route read the update's state.
    update::RecordIncompleteUpdate(update_state_path_, reason);
  }
}

// Without the helper the relay refuses its Bloomberg actions.
void Daemon::InstallBloombergHelper() {
  // Stream tokens are kept beside the helper, never on a command line.
  bloomberg::SetStreamTokenDir(base::JoinPath(dir_, "bloomberg/streams"));
  if (auto helper = bloomberg::EnsureHelper(dir_); !helper) {
    Logf("vellicor: install bloomberg helper: {}", helper.error());
  } else {
    bbg_helper_path_ = std::move(*helper);
  }
}

void Daemon::OpenStores() {
  auto st_or = store::Open(db_path_);
  if (!st_or) Fatal(fmt::format("vellicor: open store: {}", st_or.error()));
  st_ = *st_or;

  auto identity_or = runnerid::NewStore(dir_);
  if (!identity_or) Fatal(fmt::format("vellicor: load runner identity: {}", identity_or.error()));
  identity_ = std::move(*identity_or);
  if (!options_.backend_url.empty()) identity_->SetBackendURL(options_.backend_url);
  identity_->SetDaemonVersion(std::string(api::Version()));
  // Every heartbeat reports the current allow-list (no URLs).
  sources_registry_.emplace(base::JoinPath(dir_, "sources.json"));
  identity_->SetSourcesReport([this]() -> std::optional<std::string> {
    return sources::ToJSON(sources_registry_->GetReport());
  });

  auto auth_or = clerkauth::NewStore(dir_);
  if (!auth_or) Fatal(fmt::format("vellicor: load clerk session: {}", auth_or.error()));
  auth_ = std::move(*auth_or);
  if (!options_.clerk_url.empty()) auth_->SetFrontendAPIBase(options_.clerk_url);
}

void Daemon::StartHeartbeat() {
  heartbeat_thread_ = std::thread([this, stop = stop_heartbeat_] {
    identity_->RunHeartbeatLoop(stop, runnerid::kHeartbeatInterval);
  });
}

void Daemon::BuildEngine() {
  if (auto s = runlog::SetDir(base::JoinPath(dir_, "runs")); !s) {
    Logf("vellicor: run output logs disabled: {}", s.error());
  }

  runner_ = std::make_unique<executor::Runner>(identity_.get());
  // A stream runs the helper by its path: what stands there is checked
  // before every start, not only at this one.
  runner_->SetCommandCheck(
      [dir = dir_](std::string_view command) { return bloomberg::RefreshHelperFor(dir, command); });
  dispatcher_ = std::make_unique<scheduler::Dispatcher>(*st_, *runner_);

  if (auto boot = platform::BootTime(); !boot) {
    Logf("vellicor: boot time unavailable, before-boot run recovery disabled: {}", boot.error());
  } else {
    dispatcher_->SetBootTime(*boot);
    Logf("vellicor: host booted at {}", base::FormatRFC3339Local(*boot));
  }
}

void Daemon::ReconcileRuns() {
  scheduler::ReconcileReport report;
  const base::Context ctx = base::Context::Background().WithTimeout(kReconcileDeadline);
  if (auto s = dispatcher_->ReconcileRunning(ctx, &report); !s) {
    Fatal(fmt::format("vellicor: reconcile running jobs: {}", s.error()));
  }
  if (report.Interrupted > 0 || report.Orphaned > 0) {
    Logf("vellicor: startup reconciliation interrupted={} orphaned={}", report.Interrupted,
         report.Orphaned);
  }
}

void Daemon::RemoveStaleWindowedFolders() {
  if (int removed = runner_->CleanupStaleWindowed(); removed > 0) {
    Logf("vellicor: removed {} stale windowed-job launcher folder(s)", removed);
  }
}

void Daemon::BuildClock() {
  clock_ = std::make_unique<scheduler::Clock>(*st_, *dispatcher_);
  business_days_.emplace(scheduler::NewBusinessDayFetch(*identity_),
                         scheduler::CachedBusinessDays::kDefaultTTL);
  clock_->SetBusinessDayChecker(&*business_days_);
}

void Daemon::StartHealthMonitor() {
  health_source_.emplace(*st_);
  monitor_ = std::make_unique<health::Monitor>(*health_source_);
  health_thread_ = std::thread([this, stop = stop_health_] { monitor_->Run(stop); });
}

void Daemon::StartClock() {
  clock_->SetDependencyReadiness(scheduler::NewDependencyReadiness(*st_, *monitor_));
  if (auto s = clock_->Start(); !s) Fatal(fmt::format("vellicor: start scheduler: {}", s.error()));
}

// The watcher's settings are read once; VELLICOR_BLOOMBERG_DETECT=0
// leaves the daemon without one.
void Daemon::CreateBloombergWatcher() {
  if (const bloomberg::Settings bb = bloomberg::SettingsFromEnv(); bb.Enabled) {
    bb_watcher_ = std::make_unique<bloomberg::Watcher>(bb);
  }
}

void Daemon::StartTelemetry() {
  publisher_.emplace(*identity_, *st_, *clock_,
                     [this] { return bb_watcher_ ? bb_watcher_->Current() : std::nullopt; });
  if (bb_watcher_) {
    bloomberg_thread_ = std::jthread([this, stop = stop_bloomberg_] {
      bb_watcher_->Run(stop, bloomberg::kDefaultCheckInterval, PublishJobsTelemetry());
    });
  }
  jobs_poll_ = std::jthread([publish = PublishJobsTelemetry()](std::stop_token stop) {
    for (;;) {
      publish();
      // An interval: setting the system time must not hold it back.
      base::MonotonicClock& clock = base::MonotonicClock::Get();
      if (!clock.SleepUntil(clock.Now() + kJobsPollInterval, stop)) return;
    }
  });
}

// Job control for the relay, and the one status service that the relay
// and the API share.
void Daemon::BuildJobServices() {
  job_control_.emplace(*st_, clock_.get(), PublishJobsTelemetry());
  job_control_->WithDispatcher(dispatcher_.get());
  status_svc_ = status::Service::New(
      *st_, dispatcher_.get(), clock_.get(),
      status::Agent{std::string(api::Version()), platform::HostName(), base::Time::Now()});
  status_svc_->WithHealth(status::HealthOf(*monitor_));
}

void Daemon::StartRelay() {
  action_dispatcher_.emplace(*st_, *clock_, *dispatcher_);
  relay_jobs_.emplace(*job_control_);
  relay_status_.emplace(*status_svc_);
  action_dispatcher_->SetJobControl(&*relay_jobs_);
  action_dispatcher_->SetStatus(&*relay_status_);
  action_dispatcher_->SetSources(&*sources_registry_);
  action_dispatcher_->SetBloombergHelper(bbg_helper_path_);
  if (!options_.backend_url.empty()) action_dispatcher_->SetBackendURL(options_.backend_url);
  const base::Duration poll_interval = ActionPollInterval();
  Logf("vellicor: relay action poll interval = {}", base::FormatDuration(poll_interval));
  action_poll_thread_ = std::thread([this, stop = stop_action_poll_, poll_interval] {
    actions::PollAndDispatchActions(stop, *identity_, *action_dispatcher_, poll_interval);
  });
}

void Daemon::BuildServer() {
  port_ = ListenPort(args_);

  update_reporter_.emplace();
  install_requests_.emplace();
  // The theme packs read their quotes from the page tree.
  theme::SetAssetReader(&web::Read);
  server_.emplace(st_.get(), dispatcher_.get(), clock_.get(), auth_.get(), identity_.get());
  server_->WithUpdateInfo(
      {&*update_reporter_, update_state_path_, update_settings_path_, dir_, log_file_, port_});
  server_->WithInstallRequests(&*install_requests_);
  server_->WithJobsChangedHook(PublishJobsTelemetry());
  server_->WithPersonalityPath(base::JoinPath(dir_, "personality.json"));
  server_->WithStatus(status_svc_.get());
  server_->WithSources(&*sources_registry_);
  if (auto token = daemontoken::LoadOrCreate(dir_); !token) {
    Logf("vellicor: daemon token unavailable, terminal API disabled: {}", token.error());
  } else {
    server_->WithTerminal(dir_, *token);
  }
  if (auto m = browserpair::Manager::New(base::JoinPath(dir_, "paired-browsers.json")); !m) {
    Logf("vellicor: browser pairing unavailable: {}", m.error());
  } else {
    pairing_ = std::move(*m);
    server_->WithBrowserPairing(pairing_.get());
  }
}

void Daemon::StartServing() {
  const std::string addr = fmt::format("127.0.0.1:{}", port_);
  dashboard_url_ = "http://" + addr + "/";
  if (port_ < 1 || port_ > 65535) {
    FatalAfterClock(fmt::format("vellicor: dashboard listener: port {} out of range", port_));
    _exit(1);
  }
  auto listener = api::Listener::Listen("127.0.0.1", static_cast<int>(port_));
  if (!listener) {
    FatalAfterClock(fmt::format("vellicor: dashboard listener: {}", listener.error()));
    _exit(1);
  }

  serve_thread_ = std::thread([this, l = std::move(*listener)]() mutable {
    auto s = server_->ServeListener(std::move(l));
    if (!s && !s.error().Is(api::ErrServerClosed)) {
      FatalAfterClock(fmt::format("vellicor: dashboard server: {}", s.error()));
    }
  });
  Logf("vellicor: dashboard at {} (loopback only)", dashboard_url_);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// Started by an update helper: acknowledge once our own health route
// reports this build. The failure count is cleared only by the
// "succeeded" result that the next start consumes.
void Daemon::ConfirmUpdateReadiness() {
  if (!update::ReadinessRequested()) return;
  const base::Context ctx = base::Context::Background().WithTimeout(std::chrono::seconds(10));
  if (auto s = update::WaitForDaemonHealth(ctx, dashboard_url_ + "api/health", update::Version());
      !s) {
    Logf("vellicor: update readiness failed: {}", s.error());
  } else if (auto ack = update::SignalReadiness(update::Version()); !ack) {
    Logf("vellicor: update readiness acknowledgement failed: {}", ack.error());
  } else {
    backup_cleanup_ =
        std::jthread([](std::stop_token stop) { update::CleanupStaleBackupEventually(stop); });
  }
}

void Daemon::BuildTrayConfig() {
  // The update loop behind the tray's Updates submenu, run by the tray.
  update::LoopConfig loop_config;
  loop_config.ManifestURL = update::LatestReleaseManifestURL(update::kManifestAsset);
  loop_config.CurrentVersion = update::Version();
  loop_config.StatePath = update_state_path_;
  loop_config.SettingsPath = update_settings_path_;
  loop_config.LogPath = LogPath(dir_);
  loop_config.Status = &*update_reporter_;
  loop_config.Requests = &*install_requests_;
  loop_config.Quit = [] { tray::Quit(); };
  // The builds an update starts inherit our environment as well as our
  // arguments, and so come back on our port; the login item's start has
  // only its arguments, which therefore name the port.
  if (!args_.empty()) loop_config.Arguments.assign(args_.begin() + 1, args_.end());
  tray_config_.Arguments = LoginItemArguments(args_);
  // An update restarts the daemon, which stops its runs: an automatic one
  // waits for the batch runs (services are restarted anyway).
  loop_config.BusyRuns = [this] {
    std::vector<std::string> busy;
    auto runs = st_->ActiveRuns();
    if (!runs) return busy;
    for (const store::Run& run : *runs) {
      auto job = st_->GetJob(run.JobID);
      if (job && job->Kind == "service") continue;
      busy.push_back(fmt::format("{} (run {})", job ? job->Name : run.JobID, run.ID));
    }
    return busy;
  };
  loop_config.OpenPath = [](const std::string& path) { tray::OpenPath(path); };

  tray_config_.LogPath = LogPath(dir_);
  tray_config_.ConfigDir = dir_;
  tray_config_.DisplayVersion = std::string(api::Version());
  ApplyTrayIdentity(BuildTrayIdentity(auth_.get(), identity_.get()), tray_config_);
  tray_config_.State = TrayStateProvider(*st_, *identity_);
  tray_config_.UpdateLoop = TrayUpdateLoop(std::move(loop_config));
  if (pairing_) {
    tray_config_.PairBrowser = [this]() -> base::Result<tray::PairingCode> {
      const browserpair::NewCodeResult code = pairing_->NewCode();
      base::LogLine("vellicor: browser pairing code issued");
      return tray::PairingCode{
          code.Code, std::chrono::duration_cast<std::chrono::seconds>(browserpair::kCodeTTL)};
    };
    tray_config_.PairedBrowserCount = [this] { return static_cast<int64_t>(pairing_->Count()); };
    tray_config_.RevokePairedBrowsers = [this] {
      return static_cast<int64_t>(pairing_->RevokeAll());
    };
  }
}

void Daemon::Shutdown() {
  Logf("vellicor: shutting down");
  server_->ShutdownTerminal();
  if (auto s = server_->Shutdown(); !s) Logf("vellicor: server shutdown: {}", s.error());
  stop_action_poll_.Cancel();
  jobs_poll_.request_stop();
  publisher_->Stop();
  stop_heartbeat_.Cancel();
  // Every organisation learns that the runner stops while the jobs stop.
  // A restart into an installed update is not the user quitting: the
  // organisations are told which it is.
  const std::string reason =
      update_reporter_->Snapshot().Phase == update::kPhaseRestarting ? "update" : "quit";
  std::thread announce(
      [this, reason] { identity_->AnnounceShutdown(reason, runnerid::kShutdownNoticeTimeout); });
  std::unique_lock<std::mutex> lock(teardown_mu_);
  HaltEngine();
  announce.join();
  // A relay action in progress ends once the engine refuses new runs.
  action_poll_thread_.join();
  heartbeat_thread_.join();
  jobs_poll_.join();
  // Requests still running may use every service below; they saw their
  // context cancelled by Shutdown, and the ones that waited for a stop
  // have their answer now.
  server_->WaitForRequests();
  lock.unlock();  // a serve error raised meanwhile must not wait on us
  serve_thread_.join();
  lock.lock();
  stop_bloomberg_.Cancel();
  if (bloomberg_thread_.joinable()) bloomberg_thread_.join();
  stop_health_.Cancel();
  health_thread_.join();
  FreeEngine();
  if (auto s = st_->Close(); !s) Logf("vellicor: close store: {}", s.error());
  base::StopDeadlineThread();
}

void Daemon::HaltEngine() {
  clock_->Stop();
  const base::Context ctx = base::Context::Background().WithTimeout(kStopOwnedJobs);
  if (auto s = dispatcher_->Shutdown(ctx); !s) {
    Logf("vellicor: stop owned jobs during shutdown: {}", s.error());
  }
}

void Daemon::FreeEngine() {
  clock_.reset();
  dispatcher_.reset();
}

void Daemon::FatalAfterClock(const std::string& line) {
  base::LogLine(line);
  std::unique_lock<std::mutex> lock(teardown_mu_, std::try_to_lock);
  if (!lock.owns_lock()) return;
  HaltEngine();
  FreeEngine();
  _exit(1);
}

}  // namespace

int RunDaemon(int argc, char** argv, const DaemonOptions& options) {
  std::vector<std::string> args(argv, argv + argc);
  bool install_interrupted = false;
  if (std::optional<int> status = PrepareProcess(args, install_interrupted)) return *status;
  Daemon daemon(std::move(args), options, install_interrupted);
  daemon.Start();
  daemon.Run();
  return 0;
}

}  // namespace vellicor::cmd
