/*
 * Puts the API server together, runs it and takes it down. The constructor builds a status service
 * and the route table, the With... options fill in the rest, and ServeListener hands an HttpServer
 * the callbacks for requests, body limits, peers and request heads. Each request gets a context
 * under root_ctx_ and then passes the CORS layer, the local guard and the router. Shutdown and
 * ServeListener may run on different threads and meet through mu_, which guards shut_down_ and
 * http_. The destructor shuts down, waits for handlers and joins background tasks, in that order.
 */
#include "internal/api/server.h"

#include <unistd.h>

#include "internal/api/files.h"
#include "internal/api/terminal_routes.h"
#include "internal/api/version.h"
#include "internal/base/files.h"
#include "internal/base/json_writer.h"
#include "internal/base/log.h"
#include "internal/browserpair/browserpair.h"
#include "internal/clerkauth/clerkauth.h"
#include "internal/daemontoken/daemontoken.h"
#include "internal/jobaction/jobaction.h"
#include "internal/platform/host.h"
#include "internal/scheduler/clock.h"
#include "internal/status/status.h"
#include "internal/store/store.h"
#include "internal/theme/theme.h"

namespace vellicor::api {

namespace json = base::json;

bool AcceptPeer(Endpoint self, Endpoint peer) {
  // Another local user may connect as often as it likes: its refusals are
  // summarised, one line a minute with their count.
  static auto* refusals = new base::LogSummary();  // never destroyed: I/O threads may outlive main
  // A peer whose owner cannot be found out is refused just like one of another user.
  auto uid = PeerUid(self, peer);
  if (!uid) {
    refusals->Logf("api: refused connection from {}: cannot tell who opened it: {}",
                   FormatEndpoint(peer), uid.error());
    return false;
  }
  if (*uid != geteuid()) {
    refusals->Logf(
        "api: refused connection from {}: it belongs to uid {}, not to this daemon's uid {}",
        FormatEndpoint(peer), *uid, geteuid());
    return false;
  }
  return true;
}

// Routes are built here, before any With... option has run. The handlers bound in BuildRoutes hold
// `this` and read the fields when a request comes in, so options set later still reach them.
Server::Server(store::Store* store, scheduler::Dispatcher* dispatcher, scheduler::Clock* clock,
               clerkauth::Store* auth, runnerid::Store* identity)
    : store_(store),
      dispatcher_(dispatcher),
      clock_(clock),
      auth_(auth),
      identity_(identity),
      started_at_(base::Time::Now()),
      access_(AccessConfigFromEnv()),
      root_ctx_(base::Context::Background().WithCancel()) {
  // The status service takes the store by reference, so without a store none is built and status_
  // stays null until WithStatus sets it.
  if (store_) {
    own_status_ = status::Service::New(
        *store_, dispatcher_, clock_,
        status::Agent{std::string(Version()), platform::HostName(), started_at_});
    status_ = own_status_.get();
  }
  BuildRoutes();
}

// The order matters. Shutdown cancels the contexts so that handlers can end, and the wait keeps
// the fields they use alive until they have. Background tasks come last, since a running handler
// could still start one. The join happens under background_mu_, so a task must not lock that mutex
// itself.
Server::~Server() {
  (void)Shutdown();
  WaitForRequests();
  std::lock_guard<std::mutex> lock(background_mu_);
  background_.clear();  // joins them
}

Server& Server::WithJobsChangedHook(std::function<void()> fn) {
  on_jobs_changed_ = std::move(fn);
  return *this;
}

Server& Server::WithPersonalityPath(std::string path) {
  personality_path_ = std::move(path);
  return *this;
}

Server& Server::WithTerminal(std::string config_dir, std::string token) {
  return WithTerminal(std::move(config_dir), std::move(token), TerminalOptions{});
}

Server& Server::WithTerminal(std::string config_dir, std::string token,
                             const TerminalOptions& options) {
  // Setting term_ is also what makes Authorization accept the daemon token. The folder is used
  // twice here, so it is not moved.
  term_ = TerminalState{std::move(token), base::JoinPath(config_dir, "terminal-enabled"),
                        std::make_shared<TerminalRoutes>(config_dir, options)};
  return *this;
}

Server& Server::WithAccess(AccessConfig access) {
  access_ = std::move(access);
  return *this;
}

Server& Server::WithServerOptions(ServerOptions options) {
  http_options_ = options;
  return *this;
}

Server& Server::WithSources(sources::Registry* sources) {
  sources_ = sources;
  return *this;
}

// Only redirects status_; the service built by the constructor stays in own_status_ until the
// server goes.
Server& Server::WithStatus(status::Service* status) {
  status_ = status;
  return *this;
}

// The router takes the first match, so a new pattern must not come after one that already covers
// its paths. "/v1/jobs/status" and "/v1/jobs/{id}/status" do not compete: they have three and four
// segments.
void Server::BuildRoutes() {
  // Turns a member function into a Handler. Handlers that take a second argument, such as the
  // enabled flag, need a lambda of their own.
  auto bind = [this](Response (Server::*fn)(const Request&)) {
    return [this, fn](const Request& r) { return (this->*fn)(r); };
  };
  Router& t = router_;
  t.Handle("GET", "/api/health", bind(&Server::HandleHealth));
  t.Handle("GET", "/api/status", bind(&Server::HandleStatus));
  t.Handle("GET", "/api/jobs", bind(&Server::HandleListJobs));
  t.Handle("POST", "/api/jobs", bind(&Server::HandleCreateJob));
  t.Handle("GET", "/api/jobs/{id}", bind(&Server::HandleGetJob));
  t.Handle("PATCH", "/api/jobs/{id}", bind(&Server::HandlePatchJob));
  t.Handle("DELETE", "/api/jobs/{id}", bind(&Server::HandleDeleteJob));
  t.Handle("POST", "/api/jobs/{id}/enable",
           [this](const Request& r) { return HandleSetEnabled(r, true); });
  t.Handle("POST", "/api/jobs/{id}/disable",
           [this](const Request& r) { return HandleSetEnabled(r, false); });
  t.Handle("POST", "/api/jobs/{id}/trigger", bind(&Server::HandleTrigger));
  t.Handle("POST", "/api/jobs/{id}/kill", bind(&Server::HandleKill));
  t.Handle("POST", "/api/jobs/{id}/start", bind(&Server::HandleStart));
  t.Handle("POST", "/api/jobs/{id}/stop", bind(&Server::HandleStop));
  t.Handle("GET", "/api/jobs/{id}/runs", bind(&Server::HandleJobRuns));
  t.Handle("GET", "/api/runs", bind(&Server::HandleListRuns));
  t.Handle("GET", "/api/runs/{id}", bind(&Server::HandleGetRun));
  t.Handle("POST", "/api/runs/{id}/resolve", bind(&Server::HandleResolveRun));
  t.Handle("DELETE", "/api/runs/{id}", bind(&Server::HandleDeleteRun));
  t.Handle("GET", "/api/auth", bind(&Server::HandleAuthState));
  t.Handle("GET", "/api/job-control/jobs", bind(&Server::HandleDraftList));
  t.Handle("POST", "/api/job-control/jobs", bind(&Server::HandleDraftCreate));
  t.Handle("GET", "/api/job-control/jobs/{id}", bind(&Server::HandleDraftGet));
  t.Handle("PUT", "/api/job-control/jobs/{id}", bind(&Server::HandleDraftUpdate));
  t.Handle("POST", "/api/job-control/jobs/{id}/validate", bind(&Server::HandleDraftValidate));
  t.Handle("POST", "/api/job-control/jobs/{id}/enable",
           [this](const Request& r) { return HandleDraftSetEnabled(r, true); });
  t.Handle("POST", "/api/job-control/jobs/{id}/disable",
           [this](const Request& r) { return HandleDraftSetEnabled(r, false); });
  t.Handle("GET", "/api/sources", bind(&Server::HandleSources));
  t.Handle("GET", "/v1/jobs/status", bind(&Server::HandleStatusList));
  t.Handle("GET", "/v1/jobs/{id}/status", bind(&Server::HandleStatusGet));
  t.Handle("GET", "/v1/jobs/{id}/runs", bind(&Server::HandleStatusRuns));
  t.Handle("POST", "/v1/jobs/{id}/actions/{verb}", bind(&Server::HandleJobAction));
  t.Handle("GET", "/api/personality", bind(&Server::HandleGetPersonality));
  t.Handle("POST", "/api/personality/select", bind(&Server::HandleSelectPersonality));
  t.Handle("POST", "/api/personality/auto", bind(&Server::HandleAutoPersonality));
  t.Handle("POST", "/api/personality/refresh", bind(&Server::HandleRefreshPersonality));
  t.Handle("GET", "/theme-assets/{id}/poster.png", bind(&Server::HandlePoster));
  t.Handle("POST", "/api/pair/exchange", bind(&Server::HandlePairExchange));
  t.Handle("GET", "/api/pair/browsers", bind(&Server::HandlePairBrowsers));
  t.Handle("DELETE", "/api/pair/browsers/{id}", bind(&Server::HandlePairRevoke));
  BuildCloudRoutes();
  BuildUpdateRoutes();
  AddTerminalRoutes();
  // What no route names is a page of the embedded tree, or absent.
  t.SetFallback(&ServeFiles);
}

// CORS is the outer layer, so a refusal by the guard goes back through it just like an answer from
// a route.
Response Server::Handle(Request& r) {
  return WithCORS(access_, r, [this](Request& cr) {
    return WithLocalGuard(access_, cr, [this](Request& gr) { return router_.Serve(gr); });
  });
}

uint64_t Server::BodyLimit(std::string_view method, std::string_view target) const {
  return router_.BodyLimit(method, target);
}

// The daemon token is compared first, so a request that carries it never reaches Verify and its
// side effect. Without a terminal only paired browsers can be authorised; without pairing, only
// the daemon token.
Server::Bearer Server::Authorization(const Request& r) const {
  const std::string presented = daemontoken::BearerFromHeader(r.Header("Authorization"));
  if (term_.has_value() && daemontoken::Equal(presented, term_->token)) {
    return Bearer::kDaemonToken;
  }
  // A check by the pairing manager also extends that browser's life.
  if (pairing_ != nullptr && pairing_->Verify(presented)) return Bearer::kPairedBrowser;
  return Bearer::kNone;
}

// Blocks in Serve until the server is shut down. Call it once per server: a second call would
// replace http_ and destroy the HttpServer that the first is still running.
base::Status Server::ServeListener(Listener listener) {
  HttpServer* http = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A Shutdown that came before serving is honoured here; without the flag the server would
    // start after it had been told to stop.
    if (shut_down_) return base::Unexpected(ErrServerClosed);
    http_ = std::make_unique<HttpServer>(
        http_options_,
        [this](Request& r) {
          // Ends at shutdown, or when the caller's connection does.
          const base::Context connection = r.ctx;
          // The new context hangs under root_ctx_, which covers shutdown. The connection's end is
          // a second source, tied in by the OnDone callback, whose registration is held until
          // Handle returns. The connection's context is copied first because this line overwrites
          // r.ctx.
          r.ctx = root_ctx_.WithCancel();
          base::DoneRegistration gone = connection.OnDone([ctx = r.ctx] { ctx.Cancel(); });
          return Handle(r);
        },
        [this](std::string_view method, std::string_view target) {
          return BodyLimit(method, target);
        },
        &AcceptPeer,
        // A request the guard refuses is refused before its body is read:
        // a page of any site could otherwise make the daemon take in a body
        // up to the route's limit with each request.
        [this](Request& head) { return RefuseOnHead(access_, head); });
    http = http_.get();
  }
  // Runs outside the lock: Shutdown needs mu_ to stop this very call, and would wait forever if it
  // were held here.
  return http->Serve(std::move(listener));
}

