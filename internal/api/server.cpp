#include "internal/api/server.h"

#include <unistd.h>

#include "internal/api/terminal_routes.h"
#include "internal/api/version.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/clerkauth/clerkauth.h"
#include "internal/daemontoken/daemontoken.h"
#include "internal/scheduler/clock.h"
#include "internal/store/store.h"
#include "internal/theme/theme.h"

namespace vellicor::api {

namespace json = base::json;

namespace {

std::string HostName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace

bool AcceptPeer(Endpoint self, Endpoint peer) {
  auto uid = PeerUid(self, peer);
  if (!uid) {
    base::Logf("api: refused connection from {}: cannot tell who opened it: {}",
               FormatEndpoint(peer), uid.error());
    return false;
  }
  if (*uid != geteuid()) {
    base::Logf("api: refused connection from {}: it belongs to uid {}, not to this daemon's uid {}",
               FormatEndpoint(peer), *uid, geteuid());
    return false;
  }
  return true;
}

Server::Server(store::Store* store, scheduler::Dispatcher* dispatcher, scheduler::Clock* clock,
               clerkauth::Store* auth)
    : store_(store),
      dispatcher_(dispatcher),
      clock_(clock),
      auth_(auth),
      started_at_(base::Time::Now()),
      access_(AccessConfigFromEnv()),
      root_ctx_(base::Context::Background().WithCancel()) {
  BuildRoutes();
}

Server::~Server() {
  (void)Shutdown();
  WaitForRequests();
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

void Server::BuildRoutes() {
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
  AddTerminalRoutes();
  // Until the embedded page tree is served, what no route names is absent.
  t.SetFallback([](const Request&) { return ErrorResponse(404, "not found"); });
}

Response Server::Handle(Request& r) {
  return WithCORS(access_, r, [this](Request& cr) {
    return WithLocalGuard(access_, cr, [this](Request& gr) { return router_.Serve(gr); });
  });
}

uint64_t Server::BodyLimit(std::string_view method, std::string_view target) const {
  return router_.BodyLimit(method, target);
}

Server::Bearer Server::Authorization(const Request& r) const {
  const std::string presented = daemontoken::BearerFromHeader(r.Header("Authorization"));
  if (term_.has_value() && daemontoken::Equal(presented, term_->token)) {
    return Bearer::kDaemonToken;
  }
  return Bearer::kNone;
}

base::Status Server::ServeListener(Listener listener) {
  HttpServer* http = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (shut_down_) return base::Unexpected(ErrServerClosed);
    http_ = std::make_unique<HttpServer>(
        http_options_,
        [this](Request& r) {
          r.ctx = root_ctx_.WithCancel();
          return Handle(r);
        },
        [this](std::string_view method, std::string_view target) {
          return BodyLimit(method, target);
        },
        &AcceptPeer);
    http = http_.get();
  }
  return http->Serve(std::move(listener));
}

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

Response Server::HandleHealth(const Request&) {
  json::Writer w;
  w.BeginObject().Key("status").String("ok").Key("version").String(Version()).EndObject();
  return JSONResponse(200, w.Take());
}

Response Server::HandleStatus(const Request&) {
  int64_t active = 0;
  if (store_) {
    auto count = store_->ActiveRunCount();
    if (!count) return ErrorResponse(500, count.error().message());
    active = *count;
  }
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
  w.Key("hostname").String(HostName());
  w.EndObject();
  return JSONResponse(200, w.Take());
}

Response Server::HandleAuthState(const Request&) {
  const clerkauth::State state = auth_ ? auth_->State() : clerkauth::State{};
  return JSONResponse(200, clerkauth::StateJSON(state));
}

}  // namespace vellicor::api
