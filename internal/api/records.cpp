#include "internal/api/records.h"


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

}  // namespace vellicor::api
