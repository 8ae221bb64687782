// The JSON form of the status documents: keys in their fixed order, absent
// optional values as null unless the key is left out when empty, lists as
// [] and never null, times in UTC with "Z".
#include "internal/status/internal.h"

namespace vellicor::status {

namespace json = base::json;

namespace {

void Time(json::Writer& w, base::Time t) { w.String(base::FormatRFC3339(t)); }
// Writes only the value, so the caller must have written the key already. An absent time still
// fills that key with null.
void OptTime(json::Writer& w, const std::optional<base::Time>& t) {
  if (t) {
    Time(w, *t);
  } else {
    w.Null();
  }
}
void OptInt(json::Writer& w, const std::optional<int64_t>& v) {
  if (v) {
    w.Int(*v);
  } else {
    w.Null();
  }
}
// Unlike OptTime and OptInt, this writes the key itself. The caller must not write it first, or an
// empty value would leave a key with nothing after it.
void OmitEmpty(json::Writer& w, std::string_view key, const std::string& v) {
  if (!v.empty()) w.Key(key).String(v);
}

void WriteAgent(json::Writer& w, const Agent& a) {
  w.BeginObject();
  w.Key("version").String(a.Version);
  w.Key("hostname").String(a.Hostname);
  w.Key("daemon_started_at");
  Time(w, a.DaemonStartedAt);
  w.EndObject();
}

// Apart from the action names, which come from ExecutableActions(), the values are constants. They
// describe this build and not the job at hand, so a change in what the program supports has to be
// made here by hand.
void WriteCapabilities(json::Writer& w) {
  w.BeginObject();
  w.Key("status_schema").Int(1);
  w.Key("per_job_history").Bool(true);
  w.Key("root_process_liveness").Bool(true);
  w.Key("process_tree").Bool(false);
  w.Key("app_pid").Bool(false);
  w.Key("output").Bool(false);
  w.Key("health_checks").Bool(true);
  w.Key("callbacks").Bool(false);
  w.Key("schedule_events").Bool(false);
  w.Key("singleton_leases").Bool(false);
  w.Key("external_detection").Bool(false);
  w.Key("worker_kind").Bool(false);
  w.Key("exec_launch").Bool(false);
  w.Key("executable_actions").BeginArray();
  for (const std::string& a : ExecutableActions()) w.String(a);
  w.EndArray();
  w.EndObject();
}

// Shared by lifecycle, health and ownership, so a change here alters all three blocks of every job
// status.
void WriteDimension(json::Writer& w, const Dimension& d) {
  w.BeginObject();
  w.Key("state").String(d.State);
  // An absent "since" drops the key instead of giving null, unlike the optional times written
  // through OptTime.
  if (d.Since) {
    w.Key("since");
    Time(w, *d.Since);
  }
  w.Key("source").String(d.Source);
  OmitEmpty(w, "detail", d.Detail);
  w.EndObject();
}

// A run that has not finished keeps all its keys: exit_code, finished_at and duration_s become
// null when unset, while started_at is required.
void WriteSummary(json::Writer& w, const RunSummary& r) {
  w.BeginObject();
  w.Key("run_id").String(r.RunID);
  w.Key("status").String(r.Status);
  w.Key("outcome").String(r.Outcome);
  w.Key("outcome_reason").String(r.OutcomeReason);
  w.Key("exit_code");
  OptInt(w, r.ExitCode);
  w.Key("started_at");
  Time(w, r.StartedAt);
  w.Key("finished_at");
  OptTime(w, r.FinishedAt);
  w.Key("duration_s");
  OptInt(w, r.DurationS);
  w.Key("triggered_by").String(r.TriggeredBy);
  w.Key("launched_by").String("vellicor");
  w.EndObject();
}

void WriteSchedule(json::Writer& w, const Schedule& s) {
  w.BeginObject();
  w.Key("state").String(s.State);
  w.Key("type").String(s.Type);
  // ScheduleBlock sets the zone for cron jobs only, so interval and manual jobs have no "tz" key,
  // though "tz_explicit" is still written for them as false.
  if (s.TZ) w.Key("tz").String(*s.TZ);
  w.Key("tz_explicit").Bool(s.TZExplicit);
  w.Key("human").String(s.Human);
  w.Key("next_run_at");
  OptTime(w, s.NextRunAt);
  w.Key("next_run_local");
  // Can be null while next_run_at has a value: ScheduleBlock gives the local text to cron jobs
  // only, so an interval job with a next run has just the UTC time.
  if (s.NextRunLocal) {
    w.String(*s.NextRunLocal);
  } else {
    w.Null();
  }
  w.Key("source").String(s.Source);
  OmitEmpty(w, "detail", s.Detail);
  w.EndObject();
}

// Writes the key and a complete object, for use inside an object that is already open.
void WriteRunRef(json::Writer& w, std::string_view key, const std::string& run_id) {
  w.Key(key).BeginObject().Key("run_id").String(run_id).EndObject();
}

}  // namespace

// Appends one status object to a writer owned by the caller, so the same form serves as the
// "status" member of a single response and as an element of "jobs" in a list. The caller must have
// just written a key or be inside an open array.
void AppendJSON(json::Writer& w, const JobStatus& s) {
  w.BeginObject();
  w.Key("observed_at");
  Time(w, s.ObservedAt);
  const JobInfo& j = s.Job;
  w.Key("job").BeginObject();
  w.Key("id").String(j.ID);
  w.Key("name").String(j.Name);
  w.Key("kind").String(j.Kind);
  w.Key("trigger_type").String(j.TriggerType);
  w.Key("schedule_type").String(j.ScheduleType);
  w.Key("enabled").Bool(j.Enabled);
  // Derived from the same flag as "enabled", so the two members cannot disagree.
  w.Key("desired_state").String(j.Enabled ? "enabled" : "disabled");
  w.Key("windowed").Bool(j.Windowed);
  w.Key("run_on_startup").Bool(j.RunOnStartup);
  w.Key("overlap_policy").String(j.OverlapPolicy);
  w.Key("singleton").Bool(j.Singleton);
  w.Key("restart_policy").String(j.RestartPolicy);
  w.Key("stop_grace_seconds").Int(j.StopGraceSeconds);
  w.EndObject();
  w.Key("lifecycle");
  WriteDimension(w, s.Lifecycle);
  w.Key("outcome");
  // The key is already written, so both branches must produce exactly one value. The same holds
  // for current_run, last_run and last_dispatch_skip below.
  if (s.Outcome) {
    const Outcome& o = *s.Outcome;
    w.BeginObject();
    w.Key("state").String(o.State);
    w.Key("reason").String(o.Reason);
    w.Key("terminal_status").String(o.TerminalStatus);
    w.Key("exit_code");
    OptInt(w, o.ExitCode);
    w.Key("run_id").String(o.RunID);
    w.Key("source").String("ledger");
    w.EndObject();
  } else {
    w.Null();
  }
  w.Key("health");
  WriteDimension(w, s.Health);
  w.Key("schedule");
  WriteSchedule(w, s.Schedule);
  w.Key("ownership");
  WriteDimension(w, s.Ownership);
  w.Key("current_run");
  if (s.CurrentRun) {
    const CurrentRun& c = *s.CurrentRun;
    w.BeginObject();
    w.Key("run_id").String(c.RunID);
    w.Key("status").String(c.Status);
    w.Key("started_at");
    Time(w, c.StartedAt);
    w.Key("triggered_by").String(c.TriggeredBy);
    w.Key("launched_by").String("vellicor");
    w.Key("uptime_s").Int(c.UptimeS);
    w.Key("root");
    // The root process is optional within a current run: "root" may be null while the run around
    // it is present, and a present root may still have a null pid.
    if (c.Root) {
      w.BeginObject();
      w.Key("pid");
      OptInt(w, c.Root->PID);
      w.Key("identity_recorded").Bool(c.Root->IdentityRecorded);
      w.Key("liveness").String(c.Root->Liveness);
      w.EndObject();
    } else {
      w.Null();
    }
    w.EndObject();
  } else {
    w.Null();
  }
  w.Key("active_run_count").Int(s.ActiveRunCount);
  w.Key("last_run");
  if (s.LastRun) {
    WriteSummary(w, *s.LastRun);
  } else {
    w.Null();
  }
  w.Key("last_dispatch_skip");
  if (s.LastDispatchSkip) {
    w.BeginObject();
    w.Key("type").String("dispatch_skip");
    w.Key("run_id").String(s.LastDispatchSkip->RunID);
    w.Key("at");
    Time(w, s.LastDispatchSkip->At);
    w.Key("triggered_by").String(s.LastDispatchSkip->TriggeredBy);
    w.EndObject();
  } else {
    w.Null();
  }
  // The array is opened and closed outside the loop, which is what makes a job without blockers
  // give [] and not null.
  w.Key("blockers").BeginArray();
  for (const Blocker& b : s.Blockers) {
    w.BeginObject();
    w.Key("run_id").String(b.RunID);
    w.Key("status").String(b.Status);
    w.Key("liveness").String(b.Liveness);
    w.Key("message").String(b.Message);
    w.EndObject();
  }
  w.EndArray();
  w.Key("valid_actions").BeginArray();
  // Actions keep the order they have in the status. A disabled or unsupported action is still
  // listed, with its flags telling the reader so.
  for (const Action& a : s.ValidActions) {
    w.BeginObject();
    w.Key("action").String(a.Name);
    w.Key("enabled").Bool(a.Enabled);
    w.Key("supported").Bool(a.Supported);
    OmitEmpty(w, "reason", a.Reason);
    OmitEmpty(w, "effect", a.Effect);
    w.EndObject();
  }
  w.EndArray();
  const Presentation& p = s.Presentation;
  w.Key("presentation").BeginObject();
  w.Key("color").String(p.Color);
  w.Key("label").String(p.Label);
  OmitEmpty(w, "short_label", p.ShortLabel);
  w.Key("reasons").BeginArray();
  // Order matters to readers: Present puts the reasons of the matching row first and the general
  // ones after them.
  for (const std::string& r : p.Reasons) w.String(r);
  w.EndArray();
  w.EndObject();
  w.Key("related").BeginObject();
  w.Key("runs").BeginObject().Key("job_id").String(j.ID).EndObject();
  // These references are left out when there is no such run, whereas the full current_run and
  // last_run members above are null in that case. The "runs" reference needs only the job's id and
  // is written for every job.
  if (s.CurrentRun) WriteRunRef(w, "current_run", s.CurrentRun->RunID);
  if (s.LastRun) WriteRunRef(w, "last_run", s.LastRun->RunID);
  w.EndObject();
  w.EndObject();
}

// "observed_at" appears twice in this document: once here for the response and once inside the
// status, each from its own field.
std::string ToJSON(const SingleResponse& doc) {
  json::Writer w;
  w.BeginObject();
  w.Key("schema").String(kSchemaJobStatus);
  w.Key("observed_at");
  Time(w, doc.ObservedAt);
  w.Key("agent");
  WriteAgent(w, doc.Agent);
  w.Key("capabilities");
  WriteCapabilities(w);
  w.Key("status");
  AppendJSON(w, doc.Status);
  w.EndObject();
  return w.Take();
}

// Agent and capabilities are written once for the whole list. Each job then repeats the full
// status object with its own observed_at.
std::string ToJSON(const ListResponse& doc) {
  json::Writer w;
  w.BeginObject();
  w.Key("schema").String(kSchemaJobStatusList);
  w.Key("observed_at");
  Time(w, doc.ObservedAt);
  w.Key("agent");
  WriteAgent(w, doc.Agent);
  w.Key("capabilities");
  WriteCapabilities(w);
  w.Key("jobs").BeginArray();
  for (const JobStatus& s : doc.Jobs) AppendJSON(w, s);
  w.EndArray();
  w.Key("truncated").Bool(doc.Truncated);
  w.EndObject();
  return w.Take();
}

// A history page carries no agent or capabilities block, only the job's id, the limit that was
// applied, the runs and the cursor.
std::string ToJSON(const RunsResponse& doc) {
  json::Writer w;
  w.BeginObject();
  w.Key("schema").String(kSchemaJobRuns);
  w.Key("observed_at");
  Time(w, doc.ObservedAt);
  w.Key("job_id").String(doc.JobID);
  w.Key("limit").Int(doc.Limit);
  w.Key("runs").BeginArray();
  for (const RunEntry& e : doc.Runs) {
    w.BeginObject();
    w.Key("run_id").String(e.RunID);
    w.Key("type").String(e.Type);
    w.Key("status").String(e.Status);
    // ToRunEntry leaves both outcome texts empty for a run that is not in a terminal status, so
    // such a run has neither key here. WriteSummary, by contrast, writes them even when empty.
    OmitEmpty(w, "outcome", e.Outcome);
    OmitEmpty(w, "outcome_reason", e.OutcomeReason);
    w.Key("exit_code");
    OptInt(w, e.ExitCode);
    w.Key("pid");
    OptInt(w, e.PID);
    w.Key("started_at");
    Time(w, e.StartedAt);
    w.Key("finished_at");
    OptTime(w, e.FinishedAt);
    w.Key("duration_s");
    OptInt(w, e.DurationS);
    w.Key("triggered_by").String(e.TriggeredBy);
    w.Key("launched_by").String("vellicor");
    w.EndObject();
  }
  w.EndArray();
  w.Key("next_cursor");
  // Service::Runs sets the cursor only when it has seen a further row, so null tells the client
  // that this is the last page.
  if (doc.NextCursor) {
    w.String(*doc.NextCursor);
  } else {
    w.Null();
  }
  w.EndObject();
  return w.Take();
}

}  // namespace vellicor::status
