/*
 * Answers one action: its type picks a row of a fixed table, the payload is decoded against that
 * row's members, and the row's handler returns either a compact JSON value or a coded failure.
 * Decoded values travel by position, so a row's member order and the indexes its handler uses must
 * agree. Handlers read rows from the store, change jobs through the job-control service and start
 * or stop processes through the scheduler's dispatcher. The service, the status source, the page
 * sources and the Bloomberg helper may be unset, and a handler that depends on one then answers
 * with a failure. Job views pass through the token redaction before they leave.
 */
#include "internal/actions/actions.h"

#include <charconv>
#include <cmath>
#include <variant>

#include "internal/apidto/dto.h"
#include "internal/base/context.h"
#include "internal/base/jobvalues.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/bloomberg/bloomberg.h"
#include "internal/bloomberg/helper.h"
#include "internal/bloomberg/stream.h"
#include "internal/jobcontrol/draft.h"
#include "internal/runlog/runlog.h"
#include "internal/runnerid/runnerid.h"
#include "internal/scheduler/clock.h"
#include "internal/scheduler/dispatcher.h"
#include "internal/sources/sources.h"
#include "internal/store/store.h"

namespace vellicor::actions {
namespace {

namespace json = base::json;
using json::Json;

// These answers stand for a collaborator that was not set. They go out with job_control_error,
// status_unavailable and bloomberg_unconfigured.
constexpr char kNoJobControl[] = "job control is not available on this runner";
constexpr char kNoStatus[] = "job status is not available on this runner";
constexpr char kNoBloomberg[] = "the Bloomberg helper is not available on this machine";
constexpr char kJobIDRequired[] = "job_id is required";
using base::kKindService;

Result Failed(std::string code, std::string message, std::vector<std::string> details = {}) {
  return Result{kFailed, "",
                actions::Error{std::move(code), std::move(message), std::move(details)}};
}

// A refused draft lists its messages in details.
Result FailedErr(std::string code, const base::Error& e) {
  std::vector<std::string> details;
  // Only an error that carries ValidationMessages yields details. For others the list stays empty,
  // and ErrorJSON then leaves the key out.
  if (const auto* v = e.As<ValidationMessages>()) details = v->Messages;
  return Failed(std::move(code), e.message(), std::move(details));
}

// A result holds one compact JSON value. Invalid UTF-8 is replaced rather
// than failing the answer; anything else that is not JSON is a failure, never
// a success without a value.
Result Succeeded(std::string_view value) {
  std::string text = base::ValidUTF8(value) ? std::string(value) : base::SanitizeUTF8(value);
  // Checked after the UTF-8 repair, so a bad byte inside a string costs a character and not the
  // whole answer. Handlers that glue JSON together by hand rely on this check to catch a malformed
  // piece.
  if (!json::Valid(text)) {
    return Failed("job_control_error", "encode result: the answer is not valid JSON");
  }
  return Result{kSucceeded, json::Compact(text), std::nullopt};
}

// Used in messages only: integers, unsigned and floating values all read as "number", since a
// sender sees no difference between them.
std::string TypeName(const Json& v) {
  if (v.is_number_integer() || v.is_number_unsigned() || v.is_number_float()) return "number";
  return v.type_name();
}

std::string JobView(const store::Job& j) {
  std::string out;
  apidto::AppendJobJSON(out, j);
  return out;
}

// The store's answer for a job the action loads itself.
Result JobLoadFailure(const base::Error& e) {
  // A missing job gets its own code, so the sender can tell it from a store that failed.
  if (e.Is(store::ErrNotFound)) return Failed("job_not_found", e.message());
  return Failed("job_control_error", e.message());
}

// Empty fields are left out. The status is the dispatcher's own word, so a dispatch that launched
// nothing still makes a succeeded answer whose status and message tell why.
std::string TriggerResult(const scheduler::DispatchResult& d, const store::Job& job) {
  json::Writer w;
  w.BeginObject();
  w.Key("status").String(d.Status);
  if (!d.RunID.empty()) w.Key("run_id").String(d.RunID);
  if (!d.Message.empty()) w.Key("message").String(d.Message);
  if (!job.ID.empty()) w.Key("job_id").String(job.ID);
  if (!job.Name.empty()) w.Key("job_name").String(job.Name);
  w.EndObject();
  return w.Take();
}

}  // namespace

// "details" is present only when there is at least one, so a reader must treat the key as
// optional.
std::string ErrorJSON(const actions::Error& e) {
  json::Writer w;
  w.BeginObject();
  w.Key("code").String(e.Code);
  w.Key("message").String(e.Message);
  if (!e.Details.empty()) {
    w.Key("details").BeginArray();
    for (const auto& d : e.Details) w.String(d);
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

// The time allowed for a stop: the job's grace period plus 10 seconds on top. Zero or negative
// counts as 10, and the cap comes before the addition, so a huge value cannot overflow. 0 gives 20
// s, 30 gives 40 s, 1000 gives 310 s.
base::Duration RelayStopTimeout(int64_t grace_seconds) {
  if (grace_seconds <= 0) grace_seconds = 10;
  if (grace_seconds > 300) grace_seconds = 300;
  return std::chrono::seconds(grace_seconds + 10);
}

// Blanks the token in the command of a Bloomberg stream job. A view that does not parse, is no
// object, or lacks a text command or description comes back exactly as given.
std::string RedactBloombergToken(std::string_view job_view) {
  auto v = json::Parse(job_view);
  if (!v || !v->is_object()) return std::string(job_view);
  const Json* command = json::FindExact(*v, "command");
  const Json* description = json::FindExact(*v, "description");
  if (command == nullptr || !command->is_string() || description == nullptr ||
      !description->is_string()) {
    return std::string(job_view);
  }
  // The marker in the description decides, not the command: another job that happens to take a
  // --token option keeps its command untouched.
  if (!bloomberg::DecodeStreamMarker(description->get<std::string>())) {
    return std::string(job_view);
  }
  // Every "--token '...'" (a quote ends it: tokens hold none).
  static constexpr std::string_view kOpen = "--token '";
  // With x --token 'abc' --y the opening is found at 2 and the closing quote at 14. "x " is
  // copied, the redacted option is appended, and the scan goes on at 15, so " --y" follows as the
  // tail.
  const std::string cmd = command->get<std::string>();
  std::string out;
  size_t pos = 0;
  for (;;) {
    const size_t at = cmd.find(kOpen, pos);
    if (at == std::string::npos) break;
    const size_t close = cmd.find('\'', at + kOpen.size());
    if (close == std::string::npos) break;
    out.append(cmd, pos, at - pos);
    out += "--token '<redacted>'";
    // Resuming behind the closing quote keeps that quote from being taken for part of the next
    // option.
    pos = close + 1;
  }
  out.append(cmd, pos, std::string::npos);
  (*v)["command"] = out;
  return json::Dump(*v);
}

// Gives one optional text per member, in the order of `members`. Absent and null members are both
// empty. Numbers and objects are handed on as JSON text, to be read by the handler. An unknown
// name or a wrong type fails the whole payload, so no handler sees half of one.
base::Result<std::vector<std::optional<std::string>>> Decode(std::string_view payload,
                                                             const std::vector<Member>& members) {
  VL_ASSIGN_OR_RETURN(auto first, json::FirstValue(payload));
  VL_ASSIGN_OR_RETURN(auto v, json::Parse(first));
  std::vector<std::optional<std::string>> out(members.size());
  // A bare null payload reads like {}: every member stays empty, and the handler decides which
  // ones it requires.
  if (!v.is_null()) {
    if (!v.is_object()) {
      return base::Unexpected(
          base::Errorf("json: cannot read {} as the payload object", TypeName(v)));
    }
    for (const auto& [key, val] : v.items()) {
      size_t i = 0;
      // Names match exactly: "Job_ID" is no member of any payload.
      while (i < members.size() && members[i].key != key) ++i;
      // The name is tested before the value, so an unknown member is refused even when it is null.
      if (i == members.size()) {
        return base::Unexpected(base::Errorf("json: unknown field {}", base::Quote(key)));
      }
      // Null is accepted for a member of any type and means the same as leaving it out.
      if (val.is_null()) {
        out[i].reset();
        continue;
      }
      const Member& m = members[i];
      auto mismatch = [&](std::string_view want) {
        return base::Unexpected(base::Errorf("json: cannot read {} member {} as {}", TypeName(val),
                                             base::Quote(m.key), want));
      };
      switch (m.type) {
        case MemberType::kText:
          if (!val.is_string()) return mismatch("text");
          out[i] = val.get<std::string>();
          break;
        case MemberType::kInt:
          // 1.5, 1e3 and "1" are not integers; neither is one beyond 64 bits.
          if (val.is_number_unsigned()) {
            // Keeps the text within int64_t, which Payload::Int depends on: 9223372036854775807
            // passes, 9223372036854775808 is refused here instead of making std::stoll throw
            // later.
            if (val.get<uint64_t>() > uint64_t{INT64_MAX}) return mismatch("an integer");
            out[i] = std::to_string(val.get<uint64_t>());
          } else if (val.is_number_integer()) {
            out[i] = std::to_string(val.get<int64_t>());
          } else {
            return mismatch("an integer");
          }
          break;
        case MemberType::kNumber:
          if (!val.is_number()) return mismatch("a number");
          out[i] = json::Dump(val);
          break;
        case MemberType::kObject:
          if (!val.is_object()) return mismatch("an object");
          out[i] = json::Dump(val);
          break;
      }
    }
  }
  // `first` is a view into `payload`, so the distance between their starts plus its length is
  // where the first value ends. For {} {} that is 2, and the rest is " {}".
  const size_t used = static_cast<size_t>(first.data() + first.size() - payload.data());
  const std::string_view rest = payload.substr(used);
  if (base::TrimSpace(rest).empty()) return out;
  // Trailing text is a failure either way, and this picks the message: text that is not JSON
  // reports its own syntax error, while a well-formed second value gets the line below.
  VL_RETURN_IF_ERROR(json::FirstValue(rest));
  return base::Unexpected(base::Error("payload must contain one JSON object"));
}

// ---- the frame ----

struct Dispatcher::Payload {
  // Parallel to the members of the table row the payload was decoded with; values[i] belongs to
  // members[i].
  std::vector<std::optional<std::string>> values;
  // Absent, null and "" all come back as the empty text. A handler that must tell them apart reads
  // values[i] itself. The reference points into this payload or to the static empty string, so it
  // must not outlive the payload.
  const std::string& Text(size_t i) const {
    static const std::string kEmpty;
    return values[i] ? *values[i] : kEmpty;
  }
  // Absent reads as 0. Meant for kInt members only: their text was written by Decode from a 64-bit
  // integer, so std::stoll has nothing to reject.
  int64_t Int(size_t i) const { return values[i] ? std::stoll(*values[i]) : 0; }
};

// One action: its name, the members its payload may have, and the handler. The table never says
// which members are required; that is each handler's check.
struct Dispatcher::Entry {
  std::string_view type;
  std::vector<Member> members;
  Fn fn;
  bool changes = false;  // see ChangesState
};

// Built on the first call and shared by all dispatchers. Inserting a member in the middle of a row
// shifts the indexes of those behind it: list_job_runs reads job_id as 0, cursor as 1 and limit as
// 2.
const std::vector<Dispatcher::Entry>& Dispatcher::Table() {
  using T = MemberType;
  static const Member kJobID{"job_id", T::kText};
  // Rows that leave this out get the default false and count as queries in ChangesState.
  constexpr bool kChanges = true;
  static const std::vector<Entry> kTable = {
      {"list_jobs", {}, &Dispatcher::ListJobs},
      {"get_job", {kJobID}, &Dispatcher::GetJob},
      {"get_run", {{"run_id", T::kText}}, &Dispatcher::GetRun},
      {"list_runs", {{"limit", T::kInt}}, &Dispatcher::ListRuns},
      {"get_status", {}, &Dispatcher::GetStatus},
      {"get_job_status", {kJobID}, &Dispatcher::GetJobStatus},
      {"get_job_statuses", {}, &Dispatcher::GetJobStatuses},
      {"list_job_runs",
       {kJobID, {"cursor", T::kText}, {"limit", T::kInt}},
       &Dispatcher::ListJobRuns},
      {"start_job", {kJobID}, &Dispatcher::StartJob, kChanges},
      {"stop_job", {kJobID}, &Dispatcher::StopJob, kChanges},
      {"kill_job", {kJobID}, &Dispatcher::KillJob, kChanges},
      {"restart_job", {kJobID}, &Dispatcher::RestartJob, kChanges},
      {"trigger_job", {kJobID, {"job", T::kText}}, &Dispatcher::TriggerJob, kChanges},
      {"enable_job", {kJobID}, &Dispatcher::EnableJob, kChanges},
      {"disable_job", {kJobID}, &Dispatcher::DisableJob, kChanges},
      {"validate_job", {kJobID}, &Dispatcher::ValidateJob},
      {"create_job_draft", {kJobID, {"draft", T::kObject}}, &Dispatcher::CreateJobDraft, kChanges},
      {"update_job_draft", {kJobID, {"draft", T::kObject}}, &Dispatcher::UpdateJobDraft, kChanges},
      {"page_fetch", {{"source", T::kText}, {"path", T::kText}}, &Dispatcher::PageFetch},
      {"bbg_lookup", {{"security", T::kText}, {"field", T::kText}}, &Dispatcher::BbgLookup},
      {"bbg_stream_start",
       {{"security", T::kText},
        {"field", T::kText},
        {"channel", T::kText},
        {"token", T::kText},
        {"publish_url", T::kText},
        {"min_interval_seconds", T::kNumber}},
       &Dispatcher::BbgStreamStart,
       kChanges},
      {"bbg_stream_stop", {{"channel", T::kText}}, &Dispatcher::BbgStreamStop, kChanges},
  };
  return kTable;
}

// The stream handler compares publish URLs with backend_url_, which starts out as the runner's
// built-in backend.
Dispatcher::Dispatcher(store::Store& st, scheduler::Clock& clock, scheduler::Dispatcher& run)
    : st_(st), clock_(clock), run_(run), backend_url_(runnerid::kBackendURL) {}

// A type that is not in the table answers false; Dispatch refuses it anyway, so nothing can
// change.
bool Dispatcher::ChangesState(std::string_view action_type) {
  for (const Entry& e : Table()) {
    if (e.type == action_type) return e.changes;
  }
  return false;
}

Result Dispatcher::Dispatch(const Action& action) {
  for (const Entry& e : Table()) {
    if (e.type != action.Type) continue;
    auto values = Decode(action.Payload, e.members);
    // Decoding faults end here as invalid_payload, so handlers may rely on the type of a member,
    // but not on its presence.
    if (!values) return Failed("invalid_payload", values.error().message());
    // The payload is a temporary that lives until the handler returns. References a handler takes
    // from it are good for the whole call.
    return (this->*e.fn)(Payload{std::move(*values)});
  }
  return Failed("unsupported_action", "unsupported action_type " + base::Quote(action.Type));
}

// True when at least one orphaned run of the job is neither proven dead nor proven alive and ours.
// Callers then refuse to go on, since they would be acting beside or upon a process nobody can
// vouch for. A store failure comes back as an error and must not be read as false.
base::Result<bool> Dispatcher::UnverifiedOrphan(const std::string& job_id) {
  VL_ASSIGN_OR_RETURN(auto orphans, st_.OrphanedRunsForJob(job_id));
  for (const store::Run& r : orphans) {
    const scheduler::RunLiveness l = run_.InspectRun(&r);
    if (l != scheduler::RunLivenessDead && l != scheduler::RunLivenessLiveOwned) return true;
  }
  return false;
}

// ---- queries ----

Result Dispatcher::ListJobs(const Payload&) {
  std::vector<std::string> views;
  // With a job-control service its views are used as they are; without one the stored rows are
  // rendered here, so the listing works on a runner that has no job control.
  if (jobs_ != nullptr) {
    auto list = jobs_->List();
    if (!list) return Failed("job_control_error", list.error().message());
    views = std::move(*list);
  } else {
    auto list = st_.ListJobs();
    if (!list) return Failed("job_control_error", list.error().message());
    for (const store::Job& j : *list) views.push_back(JobView(j));
  }
  std::string out = "[";
  for (size_t i = 0; i < views.size(); ++i) {
    if (i > 0) out += ',';
    out += RedactBloombergToken(views[i]);
  }
  out += ']';
  return Succeeded(out);
}

Result Dispatcher::GetJob(const Payload& p) {
  const std::string& id = p.Text(0);
  if (id.empty()) return Failed("invalid_payload", kJobIDRequired);
  // The same choice as in ListJobs, made for one job. The lambda only brings the store's row into
  // the same result type, so one error path serves both.
  base::Result<std::string> view = jobs_ != nullptr ? jobs_->Get(id) : [&] {
    auto job = st_.GetJob(id);
    return job ? base::Result<std::string>(JobView(*job))
               : base::Result<std::string>(base::Unexpected(job.error()));
  }();
  if (!view) return Failed("job_control_error", view.error().message());
  return Succeeded(RedactBloombergToken(*view));
}

Result Dispatcher::GetRun(const Payload& p) {
  const std::string& id = p.Text(0);
  if (id.empty()) return Failed("invalid_payload", "run_id is required");
  auto run = st_.GetRun(id);
  if (!run) {
    return Failed(run.error().Is(store::ErrNotFound) ? "run_not_found" : "job_control_error",
                  run.error().message());
  }
  // Filled by position, so the order must follow the fields of RunDTO. The last two are the output
  // and its truncated flag, set below when there is a log to read.
  apidto::RunDTO dto{run->ID,        run->JobID,      run->Status,      run->ExitCode, run->PID,
                     run->StartedAt, run->FinishedAt, run->TriggeredBy, std::nullopt,  false};
  // A log that cannot be read is no failure: the run is still answered, without output.
  if (runlog::TailResult tail = runlog::Tail(run->ID); tail.ok) {
    dto.Output = std::move(tail.text);
    dto.OutputTruncated = tail.truncated;
  }
  return Succeeded(apidto::ToJSON(dto));
}

Result Dispatcher::ListRuns(const Payload& p) {
  int64_t limit = p.Int(0);
  // This limit is forgiving: absent, zero and negative take the default, and anything above the
  // maximum is lowered to it. ListJobRuns refuses such values instead.
  if (limit <= 0) limit = kDefaultListRuns;
  limit = std::min(limit, kMaxListRuns);
  auto runs = st_.ListRuns(std::nullopt, std::nullopt, limit);
  if (!runs) return Failed("job_control_error", runs.error().message());
  std::string out = "[";
  for (size_t i = 0; i < runs->size(); ++i) {
    if (i > 0) out += ',';
    apidto::AppendRunJSON(out, (*runs)[i]);
  }
  out += ']';
  return Succeeded(out);
}

Result Dispatcher::GetStatus(const Payload&) {
  auto count = st_.ActiveRunCount();
  if (!count) return Failed("job_control_error", count.error().message());
  json::Writer w;
  w.BeginObject();
  // A constant, not a measurement.
  w.Key("scheduler_running").Bool(true);
  w.Key("active_runs").Int(*count);
  w.Key("upcoming").BeginArray();
  for (const auto& u : clock_.Upcoming(kStatusUpcoming)) {
    w.BeginObject();
    w.Key("job_id").String(u.JobID);
    w.Key("job_name").String(u.JobName);
    w.Key("next_run_at").String(base::FormatRFC3339(u.NextRunAt));
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return Succeeded(w.Take());
}

namespace {

// Known errors are answered with the plain text of their constant, so context added on the way up
// is not sent. Other errors keep their full message.
Result StatusFailure(const base::Error& e) {
  if (e.Is(ErrJobNotFound)) return Failed("job_not_found", ErrJobNotFound.message());
  if (e.Is(ErrInvalidCursor)) return Failed("invalid_cursor", ErrInvalidCursor.message());
  return Failed("job_control_error", e.message());
}

}  // namespace

Result Dispatcher::GetJobStatus(const Payload& p) {
  if (p.Text(0).empty()) return Failed("invalid_payload", kJobIDRequired);
  if (status_ == nullptr) return Failed("status_unavailable", kNoStatus);
  // The status source returns finished JSON text; Succeeded checks and compacts it.
  auto doc = status_->Get(p.Text(0));
  return doc ? Succeeded(*doc) : StatusFailure(doc.error());
}

Result Dispatcher::GetJobStatuses(const Payload&) {
  if (status_ == nullptr) return Failed("status_unavailable", kNoStatus);
  auto doc = status_->List();
  return doc ? Succeeded(*doc) : StatusFailure(doc.error());
}

Result Dispatcher::ListJobRuns(const Payload& p) {
  if (p.Text(0).empty()) return Failed("invalid_payload", kJobIDRequired);
  int64_t limit = p.Int(2);
  // Absent and 0 both mean the default page. A negative limit or one above the maximum is not
  // adjusted and ends as invalid_limit below.
  if (limit == 0) limit = kDefaultRunsPage;
  if (status_ == nullptr) return Failed("status_unavailable", kNoStatus);
  if (limit < 1 || limit > kMaxRunsPage) {
    return Failed("invalid_limit",
                  fmt::format("limit must be an integer between 1 and {}", kMaxRunsPage));
  }
  // The cursor is passed on unread, empty when none was sent. A bad one comes back as
  // ErrInvalidCursor.
  auto doc = status_->Runs(p.Text(0), p.Text(1), limit);
  return doc ? Succeeded(*doc) : StatusFailure(doc.error());
}

// ---- job control ----

std::variant<store::Job, Result> Dispatcher::EnableService(const Payload& p,
                                                           std::string_view verb) {
  // The common first half of start and restart. The variant holds either the job as stored after
  // enabling, ready to launch, or the failure to answer with; `verb` only serves the message.
  const std::string& id = p.Text(0);
  if (id.empty()) return Failed("invalid_payload", kJobIDRequired);
  auto job = st_.GetJob(id);
  if (!job) return JobLoadFailure(job.error());
  if (job->Kind != kKindService) {
    return Failed("invalid_job_kind", fmt::format("{} is only available for service jobs; use "
                                                  "trigger_job for tasks",
                                                  verb));
  }
  // Asked before the job is enabled, so a refusal leaves its enabled state as it was.
  auto orphan = UnverifiedOrphan(id);
  if (!orphan) return Failed("job_control_error", orphan.error().message());
  if (*orphan) return Failed("ownership_unverified", scheduler::ErrOwnershipUnverified.message());
  if (jobs_ == nullptr) return Failed("job_control_error", kNoJobControl);
  if (auto v = jobs_->SetEnabled(id, true); !v) {
    return Failed("job_control_error", v.error().message());
  }
  // Read again because SetEnabled changed the stored job, and the copy above is from before that.
  // The caller launches what the store holds now.
  auto fresh = st_.GetJob(id);
  if (!fresh) return Failed("job_control_error", fresh.error().message());
  return std::move(*fresh);
}

Result Dispatcher::StartJob(const Payload& p) {
  auto enabled = EnableService(p, "start");
  if (auto* failed = std::get_if<Result>(&enabled)) return std::move(*failed);
  const store::Job& job = std::get<store::Job>(enabled);
  // The job is enabled by now, and stays so whatever the dispatch reports.
  return Succeeded(TriggerResult(run_.Dispatch(job, scheduler::kTriggerAPI), job));
}

// Stop and kill are one path. With disable_first the job is disabled before its process is
// stopped; without it the enabled state is left alone.
Result Dispatcher::StopAction(const Payload& p, bool disable_first) {
  const std::string& id = p.Text(0);
  if (id.empty()) return Failed("invalid_payload", kJobIDRequired);
  auto job = st_.GetJob(id);
  if (!job) return JobLoadFailure(job.error());
  // A failure in this block returns before the process is touched, so a job is not stopped while
  // the request to disable it was lost.
  if (disable_first) {
    if (jobs_ == nullptr) return Failed("job_control_error", kNoJobControl);
    if (auto v = jobs_->SetEnabled(id, false); !v) {
      return Failed("job_control_error", v.error().message());
    }
  }
  // A fresh context: the relay's stop is not tied to the poller's.
  const base::Context ctx =
      base::Context::Background().WithTimeout(RelayStopTimeout(job->StopGraceSeconds));
  auto st = run_.Stop(ctx, id, store::kStatusStopped);
  ctx.Cancel();
  // A job that is not running satisfies stop, whose purpose is reached once the job is disabled,
  // so stop can be repeated. For kill the same error falls through and becomes not_running.
  if (st || (disable_first && st.error().Is(scheduler::ErrNotRunning))) {
    return Succeeded(R"({"status":"stopped"})");
  }
  if (st.error().Is(scheduler::ErrNotRunning)) {
    return Failed("not_running", scheduler::ErrNotRunning.message());
  }
  if (st.error().Is(scheduler::ErrOwnershipUnverified)) {
    return Failed("ownership_unverified", st.error().message());
  }
  return Failed("job_control_error", st.error().message());
}

Result Dispatcher::StopJob(const Payload& p) { return StopAction(p, true); }

// Uses the same grace period and final status as StopJob. It differs in leaving the job enabled
// and in reporting a job that was not running.
Result Dispatcher::KillJob(const Payload& p) { return StopAction(p, false); }

Result Dispatcher::RestartJob(const Payload& p) {
  auto enabled = EnableService(p, "restart");
  if (auto* failed = std::get_if<Result>(&enabled)) return std::move(*failed);
  // Points into `enabled`, which must stay alive and unchanged until the answer is built.
  const store::Job* fresh = &std::get<store::Job>(enabled);
  const base::Context ctx =
      base::Context::Background().WithTimeout(RelayStopTimeout(fresh->StopGraceSeconds));
  auto d = run_.Restart(ctx, *fresh);
  // Must be read before Cancel below, so that it tells whether the deadline passed and not that we
  // cancelled the context ourselves.
  const base::Status ctx_err = ctx.Err();
  // The restart may fail with an error of its own although the deadline was the cause, so both the
  // error and the context are asked. A restart that succeeded never counts as timed out, even if
  // the deadline passed meanwhile.
  const bool timed_out = !d && (d.error().Is(base::ErrDeadlineExceeded) ||
                                (!ctx_err && ctx_err.error().Is(base::ErrDeadlineExceeded)));
  ctx.Cancel();
  if (!d) {
    // Tested before the timeout, so unverified ownership is what gets reported when both hold.
    if (d.error().Is(scheduler::ErrOwnershipUnverified)) {
      return Failed("ownership_unverified", d.error().message());
    }
    if (timed_out) {
      return Failed("restart_timed_out",
                    "service did not stop within the grace window; not relaunched");
    }
    return Failed("job_control_error", d.error().message());
  }
  return Succeeded(TriggerResult(*d, *fresh));
}

// Launches a job of any kind, named by job_id or by a selector. Unlike StartJob it neither enables
// the job nor looks for orphaned runs itself.
Result Dispatcher::TriggerJob(const Payload& p) {
  const std::string& id = p.Text(0);
  const std::string& selector = p.Text(1);
  if (!id.empty() && !selector.empty()) {
    return Failed("invalid_payload", "job_id and job are mutually exclusive");
  }
  // A placeholder: both branches that reach the dispatch replace it, and the third returns.
  base::Result<store::Job> job = base::Unexpected(base::Error(""));
  if (!id.empty()) {
    job = st_.GetJob(id);
    if (!job) return JobLoadFailure(job.error());
  } else if (!selector.empty()) {
    if (jobs_ == nullptr) return Failed("job_control_error", kNoJobControl);
    // The selector yields an id, and the job is then loaded as if that id had been sent. Several
    // matches and no match keep separate codes, so the sender knows whether to be more precise.
    auto resolved = jobs_->Resolve(selector);
    if (!resolved) {
      const base::Error& e = resolved.error();
      if (e.Is(ErrAmbiguousJob)) return Failed("ambiguous_job", e.message());
      if (e.Is(ErrNoJobMatch)) return Failed("job_not_found", e.message());
      return Failed("job_control_error", e.message());
    }
    job = st_.GetJob(*resolved);
    if (!job) return JobLoadFailure(job.error());
  } else {
    return Failed("invalid_payload", "job_id or job is required");
  }
  return Succeeded(TriggerResult(run_.Dispatch(*job, scheduler::kTriggerAPI), *job));
}

// Changes the enabled state through the service and answers with the view it returns. This handler
// calls neither Dispatch nor Stop on run_.
Result Dispatcher::SetEnabledAction(const Payload& p, bool enabled) {
  const std::string& id = p.Text(0);
  if (id.empty()) return Failed("invalid_payload", kJobIDRequired);
  if (jobs_ == nullptr) return Failed("job_control_error", kNoJobControl);
  auto view = jobs_->SetEnabled(id, enabled);
  if (!view) return Failed("job_control_error", view.error().message());
  return Succeeded(RedactBloombergToken(*view));
}

Result Dispatcher::EnableJob(const Payload& p) { return SetEnabledAction(p, true); }

Result Dispatcher::DisableJob(const Payload& p) { return SetEnabledAction(p, false); }

// ---- drafts ----

namespace {

// The view is spliced in as raw JSON, without quoting. Succeeded parses the whole, so a broken
// view becomes a failure.
std::string JobAnswer(const std::string& view) {
  return "{\"job\":" + RedactBloombergToken(view) + "}";
}

// A draft is read here as the job-control service reads it: an unknown
// member or one of the wrong type is a fault of the payload. Its values are
// the service's to judge.
base::Status CheckDraft(const std::string& draft) {
  // The decoded draft is dropped; only the verdict counts. The service gets the original text and
  // reads it again.
  if (auto d = jobcontrol::DecodeDraft(draft); !d) return base::Unexpected(d.error());
  return {};
}

}  // namespace

Result Dispatcher::ValidateJob(const Payload& p) {
  if (p.Text(0).empty()) return Failed("invalid_payload", kJobIDRequired);
  if (jobs_ == nullptr) return Failed("job_control_error", kNoJobControl);
  // The report covers the stored job. It is passed on as the service wrote it, so a report that
  // lists problems is still a succeeded action.
  auto report = jobs_->Validate(p.Text(0));
  if (!report) return Failed("job_control_error", report.error().message());
  return Succeeded(*report);
}

Result Dispatcher::CreateJobDraft(const Payload& p) {
  // An empty job_id passes, because Text does not tell it from an absent one.
  if (!p.Text(0).empty()) {
    return Failed("invalid_payload", "job_id is not allowed when creating a draft");
  }
  // A missing draft becomes {}, so the service names the values it lacks instead of this handler
  // guessing them.
  const std::string draft = p.values[1].value_or("{}");
  // Checked before job control is looked for: a malformed draft is invalid_payload on every
  // runner.
  if (auto st = CheckDraft(draft); !st) return Failed("invalid_payload", st.error().message());
  if (jobs_ == nullptr) return Failed("job_control_error", kNoJobControl);
  auto view = jobs_->CreateDraft(draft);
  // FailedErr rather than Failed, so that the service's validation messages reach the sender as
  // details.
  if (!view) return FailedErr("job_control_error", view.error());
  return Succeeded(JobAnswer(*view));
}

Result Dispatcher::UpdateJobDraft(const Payload& p) {
  if (p.Text(0).empty()) return Failed("invalid_payload", kJobIDRequired);
  const std::string draft = p.values[1].value_or("{}");
  if (auto st = CheckDraft(draft); !st) return Failed("invalid_payload", st.error().message());
  if (jobs_ == nullptr) return Failed("job_control_error", kNoJobControl);
  // The draft goes on exactly as sent, and a member that was left out is not filled in here.
  auto view = jobs_->UpdateDraft(p.Text(0), draft);
  if (!view) return FailedErr("job_control_error", view.error());
  return Succeeded(JobAnswer(*view));
}

// ---- page fetch and Bloomberg ----

Result Dispatcher::PageFetch(const Payload& p) {
  if (p.Text(0).empty() || p.Text(1).empty()) {
    return Failed("invalid_payload", "source and path are required");
  }
  if (sources_ == nullptr) {
    return Failed("sources_unavailable", "remote pages are not available on this runner");
  }
  // No deadline of our own: the registry's fetch limit is the only one.
  auto page = sources_->Fetch(base::Context::Background(), p.Text(0), p.Text(1));
  if (!page) {
    // The failure code is the fetch error's own, so the codes of this action are not all listed in
    // this file.
    const sources::FetchError& e = page.error();
    std::vector<std::string> details;
    // Zero means there is no status to report, and details then stays empty.
    if (e.Status != 0) details.push_back(fmt::format("status={}", e.Status));
    return Failed(e.Code, e.message(), std::move(details));
  }
  return Succeeded(sources::ToJSON(*page));
}

Result Dispatcher::BbgLookup(const Payload& p) {
  // Trimming serves the test only: blank text is refused, but other text goes to the lookup with
  // its spaces.
  if (base::TrimSpace(p.Text(0)).empty() || base::TrimSpace(p.Text(1)).empty()) {
    return Failed("invalid_payload", "security and field are required");
  }
  if (bbg_helper_.empty()) return Failed("bloomberg_unconfigured", kNoBloomberg);
  // No deadline of our own: the lookup's limit is the only one.
  auto found = bloomberg::RunLookup(base::Context::Background(), bbg_helper_, p.Text(0), p.Text(1));
  if (!found) return Failed("bbg_lookup_failed", found.error().message());
  return Succeeded(bloomberg::ToJSON(*found));
}

namespace {

// The job a stream action found under the channel's name, or why it may not
// be touched.
Result NotAStream(std::string_view format, const std::string& name) {
  // The format is a parameter and cannot be checked at compile time, hence fmt::runtime. It must
  // hold exactly one placeholder, for the quoted name.
  return Failed("name_conflict", fmt::format(fmt::runtime(format), base::Quote(name)));
}

}  // namespace

Result Dispatcher::BbgStreamStart(const Payload& p) {
  // The first five members of the row are the required texts. The sixth, the interval, is optional
  // and handled further down. Everything up to the draft only checks and computes, so a refusal
  // there leaves jobs, processes and the token file as they were.
  for (size_t i = 0; i < 5; ++i) {
    if (base::TrimSpace(p.Text(i)).empty()) {
      return Failed("invalid_payload",
                    "security, field, channel, token, and publish_url are required");
    }
  }
  if (bbg_helper_.empty()) return Failed("bloomberg_unconfigured", kNoBloomberg);
  const std::string& security = p.Text(0);
  const std::string& field = p.Text(1);
  const std::string& channel = p.Text(2);
  const std::string& token = p.Text(3);
  const std::string& publish_url = p.Text(4);
  if (auto s = bloomberg::ValidateStreamFields(security, field, channel, publish_url, token); !s) {
    return Failed("invalid_payload", s.error().message());
  }
  // The token goes wherever the URL points, with the market data.
  if (auto s = bloomberg::CheckPublishURLOrigin(publish_url, backend_url_); !s) {
    return Failed("invalid_payload", s.error().message());
  }
  double min_interval = 0;
  // Read from values directly, since Text would not tell an absent interval from an empty text.
  // Absent leaves 0.
  if (p.values[5]) {
    // The decoder wrote a finite JSON number.
    const std::string& text = *p.values[5];
    // from_chars ignores the locale, so "1.5" is read the same everywhere. The end pointer must
    // reach the end of the text, or a number followed by other characters would pass.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), min_interval);
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(min_interval)) {
      return Failed("invalid_payload", "min_interval_seconds must be a number");
    }
    if (min_interval < 0 || min_interval > kMaxStreamMinInterval) {
      return Failed("invalid_payload", fmt::format("min_interval_seconds must be between 0 and {}",
                                                   kMaxStreamMinInterval));
    }
  }
  // The command names the token's file, never the token: every local user
  // can read a command line.
  const std::string token_dir = bloomberg::StreamTokenDir();
  if (token_dir.empty()) return Failed("bloomberg_unconfigured", kNoBloomberg);
  // Only the path is worked out here, because the command needs it. The file is written later,
  // when no earlier stream can be reading it.
  const std::string token_file = bloomberg::StreamTokenPath(token_dir, channel);
  const bloomberg::Settings settings = bloomberg::SettingsFromEnv();
  auto command = bloomberg::BuildStreamCommand(bloomberg::ResolvePython(), bbg_helper_, security,
                                               field, publish_url, token_file, min_interval,
                                               settings.Host, settings.Port);
  // The command is built from the payload's fields, so a failure to build it is reported as a
  // payload fault.
  if (!command) return Failed("invalid_payload", command.error().message());
  if (jobs_ == nullptr) return Failed("job_control_error", kNoJobControl);

  // The name follows from the channel alone, so a second start for the same channel finds the
  // first job and replaces its settings instead of adding another.
  const std::string name = bloomberg::StreamJobName(channel);
  json::Writer draft;
  draft.BeginObject();
  draft.Key("name").String(name);
  // This marker is how a stream job is known again: the redaction, a later start and BbgStreamStop
  // all decide by it. Without it the next start would refuse the job as a stranger's.
  draft.Key("description").String(bloomberg::EncodeStreamMarker(security, field, channel));
  draft.Key("trigger_type").String(base::kTriggerCommand);
  draft.Key("command").String(*command);
  // There is no timed schedule: the job is launched below, at startup, and again after a failure.
  draft.Key("schedule_type").String(base::kScheduleManual);
  draft.Key("run_on_startup").Bool(true);
  draft.Key("kind").String(kKindService);
  draft.Key("restart_policy").String(base::kRestartOnFailure);
  draft.EndObject();

  std::string job_id;
  auto existing = st_.GetJobByName(name);
  if (existing) {
    // A job that merely has the same name belongs to someone else and is left untouched.
    if (!bloomberg::DecodeStreamMarker(existing->Description)) {
      return NotAStream("job {} already exists and is not a managed Bloomberg stream", name);
    }
    job_id = existing->ID;
    auto orphan = UnverifiedOrphan(job_id);
    if (!orphan) return Failed("job_control_error", orphan.error().message());
    if (*orphan) return Failed("ownership_unverified", scheduler::ErrOwnershipUnverified.message());
    // The order matters from here on: disable, stop, wait until idle, write the token, update the
    // draft. The job is enabled again only after all of it.
    if (auto v = jobs_->SetEnabled(job_id, false); !v) {
      return Failed("job_control_error", v.error().message());
    }
    {
      const base::Context ctx =
          base::Context::Background().WithTimeout(RelayStopTimeout(existing->StopGraceSeconds));
      // A stream that was not running needs no stop, so that error lets the replacement go on.
      if (auto st = run_.Stop(ctx, job_id, store::kStatusStopped);
          !st && !st.error().Is(scheduler::ErrNotRunning)) {
        ctx.Cancel();
        return Failed("job_control_error", st.error().message());
      }
      // Stop and wait share one deadline, so the wait gets what the stop left over. With a grace
      // of 30 s both together have 40 s.
      auto idle = run_.WaitIdle(ctx, job_id);
      ctx.Cancel();
      if (!idle) {
        return Failed("job_control_error",
                      "stopping the previous stream: " + idle.error().message());
      }
    }
    // Written once the previous stream has stopped reading the old one.
    if (auto w = bloomberg::WriteStreamToken(channel, token); !w) {
      return Failed("job_control_error", w.error().message());
    }
    if (auto v = jobs_->UpdateDraft(job_id, draft.str()); !v) {
      return FailedErr("job_control_error", v.error());
    }
  } else if (existing.error().Is(store::ErrNotFound)) {
    // The token file is in place before the job exists, so the job cannot start without it.
    if (auto w = bloomberg::WriteStreamToken(channel, token); !w) {
      return Failed("job_control_error", w.error().message());
    }
    auto created = jobs_->CreateDraft(draft.str());
    if (!created) {
      // No job was created, so nothing would ever use or remove the file. The branch above has no
      // such step, because its job still exists.
      bloomberg::RemoveStreamToken(channel);
      return FailedErr("job_control_error", created.error());
    }
    // CreateDraft returns a view, not an id, so the new job is looked up by its name.
    auto job = st_.GetJobByName(name);
    if (!job) return Failed("job_control_error", job.error().message());
    job_id = job->ID;
  } else {
    // Other store errors do not prove that the name is free, so creating a job on them could make
    // a second one.
    return Failed("job_control_error", existing.error().message());
  }

  if (auto v = jobs_->SetEnabled(job_id, true); !v) {
    return Failed("job_control_error", v.error().message());
  }
  // Loaded after the update and the enable, so the dispatch gets the new command and state.
  auto job = st_.GetJob(job_id);
  if (!job) return Failed("job_control_error", job.error().message());
  const scheduler::DispatchResult d = run_.Dispatch(*job, scheduler::kTriggerAPI);
  // Stricter than StartJob: a launch that did not happen is a failure here. The job and its token
  // file remain, and the job stays enabled.
  if (d.Status != scheduler::kDispatchTriggered) {
    return Failed("bbg_stream_start_failed", "stream job created but did not start: " + d.Message);
  }
  // Reached only when the stream was launched; the failures above return without this call.
  jobs_->NotifyChange();
  json::Writer w;
  w.BeginObject();
  w.Key("job_id").String(job->ID);
  w.Key("name").String(job->Name);
  w.EndObject();
  return Succeeded(w.Take());
}

// Removes the stream altogether: its process, its clock entry, its job and its token file. A later
// start for the channel creates the job anew.
Result Dispatcher::BbgStreamStop(const Payload& p) {
  if (base::TrimSpace(p.Text(0)).empty()) return Failed("invalid_payload", "channel is required");
  const std::string name = bloomberg::StreamJobName(p.Text(0));
  auto job = st_.GetJobByName(name);
  if (!job) return JobLoadFailure(job.error());
  // Without the marker the job is not ours to delete, whatever its name.
  if (!bloomberg::DecodeStreamMarker(job->Description)) {
    return NotAStream("job {} is not a managed Bloomberg stream", name);
  }
  // Deleting the job while one of its runs may still be alive would lose track of that process, so
  // unverified ownership ends the action before anything changes.
  auto orphan = UnverifiedOrphan(job->ID);
  if (!orphan) return Failed("job_control_error", orphan.error().message());
  if (*orphan) return Failed("ownership_unverified", scheduler::ErrOwnershipUnverified.message());
  if (jobs_ == nullptr) return Failed("job_control_error", kNoJobControl);
  // Disabled before the stop, as in StopAction. If the stop then fails, the job stays in the
  // store, disabled, and the action can be sent again.
  if (auto v = jobs_->SetEnabled(job->ID, false); !v) {
    return Failed("job_control_error", v.error().message());
  }
  {
    const base::Context ctx =
        base::Context::Background().WithTimeout(RelayStopTimeout(job->StopGraceSeconds));
    auto st = run_.Stop(ctx, job->ID, store::kStatusStopped);
    ctx.Cancel();
    // Not running is as good as stopped. Any other failure keeps the job, since its process may
    // still be there.
    if (!st && !st.error().Is(scheduler::ErrNotRunning)) {
      return Failed("job_control_error", st.error().message());
    }
  }
  // Comes before the delete, so the clock holds no entry for a job the store has lost.
  clock_.Unregister(job->ID);
  if (auto s = st_.DeleteJob(job->ID); !s) return Failed("job_control_error", s.error().message());
  // Last, since the command names this file: if the delete fails, the job that remains still has
  // its token.
  bloomberg::RemoveStreamToken(p.Text(0));
  jobs_->NotifyChange();
  return Succeeded(R"({"stopped":true})");
}

}  // namespace vellicor::actions
