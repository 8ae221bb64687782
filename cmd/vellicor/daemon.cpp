// Start-up and shutdown of the daemon, in their fixed order: later steps
// use what earlier steps built, the configuration folder is locked before
// anything in it is touched, and the store is closed only after every user
// of it has stopped. Steps of services that this build does not have yet
// (self-update, the cloud heartbeats and snapshots, the Bloomberg watcher,
// the relay poller, browser pairing) are absent, not faked.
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
#include "internal/api/httpserver.h"
#include "internal/api/server.h"
#include "internal/api/version.h"
#include "internal/base/context.h"
#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/base/time.h"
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
#include "internal/status/status.h"
#include "internal/store/store.h"
#include "internal/tray/tray.h"

namespace vellicor::cmd {
namespace {

using base::Logf;

// How long the shutdown (and a fatal error after the clock started) gives
// the daemon's own running jobs to stop.
constexpr auto kStopOwnedJobs = std::chrono::seconds(30);
constexpr auto kReconcileDeadline = std::chrono::seconds(30);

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
  // Writes to a client that went away must fail, not end the daemon.
  signal(SIGPIPE, SIG_IGN);
  // Answers such as the job list take tens of kilobytes that are allocated
  // and freed on every request. With glibc's adaptive defaults each one is
  // handed back to the kernel and faulted in again, which costs more than
  // building the answer; keep such memory in the heap instead.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
  const std::vector<std::string> args(argv, argv + argc);

  if (WantsHelp(args)) {
    WriteStdout(HelpText());
    return 0;
  }
  if (WantsVersion(args)) {
    WriteStdout(VersionLine() + "\n");
    return 0;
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

  // One daemon per configuration folder, decided before the log is rotated
  // and before any run is looked at.
  auto lock = LockConfigDir(dir);
  if (!lock) Fatal(fmt::format("vellicor: {}", lock.error()));

  // SIGINT and SIGTERM ask for the orderly shutdown from here on; one that
  // arrives during start-up takes effect when the tray runs.
  tray::InstallSignalHandlers();

  const std::string log_file = SetupFileLogging(dir);
  const std::string db_path = DBPath(dir);
  const std::string& exe = platform::OwnExecutable();
  Logf("vellicor: starting, version={} (update=v{}), exe={}", api::Version(), api::Version(),
       exe.empty() ? "?" : exe);
  Logf("vellicor: using database {}", db_path);

  auto st_or = store::Open(db_path);
  if (!st_or) Fatal(fmt::format("vellicor: open store: {}", st_or.error()));
  std::shared_ptr<store::Store> st = *st_or;

  auto identity_or = runnerid::NewStore(dir);
  if (!identity_or) Fatal(fmt::format("vellicor: load runner identity: {}", identity_or.error()));
  std::unique_ptr<runnerid::Store> identity = std::move(*identity_or);
  if (!options.backend_url.empty()) identity->SetBackendURL(options.backend_url);

  auto auth_or = clerkauth::NewStore(dir);
  if (!auth_or) Fatal(fmt::format("vellicor: load clerk session: {}", auth_or.error()));
  std::unique_ptr<clerkauth::Store> auth = std::move(*auth_or);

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

  // Job control for the relay (which calls it once it exists) and the one
  // status service that the relay and the API share.
  jobcontrol::Service job_control(*st, clock.get());
  job_control.WithDispatcher(dispatcher.get());
  std::unique_ptr<status::Service> status_svc = status::Service::New(
      *st, dispatcher.get(), clock.get(),
      status::Agent{std::string(api::Version()), platform::HostName(), base::Time::Now()});
  status_svc->WithHealth(status::HealthOf(*monitor));

  const int64_t port = ListenPort(args);

  api::Server server(st.get(), dispatcher.get(), clock.get(), auth.get());
  server.WithPersonalityPath(base::JoinPath(dir, "personality.json"));
  server.WithStatus(status_svc.get());
  if (auto token = daemontoken::LoadOrCreate(dir); !token) {
    Logf("vellicor: daemon token unavailable, terminal API disabled: {}", token.error());
  } else {
    server.WithTerminal(dir, *token);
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

  tray::UpdateConfig tray_config;
  tray_config.LogPath = LogPath(dir);
  tray_config.ConfigDir = dir;
  tray_config.DisplayVersion = std::string(api::Version());
  tray_config.StateFn = [&st] {
    tray::State s;
    auto count = st->ActiveRunCount();
    s.ActiveRuns = count ? *count : 0;
    return s;
  };

  tray::Run(dashboard_url, tray_config, [&] {
    Logf("vellicor: shutting down");
    server.ShutdownTerminal();
    if (auto s = server.Shutdown(); !s) Logf("vellicor: server shutdown: {}", s.error());
    std::unique_lock<std::mutex> lock(teardown_mu);
    halt_engine();
    // Requests still running may use every service below; they saw their
    // context cancelled by Shutdown, and the ones that waited for a stop
    // have their answer now.
    server.WaitForRequests();
    lock.unlock();  // a serve error raised meanwhile must not wait on us
    serve_thread.join();
    lock.lock();
    stop_health.Cancel();
    health_thread.join();
    free_engine();
    if (auto s = st->Close(); !s) Logf("vellicor: close store: {}", s.error());
  });
  return 0;
}

}  // namespace vellicor::cmd
