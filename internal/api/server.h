// The API server of the daemon: the services its routes use, the route
// table, and the CORS layer and guard in front of it.
//
// One `Server` per daemon, built and configured at start (New, then the
// With... options), then served on one listener until Shutdown. Its fields
// do not change once serving starts, so request threads read them without
// a lock; every service a handler calls locks itself. Handle() is the whole
// request pipeline without the network, for tests.
//
// Only connections from this user's own processes are served: the job
// routes run commands as this user and take no token.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/api/guard.h"
#include "internal/api/http.h"
#include "internal/api/httpserver.h"
#include "internal/api/router.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/thread_annotations.h"
#include "internal/base/time.h"

namespace vellicor::store {
class Store;
}
namespace vellicor::scheduler {
class Dispatcher;
class Clock;
}  // namespace vellicor::scheduler
namespace vellicor::clerkauth {
class Store;
}
namespace vellicor::runnerid {
class Store;
struct Identity;
}  // namespace vellicor::runnerid
namespace vellicor::browserpair {
class Manager;
}
namespace vellicor::theme {
struct Selection;
}
namespace vellicor::update {
class StatusReporter;
class InstallRequests;
}  // namespace vellicor::update
namespace vellicor::jobcontrol {
class Service;
}
namespace vellicor::sources {
class Registry;
}
namespace vellicor::status {
class Service;
}
namespace vellicor::jobaction {
class Executor;
class StatusSource;
class Runner;
}  // namespace vellicor::jobaction

namespace vellicor::api {

class TerminalRoutes;
struct TerminalOptions;

class Server {
 public:
  // The services the routes use; each must outlive the server. Any may be
  // null in tests of routes that do not use it.
  Server(store::Store* store, scheduler::Dispatcher* dispatcher, scheduler::Clock* clock,
         clerkauth::Store* auth, runnerid::Store* identity = nullptr);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Options; each only stores its value. REQUIRES: before ServeListener.
  // Called after the start and stop job routes changed a job.
  Server& WithJobsChangedHook(std::function<void()> fn);
  // Where personality.json lives; empty: no stored selection.
  Server& WithPersonalityPath(std::string path);
  // The daemon token that bearer authorisation accepts, and the folder of
  // the terminal's files. Not called when the token was unavailable.
  Server& WithTerminal(std::string config_dir, std::string token);
  // The paired browsers whose tokens authorise besides the daemon token;
  // without it the pairing routes answer 404.
  Server& WithBrowserPairing(browserpair::Manager* pairing);
  // The same with the terminal's clock, spawner and limits (tests).
  Server& WithTerminal(std::string config_dir, std::string token, const TerminalOptions& options);
  // Replaces the browser origins and host names read from the environment
  // at construction.
  Server& WithAccess(AccessConfig access);
  // Time-outs and limits of the HTTP layer.
  Server& WithServerOptions(ServerOptions options);
  // What the about, settings and update routes read (update_routes.cpp).
  struct UpdateInfo {
    update::StatusReporter* reporter = nullptr;
    std::string state_path;     // update_check_state_daemon.json
    std::string settings_path;  // update_settings.json
    std::string config_dir;
    std::string log_file;  // empty when no log file is open
    int64_t port = 0;
  };
  Server& WithUpdateInfo(UpdateInfo info);
  // The queue through which the install route asks the update loop.
  Server& WithInstallRequests(update::InstallRequests* requests);
  // Replaces the status service the server built for itself (over the
  // store, dispatcher and clock, without health) by the daemon's shared
  // one. REQUIRES: status outlives the server.
  Server& WithStatus(status::Service* status);
  // The page-source registry GET /api/sources shows; without one it shows
  // the empty allow-list. Must outlive the server.
  Server& WithSources(sources::Registry* sources);