// Flag and http_ are handled under one lock, so either ServeListener sees the flag and gives up,
// or this call sees its HttpServer and shuts it down. The destructor calls this again after an
// explicit Shutdown, so it must bear repeating.
base::Status Server::Shutdown() {
  std::lock_guard<std::mutex> lock(mu_);
  shut_down_ = true;
  root_ctx_.Cancel();
  if (http_) http_->Shutdown();
  return {};
}

void Server::ShutdownTerminal() {
  if (term_) term_->routes->KillAll();
}

// Returns at once if serving never began. The wait itself is done without mu_, so that Shutdown is
// not held up by a slow handler.
void Server::WaitForRequests() {
  HttpServer* http;
  {
    std::lock_guard<std::mutex> lock(mu_);
    http = http_.get();
  }
  // http_ is never reset, so the pointer stays good after the lock.
  if (http) http->WaitForHandlers();
}

void Server::JobsChanged() const {
  if (on_jobs_changed_) on_jobs_changed_();
}

// Touches no service, so it answers even when the server was built with null pointers.
Response Server::HandleHealth(const Request&) {
  json::Writer w;
  w.BeginObject().Key("status").String("ok").Key("version").String(Version()).EndObject();
  return JSONResponse(200, w.Take());
}

// Works without a store or a clock: the count is then 0 and "upcoming" an empty array. The store
// is asked before any JSON is written, so a failed read gives a clean 500 and not half a document.
Response Server::HandleStatus(const Request&) {
  int64_t active = 0;
  if (store_) {
    auto count = store_->ActiveRunCount();
    if (!count) return ErrorResponse(500, count.error().message());
    active = *count;
  }
  // Taken once and used for both the theme and the quote, so the two cannot fall on different days
  // when a request straddles midnight.
  const base::Time now = base::Time::Now();
  const theme::Theme th = theme::Effective(theme::LoadSelection(personality_path_), now);
  std::vector<scheduler::Upcoming> upcoming;
  if (clock_) upcoming = clock_->Upcoming(0);

  json::Writer w;
  w.BeginObject();
  w.Key("scheduler_running").Bool(true);
  w.Key("active_runs").Int(active);
  w.Key("started_at").String(base::FormatRFC3339(started_at_));
  w.Key("upcoming").BeginArray();
  for (const auto& u : upcoming) {
    w.BeginObject();
    w.Key("job_id").String(u.JobID);
    w.Key("job_name").String(u.JobName);
    w.Key("next_run_at").String(base::FormatRFC3339(u.NextRunAt));
    w.EndObject();
  }
  w.EndArray();
  w.Key("theme").BeginObject();
  w.Key("id").String(th.ID);
  w.Key("display_name").String(th.DisplayName);
  w.Key("tagline").String(th.Tagline);
  w.Key("ready_line").String(theme::RandomReadyLine(th));
  w.Key("quote").String(theme::QuoteOfTheDay(th, now));
  w.Key("has_portrait").Bool(th.HasPortrait);
  w.Key("has_template").Bool(th.HasTemplate);
  w.EndObject();
  w.Key("hostname").String(platform::HostName());
  w.EndObject();
  return JSONResponse(200, w.Take());
}

Response Server::HandleAuthState(const Request& r) {
  // Reads the session at Clerk at most once a minute; a failure still
  // answers with what is known.
  if (auth_) (void)auth_->Refresh(r.ctx);
  // Read after the refresh, so that the answer includes what it brought. Without an auth store a
  // default State is sent, still with 200.
  const clerkauth::State state = auth_ ? auth_->State() : clerkauth::State{};
  return JSONResponse(200, clerkauth::StateJSON(state));
}

}  // namespace vellicor::api
