// Start-up and shutdown of the daemon, in their fixed order: later steps
// use what earlier steps built, the configuration folder is locked before
// anything in it is touched, and the store is closed only after every user
// of it has stopped.
#include "cmd/vellicor/daemon.h"

#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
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

}  // namespace

int RunDaemon(int argc, char** argv, const DaemonOptions& options) {
  const std::vector<std::string> args(argv, argv + argc);
  // The update comparison version follows the display version of this
  // executable.
  update::SetVersion("v" + std::string(api::Version()));
  // The apply helper is this executable started by a daemon that installs
  // an update; it never runs the daemon.
  if (update::IsApplyHelperInvocation(args)) {
    return update::RunApplyHelper(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  // The helper's readiness variables are taken out of the environment
  // before any thread or child starts: no child, and no build restored
  // later from this one, may ever acknowledge an update.
  (void)update::TakeUpdateEnvironment();
  update::CleanupIfRequested();
  (void)update::CleanupStaleBackup();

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

  // The sign-in service's address comes from a compiled-in key; one that
  // does not decode is a broken build.
  if (auto fapi = clerkauth::DeriveFrontendAPI(clerkauth::kPublishableKey); !fapi) {
    base::LogLine(fapi.error().message());
    _exit(1);
  }

  // A thousand concurrent runs need more descriptors than the usual soft
  // limit of 1,024; children still get the limit the daemon started with.
  // Raised before any thread exists, as the spawn helper requires.
  if (auto limit = platform::RaiseOpenFileLimit(); !limit) {
    Logf("vellicor: raise open-file limit: {}", limit.error());
  }

  auto dir_or = ConfigDir();
  if (!dir_or) Fatal(fmt::format("vellicor: resolve config dir: {}", dir_or.error()));
  const std::string dir = *dir_or;

  // Before anything in the folder is touched: state another user could
  // have planted is never used.
  auto secured = SecureStateFiles(dir, DBPath(dir));
  if (!secured) Fatal(fmt::format("vellicor: refusing to start: {}", secured.error()));

  // One daemon per configuration folder, decided before the log is rotated
  // and before any run is looked at.
  auto lock = LockConfigDir(dir);
  if (!lock) Fatal(fmt::format("vellicor: {}", lock.error()));

  // SIGINT and SIGTERM ask for the orderly shutdown from here on; one that
  // arrives during start-up takes effect when the tray runs.
  tray::InstallSignalHandlers();

  const std::string log_file = SetupFileLogging(dir);
  for (const std::string& note : *secured) base::LogLine(note);
  const std::string db_path = DBPath(dir);
  const std::string& exe = platform::OwnExecutable();
  Logf("vellicor: starting, version={} (update={}), exe={}", api::Version(), update::Version(),
       exe.empty() ? "?" : exe);
  Logf("vellicor: using database {}", db_path);
  const std::string update_state_path = base::JoinPath(dir, "update_check_state_daemon.json");
  const std::string update_settings_path = base::JoinPath(dir, "update_settings.json");
  if (const std::string reason = update::ConsumeReplacementResult(exe, update_state_path);
      !reason.empty()) {
    Logf("vellicor: previous self-update did not complete: {}", reason);
  }
  // Without the helper the relay refuses its Bloomberg actions.
  std::string bbg_helper_path;
  if (auto helper = bloomberg::EnsureHelper(dir); !helper) {
    Logf("vellicor: install bloomberg helper: {}", helper.error());
  } else {
    bbg_helper_path = std::move(*helper);
  }

  auto st_or = store::Open(db_path);
  if (!st_or) Fatal(fmt::format("vellicor: open store: {}", st_or.error()));
  std::shared_ptr<store::Store> st = *st_or;

  auto identity_or = runnerid::NewStore(dir);
  if (!identity_or) Fatal(fmt::format("vellicor: load runner identity: {}", identity_or.error()));
  std::unique_ptr<runnerid::Store> identity = std::move(*identity_or);
  if (!options.backend_url.empty()) identity->SetBackendURL(options.backend_url);
  identity->SetDaemonVersion(std::string(api::Version()));
  // Every heartbeat reports the current allow-list (no URLs).
  sources::Registry sources_registry(base::JoinPath(dir, "sources.json"));
  identity->SetSourcesReport([&sources_registry]() -> std::optional<std::string> {
    return sources::ToJSON(sources_registry.GetReport());
  });

  auto auth_or = clerkauth::NewStore(dir);
  if (!auth_or) Fatal(fmt::format("vellicor: load clerk session: {}", auth_or.error()));
  std::unique_ptr<clerkauth::Store> auth = std::move(*auth_or);
  if (!options.clerk_url.empty()) auth->SetFrontendAPIBase(options.clerk_url);

  const base::Context stop_heartbeat = base::Context::Background().WithCancel();
  std::thread heartbeat_thread([&identity, stop_heartbeat] {
    identity->RunHeartbeatLoop(stop_heartbeat, runnerid::kHeartbeatInterval);
  });

  if (auto s = runlog::SetDir(base::JoinPath(dir, "runs")); !s) {
    Logf("vellicor: run output logs disabled: {}", s.error());
  }

  auto runner = std::make_unique<executor::Runner>(identity.get());
  auto dispatcher = std::make_unique<scheduler::Dispatcher>(*st, *runner);

  if (auto boot = platform::BootTime(); !boot) {
    Logf("vellicor: boot time unavailable, before-boot run recovery disabled: {}", boot.error());
  } else {
    dispatcher->SetBootTime(*boot);
    Logf("vellicor: host booted at {}", base::FormatRFC3339Local(*boot));
  }

  {
    scheduler::ReconcileReport report;
    const base::Context ctx = base::Context::Background().WithTimeout(kReconcileDeadline);
    if (auto s = dispatcher->ReconcileRunning(ctx, &report); !s) {
      Fatal(fmt::format("vellicor: reconcile running jobs: {}", s.error()));
    }
    if (report.Interrupted > 0 || report.Orphaned > 0) {
      Logf("vellicor: startup reconciliation interrupted={} orphaned={}", report.Interrupted,
           report.Orphaned);
    }
  }
  if (int removed = runner->CleanupStaleWindowed(); removed > 0) {
    Logf("vellicor: removed {} stale windowed-job launcher folder(s)", removed);
  }

  auto clock = std::make_unique<scheduler::Clock>(*st, *dispatcher);
  scheduler::CachedBusinessDays business_days(scheduler::NewBusinessDayFetch(*identity),
                                              scheduler::CachedBusinessDays::kDefaultTTL);
  clock->SetBusinessDayChecker(&business_days);

  health::StoreSource health_source(*st);
  auto monitor = std::make_unique<health::Monitor>(health_source);
  const base::Context stop_health = base::Context::Background().WithCancel();
  std::thread health_thread([&monitor, stop_health] { monitor->Run(stop_health); });

  clock->SetDependencyReadiness(scheduler::NewDependencyReadiness(*st, *monitor));
  if (auto s = clock->Start(); !s) Fatal(fmt::format("vellicor: start scheduler: {}", s.error()));

  // From here a fatal error must not leave the jobs the clock launched
  // running without a daemon that knows them. The fatal path and the
  // orderly shutdown both take the engine apart; whichever begins first
  // does it.
  std::mutex teardown_mu;
  auto halt_engine = [&clock, &dispatcher] {
    clock->Stop();
    const base::Context ctx = base::Context::Background().WithTimeout(kStopOwnedJobs);
    if (auto s = dispatcher->Shutdown(ctx); !s) {
      Logf("vellicor: stop owned jobs during shutdown: {}", s.error());
    }
  };
  // The run threads still record how their runs ended: the clock and the
  // dispatcher go, waiting for them, before anything closes the store.
  auto free_engine = [&clock, &dispatcher] {
    clock.reset();
    dispatcher.reset();
  };
  // Returns only when the orderly shutdown is already under way (it then
  // ends the process).
  auto fatal_after_clock = [&](const std::string& line) {
    base::LogLine(line);
    std::unique_lock<std::mutex> lock(teardown_mu, std::try_to_lock);
    if (!lock.owns_lock()) return;
    halt_engine();
    free_engine();
    _exit(1);
  };

  // The watcher's settings are read once; VELLICOR_BLOOMBERG_DETECT=0
  // leaves the daemon without one.
  std::unique_ptr<bloomberg::Watcher> bb_watcher;
  if (const bloomberg::Settings bb = bloomberg::SettingsFromEnv(); bb.Enabled) {
    bb_watcher = std::make_unique<bloomberg::Watcher>(bb);
  }
  const base::Context stop_bloomberg = base::Context::Background().WithCancel();

  // One publication at a time; the hook only asks for the next one.
  telemetry::Publisher publisher(*identity, *st, *clock, [&bb_watcher] {
    return bb_watcher ? bb_watcher->Current() : std::nullopt;
  });
  auto publish_jobs_telemetry = [&publisher] { publisher.Trigger(); };
  std::jthread bloomberg_thread;
  if (bb_watcher) {
    bloomberg_thread = std::jthread([&bb_watcher, &publish_jobs_telemetry, stop_bloomberg] {
      bb_watcher->Run(stop_bloomberg, bloomberg::kDefaultCheckInterval, publish_jobs_telemetry);
    });
  }
  std::jthread jobs_poll([&publish_jobs_telemetry](std::stop_token stop) {
    for (;;) {
      publish_jobs_telemetry();
      const base::Time next = base::SystemClock::Get().Now() + kJobsPollInterval;
      if (!base::SystemClock::Get().SleepUntil(next, stop)) return;
    }
  });

  // Job control for the relay, and the one status service that the relay
  // and the API share.
  jobcontrol::Service job_control(*st, clock.get(), publish_jobs_telemetry);
  job_control.WithDispatcher(dispatcher.get());
  std::unique_ptr<status::Service> status_svc = status::Service::New(
      *st, dispatcher.get(), clock.get(),
      status::Agent{std::string(api::Version()), platform::HostName(), base::Time::Now()});
  status_svc->WithHealth(status::HealthOf(*monitor));

  actions::Dispatcher action_dispatcher(*st, *clock, *dispatcher);
  actions::JobControlOf relay_jobs(job_control);
  actions::StatusOf relay_status(*status_svc);
  action_dispatcher.SetJobControl(&relay_jobs);
  action_dispatcher.SetStatus(&relay_status);
  action_dispatcher.SetSources(&sources_registry);
  action_dispatcher.SetBloombergHelper(bbg_helper_path);
  const base::Context stop_action_poll = base::Context::Background().WithCancel();
  const base::Duration poll_interval = ActionPollInterval();
  Logf("vellicor: relay action poll interval = {}", base::FormatDuration(poll_interval));
  std::thread action_poll_thread([&identity, &action_dispatcher, stop_action_poll, poll_interval] {
    actions::PollAndDispatchActions(stop_action_poll, *identity, action_dispatcher, poll_interval);
  });

  const int64_t port = ListenPort(args);

  update::StatusReporter update_reporter;
  update::InstallRequests install_requests;
  // The theme packs read their quotes from the page tree.
  theme::SetAssetReader(&web::Read);
  api::Server server(st.get(), dispatcher.get(), clock.get(), auth.get(), identity.get());
  server.WithUpdateInfo(
      {&update_reporter, update_state_path, update_settings_path, dir, log_file, port});
  server.WithInstallRequests(&install_requests);
  server.WithJobsChangedHook(publish_jobs_telemetry);
  server.WithPersonalityPath(base::JoinPath(dir, "personality.json"));
  server.WithStatus(status_svc.get());
  server.WithSources(&sources_registry);
  if (auto token = daemontoken::LoadOrCreate(dir); !token) {
    Logf("vellicor: daemon token unavailable, terminal API disabled: {}", token.error());
  } else {
    server.WithTerminal(dir, *token);
  }
  std::unique_ptr<browserpair::Manager> pairing;
  if (auto m = browserpair::Manager::New(base::JoinPath(dir, "paired-browsers.json")); !m) {
    Logf("vellicor: browser pairing unavailable: {}", m.error());
  } else {
    pairing = std::move(*m);
    server.WithBrowserPairing(pairing.get());
  }

  const std::string addr = fmt::format("127.0.0.1:{}", port);
  const std::string dashboard_url = "http://" + addr + "/";
  if (port < 1 || port > 65535) {
    fatal_after_clock(fmt::format("vellicor: dashboard listener: port {} out of range", port));
    _exit(1);
  }
  auto listener = api::Listener::Listen("127.0.0.1", static_cast<int>(port));
  if (!listener) {
    fatal_after_clock(fmt::format("vellicor: dashboard listener: {}", listener.error()));
    _exit(1);
  }

  std::thread serve_thread([&server, &fatal_after_clock, l = std::move(*listener)]() mutable {
    auto s = server.ServeListener(std::move(l));
    if (!s && !s.error().Is(api::ErrServerClosed)) {
      fatal_after_clock(fmt::format("vellicor: dashboard server: {}", s.error()));
    }
  });
  Logf("vellicor: dashboard at {} (loopback only)", dashboard_url);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  // Started by an update helper: acknowledge once our own health route
  // reports this build. The failure count is cleared only by the
  // "succeeded" result that the next start consumes.
  std::jthread backup_cleanup;
  if (update::ReadinessRequested()) {
    const base::Context ctx = base::Context::Background().WithTimeout(std::chrono::seconds(10));
    if (auto s = update::WaitForDaemonHealth(ctx, dashboard_url + "api/health", update::Version());
        !s) {
      Logf("vellicor: update readiness failed: {}", s.error());
    } else if (auto ack = update::SignalReadiness(update::Version()); !ack) {
      Logf("vellicor: update readiness acknowledgement failed: {}", ack.error());
    } else {
      backup_cleanup =
          std::jthread([](std::stop_token stop) { update::CleanupStaleBackupEventually(stop); });
    }
  }

  // The update loop behind the tray's Updates submenu, run by the tray.
  update::LoopConfig loop_config;
  loop_config.ManifestURL = update::LatestReleaseManifestURL(update::kManifestAsset);
  loop_config.CurrentVersion = update::Version();
  loop_config.StatePath = update_state_path;
  loop_config.SettingsPath = update_settings_path;
  loop_config.LogPath = LogPath(dir);
  loop_config.Status = &update_reporter;
  loop_config.Requests = &install_requests;
  loop_config.Quit = [] { tray::Quit(); };
  loop_config.OpenPath = [](const std::string& path) { tray::OpenPath(path); };

  tray::UpdateConfig tray_config;
  tray_config.LogPath = LogPath(dir);
  tray_config.ConfigDir = dir;
  tray_config.DisplayVersion = std::string(api::Version());
  ApplyTrayIdentity(BuildTrayIdentity(auth.get(), identity.get()), tray_config);
  tray_config.State = TrayStateProvider(*st, *identity);
  tray_config.UpdateLoop = TrayUpdateLoop(std::move(loop_config));
  if (pairing) {
    tray_config.PairBrowser = [&pairing]() -> base::Result<tray::PairingCode> {
      const browserpair::NewCodeResult code = pairing->NewCode();
      base::LogLine("vellicor: browser pairing code issued");
      return tray::PairingCode{
          code.Code, std::chrono::duration_cast<std::chrono::seconds>(browserpair::kCodeTTL)};
    };
    tray_config.PairedBrowserCount = [&pairing] { return static_cast<int64_t>(pairing->Count()); };
    tray_config.RevokePairedBrowsers = [&pairing] {
      return static_cast<int64_t>(pairing->RevokeAll());
    };
  }

  // What start-up read and parsed (every job, the schedules, the time
  // zones) is freed by now; the idle daemon need not keep its pages.
  base::ReleaseFreeMemory();

  tray::Run(dashboard_url, tray_config, [&] {
    Logf("vellicor: shutting down");
    server.ShutdownTerminal();
    if (auto s = server.Shutdown(); !s) Logf("vellicor: server shutdown: {}", s.error());
    stop_action_poll.Cancel();
    jobs_poll.request_stop();
    publisher.Stop();
    stop_heartbeat.Cancel();
    // Every organisation learns that the runner stops while the jobs stop.
    std::thread announce(
        [&identity] { identity->AnnounceShutdown("quit", runnerid::kShutdownNoticeTimeout); });
    std::unique_lock<std::mutex> lock(teardown_mu);
    halt_engine();
    announce.join();
    // A relay action in progress ends once the engine refuses new runs.
    action_poll_thread.join();
    heartbeat_thread.join();
    jobs_poll.join();
    // Requests still running may use every service below; they saw their
    // context cancelled by Shutdown, and the ones that waited for a stop
    // have their answer now.
    server.WaitForRequests();
    lock.unlock();  // a serve error raised meanwhile must not wait on us
    serve_thread.join();
    lock.lock();
    stop_bloomberg.Cancel();
    if (bloomberg_thread.joinable()) bloomberg_thread.join();
    stop_health.Cancel();
    health_thread.join();
    free_engine();
    if (auto s = st->Close(); !s) Logf("vellicor: close store: {}", s.error());
  });
  return 0;
}

}  // namespace vellicor::cmd
