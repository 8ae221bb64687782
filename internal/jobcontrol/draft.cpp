/*
 * Turns the JSON text of a job definition into a draft, checks it against the rules, converts it
 * into a store job or patch, and writes stored jobs and validation reports as JSON. Decoding
 * settles only syntax, key names and JSON types, so a decoded draft may still break rules that
 * Errors reports. The conversions report nothing and leave out a health check or dependency they
 * can't use, so callers need to consult Errors first. The patch is built from the new job, which
 * gives both the same defaults.
 */
#include "internal/jobcontrol/draft.h"

#include "internal/apidto/dto.h"
#include "internal/base/jobvalues.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/health/config.h"
#include "internal/jobcontrol/rules.h"

namespace vellicor::jobcontrol {

namespace json = base::json;

namespace {

// DecodeDraft refuses any key that isn't listed here. A new draft member needs an entry here as
// well as its copy in DecodeDraft, NewJob and Patch.
constexpr std::string_view kDraftKeys[] = {
    "name",
    "description",
    "trigger_type",
    "command",
    "http_url",
    "http_method",
    "http_payload",
    "schedule_type",
    "schedule_config",
    "overlap_policy",
    "windowed",
    "run_on_startup",
    "secrets_org_slug",
    "kind",
    "singleton",
    "restart_policy",
    "stop_command",
    "stop_grace_seconds",
    "health_check",
    "depends_on_job_id",
};

// The messages of a failed rule, appended to out.
void Collect(std::vector<std::string>& out, const base::Status& st) {
  // One failed rule can carry several messages; they are appended in their own order after those
  // already collected.
  if (st) return;
  for (std::string& m : ValidationErrors(st.error())) out.push_back(std::move(m));
}

// Only empty text becomes no value; the text "null" is passed on as it stands.
std::optional<std::string> RawOrNone(const std::string& raw) {
  if (raw.empty()) return std::nullopt;
  return raw;
}

}  // namespace

bool IsDraftKey(std::string_view key) {
  for (std::string_view k : kDraftKeys) {
    if (base::EqualFold(k, key)) return true;
  }
  return false;
}

// The qualification is needed: inside the class the plain name would find this member, not the
// free function.
bool Draft::HasHealthCheck() const { return jobcontrol::HasHealthCheck(HealthCheck); }

// Absent gives present = false; null and "" give present without an id; "abc" gives that id; 7
// gives an error with present still true. Patch relies on present to tell clearing from keeping.
Draft::Dependency Draft::DependsOn() const {
  Dependency d;
  if (DependsOnJobID.empty()) return d;
  d.present = true;
  if (DependsOnJobID == "null") return d;
  auto v = json::Parse(DependsOnJobID);
  if (!v || !v->is_string()) {
    d.error = std::string(kDependsOnMessage);
    return d;
  }
  std::string id = v->get<std::string>();
  if (!id.empty()) d.id = std::move(id);
  return d;
}

// Doesn't stop at the first broken rule, so a client sees all messages at once. The order of the
// checks is the order of the messages.
std::vector<std::string> Draft::Errors() const {
  std::vector<std::string> out;
  Collect(out, ValidateName(Name));
  Collect(out, ValidateTrigger(Wording::kDraft, TriggerType, Command, HTTPURL));
  if (!HTTPPayload.empty() && !json::Valid(HTTPPayload)) {
    out.push_back("http_payload must be valid JSON");
  }
  // A manual schedule that carries a configuration gets this one message and skips the general
  // schedule rule.
  if (ScheduleType == base::kScheduleManual && !ScheduleConfig.empty()) {
    out.push_back("schedule_config is not supported for manual schedules");
  } else {
    Collect(out, ValidateSchedule(ScheduleType, RawOrNone(ScheduleConfig)));
  }
  if (OverlapPolicy) Collect(out, ValidateOverlapPolicy(*OverlapPolicy));
  const std::string kind = Kind.value_or(base::kKindBatch);
  // Absent members are judged by defaults: batch, never and 10 seconds, as in NewJob. An absent
  // singleton is passed as true, which is what NewJob stores for a service; for a batch job it
  // stores false.
  for (std::string& m :
       LifecycleErrors(Wording::kDraft, kind, RestartPolicy.value_or(base::kRestartNever),
                       TriggerType, Singleton.value_or(true), StopGraceSeconds.value_or(10))) {
    out.push_back(std::move(m));
  }
  if (auto dep = DependsOn(); dep.error) out.push_back(*dep.error);
  if (HasHealthCheck()) {
    // A faulty configuration doesn't hide an unsuitable kind or trigger: both checks run and both
    // can add messages.
    if (auto n = health::Normalize(HealthCheck); !n) out.push_back(n.error().message());
    Collect(out, ValidateHealthCheckKind(kind, TriggerType));
  }
  if (StopCommand) Collect(out, ValidateCommandText("stop_command", *StopCommand));
  return out;
}

store::Job Draft::NewJob() const {
  store::Job j;
  j.Name = Name;
  j.Description = Description;
  j.TriggerType = TriggerType;
  j.Command = Command;
  j.HTTPURL = HTTPURL;
  j.HTTPMethod = HTTPMethod;
  j.ScheduleType = ScheduleType;
  j.SecretsOrgSlug = SecretsOrgSlug;
  j.Enabled = false;  // a new job fires only once it is enabled
  j.OverlapPolicy = OverlapPolicy.value_or("skip");
  j.Kind = Kind.value_or("batch");
  j.RestartPolicy = RestartPolicy.value_or("never");
  j.StopGraceSeconds = StopGraceSeconds.value_or(10);
  j.HTTPPayload = RawOrNone(HTTPPayload);
  j.ScheduleConfig = RawOrNone(ScheduleConfig);
  j.Windowed = Windowed.value_or(false);
  j.RunOnStartup = RunOnStartup.value_or(false);
  // A service is stored as a singleton whatever was sent: even singleton = false with kind
  // "service" gives true.
  j.Singleton = Singleton.value_or(false) || j.Kind == "service";
  j.StopCommand = StopCommand;
  if (HasHealthCheck()) {
    // The normalized form is stored, not the text the client sent.
    if (auto n = health::Normalize(HealthCheck)) j.HealthCheck = std::move(*n);
  }
  if (auto dep = DependsOn(); !dep.error) j.DependsOnJobID = dep.id;
  return j;
}

store::JobPatch Draft::Patch() const {
  // Taking the values from a new job makes this a replacement, not a merge: a draft without
  // overlap_policy sets the stored one back to "skip". The enabled flag must not be copied, since
  // it is false in every new job and would disable the stored one.
  const store::Job j = NewJob();
  store::JobPatch p;
  p.Name = j.Name;
  p.Description = store::TextEdit::From(j.Description);
  p.TriggerType = j.TriggerType;
  p.Command = store::TextEdit::From(j.Command);
  p.HTTPURL = store::TextEdit::From(j.HTTPURL);
  p.HTTPMethod = store::TextEdit::From(j.HTTPMethod);
  p.HTTPPayload = store::TextEdit::From(j.HTTPPayload);
  p.ScheduleType = j.ScheduleType;
  p.ScheduleConfig = store::TextEdit::From(j.ScheduleConfig);
  p.OverlapPolicy = j.OverlapPolicy;
  p.Windowed = j.Windowed;
  p.RunOnStartup = j.RunOnStartup;
  p.SecretsOrgSlug = store::TextEdit::From(j.SecretsOrgSlug);
  p.Kind = j.Kind;
  p.Singleton = j.Singleton;
  p.RestartPolicy = j.RestartPolicy;
  p.StopCommand = store::TextEdit::From(j.StopCommand);
  p.StopGraceSeconds = j.StopGraceSeconds;
  // An explicit null clears these two; an absent key keeps what is stored.
  if (!HealthCheck.empty()) p.HealthCheck = store::TextEdit::From(j.HealthCheck);
  if (DependsOn().present) p.DependsOnJobID = store::TextEdit::From(j.DependsOnJobID);
  return p;
}

base::Result<Draft> DecodeDraft(std::string_view body) {
  VL_ASSIGN_OR_RETURN(auto first, json::FirstValue(body));
  // Works only because first is a view into body. For two spaces, {"a":1} and " x", the value
  // starts at 2 and is 7 long, so end is 9 and rest is " x".
  const size_t end = static_cast<size_t>(first.data() + first.size() - body.data());
  const std::string_view rest = body.substr(end);
  // The first value is read whole before what follows it is looked at: its
  // own faults are named first.
  if (first.front() != '{') {
    return base::Unexpected(base::Error("request body must be a JSON object"));
  }
  VL_ASSIGN_OR_RETURN(auto members, json::ScanObject(first));
  // The typed members decode as the resource routes' request does; the
  // dependency stays raw so that a value of the wrong type is a rule
  // message rather than a decoding error.
  std::string typed = "{";
  std::string depends;
  for (const json::RawMember& m : members) {
    if (!IsDraftKey(m.key)) {
      return base::Unexpected(base::Errorf("json: unknown field {}", json::Quote(m.key)));
    }
    // Each occurrence overwrites the one before, so the last duplicate wins.
    if (base::EqualFold(m.key, "depends_on_job_id")) {
      depends = std::string(m.raw);
      continue;
    }
    // Tests the text built so far, not the member's position: when the dependency comes first and
    // is left out, the next member must not get a leading comma.
    if (typed.size() > 1) typed += ',';
    json::AppendQuoted(typed, m.key);
    typed += ':';
    typed += m.raw;
  }
  typed += '}';
  auto req = apidto::ParseJobCreateRequest(typed);
  if (!req) return base::Unexpected(req.error());
  Draft d;
  d.Name = std::move(req->Name);
  d.Description = std::move(req->Description);
  d.TriggerType = std::move(req->TriggerType);
  d.Command = std::move(req->Command);
  d.HTTPURL = std::move(req->HTTPURL);
  d.HTTPMethod = std::move(req->HTTPMethod);
  // An absent payload becomes empty text, the draft's mark for a key that wasn't sent.
  d.HTTPPayload = req->HTTPPayload.value_or("");
  d.ScheduleType = std::move(req->ScheduleType);
  d.ScheduleConfig = req->ScheduleConfig.value_or("");
  d.OverlapPolicy = std::move(req->OverlapPolicy);
  d.Windowed = req->Windowed;
  d.RunOnStartup = req->RunOnStartup;
  d.SecretsOrgSlug = std::move(req->SecretsOrgSlug);
  d.Kind = std::move(req->Kind);
  d.Singleton = req->Singleton;
  d.RestartPolicy = std::move(req->RestartPolicy);
  d.StopCommand = std::move(req->StopCommand);
  d.StopGraceSeconds = req->StopGraceSeconds;
  d.HealthCheck = req->HealthCheck.value_or("");
  d.DependsOnJobID = std::move(depends);
  // Comes last so that faults in the first value are reported before it. "{} {}" gets the
  // one-object message, while "{} x" gets the parser's error for the "x".
  if (!base::TrimSpace(rest).empty()) {
    auto second = json::FirstValue(rest);
    if (second) return base::Unexpected(base::Error("request body must contain one JSON object"));
    return base::Unexpected(second.error());
  }
  return d;
}

// The single and list views both go through here, so a job looks the same in each.
void AppendJobView(std::string& out, const store::Job& j) {
  apidto::AppendJobJSON(out, j, apidto::JobForm::kControlView);
}

std::string JobView(const store::Job& job) {
  std::string out;
  AppendJobView(out, job);
  return out;
}

// An empty list gives "[]".
std::string JobViews(const std::vector<store::Job>& jobs) {
  std::string out = "[";
  for (size_t i = 0; i < jobs.size(); ++i) {
    if (i > 0) out += ',';
    AppendJobView(out, jobs[i]);
  }
  out += ']';
  return out;
}

std::string ToJSON(const ValidationResult& r) {
  json::Writer w;
  // Keeps a missing list apart from an empty one: nullopt is written as null, an empty list as [].
  auto list = [&w](const std::optional<std::vector<std::string>>& items) {
    if (!items) {
      w.Null();
      return;
    }
    w.BeginArray();
    for (const std::string& s : *items) w.String(s);
    w.EndArray();
  };
  w.BeginObject();
  w.Key("valid").Bool(r.Valid);
  w.Key("warnings");
  list(r.Warnings);
  w.Key("errors");
  // Errors is a plain vector that converts to a filled optional here, so it is written as an array
  // even when empty.
  list(r.Errors);
  w.Key("checks_performed");
  list(r.ChecksPerformed);
  w.Key("checks_not_performed");
  list(r.ChecksNotPerformed);
  w.EndObject();
  return w.Take();
}

}  // namespace vellicor::jobcontrol
