// The job and run store: the daemon's catalogue of jobs and the record of
// every run, kept in one SQLite file.
//
// `Store` owns the database through two connections. Every write runs on
// the writer in turn: a writer waits while another write or transaction
// holds it (a mutex inside the store, plus SQLite's busy time-out for other
// processes that open the same file). Reads run in turn on a read-only
// connection beside it, so that they never wait for a write's commit and
// its sync; a read sees every write that returned before it began. Any
// thread may call any method at any time. The store does not judge whether a job's
// values make sense; drafts are validated before they reach it.
//
// Times are written as UTC text in the form of base::FormatStoreTime, so that
// ordering and comparing `started_at` as text agrees with time order.
// Optional texts keep absent (NULL) and empty apart.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/thread_annotations.h"
#include "internal/base/time.h"

namespace vellicor::store {

namespace sqlite {
class Connection;
}

using base::Result;
using base::Status;

// Error values; callers test for them with Is, also through wrapping.
inline const base::Error ErrNotFound{"not found"};
inline const base::Error ErrNameExists{"name already exists"};
inline const base::Error ErrCursorMismatch{"cursor does not belong to this job"};
// Refusals of UpdateJobIf, for the conditions it was asked to keep.
inline const base::Error ErrJobEnabled{"job is enabled"};
inline const base::Error ErrJobHasOpenRun{"job has a running or orphaned run"};

// Run statuses, as stored in `status`.
inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusSuccess = "success";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusSkipped = "skipped";
inline constexpr std::string_view kStatusOrphaned = "orphaned";
inline constexpr std::string_view kStatusInterrupted = "interrupted";
inline constexpr std::string_view kStatusStopped = "stopped";
inline constexpr std::string_view kStatusKilled = "killed";

// Trigger origins, as stored in `triggered_by`.
inline constexpr std::string_view kTriggerScheduler = "scheduler";
inline constexpr std::string_view kTriggerAPI = "api";
inline constexpr std::string_view kTriggerSupervisor = "supervisor";

// "running" alone is active; "running" and "orphaned" block a new start of a
// singleton job; every other status but "skipped" is terminal.
bool IsTerminalStatus(std::string_view status);

// The limit that ActiveRuns and ActiveRunsForJob pass to ListRuns.
inline constexpr int64_t kActiveRunsLimit = 1000000;

// One job. Optional texts may be absent (NULL), which is not the empty text.
struct Job {
  std::string ID;    // random UUID text; filled by CreateJob when empty
  std::string Name;  // unique, compared byte for byte
  std::optional<std::string> Description;
  std::string TriggerType;  // "command" or "http"
  std::optional<std::string> Command;
  std::optional<std::string> HTTPURL;
  std::optional<std::string> HTTPMethod;
  std::optional<std::string> HTTPPayload;     // JSON text
  std::string ScheduleType;                   // "manual", "interval" or "cron"
  std::optional<std::string> ScheduleConfig;  // JSON text
  std::string OverlapPolicy;  // "skip", "queue" or "allow"; CreateJob default "skip"
  std::optional<std::string> DependsOnJobID;
  bool Windowed = false;
  bool Enabled = false;
  base::Time CreatedAt;  // UTC; set by CreateJob
  base::Time UpdatedAt;  // UTC; set by CreateJob and UpdateJob
  bool RunOnStartup = false;
  std::optional<std::string> SecretsOrgSlug;
  std::string Kind;           // "batch" or "service"; CreateJob default "batch"
  bool Singleton = false;     // always set for a service
  std::string RestartPolicy;  // "never", "on-failure" or "always"; CreateJob default "never"
  std::optional<std::string> StopCommand;
  int64_t StopGraceSeconds = 0;            // 0 or less becomes 10
  std::optional<std::string> HealthCheck;  // JSON text

  friend bool operator==(const Job&, const Job&) = default;
};

// The entry of a JobPatch for an optional text: leave the field as it is
// (the default), set it to a text (the empty text included), or clear it to
// absent.
class TextEdit {
 public:
  TextEdit() = default;
  static TextEdit Set(std::string value) { return TextEdit(true, std::move(value)); }
  static TextEdit Clear() { return TextEdit(true, std::nullopt); }
  // A value sets, nullopt clears: the form in which a decoded request holds
  // an explicit null.
  static TextEdit From(std::optional<std::string> value) {
    return TextEdit(true, std::move(value));
  }

  bool present() const { return present_; }
  // The new value when present: a text to set, or nullopt to clear.
  const std::optional<std::string>& value() const { return value_; }
  void ApplyTo(std::optional<std::string>& field) const {
    if (present_) field = value_;
  }

