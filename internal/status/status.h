// The job status service: three versioned JSON documents that tell
// machines (the dashboard, the relay, the job-action executor) what each
// job is doing, and what may be done to it now.
//
//   "vellicor.job_status/v1"       SingleResponse  Get(job id)
//   "vellicor.job_status_list/v1"  ListResponse    List()
//   "vellicor.job_runs/v1"         RunsResponse    Runs(job id, cursor, limit)
//
// Every document is computed afresh from the runs table and from what the
// engine holds in memory; nothing is written anywhere. The sources are the
// run dispatcher (Supervisor), the scheduling clock (ScheduleSource) and
// the health monitor (HealthSource); each may be absent, which is not an
// error (unfinished runs then count as unverified, no job has a next run,
// a running service's health is unknown).
//
// Thread-safe: any number of threads may call List, Get and Runs at once.
// The only mutable state is the list's copy of the store's rows, kept
// while the store's data version stays the same (a lock guards the
// pointer, never a read). Each document is assembled from separate reads,
// each consistent by itself but not with one another; what the dispatcher,
// clock and monitor say is read afresh for every document.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_writer.h"
#include "internal/base/thread_annotations.h"
#include "internal/base/time.h"
#include "internal/health/monitor.h"
#include "internal/scheduler/clock.h"
#include "internal/scheduler/dispatcher.h"
#include "internal/store/store.h"

