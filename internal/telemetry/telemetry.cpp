// The body posted to each organisation, compact, members in this order:
//   {"runner_id", "runner_name", "updated_at",
//    "jobs": [{"id", "name", "enabled", "trigger_type", "schedule_type",
//              "last_run_status", "last_run_at", "next_run_at"}],
//    "bloomberg": {"available", "bbcomm", "terminal", "port_open", "host",
//                  "port", "checked_at",
//                  "streams": [{"channel", "security", "field", "job_id",
//                               "running"}]}}
// Times are RFC 3339 in UTC; absent ones are null; "bloomberg" is left out
// when there is neither a status nor a stream job.
#include "internal/telemetry/telemetry.h"

#include <unordered_map>

#include "internal/base/json_writer.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/runnerid/runnerid.h"
#include "internal/scheduler/clock.h"
#include "internal/store/store.h"

namespace vellicor::telemetry {
namespace {

using base::json::AppendQuoted;

// Writes a quoted string or the bare word null, so a reader can tell a missing time from a text
// value.
void AppendOptTime(std::string& out, const std::optional<base::Time>& t) {
  if (t) {
    AppendQuoted(out, base::FormatRFC3339(*t));
  } else {
    out += "null";
  }
}

// Each literal after the first opens with the comma that ends the member before it, so members
// can't be reordered or dropped without moving the commas too. Text goes through AppendQuoted,
// while booleans and null are written bare.
void AppendJob(std::string& out, const JobSnapshot& j) {
  out += "{\"id\":";
  AppendQuoted(out, j.ID);
  out += ",\"name\":";
  AppendQuoted(out, j.Name);
  out += ",\"enabled\":";
  out += j.Enabled ? "true" : "false";
  out += ",\"trigger_type\":";
  AppendQuoted(out, j.TriggerType);
  out += ",\"schedule_type\":";
  AppendQuoted(out, j.ScheduleType);
  out += ",\"last_run_status\":";
  if (j.LastRunStatus) {
    AppendQuoted(out, *j.LastRunStatus);
  } else {
    out += "null";
  }
  out += ",\"last_run_at\":";
  AppendOptTime(out, j.LastRunAt);
  out += ",\"next_run_at\":";
  AppendOptTime(out, j.NextRunAt);
  out += '}';
}

}  // namespace

// Joins three sources by job id: the store's job list, the clock's upcoming fire times and each
// job's latest run. Only a failure to list the jobs fails the call.
base::Result<std::vector<JobSnapshot>> BuildJobsSnapshot(store::Store& st,
                                                         const scheduler::Clock& clock) {
  auto jobs = st.ListJobs();
  if (!jobs) return base::Unexpected(jobs.error().Wrap("telemetry: list jobs"));
  // The keys are views and own no text, so the list they are made from stays in a local that lives
  // until the function returns.
  std::unordered_map<std::string_view, base::Time> next;
  const std::vector<scheduler::Upcoming> upcoming = clock.Upcoming(static_cast<int>(jobs->size()));
  next.reserve(upcoming.size());
  // emplace keeps the first entry for an id, so if a job were listed twice the earlier position in
  // the list would win.
  for (const auto& u : upcoming) next.emplace(u.JobID, u.NextRunAt);

  std::vector<JobSnapshot> out;
  out.reserve(jobs->size());
  for (store::Job& job : *jobs) {
    JobSnapshot s;
    // The strings are moved out of `job`, so the lookups below must use s.ID; job.ID no longer
    // holds the id.
    s.ID = std::move(job.ID);
    s.Name = std::move(job.Name);
    s.Enabled = job.Enabled;
    s.TriggerType = std::move(job.TriggerType);
    s.ScheduleType = std::move(job.ScheduleType);
    // A failed read leaves the run unknown rather than failing the whole
    // snapshot.
    if (auto runs = st.ListRunsForJob(s.ID, 1); runs && !runs->empty()) {
      s.LastRunStatus = std::move(runs->front().Status);
      s.LastRunAt = runs->front().StartedAt;
    }
    // A job without an entry in the map keeps an empty NextRunAt, which is encoded as null.
    if (auto it = next.find(s.ID); it != next.end()) s.NextRunAt = it->second;
    out.push_back(std::move(s));
  }
  return out;
}

// A job has to pass two checks to count as a stream: the name prefix, then a description that
// decodes as a marker. A job named "bbg:not-a-marker" with the description "hello" passes the
// first and is skipped at the second, without an error.
base::Result<std::vector<StreamSnapshot>> BuildBloombergStreams(store::Store& st) {
  auto jobs = st.ListJobs();
  if (!jobs) {
    return base::Unexpected(jobs.error().Wrap("telemetry: list jobs for bloomberg streams"));
  }
  std::vector<StreamSnapshot> out;
  for (const store::Job& job : *jobs) {
    if (!base::HasPrefix(job.Name, bloomberg::kStreamJobPrefix)) continue;
    auto marker = bloomberg::DecodeStreamMarker(job.Description);
    if (!marker) continue;
    // The result wraps an optional, so there are two ways to have no run: the read failed, or it
    // found none. Both are reported as not running.
    auto active = st.ActiveRunForJob(job.ID);
    out.push_back(StreamSnapshot{std::move(marker->Channel), std::move(marker->Security),
                                 std::move(marker->Field), job.ID, active && active->has_value()});
  }
  return out;
}

std::string EncodePayload(const std::string& runner_id, const std::string& runner_name,
                          base::Time updated_at, const std::vector<JobSnapshot>& jobs,
                          const std::optional<bloomberg::Status>& status,
                          const std::vector<StreamSnapshot>& streams) {
  std::string out;
  // Only an estimate to save reallocations: three jobs reserve 128 + 3 * 256 = 896 bytes. The
  // string still grows if the names are long or streams follow.
  out.reserve(128 + jobs.size() * 256);
  out += "{\"runner_id\":";
  AppendQuoted(out, runner_id);
  out += ",\"runner_name\":";
  AppendQuoted(out, runner_name);
  out += ",\"updated_at\":";
  AppendQuoted(out, base::FormatRFC3339(updated_at));
  out += ",\"jobs\":[";
  for (size_t i = 0; i < jobs.size(); ++i) {
    if (i > 0) out += ',';
    AppendJob(out, jobs[i]);
  }
  out += ']';
  if (status || !streams.empty()) {
    out += ",\"bloomberg\":{";
    // Stands in when there are streams but no status, so the block has the same members either
    // way.
    bloomberg::Status zero;
    // Writes members without the enclosing braces; the "streams" literal that follows supplies the
    // comma after them.
    AppendStatusMembers(out, status ? *status : zero);
    out += ",\"streams\":[";
    for (size_t i = 0; i < streams.size(); ++i) {
      const StreamSnapshot& s = streams[i];
      if (i > 0) out += ',';
      out += "{\"channel\":";
      AppendQuoted(out, s.Channel);
      out += ",\"security\":";
      AppendQuoted(out, s.Security);
      out += ",\"field\":";
      AppendQuoted(out, s.Field);
      out += ",\"job_id\":";
      AppendQuoted(out, s.JobID);
      out += ",\"running\":";
      out += s.Running ? "true" : "false";
      out += '}';
    }
    out += "]}";
  }
  out += '}';
  return out;
}

void PublishJobsToAllOrgs(const base::Context& ctx, runnerid::Store& identity, store::Store& st,
                          const scheduler::Clock& clock,
                          const std::optional<bloomberg::Status>& status, const base::Clock& time) {
  // The identities are copied into a local list first, and an empty list returns before the store
  // or the clock is touched.
  const std::vector<runnerid::Identity> ids = identity.List();
  if (ids.empty()) return;
  auto jobs = BuildJobsSnapshot(st, clock);
  if (!jobs) {
    base::Logf("telemetry: build jobs snapshot: {}", jobs.error());
    return;
  }
  // Unlike the job list, the streams are optional: on a failure the list stays empty and the jobs
  // are still sent. Without a status either, the bodies then carry no "bloomberg" member.
  std::vector<StreamSnapshot> streams;
  if (auto s = BuildBloombergStreams(st); s) {
    streams = std::move(*s);
  } else {
    base::Logf("telemetry: build bloomberg streams: {}", s.error());
  }
  // Read once before the loop, so every organisation gets the same updated_at however long the
  // earlier posts take.
  const base::Time now = time.Now();
  for (const runnerid::Identity& id : ids) {
    // Checked before each post, so a cancelled publication starts no further ones. The post under
    // way is reached through post_ctx, which is derived from ctx.
    if (ctx.Done()) return;
    const std::string body = EncodePayload(id.runner_id, id.name, now, *jobs, status, streams);
    const base::Context post_ctx = ctx.WithTimeout(kPostTimeout);
    if (auto s = identity.PublishJobs(post_ctx, id.org_slug, body); !s) {
      base::Logf("telemetry: publish jobs ({}): {}", id.org_slug, s.error());
    }
    post_ctx.Cancel();
  }
}

// thread_ is declared last in the class and so is initialised last: Loop may run at once, and by
// then the mutex, the condition variable, the flags and ctx_ exist. Keep it the last member.
Publisher::Publisher(runnerid::Store& identity, store::Store& st, const scheduler::Clock& clock,
                     StatusFn status, const base::Clock& time)
    : identity_(identity),
      st_(st),
      clock_(clock),
      status_(std::move(status)),
      time_(time),
      ctx_(base::Context::Background().WithCancel()),
      thread_([this](std::stop_token stop) { Loop(stop); }) {}

Publisher::~Publisher() { Stop(); }

// The request is a flag and not a count, which is what merges triggers: five calls during one
// publication set the same flag and lead to one more run.
void Publisher::Trigger() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    pending_ = true;
  }
  cv_.notify_all();
}

// Cancelling ctx_ comes before the join, since the thread may be inside a post that would
// otherwise hold the join up until its timeout. request_stop wakes a thread waiting in Loop. The
// joinable check lets the destructor call this again after an explicit Stop.
void Publisher::Stop() {
  ctx_.Cancel();
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

int Publisher::Completed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return completed_;
}

void Publisher::Loop(std::stop_token stop) {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      // Returns false only when a stop is requested and nothing is pending.
      if (!cv_.wait(lock, stop, [this] { return pending_; })) return;
      // Taken before the publication starts: a trigger from now on asks
      // for one more, which will see the state after it.
      pending_ = false;
    }
    std::optional<bloomberg::Status> status;
    // Called on the publisher's thread with mu_ released, so the callback can itself call Trigger
    // without a deadlock. An empty function leaves the status unset.
    if (status_) status = status_();
    PublishJobsToAllOrgs(ctx_, identity_, st_, clock_, status, time_);
    // Counted once the publication has returned, whether or not its posts succeeded.
    std::lock_guard<std::mutex> lock(mu_);
    ++completed_;
  }
}

}  // namespace vellicor::telemetry