 private:
  TextEdit(bool present, std::optional<std::string> value)
      : present_(present), value_(std::move(value)) {}
  bool present_ = false;
  std::optional<std::string> value_;
};

// A partial update of one job: every entry absent by default (leave).
struct JobPatch {
  std::optional<std::string> Name;
  TextEdit Description;
  std::optional<std::string> TriggerType;
  TextEdit Command;
  TextEdit HTTPURL;
  TextEdit HTTPMethod;
  TextEdit HTTPPayload;
  std::optional<std::string> ScheduleType;
  TextEdit ScheduleConfig;
  std::optional<std::string> OverlapPolicy;
  TextEdit DependsOnJobID;
  std::optional<bool> Windowed;
  std::optional<bool> Enabled;
  std::optional<bool> RunOnStartup;
  TextEdit SecretsOrgSlug;
  std::optional<std::string> Kind;
  std::optional<bool> Singleton;
  std::optional<std::string> RestartPolicy;
  TextEdit StopCommand;
  std::optional<int64_t> StopGraceSeconds;
  TextEdit HealthCheck;
};

// Applies the patch's entries to `job` with the rules UpdateJob keeps (a
// service is always singleton; a grace of 0 or less is 10), so that a caller
// can see the job as it would be stored. UpdatedAt is left as it is.
void ApplyPatch(const JobPatch& patch, Job& job);

// One run of a job.
struct Run {
  std::string ID;  // random UUID text; filled by CreateRun when empty
  std::string JobID;
  std::string Status;
  std::optional<int64_t> ExitCode;
  std::optional<int64_t> PID;
  std::optional<std::string> ProcessIdentity;
  std::string OwnerToken;                // filled by CreateRun when empty; NULL reads as ""
  base::Time StartedAt;                  // UTC; CreateRun stamps the current time when zero
  std::optional<base::Time> FinishedAt;  // UTC
  std::string TriggeredBy;               // "scheduler", "api" or "supervisor"

  friend bool operator==(const Run&, const Run&) = default;
  // Whether a process was recorded for the run (an HTTP run has none).
  bool HasPID() const { return PID.has_value() && *PID > 0; }
};

// What the executor reports about a run's process right after starting it.
struct ProcessInfo {
  int64_t PID = 0;
  std::string Identity;
};

// One run's process or one run's end, for the grouped writes of a burst.
struct RunProcess {
  std::string RunID;
  ProcessInfo Process;
};
struct RunEnd {
  std::string RunID;
  std::string Status;
  std::optional<int64_t> ExitCode;
};

// The answer of a process inspection.
struct ProcessInspection {
  bool Alive = false;  // a process with the run's PID exists
  bool Owned = false;  // it is provably the run's own process
};

class Store {
 public:
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes the database; every later operation fails. Calling it again
  // returns success.
  Status Close();

  // Times written from now on come from `clock` (default: the system
  // clock). For tests. REQUIRES: clock outlives the store.
  void SetClock(const base::Clock* clock);

  // --- Jobs. Listings are ordered by Name in byte order. ---

  // Fills the defaults, a new ID when empty and both times into *job, then
  // inserts it. ErrNameExists when the name is taken; other errors (a
  // DependsOnJobID naming no job, a duplicate ID) as SQLite reports them.
  // The defaults stay in *job also when the insert fails.
  [[nodiscard]] Status CreateJob(Job& job);
  // ErrNotFound when there is no such job.
  [[nodiscard]] Result<Job> GetJob(std::string_view id);
  // The job whose name equals `name` byte for byte; ErrNotFound when none.
  [[nodiscard]] Result<Job> GetJobByName(std::string_view name);
  // Every job (nullopt) or only those whose Enabled equals `enabled`.
  [[nodiscard]] Result<std::vector<Job>> ListJobs(std::optional<bool> enabled = std::nullopt);
  // The jobs of ListJobs, in its order, handed to fn one row at a time: a
  // caller that only renders them never holds them all. fn runs under the
  // store's read lock and must not call the store.
  [[nodiscard]] Status ForEachJob(std::optional<bool> enabled,
                                  const std::function<void(const Job&)>& fn);
  // How many jobs ListJobs would return now.
  [[nodiscard]] Result<int64_t> CountJobs(std::optional<bool> enabled = std::nullopt);
  [[nodiscard]] Result<std::vector<Job>> EnabledJobs();
  // Applies the present entries of the patch in one immediate transaction,
  // forces Singleton for a service and a grace of 10 for one not above 0,
  // stamps UpdatedAt and returns the job as written. ErrNotFound,
  // ErrNameExists, or the database error.
  [[nodiscard]] Result<Job> UpdateJob(std::string_view id, const JobPatch& patch);
  // What UpdateJobIf requires of the job as it stands when the update's
  // transaction reads it.
  struct UpdateConditions {
    bool disabled = false;      // else ErrJobEnabled
    bool no_open_runs = false;  // no run "running" or "orphaned", else ErrJobHasOpenRun
  };
  // UpdateJob, refused without a change when the job breaks a condition: the
  // test and the write are one transaction, so that a job enabled or started
  // by another request meanwhile is not rewritten.
  [[nodiscard]] Result<Job> UpdateJobIf(std::string_view id, const JobPatch& patch,
                                        UpdateConditions conditions);
  // In one transaction: deletes the job's runs, clears the dependency of the
  // jobs that depended on it, deletes the job. ErrNotFound (nothing changed)
  // when there is no such job. Run output logs are not touched.
  [[nodiscard]] Status DeleteJob(std::string_view id);

