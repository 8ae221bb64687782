#include "internal/jobcontrol/service.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <type_traits>

#include "internal/apidto/job_fields.h"
#include "internal/base/jobvalues.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/bloomberg/bloomberg.h"
#include "internal/bloomberg/stream.h"
#include "internal/scheduler/clock.h"
#include "internal/scheduler/dependency.h"
#include "internal/scheduler/dispatcher.h"

namespace vellicor::jobcontrol {

namespace {

using base::Unexpected;

// A quoted drive-letter path in a command ('C:\tools\run.cmd'), the one
// form of absolute path the report looks up.
const RE2& ExplicitAbsolutePath() {
  static const RE2 re(R"re((?i)&?\s*['"]([a-z]:[/\\][^'"]+)['"])re");
  return re;
}

// The resource routes' partial request as a store patch: texts set when
// given (the optional ones cannot be cleared), raw members when present,
// the dependency cleared by an empty text, the health check by null.
base::Result<store::JobPatch> ToPatch(const apidto::JobCreateRequest& q) {
  store::JobPatch p;
  apidto::ForEachJobField(
      [](auto, const auto& given, auto& edit) {
        using Given = std::remove_cvref_t<decltype(given)>;
        using Edit = std::remove_cvref_t<decltype(edit)>;
        if constexpr (std::is_same_v<Given, std::string>) {
          if (!given.empty()) edit = given;
        } else if constexpr (std::is_same_v<Edit, store::TextEdit>) {
          if (given) edit = store::TextEdit::Set(*given);
        } else {
          edit = given;
        }
      },
      q, p);
  if (q.DependsOnJobID) {
    p.DependsOnJobID = q.DependsOnJobID->empty() ? store::TextEdit::Clear()
                                                 : store::TextEdit::Set(*q.DependsOnJobID);
  }
  if (q.HealthCheck) {
    auto health = HealthCheckValue(q.HealthCheck);
    if (!health) return Unexpected(health.error());
    p.HealthCheck = store::TextEdit::From(std::move(*health));
  }
  return p;
}

// Whether two stored JSON members mean the same: null and absent alike (a
// record shows both as null), JSON text by its value, so that a member sent
// back as a record showed it (compacted, escaped) is the one stored. Text
// that is not JSON is compared as it stands.
bool SameJSON(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  auto value = [](const std::optional<std::string>& text) -> std::optional<base::json::Json> {
    if (!text) return base::json::Json();
    auto parsed = base::json::Parse(*text);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
  };
  const auto va = value(a);
  const auto vb = value(b);
  if (va && vb) return *va == *vb;
  return a == b;
}

// Whether the patch leaves the job as stored but for the health check, run
// at start-up and the dependency: what may change while a run goes on. The
// job is compared as the store would keep it, so a field sent with the value
// it has (a whole record sent back, say) changes nothing.
bool HealthOnly(const store::Job& stored, const store::JobPatch& p) {
  store::Job before = stored;
  store::ApplyPatch({}, before);
  store::Job after = stored;
  store::ApplyPatch(p, after);
  after.HealthCheck = before.HealthCheck;
  after.RunOnStartup = before.RunOnStartup;
  after.DependsOnJobID = before.DependsOnJobID;
  for (auto member : {&store::Job::HTTPPayload, &store::Job::ScheduleConfig}) {
    if (!SameJSON(after.*member, before.*member)) return false;
    after.*member = before.*member;
  }
  return after == before;
}

// The input checks of a patch that need no stored job.
base::Status ValidatePatchValues(const store::JobPatch& p) {
  if (p.Name) {
    if (auto st = ValidateName(*p.Name); !st) return st;
  }
  if (p.OverlapPolicy) {
    if (auto st = ValidateOverlapPolicy(*p.OverlapPolicy); !st) return st;
  }
  if (p.Command.present() && p.Command.value()) {
    if (auto st = ValidateCommandText("command", *p.Command.value()); !st) return st;
  }
  if (p.StopCommand.present() && p.StopCommand.value()) {
    if (auto st = ValidateCommandText("stop_command", *p.StopCommand.value()); !st) return st;
  }
  return {};
}

}  // namespace

base::Status ValidateRequest(const apidto::JobCreateRequest& q) {
  if (auto st = ValidateName(q.Name); !st) return st;
  if (auto st = ValidateTrigger(Wording::kResource, q.TriggerType, q.Command, q.HTTPURL); !st) {
    return st;
  }
  if (q.ScheduleType == base::kScheduleCron || q.ScheduleType == base::kScheduleInterval) {
    if (!q.ScheduleConfig || q.ScheduleConfig->empty()) {
      return Unexpected(
          Invalid({"schedule_config is required when schedule_type is 'cron' or 'interval'"}));
    }
  } else if (q.ScheduleType != base::kScheduleManual) {
    return Unexpected(Invalid({"schedule_type must be 'cron', 'interval', or 'manual'"}));
  }
  if (auto st = ValidateSchedule(q.ScheduleType, q.ScheduleConfig); !st) return st;
  if (q.OverlapPolicy) {
    if (auto st = ValidateOverlapPolicy(*q.OverlapPolicy); !st) return st;
  }
  const std::string kind = q.Kind.value_or(base::kKindBatch);
  if (auto st = ValidateLifecycleValues(
          Wording::kResource, kind, q.RestartPolicy.value_or(base::kRestartNever), q.TriggerType,
          q.Singleton.value_or(kind == base::kKindService), q.StopGraceSeconds.value_or(10));
      !st) {
    return st;
  }
  VL_RETURN_IF_ERROR(HealthCheckValue(q.HealthCheck));
  if (HasHealthCheck(q.HealthCheck)) {
    if (auto st = ValidateHealthCheckKind(kind, q.TriggerType); !st) return st;
  }
  if (q.StopCommand) return ValidateCommandText("stop_command", *q.StopCommand);
  return {};
}

store::Job ToStoreJob(const apidto::JobCreateRequest& q) {
  store::Job j;
  j.Name = q.Name;
  j.Description = q.Description;
  j.TriggerType = q.TriggerType;
  j.Command = q.Command;
  j.HTTPURL = q.HTTPURL;
  j.HTTPMethod = q.HTTPMethod;
  j.HTTPPayload = q.HTTPPayload;
  j.ScheduleType = q.ScheduleType;
  j.ScheduleConfig = q.ScheduleConfig;
  j.OverlapPolicy = q.OverlapPolicy.value_or("");
  // An empty dependency means none: stored as a text it would name no job
  // and fail the insert.
  if (q.DependsOnJobID && !q.DependsOnJobID->empty()) j.DependsOnJobID = q.DependsOnJobID;
  j.Windowed = q.Windowed.value_or(false);
  j.RunOnStartup = q.RunOnStartup.value_or(false);
  j.Enabled = q.Enabled.value_or(true);
  j.SecretsOrgSlug = q.SecretsOrgSlug;
  j.Kind = q.Kind.value_or("");
  j.Singleton = q.Singleton.value_or(false);
  j.RestartPolicy = q.RestartPolicy.value_or("");
  j.StopCommand = q.StopCommand;
  j.StopGraceSeconds = q.StopGraceSeconds.value_or(0);
  if (auto health = HealthCheckValue(q.HealthCheck)) j.HealthCheck = std::move(*health);
  return j;
}

Service::Service(store::Store& store, scheduler::Clock* clock, std::function<void()> on_change)
    : store_(store), clock_(clock), on_change_(std::move(on_change)) {}

Service& Service::WithDispatcher(scheduler::Dispatcher* dispatcher) {
  dispatcher_ = dispatcher;
  return *this;
}

void Service::NotifyChange() const {
  if (on_change_) on_change_();
}

base::Result<std::vector<store::Job>> Service::List() { return store_.ListJobs(); }

base::Result<store::Job> Service::Get(const std::string& id) { return store_.GetJob(id); }

base::Result<store::Job> Service::Resolve(std::string_view selector) {
  auto fail = [](std::string message, bool ambiguous) {
    std::string text = message;
    return Unexpected(
        ErrResolve.WrapWithPayload(std::move(text), ResolveError{std::move(message), ambiguous}));
  };
  const std::string wanted = base::ToLowerASCII(base::TrimSpace(selector));
  if (wanted.empty()) return fail("No job matching: " + std::string(selector), false);
  VL_ASSIGN_OR_RETURN(auto jobs, store_.ListJobs());
  std::vector<const store::Job*> partial;
  for (const store::Job& job : jobs) {
    const std::string name = base::ToLowerASCII(job.Name);
    if (name == wanted) return job;
    if (name.find(wanted) != std::string::npos) partial.push_back(&job);
  }
  if (partial.size() == 1) return *partial.front();
  if (partial.empty()) return fail("No job matching: " + std::string(selector), false);
  std::vector<std::string> names;
  for (const store::Job* job : partial) names.push_back(job->Name);
  return fail("Ambiguous: " + base::JoinStrings(names, ", "), true);
}

base::Status Service::CheckDependency(const std::string& job_id, const Draft& draft) {
  const Draft::Dependency dep = draft.DependsOn();
  if (!dep.id) return {};
  if (auto st = scheduler::ValidateDependency(store_, job_id, *dep.id); !st) {
    return Unexpected(Invalid({st.error().message()}));
  }
  return {};
}

base::Result<store::Job> Service::CreateDraft(const Draft& draft) {
  if (auto errors = draft.Errors(); !errors.empty()) return Unexpected(Invalid(std::move(errors)));
  VL_RETURN_IF_ERROR(CheckDependency("", draft));
  store::Job job = draft.NewJob();
  VL_RETURN_IF_ERROR(store_.CreateJob(job));
  NotifyChange();
  return job;
}

base::Result<store::Job> Service::UpdateDraft(const std::string& id, const Draft& draft) {
  // The job's state is judged before the draft, so that an enabled job is
  // refused as such whatever the draft holds.
  VL_ASSIGN_OR_RETURN(auto job, store_.GetJob(id));
  if (job.Enabled) return Unexpected(store::ErrJobEnabled);
  VL_ASSIGN_OR_RETURN(auto open, store_.BlockingRunsForJob(id));
  if (!open.empty()) return Unexpected(store::ErrJobHasOpenRun);
  if (auto errors = draft.Errors(); !errors.empty()) return Unexpected(Invalid(std::move(errors)));
  VL_RETURN_IF_ERROR(CheckDependency(id, draft));
  // The same two tests again inside the write: the job may have been
  // enabled or started since.
  VL_ASSIGN_OR_RETURN(
      store::Job updated,
      store_.UpdateJobIf(id, draft.Patch(), {.disabled = true, .no_open_runs = true}));
  NotifyChange();
  return updated;
}

base::Result<store::Job> Service::SetEnabled(const std::string& id, bool enabled) {
  store::JobPatch p;
  p.Enabled = enabled;
  VL_ASSIGN_OR_RETURN(store::Job updated, store_.UpdateJob(id, p));
  Schedule(updated);
  // A disabled service must not come back through a restart that was
  // already pending when it was disabled.
  if (!enabled && dispatcher_) dispatcher_->CancelPendingRestart(id);
  NotifyChange();
  return updated;
}

void Service::Schedule(const store::Job& job) {
  if (!clock_) return;
  if (!job.Enabled) {
    clock_->Unregister(job.ID);
    return;
  }
  clock_->Register(job);
  // A delete unregisters before it deletes, and a disable after it writes:
  // either may have passed between our write and this Register. Read
  // again, and let the stored state decide.
  auto now = store_.GetJob(job.ID);
  if (now ? !now->Enabled : now.error().Is(store::ErrNotFound)) clock_->Unregister(job.ID);
}

base::Result<ValidationResult> Service::Validate(const std::string& id) {
  VL_ASSIGN_OR_RETURN(auto stored, store_.GetJob(id));
  const store::Job& j = stored;
  ValidationResult r;
  r.Warnings.emplace();
  r.ChecksPerformed = {"stored_job_schema", "schedule_configuration", "payload_configuration"};
  r.ChecksNotPerformed = {"business_workload_execution", "shell_expansion", "network_connectivity",
                          "credential_availability"};
  Draft d;
  d.Name = j.Name;
  d.Description = j.Description;
  d.TriggerType = j.TriggerType;
  d.Command = j.Command;
  d.HTTPURL = j.HTTPURL;
  d.HTTPMethod = j.HTTPMethod;
  d.ScheduleType = j.ScheduleType;
  d.SecretsOrgSlug = j.SecretsOrgSlug;
  d.StopCommand = j.StopCommand;
  d.OverlapPolicy = j.OverlapPolicy;
  d.Windowed = j.Windowed;
  d.RunOnStartup = j.RunOnStartup;
  d.Kind = j.Kind;
  d.Singleton = j.Singleton;
  d.RestartPolicy = j.RestartPolicy;
  d.StopGraceSeconds = j.StopGraceSeconds;
  d.HTTPPayload = j.HTTPPayload.value_or("");
  d.ScheduleConfig = j.ScheduleConfig.value_or("");
  d.HealthCheck = j.HealthCheck.value_or("");
  r.Errors = d.Errors();
  if (j.TriggerType == base::kTriggerCommand && j.Command) {
    std::string path;
    if (RE2::PartialMatch(*j.Command, ExplicitAbsolutePath(), &path)) {
      r.ChecksPerformed->push_back("explicit_absolute_path_exists");
      struct stat sb;
      if (stat(path.c_str(), &sb) != 0) {
        r.Errors.push_back("referenced path does not exist: " + path);
      } else if (S_ISDIR(sb.st_mode)) {
        r.Errors.push_back("referenced path is a directory: " + path);
      }
    } else {
      r.Warnings->push_back(
          "no quoted absolute path was detected; executable and script availability were not "
          "verified");
    }
    r.Warnings->push_back(
        "no project-root policy is configured on this runner; path authorization was not "
        "enforced");
  }
  r.Valid = r.Errors.empty();
  return r;
}

base::Status Service::NoRunInTheWay(const std::string& id, std::string_view refusal) {
  VL_ASSIGN_OR_RETURN(auto runs, store_.BlockingRunsForJob(id));
  for (const store::Run& run : runs) {
    if (run.Status == store::kStatusRunning) {
      return Unexpected(ErrRunConflict.WrapAs(fmt::format(
          "{} (POST /api/jobs/{}/stop); if the process of run {} is already gone, resolve it "
          "with POST /api/runs/{}/resolve",
          refusal, id, run.ID, run.ID)));
    }
    const scheduler::RunLiveness liveness =
        dispatcher_ ? dispatcher_->InspectRun(&run) : scheduler::RunLivenessUnknown;
    if (liveness != scheduler::RunLivenessDead) {
      return Unexpected(ErrRunConflict.WrapAs(
          fmt::format("{}; run {} is orphaned and its process is {}: resolve it first (POST "
                      "/api/runs/{}/resolve)",
                      refusal, run.ID, scheduler::String(liveness), run.ID)));
    }
  }
  return {};
}

base::Result<store::Job> Service::CreateJob(const apidto::JobCreateRequest& req) {
  VL_RETURN_IF_ERROR(ValidateRequest(req));
  if (req.DependsOnJobID && !req.DependsOnJobID->empty()) {
    if (auto st = scheduler::ValidateDependency(store_, "", *req.DependsOnJobID); !st) {
      return Unexpected(Invalid({st.error().message()}));
    }
  }
  store::Job job = ToStoreJob(req);
  VL_RETURN_IF_ERROR(store_.CreateJob(job));
  if (job.Enabled) Schedule(job);
  return job;
}

base::Result<store::Job> Service::PatchJob(const std::string& id,
                                           const apidto::JobCreateRequest& req) {
  VL_ASSIGN_OR_RETURN(auto patch, ToPatch(req));
  const store::JobPatch& p = patch;
  VL_RETURN_IF_ERROR(ValidatePatchValues(p));

  // A new dependency must exist and must not close a cycle.
  if (p.DependsOnJobID.present() && p.DependsOnJobID.value()) {
    if (auto st = scheduler::ValidateDependency(store_, id, *p.DependsOnJobID.value()); !st) {
      return Unexpected(Invalid({st.error().message()}));
    }
  }

  VL_ASSIGN_OR_RETURN(auto stored, store_.GetJob(id));
  const store::Job& job = stored;
  if (!HealthOnly(job, p)) {
    VL_RETURN_IF_ERROR(
        NoRunInTheWay(id, "stop the running or orphaned job before editing its definition"));
  }

  // The job as it would be after the patch must still be runnable.
  const std::string kind = p.Kind.value_or(job.Kind);
  const std::string trigger = p.TriggerType.value_or(job.TriggerType);
  const bool singleton = p.Singleton.value_or(p.Kind == base::kKindService ? true : job.Singleton);
  std::optional<std::string> command = job.Command;
  std::optional<std::string> url = job.HTTPURL;
  p.Command.ApplyTo(command);
  p.HTTPURL.ApplyTo(url);
  VL_RETURN_IF_ERROR(ValidateTrigger(Wording::kResource, trigger, command, url));
  VL_RETURN_IF_ERROR(ValidateLifecycleValues(
      Wording::kResource, kind, p.RestartPolicy.value_or(job.RestartPolicy), trigger, singleton,
      p.StopGraceSeconds.value_or(job.StopGraceSeconds)));
  std::optional<std::string> health = job.HealthCheck;
  p.HealthCheck.ApplyTo(health);
  if (health) {
    VL_RETURN_IF_ERROR(ValidateHealthCheckKind(kind, trigger));
  }
  if (p.ScheduleType || p.ScheduleConfig.present()) {
    std::optional<std::string> config = job.ScheduleConfig;
    p.ScheduleConfig.ApplyTo(config);
    VL_RETURN_IF_ERROR(ValidateSchedule(p.ScheduleType.value_or(job.ScheduleType), config));
  }

  VL_ASSIGN_OR_RETURN(store::Job updated, store_.UpdateJob(id, p));
  Schedule(updated);
  return updated;
}

base::Status Service::DeleteJob(const std::string& id) {
  constexpr std::string_view kRefusal = "stop the running job before deleting it";
  // A refusal leaves the schedule as it was: an interval job put back on
  // the clock would count its interval afresh.
  if (auto st = NoRunInTheWay(id, kRefusal); !st) return st;
  // Off the schedule, then checked again: a fire may have started a run
  // between the first check and the unregistering.
  if (clock_) clock_->Unregister(id);
  auto restore = [&] {
    if (auto job = store_.GetJob(id); job && job->Enabled) Schedule(*job);
  };
  if (auto st = NoRunInTheWay(id, kRefusal); !st) {
    restore();
    return st;
  }
  // A stream's token file goes with its job.
  auto job = store_.GetJob(id);
  if (auto st = store_.DeleteJob(id); !st) {
    if (!st.error().Is(store::ErrNotFound)) restore();
    return st;
  }
  if (job) bloomberg::RemoveJobStreamToken(job->Name, job->Command, job->Description);
  // An enable or patch that read the job before the delete committed may
  // have put it back on the clock since the first Unregister.
  if (clock_) clock_->Unregister(id);
  return {};
}

}  // namespace vellicor::jobcontrol