  // Serves until Shutdown; then returns ErrServerClosed.
  base::Status ServeListener(Listener listener);
  // Closes the listener and every connection at once; requests in flight
  // lose their answers and see their context cancelled. Returns the close
  // error; none before serving.
  base::Status Shutdown();
  // Kills every terminal session; returns once their ends are recorded.
  void ShutdownTerminal();
  // The terminal routes; null without a terminal (no daemon token).
  TerminalRoutes* terminal() const { return term_ ? term_->routes.get() : nullptr; }
  // After Shutdown: waits until no handler runs any more, so that the
  // services can be closed.
  void WaitForRequests();

  // CORS, guard and route table for one request.
  Response Handle(Request& r);
  // Which token, if any, the request carries as its bearer token. Some
  // routes let only the daemon token through (the owner's consent).
  enum class Bearer { kNone, kDaemonToken, kPairedBrowser };
  Bearer Authorization(const Request& r) const;
  // Whether the request may use a protected route; protected routes answer
  // BearerRequired() otherwise.
  bool Authorized(const Request& r) const { return Authorization(r) != Bearer::kNone; }
  // The largest body accepted for this method and target.
  uint64_t BodyLimit(std::string_view method, std::string_view target) const;

  base::Time started_at() const { return started_at_; }

 private:
  struct TerminalState {
    std::string token;
    std::string enabled_at;  // path of the file "terminal-enabled"
    std::shared_ptr<TerminalRoutes> routes;
  };

  void BuildRoutes();
  // Sign-in, Bloomberg, runner registration, pairing and relay routes
  // (cloud.cpp).
  void BuildCloudRoutes();
  Response HandleSignIn(const Request& r);
  Response HandleSignOut(const Request& r);
  Response HandleAuthToken(const Request& r);
  Response HandleBloomberg(const Request& r);
  Response HandlePhonePairPage(const Request& r);
  Response HandlePhonePairQR(const Request& r);
  // The routes that act through the identity store.
  Response HandleRunnerList(const Request& r, runnerid::Store& ids);
  Response HandleRunnerRegister(const Request& r, runnerid::Store& ids);
  Response HandleRunnerRename(const Request& r, runnerid::Store& ids);
  Response HandleRunnerUnregister(const Request& r, runnerid::Store& ids);
  Response HandleRunnerHealth(const Request& r, runnerid::Store& ids);
  Response HandlePhonePairStart(const Request& r, runnerid::Store& ids);
  Response HandlePhonePairResult(const Request& r, runnerid::Store& ids);
  Response HandleNotify(const Request& r, runnerid::Store& ids);
  Response HandleInbox(const Request& r, runnerid::Store& ids);
  // One heartbeat for a new identity at once, on a task of its own, so the
  // back end sees the runner before the loop's next round.
  void FirstHeartbeat(runnerid::Identity id, bool log_failure);
  // Runs fn on a thread of its own that the server joins when it goes.
  void RunInBackground(std::function<void()> fn);
  // The terminal routes with their gates (terminal_routes.cpp).
  void AddTerminalRoutes();

