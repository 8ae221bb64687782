// The job-control draft routes: jobs defined as whole, strictly read
// drafts, every broken rule reported at once; new jobs are created
// disabled, and only a disabled, idle job may be redefined.
#include <fmt/format.h>

#include "internal/api/errors.h"
#include "internal/api/server.h"
#include "internal/jobcontrol/service.h"
#include "internal/store/store.h"

namespace vellicor::api {

namespace {

// 422 with a validation report of the refused draft's messages.
std::optional<Response> ValidationAnswer(const base::Error& e) {
  // Empty for an error of another kind, so a caller can try this first and then go on to its own
  // checks for name conflicts and job state.
  if (!e.Is(jobcontrol::ErrInvalid)) return std::nullopt;
  jobcontrol::ValidationResult r;
  r.Errors = jobcontrol::ValidationErrors(e);
  return JSONResponse(422, jobcontrol::ToJSON(r));
}

// {"job": the job as the resource routes show it}.
Response JobControlResponse(int status, const store::Job& job) {
  // AppendJobJSON adds to the end of the string it is given, so the opening key must already be
  // there and the closing brace follows.
  std::string out = "{\"job\":";
  apidto::AppendJobJSON(out, job);
  out += '}';
  return JSONResponse(status, std::move(out));
}

// 404 "job not found", or 500 with the error's text.
Response LookupError(const base::Error& e) {
  if (e.Is(store::ErrNotFound)) return ErrorResponse(404, "job not found");
  return ErrorResponse(500, e.message());
}

}  // namespace

Response Server::HandleDraftList(const Request&) {
  // JobControl builds a fresh Service for this call; true hands it the on_jobs_changed_ callback,
  // where false would give it an empty one.
  auto jobs = JobControl(true).List();
  if (!jobs) return ErrorResponse(500, jobs.error().message());
  return JSONResponse(200, jobcontrol::JobViews(*jobs));
}

Response Server::HandleDraftCreate(const Request& r) {
  auto draft = jobcontrol::DecodeDraft(r.body);
  // A body that can't be decoded and a draft that breaks rules both answer 422, but with different
  // bodies: a detail text here, a validation report from ValidationAnswer below.
  if (!draft) return ErrorResponse(422, "invalid request body: " + draft.error().message());
  auto job = JobControl(true).CreateDraft(*draft);
  if (!job) {
    if (auto answer = ValidationAnswer(job.error())) return *answer;
    if (job.error().Is(store::ErrNameExists)) {
      // The name comes from the decoded draft: "backup" gives "a job named 'backup' already
      // exists".
      return ErrorResponse(409, fmt::format("a job named '{}' already exists", draft->Name));
    }
    return ErrorResponse(500, job.error().message());
  }
  return JobControlResponse(201, *job);
}

Response Server::HandleDraftGet(const Request& r) {
  auto job = JobControl(true).Get(r.Param("id"));
  if (!job) return LookupError(job.error());
  return JSONResponse(200, jobcontrol::JobView(*job));
}

Response Server::HandleDraftUpdate(const Request& r) {
  auto draft = jobcontrol::DecodeDraft(r.body);
  if (!draft) return ErrorResponse(422, "invalid request body: " + draft.error().message());
  auto job = JobControl(true).UpdateDraft(r.Param("id"), *draft);
  if (!job) {
    const base::Error& e = job.error();
    if (auto answer = ValidationAnswer(e)) return *answer;
    if (e.Is(store::ErrNameExists))
      return ErrorResponse(409, "a job with that name already exists");
    // These two conflicts depend on the job's state rather than on the draft, so the same request
    // can succeed once the job is disabled and has no open run.
    if (e.Is(store::ErrJobEnabled)) {
      return ErrorResponse(409, "disable the job before updating its draft definition");
    }
    if (e.Is(store::ErrJobHasOpenRun)) {
      return ErrorResponse(409,
                           "stop the running or orphaned job before updating its draft definition");
    }
    // What is left is a missing job, answered 404, or an unexpected failure, answered 500 with its
    // text.
    return LookupError(e);
  }
  return JobControlResponse(200, *job);
}

Response Server::HandleDraftValidate(const Request& r) {
  auto report = JobControl(true).Validate(r.Param("id"));
  if (!report) return LookupError(report.error());
  // The answer is 200 whatever the report says about the job; an error status means that no report
  // could be made.
  return JSONResponse(200, jobcontrol::ToJSON(*report));
}

// Serves both switches, with the caller choosing the direction. Unlike HandleSetEnabled, it passes
// the change callback to the service and answers with the JobView form.
Response Server::HandleDraftSetEnabled(const Request& r, bool enabled) {
  auto job = JobControl(true).SetEnabled(r.Param("id"), enabled);
  if (!job) return LookupError(job.error());
  return JSONResponse(200, jobcontrol::JobView(*job));
}

}  // namespace vellicor::api