namespace vellicor::status {

inline constexpr int64_t kMaxJobs = 1000;
inline constexpr int64_t kDefaultRunsLimit = 50;
inline constexpr int64_t kMaxRunsLimit = 200;
inline constexpr size_t kMaxShortLabelLen = 10;

inline constexpr std::string_view kSchemaJobStatus = "vellicor.job_status/v1";
inline constexpr std::string_view kSchemaJobStatusList = "vellicor.job_status_list/v1";
inline constexpr std::string_view kSchemaJobRuns = "vellicor.job_runs/v1";

// Error values, compared by identity; the job-action executor answers the
// very ErrJobNotFound for an unknown job.
inline const base::Error ErrJobNotFound{"job not found"};
inline const base::Error ErrInvalidCursor{"invalid cursor"};
inline const base::Error ErrInvalidLimit{"limit must be an integer between 1 and 200"};

// The action names the job-action executor can carry out, in order:
// run_now, stop_run, start_service, stop_service, restart_service.
std::vector<std::string> ExecutableActions();

// --- Records, in the order their JSON keys are written. ---

struct Agent {
  std::string Version;
  std::string Hostname;  // empty when it cannot be read
  base::Time DaemonStartedAt;
};

// One observed aspect of a job: "lifecycle", "health" or "ownership".
struct Dimension {
  std::string State;
  std::optional<base::Time> Since;  // left out when unknown
  std::string Source;               // ledger, dispatcher_memory, process_identity, job_config,
                                    // health_check
  std::string Detail;               // left out when empty
};

struct Outcome {
  std::string State;   // succeeded, failed, cancelled, unknown
  std::string Reason;  // exit_code, operator_stop, ...
  std::string TerminalStatus;
  std::optional<int64_t> ExitCode;
  std::string RunID;
};

struct Root {
  std::optional<int64_t> PID;
  bool IdentityRecorded = false;
  std::string Liveness;
};

struct CurrentRun {
  std::string RunID;
  std::string Status;
  base::Time StartedAt;
  std::string TriggeredBy;
  int64_t UptimeS = 0;
  std::optional<status::Root> Root;  // command jobs only
};

struct RunSummary {
  std::string RunID;
  std::string Status;
  std::string Outcome;
  std::string OutcomeReason;
  std::optional<int64_t> ExitCode;
  base::Time StartedAt;
  std::optional<base::Time> FinishedAt;
  std::optional<int64_t> DurationS;
  std::string TriggeredBy;
};

struct DispatchEvent {
  std::string RunID;
  base::Time At;
  std::string TriggeredBy;
};

struct Blocker {
  std::string RunID;
  std::string Status;
  std::string Liveness;
  std::string Message;
};

// One entry of "valid_actions".
struct Action {
  std::string Name;  // "action"
  bool Enabled = false;
  bool Supported = false;
  std::string Reason;  // left out when empty
  std::string Effect;  // left out when empty
};

struct Presentation {
  std::string Color;  // red, yellow, green, blue, grey
  std::string Label;
  std::string ShortLabel;  // at most kMaxShortLabelLen; left out when empty
  std::vector<std::string> Reasons;
};

struct Schedule {
  std::string State;  // not_applicable, disabled, enabled, due
  std::string Type;
  std::optional<std::string> TZ;  // cron jobs only
  bool TZExplicit = false;
  std::string Human;
  std::optional<base::Time> NextRunAt;
  std::optional<std::string> NextRunLocal;
  std::string Source;  // job_config or scheduler
  std::string Detail;  // left out when empty
};

struct JobInfo {
  std::string ID;
  std::string Name;
  std::string Kind;
  std::string TriggerType;
  std::string ScheduleType;
  bool Enabled = false;
  bool Windowed = false;
  bool RunOnStartup = false;
  std::string OverlapPolicy;
  bool Singleton = false;
  std::string RestartPolicy;
  int64_t StopGraceSeconds = 0;
};

struct JobStatus {
  base::Time ObservedAt;
  JobInfo Job;
  Dimension Lifecycle;
  std::optional<status::Outcome> Outcome;
  Dimension Health;
  status::Schedule Schedule;
  Dimension Ownership;
  std::optional<status::CurrentRun> CurrentRun;
  int64_t ActiveRunCount = 0;
  std::optional<RunSummary> LastRun;
  std::optional<DispatchEvent> LastDispatchSkip;
  std::vector<Blocker> Blockers;
  std::vector<Action> ValidActions;
  status::Presentation Presentation;
  // "related": the job's runs, and the current and last runs when set.
};

struct SingleResponse {
  base::Time ObservedAt;
  status::Agent Agent;
  JobStatus Status;
};

struct ListResponse {
  base::Time ObservedAt;
  status::Agent Agent;
  std::vector<JobStatus> Jobs;
  bool Truncated = false;
};

// One row of a run history page.
struct RunEntry {
  std::string RunID;
  std::string Type;  // run or dispatch_skip
  std::string Status;
  std::string Outcome;        // left out when empty
  std::string OutcomeReason;  // left out when empty
  std::optional<int64_t> ExitCode;
  std::optional<int64_t> PID;
  base::Time StartedAt;
  std::optional<base::Time> FinishedAt;
  std::optional<int64_t> DurationS;
  std::string TriggeredBy;
};

struct RunsResponse {
  base::Time ObservedAt;
  std::string JobID;
  int64_t Limit = 0;
  std::vector<RunEntry> Runs;
  std::optional<std::string> NextCursor;
};

// The JSON documents, keys in their fixed order. AppendJSON writes one job
// status record into a document built by the caller.
std::string ToJSON(const SingleResponse& doc);
std::string ToJSON(const ListResponse& doc);
std::string ToJSON(const RunsResponse& doc);
void AppendJSON(base::json::Writer& w, const JobStatus& status);

// --- Sources. ---

// What the service asks of the run dispatcher.
class Supervisor {
 public:
  virtual ~Supervisor() = default;
  // Found only for a run this daemon instance supervises.
  virtual std::optional<scheduler::ActiveRunInfo> ActiveRun(const std::string& job_id,
                                                            const std::string& run_id) const = 0;
  // Never fails: what cannot be told is unknown.
  virtual scheduler::RunLiveness InspectRun(const store::Run& run) = 0;
};

// What the service asks of the scheduling clock.
class ScheduleSource {
 public:
  virtual ~ScheduleSource() = default;
  // limit 0: every scheduled job.
  virtual std::vector<scheduler::Upcoming> Upcoming(int limit) const = 0;
};

// What the service asks of the health monitor.
class HealthSource {
 public:
  virtual ~HealthSource() = default;
  virtual std::optional<health::Snapshot> Snapshot(const std::string& job_id) const = 0;
};

// The daemon's services as sources. REQUIRES: each outlives its adapter.
std::unique_ptr<Supervisor> SupervisorOf(scheduler::Dispatcher& dispatcher);
std::unique_ptr<ScheduleSource> ScheduleOf(const scheduler::Clock& clock);
std::unique_ptr<HealthSource> HealthOf(const health::Monitor& monitor);

// Page size of a run history: the empty text gives kDefaultRunsLimit; else
// a decimal integer (optional sign, no spaces) from 1 to kMaxRunsLimit, or
// ErrInvalidLimit.
[[nodiscard]] base::Result<int64_t> ValidateLimit(std::string_view raw);

class Service {
 public:
  // Any source may be null. REQUIRES: store outlives the service.
  Service(store::Store& store, std::unique_ptr<Supervisor> sup,
          std::unique_ptr<ScheduleSource> schedule, Agent agent);
  // The daemon's wiring: adapters over the dispatcher and the clock (either
  // may be null).
  static std::unique_ptr<Service> New(store::Store& store, scheduler::Dispatcher* dispatcher,
                                      const scheduler::Clock* clock, Agent agent);
  // Options, before the first request.
  Service& WithHealth(std::unique_ptr<HealthSource> health);
  // The clock of observation times (default: the system clock, UTC).
  Service& WithNow(std::function<base::Time()> now);
  // The most records in one list (default kMaxJobs).
  Service& WithMaxJobs(int64_t max_jobs);

