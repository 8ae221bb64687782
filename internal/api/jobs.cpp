// The job resource routes: list, create, read, change and delete jobs,
// switch them on and off, and trigger, start, stop and kill their runs.
#include <fmt/format.h>

#include "internal/api/records.h"
#include "internal/api/server.h"
#include "internal/base/json.h"
#include "internal/scheduler/clock.h"
#include "internal/scheduler/dependency.h"
#include "internal/scheduler/dispatcher.h"
#include "internal/store/store.h"

namespace vellicor::api {

namespace json = base::json;

namespace {

constexpr std::string_view kJobNotFound = "job not found";

Response JobResponse(int status, const store::Job& job) {
  std::string out;
  AppendJobJSON(out, job);
  return JSONResponse(status, std::move(out));
}

// 404 for an unknown job, 500 with the error's text otherwise.
Response JobLookupError(const base::Error& e) {
  if (e.Is(store::ErrNotFound)) return ErrorResponse(404, kJobNotFound);
  return ErrorResponse(500, e.message());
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

// Why a job's definition may not change or the job may not go: a run
// that is "running", or "orphaned" with a process not proven dead. Empty
// when nothing blocks. The answer begins with `refusal` and names the routes
// that clear the way.
std::string Server::RunBlocker(const std::string& job_id, std::string_view refusal,
                               std::optional<base::Error>* error) {
  auto runs = store_->BlockingRunsForJob(job_id);
  if (!runs) {
    *error = runs.error();
    return "";
  }
  for (const store::Run& run : *runs) {
    if (run.Status == store::kStatusRunning) {
      return fmt::format(
          "{} (POST /api/jobs/{}/stop); if the process of run {} is already gone, resolve it "
          "with POST /api/runs/{}/resolve",
          refusal, job_id, run.ID, run.ID);
    }
    const scheduler::RunLiveness liveness = dispatcher_->InspectRun(&run);
    if (liveness != scheduler::RunLivenessDead) {
      return fmt::format(
          "{}; run {} is orphaned and its process is {}: resolve it first (POST "
          "/api/runs/{}/resolve)",
          refusal, run.ID, scheduler::String(liveness), run.ID);
    }
  }
  return "";
}

Response Server::HandleListJobs(const Request& r) {
  const std::optional<bool> enabled = BoolQueryParam(r, "enabled");
  const size_t slot = !enabled ? 0 : (*enabled ? 1 : 2);
  // Read before listing: a change that commits meanwhile moves the number
  // on, so the entry is refreshed at the next request.
  const uint64_t generation = store_->JobsGeneration();
  {
    std::lock_guard<std::mutex> lock(list_mu_);
    const CachedList& c = list_cache_[slot];
    if (c.valid && c.generation == generation) return JSONResponse(200, std::string(c.body));
  }
  auto jobs = store_->ListJobs(enabled);
  if (!jobs) return ErrorResponse(500, jobs.error().message());
  std::string out;
  // Room for the whole answer up front: growing a large buffer step by
  // step costs more than writing it.
  out.reserve(jobs->size() * 768 + 2);
  out += '[';
  for (size_t i = 0; i < jobs->size(); ++i) {
    if (i > 0) out += ',';
    AppendJobJSON(out, (*jobs)[i]);
  }
  out += ']';
  {
    std::lock_guard<std::mutex> lock(list_mu_);
    list_cache_[slot] = CachedList{generation, true, out};
  }
  return JSONResponse(200, std::move(out));
}

Response Server::HandleCreateJob(const Request& r) {
  auto req = ParseJobCreateRequest(r.body);
  if (!req) return ErrorResponse(422, "invalid request body: " + req.error().message());
  if (auto m = Validate(*req); !m.empty()) return ErrorResponse(422, m);
  if (req->DependsOnJobID && !req->DependsOnJobID->empty()) {
    if (auto st = scheduler::ValidateDependency(*store_, "", *req->DependsOnJobID); !st) {
      return ErrorResponse(422, st.error().message());
    }
  }
  store::Job job = ToStoreJob(*req);
  if (auto st = store_->CreateJob(job); !st) {
    if (st.error().Is(store::ErrNameExists)) {
      return ErrorResponse(409, fmt::format("a job named '{}' already exists", req->Name));
    }
    return ErrorResponse(500, st.error().message());
  }
  if (job.Enabled && clock_) clock_->Register(job);
  return JobResponse(201, job);
}

Response Server::HandleGetJob(const Request& r) {
  auto job = store_->GetJob(r.Param("id"));
  if (!job) return JobLookupError(job.error());
  return JobResponse(200, *job);
}

Response Server::HandlePatchJob(const Request& r) {
  const std::string& id = r.Param("id");
  auto parsed = ParseJobCreateRequest(r.body);
  if (!parsed) return ErrorResponse(422, "invalid request body: " + parsed.error().message());
  const JobCreateRequest& q = *parsed;

  // 1. The patch, key by key.
  store::JobPatch p;
  if (!q.Name.empty()) p.Name = q.Name;
  if (!q.TriggerType.empty()) p.TriggerType = q.TriggerType;
  if (!q.ScheduleType.empty()) p.ScheduleType = q.ScheduleType;
  auto set_text = [](store::TextEdit& edit, const std::optional<std::string>& v) {
    if (v) edit = store::TextEdit::Set(*v);
  };
  set_text(p.Description, q.Description);
  set_text(p.Command, q.Command);
  set_text(p.HTTPURL, q.HTTPURL);
  set_text(p.HTTPMethod, q.HTTPMethod);
  set_text(p.SecretsOrgSlug, q.SecretsOrgSlug);
  set_text(p.StopCommand, q.StopCommand);
  set_text(p.HTTPPayload, q.HTTPPayload);
  set_text(p.ScheduleConfig, q.ScheduleConfig);
  p.OverlapPolicy = q.OverlapPolicy;
  p.Kind = q.Kind;
  p.RestartPolicy = q.RestartPolicy;
  p.Windowed = q.Windowed;
  p.Enabled = q.Enabled;
  p.RunOnStartup = q.RunOnStartup;
  p.Singleton = q.Singleton;
  p.StopGraceSeconds = q.StopGraceSeconds;
  if (q.DependsOnJobID) {
    p.DependsOnJobID = q.DependsOnJobID->empty() ? store::TextEdit::Clear()
                                                 : store::TextEdit::Set(*q.DependsOnJobID);
  }
  if (q.HealthCheck) {
    HealthCheckResult hc = HealthCheckValue(q.HealthCheck);
    if (!hc.message.empty()) return ErrorResponse(422, hc.message);
    p.HealthCheck = store::TextEdit::From(hc.normalized);
  }

  // 2. Health check, run at start-up and dependency may change while a run
  // goes on; nothing else may.
  const bool health_only = !p.Name && !p.Description.present() && !p.TriggerType &&
                           !p.Command.present() && !p.HTTPURL.present() &&
                           !p.HTTPMethod.present() && !p.HTTPPayload.present() && !p.ScheduleType &&
                           !p.ScheduleConfig.present() && !p.OverlapPolicy && !p.Windowed &&
                           !p.Enabled && !p.SecretsOrgSlug.present() && !p.Kind && !p.Singleton &&
                           !p.RestartPolicy && !p.StopCommand.present() && !p.StopGraceSeconds;

  // 3. A new dependency must exist and must not close a cycle.
  if (p.DependsOnJobID.present() && p.DependsOnJobID.value()) {
    if (auto st = scheduler::ValidateDependency(*store_, id, *p.DependsOnJobID.value()); !st) {
      return ErrorResponse(422, st.error().message());
    }
  }

  // 4, 5. The stored job, and no run that the change could strand.
  auto stored = store_->GetJob(id);
  if (!stored) return JobLookupError(stored.error());
  const store::Job& job = *stored;
  if (!health_only) {
    std::optional<base::Error> error;
    const std::string blocker =
        RunBlocker(id, "stop the running or orphaned job before editing its definition", &error);
    if (error) return ErrorResponse(500, error->message());
    if (!blocker.empty()) return ErrorResponse(409, blocker);
  }

  // 6. The job as it would be after the patch must still be runnable.
  const std::string kind = p.Kind.value_or(job.Kind);
  const std::string restart = p.RestartPolicy.value_or(job.RestartPolicy);
  const std::string trigger = p.TriggerType.value_or(job.TriggerType);
  const bool singleton = p.Singleton.value_or(p.Kind == "service" ? true : job.Singleton);
  const int64_t grace = p.StopGraceSeconds.value_or(job.StopGraceSeconds);
  std::optional<std::string> command = job.Command;
  std::optional<std::string> url = job.HTTPURL;
  p.Command.ApplyTo(command);
  p.HTTPURL.ApplyTo(url);
  if (auto m = ValidateTrigger(trigger, command, url); !m.empty()) return ErrorResponse(422, m);
  if (auto m = ValidateLifecycleValues(kind, restart, trigger, singleton, grace); !m.empty()) {
    return ErrorResponse(422, m);
  }

  // 7. A health check only on a command service.
  std::optional<std::string> health = job.HealthCheck;
  p.HealthCheck.ApplyTo(health);
  if (health) {
    if (auto m = ValidateHealthCheckKind(kind, trigger); !m.empty()) return ErrorResponse(422, m);
  }

  // 8. A changed schedule must build.
  if (p.ScheduleType || p.ScheduleConfig.present()) {
    std::optional<std::string> config = job.ScheduleConfig;
    p.ScheduleConfig.ApplyTo(config);
    if (auto m = ValidateScheduleMessage(p.ScheduleType.value_or(job.ScheduleType), config);
        !m.empty()) {
      return ErrorResponse(422, m);
    }
  }

  // 9 to 11.
  auto updated = store_->UpdateJob(id, p);
  if (!updated) {
    if (updated.error().Is(store::ErrNotFound)) return ErrorResponse(404, kJobNotFound);
    if (updated.error().Is(store::ErrNameExists)) {
      return ErrorResponse(409, "a job with that name already exists");
    }
    return ErrorResponse(500, updated.error().message());
  }
  if (clock_) {
    clock_->Unregister(id);
    if (updated->Enabled) clock_->Register(*updated);
  }
  return JobResponse(200, *updated);
}

Response Server::HandleDeleteJob(const Request& r) {
  const std::string& id = r.Param("id");
  auto refused = [&]() -> std::optional<Response> {
    std::optional<base::Error> error;
    const std::string blocker = RunBlocker(id, "stop the running job before deleting it", &error);
    if (error) return ErrorResponse(500, error->message());
    if (!blocker.empty()) return ErrorResponse(409, blocker);
    return std::nullopt;
  };
  // A refusal leaves the schedule as it was: an interval job put back on
  // the clock would count its interval afresh.
  if (auto no = refused()) return *no;
  // Off the schedule, then checked again: a fire may have started a run
  // between the first check and the unregistering.
  if (clock_) clock_->Unregister(id);
  auto restore = [&] {
    if (!clock_) return;
    if (auto job = store_->GetJob(id); job && job->Enabled) clock_->Register(*job);
  };
  if (auto no = refused()) {
    restore();
    return *no;
  }
  if (auto st = store_->DeleteJob(id); !st) {
    if (st.error().Is(store::ErrNotFound)) return ErrorResponse(404, kJobNotFound);
    restore();
    return ErrorResponse(500, st.error().message());
  }
  return NoContent();
}

Response Server::HandleSetEnabled(const Request& r, bool enabled) {
  const std::string& id = r.Param("id");
  store::JobPatch p;
  p.Enabled = enabled;
  auto updated = store_->UpdateJob(id, p);
  if (!updated) return JobLookupError(updated.error());
  if (clock_) {
    if (enabled) {
      clock_->Register(*updated);
    } else {
      clock_->Unregister(id);
    }
  }
  // A disabled service must not come back through a restart that was
  // already pending when it was disabled.
  if (!enabled && dispatcher_) dispatcher_->CancelPendingRestart(id);
  return JobResponse(200, *updated);
}

Response Server::HandleTrigger(const Request& r) {
  auto job = store_->GetJob(r.Param("id"));
  if (!job) return JobLookupError(job.error());
  const scheduler::DispatchResult d = dispatcher_->Dispatch(*job, scheduler::kTriggerAPI);
  return JSONResponse(200, DispatchJSON(d, std::nullopt));
}

Response Server::HandleStart(const Request& r) {
  const std::string& id = r.Param("id");
  auto job = store_->GetJob(id);
  if (!job) return JobLookupError(job.error());
  if (job->Kind != "service") {
    return ErrorResponse(409, "start is only available for service jobs; use trigger for tasks");
  }
  store::JobPatch p;
  p.Enabled = true;
  auto updated = store_->UpdateJob(id, p);
  if (!updated) return ErrorResponse(500, updated.error().message());
  if (clock_) clock_->Register(*updated);
  JobsChanged();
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
  store::JobPatch p;
  p.Enabled = false;
  auto updated = store_->UpdateJob(id, p);
  if (!updated) return JobLookupError(updated.error());
  if (clock_) clock_->Unregister(id);
  JobsChanged();
  const base::Context ctx =
      r.ctx.WithTimeout(std::chrono::seconds(updated->StopGraceSeconds) + std::chrono::seconds(10));
  auto st = dispatcher_->Stop(ctx, id, store::kStatusStopped);
  if (st) return JSONResponse(200, StopJSON(true));
  const base::Error& e = st.error();
  if (e.Is(scheduler::ErrNotRunning)) return JSONResponse(200, StopJSON(false));
  if (e.Is(scheduler::ErrOwnershipUnverified)) {
    return ErrorResponse(409, "job disabled; " + scheduler::ErrOwnershipUnverified.message());
  }
  if (e.Is(scheduler::ErrNoTrackablePID)) return ErrorResponse(422, e.message());
  return ErrorResponse(500, e.message());
}

Response Server::HandleKill(const Request& r) {
  const std::string& id = r.Param("id");
  auto job = store_->GetJob(id);
  if (!job) return JobLookupError(job.error());
  auto st = dispatcher_->Stop(r.ctx, id, store::kStatusStopped);
  if (st) {
    json::Writer w;
    w.BeginObject().Key("status").String("killed").EndObject();
    return JSONResponse(200, w.Take());
  }
  const base::Error& e = st.error();
  if (e.Is(scheduler::ErrNotRunning) || e.Is(scheduler::ErrOwnershipUnverified)) {
    return ErrorResponse(409, e.message());
  }
  if (e.Is(scheduler::ErrNoTrackablePID)) return ErrorResponse(422, e.message());
  return ErrorResponse(500, e.message());
}

}  // namespace vellicor::api
