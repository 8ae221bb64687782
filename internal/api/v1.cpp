// The machine-facing routes: versioned job status documents, a paged run
// history and typed job actions whose answers carry machine-readable
// codes; and the allow-list of remote page sources.
#include "internal/api/server.h"
#include "internal/base/json_writer.h"
#include "internal/jobaction/jobaction.h"
#include "internal/jobcontrol/service.h"
#include "internal/sources/sources.h"
#include "internal/status/status.h"

namespace vellicor::api {

namespace json = base::json;

namespace {

// The typed error body of the action route: {"detail", "code", "action"}
// and, after a failed attempt, the job's "status".
Response Typed(int status, std::string_view detail, std::string_view code, std::string_view action,
               const std::optional<status::JobStatus>& job_status = std::nullopt) {
  // The members come out in a fixed order, detail, code, action, status, and clients may compare
  // whole bodies. An empty action is left out rather than written as an empty string.
  json::Writer w;
  w.BeginObject();
  w.Key("detail").String(detail);
  w.Key("code").String(code);
  if (!action.empty()) w.Key("action").String(action);
  if (job_status) {
    w.Key("status");
    status::AppendJSON(w, *job_status);
  }
  w.EndObject();
  return JSONResponse(status, w.Take());
}

// Maps the code of a failed attempt to an HTTP status. A code without a line of its own falls
// through to 409, so a new code must be added here if it needs another status.
int FailedStatus(std::string_view code) {
  if (code == "timed_out") return 504;
  if (code == "execution_error") return 500;
  if (code == "no_trackable_pid") return 422;
  return 409;
}

}  // namespace

// Builds the executor on first use. call_once makes handlers that arrive together wait for one
// construction; later calls only return the reference. The two adapters must be set before the
// executor, which is constructed from them.
jobaction::Executor& Server::JobActions() {
  std::call_once(actions_once_, [this] {
    action_status_ = jobaction::StatusOf(*status_);
    action_runner_ = jobaction::RunnerOf(*dispatcher_);
    actions_ = std::make_unique<jobaction::Executor>(
        *store_, *action_status_, *action_runner_, [this](const std::string& id, bool enabled) {
          // The executor's callback wants only success or failure, so the job that SetEnabled
          // returns is dropped and just its error is passed on.
          auto job = JobControl(true).SetEnabled(id, enabled);
          if (!job) return base::Status(base::Unexpected(job.error()));
          return base::Status();
        });
  });
  return *actions_;
}

Response Server::HandleStatusList(const Request&) {
  auto doc = status_->List();
  if (!doc) return ErrorResponse(500, doc.error().message());
  return JSONResponse(200, status::ToJSON(*doc));
}

Response Server::HandleStatusGet(const Request& r) {
  auto doc = status_->Get(r.Param("id"));
  if (!doc) {
    if (doc.error().Is(status::ErrJobNotFound)) return ErrorResponse(404, "Job not found");
    return ErrorResponse(500, doc.error().message());
  }
  return JSONResponse(200, status::ToJSON(*doc));
}

Response Server::HandleStatusRuns(const Request& r) {
  // The limit is checked before the job is looked up: limit=0 on an unknown job answers 400, not
  // 404.
  auto limit = status::ValidateLimit(r.Query("limit").value_or(""));
  if (!limit) return ErrorResponse(400, limit.error().message());
  auto page = status_->Runs(r.Param("id"), r.Query("cursor").value_or(""), *limit);
  if (!page) {
    const base::Error& e = page.error();
    if (e.Is(status::ErrJobNotFound)) return ErrorResponse(404, "Job not found");
    if (e.Is(status::ErrInvalidCursor)) return ErrorResponse(400, e.message());
    return ErrorResponse(500, e.message());
  }
  return JSONResponse(200, status::ToJSON(*page));
}

Response Server::HandleJobAction(const Request& r) {
  const std::string& verb = r.Param("verb");
  // The verb is judged before the id is used, so an unknown verb answers 400 with the supported
  // verbs even for a job that does not exist.
  if (!jobaction::Executable(verb)) {
    json::Writer w;
    w.BeginObject().Key("detail").String("unknown action").Key("code").String("unknown_action");
    w.Key("supported").BeginArray();
    for (const std::string& v : jobaction::Verbs()) w.String(v);
    w.EndArray().EndObject();
    return JSONResponse(400, w.Take());
  }
  auto result = JobActions().Execute(r.ctx, r.Param("id"), verb);
  if (result) return JSONResponse(200, jobaction::ToJSON(*result));
  const base::Error& e = result.error();
  if (e.Is(jobaction::ErrJobNotFound)) return Typed(404, "job not found", "job_not_found", verb);
  // A rejection carries no status member; only a failed attempt below passes the job's status on.
  if (const auto* rejected = e.As<jobaction::Rejected>()) {
    return Typed(409, rejected->Reason, rejected->Code, verb);
  }
  if (const auto* failed = e.As<jobaction::Failed>()) {
    // The underlying error's message is preferred; Err may be null, and then the outer error's
    // message serves as the detail.
    return Typed(FailedStatus(failed->Code), failed->Err ? failed->Err->message() : e.message(),
                 failed->Code, verb, failed->Status);
  }
  if (e.Is(base::ErrCanceled) || e.Is(base::ErrDeadlineExceeded)) {
    return Typed(408, "request canceled before the action started; nothing was changed",
                 "request_canceled", verb);
  }
  // Errors of no known type share the code execution_error with failed attempts, but come without
  // a status.
  return Typed(500, e.message(), "execution_error", verb);
}

Response Server::HandleSources(const Request&) {
  // Without a registry the answer keeps the shape of a real snapshot, so clients need no special
  // case.
  if (sources_ == nullptr) {
    return JSONResponse(200, R"({"path":"","exists":false,"sources":[]})");
  }
  return JSONResponse(200, sources::ToJSON(sources_->GetSnapshot()));
}

}  // namespace vellicor::api