  const status::Agent& agent() const { return agent_; }

  // The status of all jobs, in name order, at most max_jobs of them.
  [[nodiscard]] base::Result<ListResponse> List() const;
  // ErrJobNotFound for an unknown id.
  [[nodiscard]] base::Result<SingleResponse> Get(const std::string& job_id) const;
  // One page of the job's runs, newest first. ErrInvalidLimit (before
  // anything else), ErrJobNotFound, ErrInvalidCursor (malformed, of another
  // job, or of a run that is gone); other store errors unchanged.
  [[nodiscard]] base::Result<RunsResponse> Runs(const std::string& job_id, std::string_view cursor,
                                                int64_t limit) const;

  // The unfinished rows and the two newest settled rows of one job.
  struct JobRuns {
    std::vector<store::Run> open;  // "running" or "orphaned", newest first
    std::optional<store::Run> terminal;
    std::optional<store::Run> skipped;
  };
  using NextRuns = std::unordered_map<std::string, base::Time>;
  // The status record of one job; exposed for tests of the derivation.
  JobStatus Derive(const store::Job& job, base::Time now, const NextRuns& next,
                   const JobRuns& runs) const;

 private:
  // The jobs and the runs the list derives from, read again only when the
  // store's data changed.
  struct Ledger {
    int64_t version = 0;
    std::vector<store::Job> jobs;
    std::unordered_map<std::string, JobRuns> runs;
  };
  base::Result<std::shared_ptr<const Ledger>> ReadLedger() const;
  NextRuns NextRunTable() const;
  Dimension HealthDimension(const store::Job& job, const std::optional<CurrentRun>& current) const;

  store::Store& store_;
  std::unique_ptr<Supervisor> sup_;
  std::unique_ptr<ScheduleSource> schedule_;
  std::unique_ptr<HealthSource> health_;
  status::Agent agent_;
  std::function<base::Time()> now_;
  int64_t max_jobs_ = kMaxJobs;
  mutable std::mutex ledger_mu_;
  mutable std::shared_ptr<const Ledger> ledger_ GUARDED_BY(ledger_mu_);
};

// Run history cursors: "r1." and the run id in base64url without padding.
std::string EncodeCursor(std::string_view run_id);
[[nodiscard]] base::Result<std::string> DecodeCursor(std::string_view cursor);
// A stored run as a history row; its duration in whole seconds (halves away
// from zero), none without a finish time.
RunEntry ToRunEntry(const store::Run& run);
std::optional<int64_t> DurationSeconds(const store::Run& run);

}  // namespace vellicor::status
