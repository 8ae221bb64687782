#include "internal/api/records.h"

#include "internal/health/config.h"
#include "internal/scheduler/schedule.h"

namespace vellicor::api {

JobDTO JobToDTO(const store::Job& j) {
  JobDTO d;
  d.ID = j.ID;
  d.Name = j.Name;
  d.Description = j.Description;
  d.TriggerType = j.TriggerType;
  d.Command = j.Command;
  d.HTTPURL = j.HTTPURL;
  d.HTTPMethod = j.HTTPMethod;
  d.HTTPPayload = j.HTTPPayload;
  d.ScheduleType = j.ScheduleType;
  d.ScheduleConfig = j.ScheduleConfig;
  d.OverlapPolicy = j.OverlapPolicy;
  d.DependsOnJobID = j.DependsOnJobID;
  d.Windowed = j.Windowed;
  d.RunOnStartup = j.RunOnStartup;
  d.Enabled = j.Enabled;
  d.CreatedAt = j.CreatedAt;
  d.UpdatedAt = j.UpdatedAt;
  d.SecretsOrgSlug = j.SecretsOrgSlug;
  d.Kind = j.Kind;
  d.Singleton = j.Singleton;
  d.RestartPolicy = j.RestartPolicy;
  d.StopCommand = j.StopCommand;
  d.StopGraceSeconds = j.StopGraceSeconds;
  d.HealthCheck = j.HealthCheck;
  return d;
}

RunDTO RunToDTO(const store::Run& r) {
  RunDTO d;
  d.ID = r.ID;
  d.JobID = r.JobID;
  d.Status = r.Status;
  d.ExitCode = r.ExitCode;
  d.PID = r.PID;
  d.StartedAt = r.StartedAt;
  d.FinishedAt = r.FinishedAt;
  d.TriggeredBy = r.TriggeredBy;
  return d;
}

bool HasHealthCheck(const std::optional<std::string>& raw) {
  return raw.has_value() && *raw != "null";
}

HealthCheckResult HealthCheckValue(const std::optional<std::string>& raw) {
  if (!HasHealthCheck(raw)) return {};
  auto normalized = health::Normalize(*raw);
  if (!normalized) return {std::nullopt, normalized.error().message()};
  return {std::move(*normalized), ""};
}

std::string ValidateScheduleMessage(std::string_view schedule_type,
                                    const std::optional<std::string>& schedule_config) {
  auto st = scheduler::ValidateSchedule(schedule_type, schedule_config);
  if (!st) return "invalid schedule: " + st.error().message();
  return "";
}

std::string ValidateTrigger(std::string_view trigger_type,
                            const std::optional<std::string>& command,
                            const std::optional<std::string>& http_url) {
  if (trigger_type == "http") {
    if (!http_url || http_url->empty()) return "http_url is required when trigger_type is 'http'";
    return "";
  }
  if (trigger_type == "command") {
    if (!command || command->empty()) return "command is required when trigger_type is 'command'";
    return "";
  }
  return "trigger_type must be 'command' or 'http'";
}

std::string ValidateLifecycleValues(std::string_view kind, std::string_view restart_policy,
                                    std::string_view trigger_type, bool singleton,
                                    int64_t grace_seconds) {
  if (kind != "batch" && kind != "service") return "kind must be 'batch' or 'service'";
  if (restart_policy != "never" && restart_policy != "on-failure" && restart_policy != "always") {
    return "restart_policy must be 'never', 'on-failure', or 'always'";
  }
  if (kind == "batch" && restart_policy != "never") {
    return "restart_policy is only supported for service jobs";
  }
  if (kind == "service" && trigger_type != "command") {
    return "service jobs must use trigger_type 'command'";
  }
  if (kind == "service" && !singleton) return "service jobs must be singleton";
  if (grace_seconds < 1 || grace_seconds > 300)
    return "stop_grace_seconds must be between 1 and 300";
  return "";
}

std::string ValidateHealthCheckKind(std::string_view kind, std::string_view trigger_type) {
  if (kind != "service" || trigger_type != "command") {
    return "health_check is only supported for service jobs";
  }
  return "";
}

std::string Validate(const JobCreateRequest& q) {
  if (auto m = ValidateTrigger(q.TriggerType, q.Command, q.HTTPURL); !m.empty()) return m;
  if (q.ScheduleType == "cron" || q.ScheduleType == "interval") {
    if (!q.ScheduleConfig || q.ScheduleConfig->empty()) {
      return "schedule_config is required when schedule_type is 'cron' or 'interval'";
    }
  } else if (q.ScheduleType != "manual") {
    return "schedule_type must be 'cron', 'interval', or 'manual'";
  }
  if (auto m = ValidateScheduleMessage(q.ScheduleType, q.ScheduleConfig); !m.empty()) return m;

  const std::string kind = q.Kind.value_or("batch");
  const std::string restart = q.RestartPolicy.value_or("never");
  const bool singleton = q.Singleton.value_or(kind == "service");
  const int64_t grace = q.StopGraceSeconds.value_or(10);
  if (auto m = ValidateLifecycleValues(kind, restart, q.TriggerType, singleton, grace);
      !m.empty()) {
    return m;
  }
  HealthCheckResult hc = HealthCheckValue(q.HealthCheck);
  if (!hc.message.empty()) return hc.message;
  if (HasHealthCheck(q.HealthCheck)) return ValidateHealthCheckKind(kind, q.TriggerType);
  return "";
}

store::Job ToStoreJob(const JobCreateRequest& q) {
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
  j.HealthCheck = HealthCheckValue(q.HealthCheck).normalized;
  return j;
}

}  // namespace vellicor::api