  // Routes of the server core.
  Response HandleHealth(const Request& r);
  Response HandleStatus(const Request& r);
  Response HandleAuthState(const Request& r);
  // Job resource routes (jobs.cpp).
  Response HandleListJobs(const Request& r);
  Response HandleCreateJob(const Request& r);
  Response HandleGetJob(const Request& r);
  Response HandlePatchJob(const Request& r);
  Response HandleDeleteJob(const Request& r);
  Response HandleSetEnabled(const Request& r, bool enabled);
  Response HandleTrigger(const Request& r);
  Response HandleStart(const Request& r);
  Response HandleStop(const Request& r);
  Response HandleKill(const Request& r);
  // Job-control draft routes (jobcontrol_routes.cpp).
  Response HandleDraftList(const Request& r);
  Response HandleDraftCreate(const Request& r);
  Response HandleDraftGet(const Request& r);
  Response HandleDraftUpdate(const Request& r);
  Response HandleDraftValidate(const Request& r);
  Response HandleDraftSetEnabled(const Request& r, bool enabled);
  // Machine-facing status and action routes, and the page sources (v1.cpp).
  Response HandleStatusList(const Request& r);
  Response HandleStatusGet(const Request& r);
  Response HandleStatusRuns(const Request& r);
  Response HandleJobAction(const Request& r);
  Response HandleSources(const Request& r);
  // The job-action executor, built on first use and kept for the server's
  // life, so that its per-job order spans all requests.
  jobaction::Executor& JobActions();
  // Run resource routes (runs.cpp).
  Response HandleListRuns(const Request& r);
  Response HandleJobRuns(const Request& r);
  Response HandleGetRun(const Request& r);
  Response HandleResolveRun(const Request& r);
  Response HandleDeleteRun(const Request& r);
  // Personality routes (personality.cpp).
  Response HandleGetPersonality(const Request& r);
  Response HandleSelectPersonality(const Request& r);
  Response HandleAutoPersonality(const Request& r);
  Response HandleRefreshPersonality(const Request& r);
  Response HandlePoster(const Request& r);
  std::string PersonalityState() const;
  Response SavePersonality(const theme::Selection& selection);
  // Browser pairing routes (pairing.cpp).
  Response HandlePairExchange(const Request& r);
  Response HandlePairBrowsers(const Request& r);
  Response HandlePairRevoke(const Request& r);

  // About, settings and update routes (update_routes.cpp).
  Response HandleAbout(const Request& r);
  Response HandleSettings(const Request& r);
  Response HandleUpdateCheck(const Request& r);
  Response HandleUpdateInstall(const Request& r);
  void BuildUpdateRoutes();

  void JobsChanged() const;
  // A job-control service over the server's store, clock and dispatcher;
  // with the jobs-changed hook when `notify`.
  jobcontrol::Service JobControl(bool notify) const;

  store::Store* const store_;
  scheduler::Dispatcher* const dispatcher_;
  scheduler::Clock* const clock_;
  clerkauth::Store* const auth_;
  runnerid::Store* const identity_;
  const base::Time started_at_;
  std::function<void()> on_jobs_changed_;
  std::string personality_path_;
  std::optional<TerminalState> term_;
  browserpair::Manager* pairing_ = nullptr;
  std::unique_ptr<status::Service> own_status_;  // null without a store
  status::Service* status_ = nullptr;
  sources::Registry* sources_ = nullptr;
  std::once_flag actions_once_;
  std::unique_ptr<jobaction::StatusSource> action_status_;
  std::unique_ptr<jobaction::Runner> action_runner_;
  std::unique_ptr<jobaction::Executor> actions_;
  AccessConfig access_;
  ServerOptions http_options_;
  std::optional<UpdateInfo> update_info_;
  update::InstallRequests* install_requests_ = nullptr;
  Router router_;

  // Cancelled by Shutdown; every request's context derives from it.
  const base::Context root_ctx_;

  std::mutex mu_;
  bool shut_down_ GUARDED_BY(mu_) = false;
  std::unique_ptr<HttpServer> http_ GUARDED_BY(mu_);  // set by ServeListener

  // The last rendered job lists (all, enabled, disabled) with the store's
  // jobs generation they were read at: the list is asked for far more often
  // than jobs change, and reading it holds the store's one connection.
  struct CachedList {
    uint64_t generation = 0;
    // The whole answer, shared with the answers sent from it.
    std::shared_ptr<const std::string> body;  // null: nothing cached
  };
  std::mutex list_mu_;  // guards list_cache_
  CachedList list_cache_[3];

  // Tasks that outlive their request (the heartbeat after a registration).
  struct BackgroundTask {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex background_mu_;
  std::vector<BackgroundTask> background_ GUARDED_BY(background_mu_);
};

// The guard's decision on a connection: served only when the peer socket
// belongs to this process's user. A refusal is logged with one line.
bool AcceptPeer(Endpoint self, Endpoint peer);

}  // namespace vellicor::api