  // --- Runs. "Newest first" is started_at descending as text, then the
  // later inserted first. ---

  // Fills ID and OwnerToken (new UUIDs when empty) and StartedAt (now when
  // zero) into *run, then inserts it. A JobID naming no job gives the
  // database's foreign-key error.
  [[nodiscard]] Status CreateRun(Run& run);
  // CreateRun for several runs with one commit (one sync of the log for
  // all). Each row is written or refused on its own (a JobID naming no job
  // refuses that row only); when the transaction itself fails, no row is
  // written and every status is that error. One status per run, in order.
  [[nodiscard]] std::vector<Status> CreateRuns(std::span<Run> runs);
  // Records the process of a run that is still "running"; ErrNotFound
  // otherwise.
  [[nodiscard]] Status SetRunProcess(std::string_view run_id, int64_t pid,
                                     std::string_view identity);
  // Moves a "running" run to `status` with the exit code (NULL when absent)
  // and the finish time. True when the row changed; false, without an
  // error, when the run was no longer running.
  [[nodiscard]] Result<bool> FinishActiveRun(std::string_view run_id, std::string_view status,
                                             std::optional<int64_t> exit_code);
  // SetRunProcess for each of `processes`, then FinishActiveRun for each
  // of `ends`, with one commit (one sync for a burst's records). One answer
  // per record, in order; every one the transaction's error when it fails.
  struct RunRecords {
    std::vector<Status> processes;
    std::vector<Result<bool>> ends;
  };
  [[nodiscard]] RunRecords RecordRuns(std::span<const RunProcess> processes,
                                      std::span<const RunEnd> ends);
  // "running" -> "orphaned" with the finish time; ErrNotFound when no
  // running row has that id.
  [[nodiscard]] Status MarkRunOrphaned(std::string_view run_id);
  // Sets any status on a run that is "running" or "orphaned", and the
  // finish time only when it has none; returns the run as stored afterwards.
  // ErrNotFound when no row in those states has that id.
  [[nodiscard]] Result<Run> ResolveRun(std::string_view run_id, std::string_view status);
  // Deletes the row whatever its status; ErrNotFound when none.
  [[nodiscard]] Status DeleteRun(std::string_view run_id);

