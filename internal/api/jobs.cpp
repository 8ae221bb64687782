// The job resource routes: list, create, read, change and delete jobs,
// switch them on and off, and trigger, start, stop and kill their runs.
#include <fmt/format.h>

#include "internal/api/errors.h"
#include "internal/api/records.h"
#include "internal/api/server.h"
#include "internal/base/jobvalues.h"
#include "internal/base/json_writer.h"
#include "internal/base/memory.h"
#include "internal/jobcontrol/service.h"
#include "internal/scheduler/clock.h"
#include "internal/scheduler/dispatcher.h"
#include "internal/store/store.h"

namespace vellicor::api {

namespace json = base::json;

namespace {

Response JobResponse(int status, const store::Job& job) {
  std::string out;
  apidto::AppendJobJSON(out, job);
  return JSONResponse(status, std::move(out));
}

// The dispatcher's answer with its keys in ascending order, as every ad-hoc
// object of the API; run_id and message only when not empty.
std::string DispatchJSON(const scheduler::DispatchResult& d, std::optional<bool> enabled) {
  json::Writer w;
  w.BeginObject();
  if (enabled) w.Key("enabled").Bool(*enabled);
  if (!d.Message.empty()) w.Key("message").String(d.Message);
  if (!d.RunID.empty()) w.Key("run_id").String(d.RunID);
  w.Key("status").String(d.Status);
  w.EndObject();
  return w.Take();
}

}  // namespace

namespace {
// The job list, shared with the cache: sent without a copy.
Response ListResponse(std::shared_ptr<const std::string> body) {
  Response r;
  r.SetHeader("Content-Type", "application/json");
  r.shared_body = std::move(body);
  return r;
}
}  // namespace

jobcontrol::Service Server::JobControl(bool notify) const {
  jobcontrol::Service control(*store_, clock_, notify ? on_jobs_changed_ : std::function<void()>{});
  control.WithDispatcher(dispatcher_);
  return control;
}

Response Server::HandleListJobs(const Request& r) {
  const std::optional<bool> enabled = BoolQueryParam(r, "enabled");
  const size_t slot = !enabled ? 0 : (*enabled ? 1 : 2);
  // Read before listing: a change that commits meanwhile moves the number
  // on, so the entry is refreshed at the next request.
  const uint64_t generation = store_->JobsGeneration();
  std::shared_ptr<const std::string> cached;
  {
    std::lock_guard<std::mutex> lock(list_mu_);
    const CachedList& c = list_cache_[slot];
    if (c.body && c.generation == generation) cached = c.body;
  }
  if (cached) return ListResponse(std::move(cached));
  auto count = store_->CountJobs(enabled);
  if (!count) return ErrorResponse(500, count.error().message());
  // Each job is written as it is read, so the jobs are never all held
  // beside their text. Room for the whole answer up front: growing a large
  // buffer step by step costs more than writing it, and each step would
  // stay behind in the heap.
  std::string out;
  out.reserve(static_cast<size_t>(*count) * 768 + 2);
  out += '[';
  auto listed = store_->ForEachJob(enabled, [&out](const store::Job& job) {
    if (out.size() > 1) out += ',';
    apidto::AppendJobJSON(out, job);
  });
  if (!listed) return ErrorResponse(500, listed.error().message());
  out += "]\n";  // the whole answer, as JSONResponse would make it
  auto body = std::make_shared<const std::string>(std::move(out));
  {
    std::lock_guard<std::mutex> lock(list_mu_);
    list_cache_[slot] = CachedList{generation, body};
  }
  if (body->size() >= base::kLargeTransientBytes) base::ReleaseFreeMemory();
  return ListResponse(std::move(body));
}

Response Server::HandleCreateJob(const Request& r) {
  auto req = apidto::ParseJobCreateRequest(r.body);
  if (!req) return ErrorResponse(422, "invalid request body: " + req.error().message());
  auto job = JobControl(false).CreateJob(*req);
  if (!job) {
    if (job.error().Is(store::ErrNameExists)) {
      return ErrorResponse(409, fmt::format("a job named '{}' already exists", req->Name));
    }
    return JobErrorResponse(job.error());
  }
  return JobResponse(201, *job);
}

Response Server::HandleGetJob(const Request& r) {
  auto job = store_->GetJob(r.Param("id"));
  if (!job) return JobErrorResponse(job.error());
  return JobResponse(200, *job);
}

Response Server::HandlePatchJob(const Request& r) {
  auto req = apidto::ParseJobCreateRequest(r.body);
  if (!req) return ErrorResponse(422, "invalid request body: " + req.error().message());
  auto job = JobControl(false).PatchJob(r.Param("id"), *req);
  if (!job) {
    if (job.error().Is(store::ErrNameExists)) {
      return ErrorResponse(409, "a job with that name already exists");
    }
    return JobErrorResponse(job.error());
  }
  return JobResponse(200, *job);
}

Response Server::HandleDeleteJob(const Request& r) {
  if (auto st = JobControl(false).DeleteJob(r.Param("id")); !st) {
    return JobErrorResponse(st.error());
  }
  return NoContent();
}

Response Server::HandleSetEnabled(const Request& r, bool enabled) {
  auto job = JobControl(false).SetEnabled(r.Param("id"), enabled);
  if (!job) return JobErrorResponse(job.error());
  return JobResponse(200, *job);
}

Response Server::HandleTrigger(const Request& r) {
  auto job = store_->GetJob(r.Param("id"));
  if (!job) return JobErrorResponse(job.error());
  const scheduler::DispatchResult d = dispatcher_->Dispatch(*job, scheduler::kTriggerAPI);
  return JSONResponse(200, DispatchJSON(d, std::nullopt));
}

Response Server::HandleStart(const Request& r) {
  const std::string& id = r.Param("id");
  auto job = store_->GetJob(id);
  if (!job) return JobErrorResponse(job.error());
  if (job->Kind != base::kKindService) {
    return ErrorResponse(409, "start is only available for service jobs; use trigger for tasks");
  }
  auto updated = JobControl(true).SetEnabled(id, true);
  if (!updated) return ErrorResponse(500, updated.error().message());
  const scheduler::DispatchResult d = dispatcher_->Dispatch(*updated, scheduler::kTriggerAPI);
  return JSONResponse(200, DispatchJSON(d, true));
}

namespace {
std::string StopJSON(bool was_running) {
  json::Writer w;
  w.BeginObject()
      .Key("enabled")
      .Bool(false)
      .Key("status")
      .String("stopped")
      .Key("was_running")
      .Bool(was_running)
      .EndObject();
  return w.Take();
}
}  // namespace

Response Server::HandleStop(const Request& r) {
  const std::string& id = r.Param("id");
  auto updated = JobControl(true).SetEnabled(id, false);
  if (!updated) return JobErrorResponse(updated.error());
  const base::Context ctx =
      r.ctx.WithTimeout(std::chrono::seconds(updated->StopGraceSeconds) + std::chrono::seconds(10));
  auto st = dispatcher_->Stop(ctx, id, store::kStatusStopped);
  if (st) return JSONResponse(200, StopJSON(true));
  const base::Error& e = st.error();
  if (e.Is(scheduler::ErrNotRunning)) return JSONResponse(200, StopJSON(false));
  if (e.Is(scheduler::ErrOwnershipUnverified)) {
    return ErrorResponse(409, "job disabled; " + scheduler::ErrOwnershipUnverified.message());
  }
  return JobErrorResponse(e);
}

Response Server::HandleKill(const Request& r) {
  const std::string& id = r.Param("id");
  auto job = store_->GetJob(id);
  if (!job) return JobErrorResponse(job.error());
  auto st = dispatcher_->Stop(r.ctx, id, store::kStatusStopped);
  if (st) {
    json::Writer w;
    w.BeginObject().Key("status").String("killed").EndObject();
    return JSONResponse(200, w.Take());
  }
  return JobErrorResponse(st.error());
}

}  // namespace vellicor::api