  // ErrNotFound when there is no such run.
  [[nodiscard]] Result<Run> GetRun(std::string_view run_id);
  // Runs restricted to the job and to the status when given, newest first,
  // at most `limit` (0 gives none, a negative limit all).
  [[nodiscard]] Result<std::vector<Run>> ListRuns(const std::optional<std::string>& job_id,
                                                  const std::optional<std::string>& status,
                                                  int64_t limit);
  [[nodiscard]] Result<std::vector<Run>> ListRunsForJob(std::string_view job_id, int64_t limit);
  // Runs of all jobs that are "running", newest first.
  [[nodiscard]] Result<std::vector<Run>> ActiveRuns();
  [[nodiscard]] Result<std::vector<Run>> ActiveRunsForJob(std::string_view job_id);
  // The job's newest "running" run; nullopt, without an error, when none.
  [[nodiscard]] Result<std::optional<Run>> ActiveRunForJob(std::string_view job_id);
  // The job's runs that are "running" or "orphaned", newest first.
  [[nodiscard]] Result<std::vector<Run>> BlockingRunsForJob(std::string_view job_id);
  [[nodiscard]] Result<std::vector<Run>> OrphanedRunsForJob(std::string_view job_id);
  // The job's newest run with a terminal status; nullopt when none.
  [[nodiscard]] Result<std::optional<Run>> LatestTerminalRunForJob(std::string_view job_id);
  // The job's newest run with that status; nullopt when none.
  [[nodiscard]] Result<std::optional<Run>> LatestRunForJobWithStatus(std::string_view job_id,
                                                                     std::string_view status);
  // One page of the job's runs, newest first: from the newest when `cursor`
  // is empty, else those strictly after the cursor run. ErrNotFound when the
  // cursor names no run, ErrCursorMismatch when it names a run of another
  // job. Callers ask for one row more than they show to learn whether a
  // further page exists.
  [[nodiscard]] Result<std::vector<Run>> ListRunsForJobPage(std::string_view job_id,
                                                            std::string_view cursor, int64_t limit);
  // Every run of every job that is "running" or "orphaned", newest first.
  [[nodiscard]] Result<std::vector<Run>> OpenRuns();
  // Of every job, its newest run with a terminal status (kTerminal) or with
  // status "skipped" (kSkipped); jobs without one have none. One statement
  // for all jobs, in no particular order.
  enum class LatestOf { kTerminal, kSkipped };
  [[nodiscard]] Result<std::vector<Run>> LatestRunOfEveryJob(LatestOf which);
  // A number that changes after every committed change of the jobs table
  // made through this store (create, update, delete). Read it before a
  // listing: an unchanged number later means the listing is still current.
  uint64_t JobsGeneration() const { return jobs_generation_.load(); }
  // Waits until JobsGeneration() differs from `seen`: true then, false when
  // ctx ended first.
  bool WaitJobsChanged(const base::Context& ctx, uint64_t seen);

  // A number that grows with every commit that changed the database, jobs
  // and runs alike, of this store or of another process: an unchanged
  // number means every earlier read is still current. Read it before the
  // rows it vouches for.
  [[nodiscard]] Result<int64_t> DataVersion();

  // The number of "running" runs of all jobs.
  [[nodiscard]] Result<int64_t> ActiveRunCount();

 private:
  friend Result<std::shared_ptr<Store>> Open(const std::string& path);
  Store(std::unique_ptr<sqlite::Connection> conn, std::unique_ptr<sqlite::Connection> reader);

  base::Time Now() const;
  std::string NowText() const;
  Result<std::vector<Run>> RunsWithStatuses(std::string_view sql, std::string_view job_id);
  Result<std::optional<Run>> LatestRun(std::string_view sql, std::string_view job_id,
                                       std::optional<std::string_view> status);

  // Held for the whole of each read, SQLite calls included: holding it is
  // what serialises the reader's statements. Never held with mu_.
  std::mutex read_mu_;
  std::unique_ptr<sqlite::Connection> reader_ GUARDED_BY(read_mu_);  // null once closed

  // Held for the whole of each write, SQLite calls included: the writer is
  // one connection on purpose, and holding the lock is what serialises its
  // statements and transactions.
  mutable std::mutex mu_;

  // Group commit of run-row writes: writers that arrive while a commit is
  // under way queue up, and the first of them then commits them all in one
  // transaction, each in a savepoint of its own so that a failed write takes
  // only itself back. A lone writer commits at once, as before.
  using WriteFn = std::function<Status(sqlite::Connection&)>;
  struct GroupWrite {
    const WriteFn* apply;
    Status result;
    bool done = false;
  };
  Status WriteGrouped(const WriteFn& apply);
  // Commits one group. REQUIRES: called by the group's leader only.
  void CommitGroup(const std::vector<GroupWrite*>& group);
  std::mutex group_mu_;  // guards group_ and each GroupWrite's result and done; before mu_
  std::condition_variable group_cv_;
  std::deque<GroupWrite*> group_;  // the leader first

  // Moves JobsGeneration on and wakes its waiters.
  void JobsChanged();
  std::atomic<uint64_t> jobs_generation_{0};
  std::mutex generation_mu_;  // for waiters; leaf
  std::condition_variable generation_cv_;
  std::unique_ptr<sqlite::Connection> conn_ GUARDED_BY(mu_);  // null once closed
  const base::Clock* clock_ GUARDED_BY(mu_);
};

// Opens (creating it with mode 0600 when missing; its folder must exist) the
// database file at `path`, applies the schema and the additive migrations,
// and returns the store. Errors: the open error, "apply schema: %w" (also
// for a file that is not a database, which is left untouched) or
// "migrate %q: %w".
[[nodiscard]] Result<std::shared_ptr<Store>> Open(const std::string& path);

}  // namespace vellicor::store
