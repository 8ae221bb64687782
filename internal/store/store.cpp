// The database file.
//
// Two tables, `jobs` and `runs`, created by kSchema below; databases of
// older versions gain their missing columns through kMigrations, which are
// attempted at every start (nothing records which ones ran: an existing
// column fails with "duplicate column name", which is expected). Every
// statement names its columns, so the physical column order never matters.
//
// Invariants:
// - Times are UTC text in the form of base::FormatStoreTime ("2026-03-05
//   07:09:02.5 +0000 UTC"); every comparison and ordering of started_at is a
//   text comparison, which agrees with time order for that form.
// - BOOLEAN columns hold 0 and 1; an absent optional value is NULL.
// - Neither table declares an integer primary key, so rows keep SQLite's
//   implicit rowid, which grows with insertion; the run listings use it to
//   order runs that started at the same time, later inserted first.
// - runs.job_id references jobs.id without a delete action: deleting a job
//   deletes its runs first, in one transaction.
// - The database runs in WAL mode with synchronous=FULL: a commit is one
//   fsync of the log, and a committed write survives a power cut. Run-row
//   writes that arrive together share one commit (WriteGrouped), so a burst
//   of runs costs a few syncs, not two per run.
// - Two connections: every write, and every read inside a write's
//   transaction, goes through the writer; every other read through a
//   read-only connection beside it. A WAL reader sees what was committed
//   when its statement began, so a read that follows a write's return (on
//   any thread) sees that write, and no read waits for a commit's sync.
#include "internal/store/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "internal/base/files.h"
#include "internal/base/jobvalues.h"
#include "internal/base/random.h"
#include "internal/base/text.h"
#include "internal/store/sqlite.h"

namespace vellicor::store {
namespace {

using base::Unexpected;
using sqlite::Connection;
using sqlite::Statement;
using sqlite::StatementUse;

const base::Error ErrClosed{"store: database is closed"};

constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS jobs (
  id VARCHAR NOT NULL,
  name VARCHAR NOT NULL,
  description TEXT,
  trigger_type VARCHAR(7) NOT NULL,
  command TEXT,
  http_url VARCHAR,
  http_method VARCHAR,
  http_payload TEXT,
  schedule_type VARCHAR(8) NOT NULL,
  schedule_config TEXT,
  overlap_policy VARCHAR(5) NOT NULL,
  depends_on_job_id VARCHAR,
  windowed BOOLEAN NOT NULL DEFAULT 0,
  enabled BOOLEAN NOT NULL,
  created_at DATETIME NOT NULL,
  updated_at DATETIME NOT NULL,
  run_on_startup BOOLEAN NOT NULL DEFAULT 0,
  job_kind VARCHAR(7) NOT NULL DEFAULT 'batch',
  singleton BOOLEAN NOT NULL DEFAULT 0,
  restart_policy VARCHAR(10) NOT NULL DEFAULT 'never',
  stop_command TEXT,
  stop_grace_seconds INTEGER NOT NULL DEFAULT 10,
  health_check TEXT,
  PRIMARY KEY (id),
  UNIQUE (name),
  FOREIGN KEY (depends_on_job_id) REFERENCES jobs (id)
);
CREATE TABLE IF NOT EXISTS runs (
  id VARCHAR NOT NULL,
  job_id VARCHAR NOT NULL,
  status VARCHAR(7) NOT NULL,
  exit_code INTEGER,
  pid INTEGER,
  process_identity TEXT,
  owner_token VARCHAR,
  started_at DATETIME NOT NULL,
  finished_at DATETIME,
  triggered_by VARCHAR(9) NOT NULL,
  PRIMARY KEY (id),
  FOREIGN KEY (job_id) REFERENCES jobs (id)
);
CREATE INDEX IF NOT EXISTS idx_runs_job_id ON runs (job_id);
CREATE INDEX IF NOT EXISTS idx_runs_started_at ON runs (started_at);
CREATE INDEX IF NOT EXISTS idx_runs_status ON runs (status);
)sql";

constexpr std::string_view kMigrations[] = {
    "ALTER TABLE jobs ADD COLUMN windowed BOOLEAN NOT NULL DEFAULT 0",
    "ALTER TABLE jobs ADD COLUMN run_on_startup BOOLEAN NOT NULL DEFAULT 0",
    "ALTER TABLE runs ADD COLUMN pid INTEGER",
    "ALTER TABLE jobs ADD COLUMN secrets_org_slug VARCHAR",
    "ALTER TABLE jobs ADD COLUMN job_kind VARCHAR(7) NOT NULL DEFAULT 'batch'",
    "ALTER TABLE jobs ADD COLUMN singleton BOOLEAN NOT NULL DEFAULT 0",
    "ALTER TABLE jobs ADD COLUMN restart_policy VARCHAR(10) NOT NULL DEFAULT 'never'",
    "ALTER TABLE jobs ADD COLUMN stop_command TEXT",
    "ALTER TABLE jobs ADD COLUMN stop_grace_seconds INTEGER NOT NULL DEFAULT 10",
    "ALTER TABLE runs ADD COLUMN process_identity TEXT",
    "ALTER TABLE runs ADD COLUMN owner_token VARCHAR",
    "ALTER TABLE jobs ADD COLUMN health_check TEXT",
};

// A page of one job's runs walks this index backwards instead of sorting
// all of the job's runs.
constexpr std::string_view kExtraIndexes =
    "CREATE INDEX IF NOT EXISTS idx_runs_job_started ON runs (job_id, started_at)";
// The newest skipped start of every job (the status list) without walking
// each job's whole history: skipped rows are few and never change status.
constexpr std::string_view kSkippedIndex =
    "CREATE INDEX IF NOT EXISTS idx_runs_job_skipped ON runs (job_id, started_at) "
    "WHERE status = 'skipped'";

#define VELLICOR_JOB_COLUMNS                                                               \
  "id, name, description, trigger_type, command, http_url, http_method, http_payload, "    \
  "schedule_type, schedule_config, overlap_policy, depends_on_job_id, windowed, enabled, " \
  "created_at, updated_at, run_on_startup, secrets_org_slug, job_kind, singleton, "        \
  "restart_policy, stop_command, stop_grace_seconds, health_check"

#define VELLICOR_RUN_COLUMNS                                                        \
  "id, job_id, status, exit_code, pid, process_identity, owner_token, started_at, " \
  "finished_at, triggered_by"

// Newest first: started_at as text, then the later inserted.
#define VELLICOR_NEWEST_FIRST " ORDER BY started_at DESC, rowid DESC"

constexpr std::string_view kSelectJobByID =
    "SELECT " VELLICOR_JOB_COLUMNS " FROM jobs WHERE id = ?1";
constexpr std::string_view kSelectJobByName =
    "SELECT " VELLICOR_JOB_COLUMNS " FROM jobs WHERE name = ?1";
constexpr std::string_view kSelectAllJobs =
    "SELECT " VELLICOR_JOB_COLUMNS " FROM jobs ORDER BY name";
constexpr std::string_view kSelectJobsEnabled =
    "SELECT " VELLICOR_JOB_COLUMNS " FROM jobs WHERE enabled = ?1 ORDER BY name";
constexpr std::string_view kInsertJob =
    "INSERT INTO jobs (" VELLICOR_JOB_COLUMNS
    ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, "
    "?19, ?20, ?21, ?22, ?23, ?24)";
constexpr std::string_view kUpdateJob =
    "UPDATE jobs SET name = ?2, description = ?3, trigger_type = ?4, command = ?5, "
    "http_url = ?6, http_method = ?7, http_payload = ?8, schedule_type = ?9, "
    "schedule_config = ?10, overlap_policy = ?11, depends_on_job_id = ?12, windowed = ?13, "
    "enabled = ?14, updated_at = ?16, run_on_startup = ?17, secrets_org_slug = ?18, "
    "job_kind = ?19, singleton = ?20, restart_policy = ?21, stop_command = ?22, "
    "stop_grace_seconds = ?23, health_check = ?24 WHERE id = ?1";

constexpr std::string_view kSelectRun = "SELECT " VELLICOR_RUN_COLUMNS " FROM runs WHERE id = ?1";
constexpr std::string_view kInsertRun =
    "INSERT INTO runs (" VELLICOR_RUN_COLUMNS ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";

// The listings of running and orphaned runs go through idx_runs_status
// ("+job_id" keeps the planner off the job's index): there are few such
// runs, while a job may have a million others.
constexpr std::string_view kRunningForJob =
    "SELECT " VELLICOR_RUN_COLUMNS
    " FROM runs WHERE status = 'running' AND +job_id = ?1" VELLICOR_NEWEST_FIRST " LIMIT ?2";
constexpr std::string_view kBlockingForJob = "SELECT " VELLICOR_RUN_COLUMNS
                                             " FROM runs WHERE status IN ('running', 'orphaned') "
                                             "AND +job_id = ?1" VELLICOR_NEWEST_FIRST;
constexpr std::string_view kOrphanedForJob =
    "SELECT " VELLICOR_RUN_COLUMNS
    " FROM runs WHERE status = 'orphaned' AND +job_id = ?1" VELLICOR_NEWEST_FIRST;

base::Error NameClashOr(base::Error e) {
  if (e.message().find("UNIQUE constraint failed: jobs.name") != std::string::npos) {
    return ErrNameExists;
  }
  return e;
}

void BindJob(Statement& q, const Job& j) {
  q.BindText(1, j.ID);
  q.BindText(2, j.Name);
  q.BindOptionalText(3, j.Description);
  q.BindText(4, j.TriggerType);
  q.BindOptionalText(5, j.Command);
  q.BindOptionalText(6, j.HTTPURL);
  q.BindOptionalText(7, j.HTTPMethod);
  q.BindOptionalText(8, j.HTTPPayload);
  q.BindText(9, j.ScheduleType);
  q.BindOptionalText(10, j.ScheduleConfig);
  q.BindText(11, j.OverlapPolicy);
  q.BindOptionalText(12, j.DependsOnJobID);
  q.BindInt64(13, j.Windowed ? 1 : 0);
  q.BindInt64(14, j.Enabled ? 1 : 0);
  q.BindText(15, base::FormatStoreTime(j.CreatedAt));
  q.BindText(16, base::FormatStoreTime(j.UpdatedAt));
  q.BindInt64(17, j.RunOnStartup ? 1 : 0);
  q.BindOptionalText(18, j.SecretsOrgSlug);
  q.BindText(19, j.Kind);
  q.BindInt64(20, j.Singleton ? 1 : 0);
  q.BindText(21, j.RestartPolicy);
  q.BindOptionalText(22, j.StopCommand);
  q.BindInt64(23, j.StopGraceSeconds);
  q.BindOptionalText(24, j.HealthCheck);
}

Result<base::Time> TimeColumn(const Statement& q, int column) {
  return base::ParseStoreTime(q.Text(column));
}

Result<Job> ScanJob(const Statement& q) {
  Job j;
  j.ID = q.Text(0);
  j.Name = q.Text(1);
  j.Description = q.OptionalText(2);
  j.TriggerType = q.Text(3);
  j.Command = q.OptionalText(4);
  j.HTTPURL = q.OptionalText(5);
  j.HTTPMethod = q.OptionalText(6);
  j.HTTPPayload = q.OptionalText(7);
  j.ScheduleType = q.Text(8);
  j.ScheduleConfig = q.OptionalText(9);
  j.OverlapPolicy = q.Text(10);
  j.DependsOnJobID = q.OptionalText(11);
  j.Windowed = q.Int64(12) != 0;
  j.Enabled = q.Int64(13) != 0;
  VL_ASSIGN_OR_RETURN(auto created, TimeColumn(q, 14));
  j.CreatedAt = created;
  VL_ASSIGN_OR_RETURN(auto updated, TimeColumn(q, 15));
  j.UpdatedAt = updated;
  j.RunOnStartup = q.Int64(16) != 0;
  j.SecretsOrgSlug = q.OptionalText(17);
  j.Kind = q.Text(18);
  j.Singleton = q.Int64(19) != 0;
  j.RestartPolicy = q.Text(20);
  j.StopCommand = q.OptionalText(21);
  j.StopGraceSeconds = q.Int64(22);
  j.HealthCheck = q.OptionalText(23);
  return j;
}

Result<Run> ScanRun(const Statement& q) {
  Run r;
  r.ID = q.Text(0);
  r.JobID = q.Text(1);
  r.Status = q.Text(2);
  r.ExitCode = q.OptionalInt64(3);
  r.PID = q.OptionalInt64(4);
  r.ProcessIdentity = q.OptionalText(5);
  r.OwnerToken = q.Text(6);
  VL_ASSIGN_OR_RETURN(auto started, TimeColumn(q, 7));
  r.StartedAt = started;
  if (!q.IsNull(8)) {
    VL_ASSIGN_OR_RETURN(auto finished, TimeColumn(q, 8));
    r.FinishedAt = finished;
  }
  r.TriggeredBy = q.Text(9);
  return r;
}

// Every row of a bound statement, read by scan.
template <typename T>
Result<std::vector<T>> ReadAll(StatementUse& q, Result<T> (*scan)(const Statement&)) {
  std::vector<T> out;
  for (;;) {
    VL_ASSIGN_OR_RETURN(auto row, q->Step());
    if (!row) return out;
    VL_ASSIGN_OR_RETURN(auto item, scan(*q));
    out.push_back(std::move(item));
  }
}

// The one row of a bound statement: nullopt when there is none.
template <typename T>
Result<std::optional<T>> ReadOne(StatementUse& q, Result<T> (*scan)(const Statement&)) {
  VL_ASSIGN_OR_RETURN(auto row, q->Step());
  if (!row) return std::optional<T>();
  VL_ASSIGN_OR_RETURN(auto item, scan(*q));
  return std::optional<T>(std::move(item));
}

Result<Job> GetJobLocked(Connection& conn, std::string_view sql, std::string_view key) {
  VL_ASSIGN_OR_RETURN(auto q, conn.Prepare(sql));
  q->BindText(1, key);
  VL_ASSIGN_OR_RETURN(auto job, ReadOne<Job>(q, ScanJob));
  if (!job) return Unexpected(ErrNotFound);
  return std::move(*job);
}

Result<Run> GetRunLocked(Connection& conn, std::string_view id) {
  VL_ASSIGN_OR_RETURN(auto q, conn.Prepare(kSelectRun));
  q->BindText(1, id);
  VL_ASSIGN_OR_RETURN(auto run, ReadOne<Run>(q, ScanRun));
  if (!run) return Unexpected(ErrNotFound);
  return std::move(*run);
}

// Runs a statement that changes rows and returns how many it changed.
template <typename Bind>
Result<int64_t> Change(Connection& conn, std::string_view sql, Bind bind) {
  VL_ASSIGN_OR_RETURN(auto q, conn.Prepare(sql));
  bind(*q);
  VL_RETURN_IF_ERROR(q->Run());
  return conn.Changes();
}

// Creates the database file when it is missing, owner-only: job commands
// and HTTP payloads often hold credentials, and SQLite would create it with
// the umask's mode. O_EXCL: an existing file is never touched here.
Status CreateIfMissing(const std::string& path) {
  base::UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.valid() || errno == EEXIST) return {};
  return Unexpected(base::PosixError(fmt::format("open database {}", path), errno));
}

}  // namespace

bool IsTerminalStatus(std::string_view status) {
  return status != kStatusRunning && status != kStatusOrphaned && status != kStatusSkipped;
}

Result<std::shared_ptr<Store>> Open(const std::string& path) {
  VL_RETURN_IF_ERROR(CreateIfMissing(path));
  auto conn = Connection::Open(path);
  // An unreadable file, or a folder, ends here rather than at the first
  // statement; it is the same failure to the caller.
  if (!conn) return Unexpected(conn.error().Wrap("apply schema"));
  Connection& c = **conn;
  // No statement so far has read the file. The schema is the first that
  // does, so a file that is not a database fails here, unchanged.
  if (auto st = c.Exec("PRAGMA foreign_keys = 1; PRAGMA busy_timeout = 5000"); !st) {
    return Unexpected(st.error().Wrap("apply schema"));
  }
  if (auto st = c.Exec(kSchema); !st) return Unexpected(st.error().Wrap("apply schema"));
  for (std::string_view migration : kMigrations) {
    auto st = c.Exec(migration);
    if (!st && st.error().message().find("duplicate column name") == std::string::npos) {
      return Unexpected(st.error().WrapAs(
          fmt::format("migrate {}: {}", base::Quote(migration), st.error().message())));
    }
  }
  if (auto st = c.Exec(kExtraIndexes); !st) return Unexpected(st.error().Wrap("apply schema"));
  if (auto st = c.Exec(kSkippedIndex); !st) return Unexpected(st.error().Wrap("apply schema"));
  // Durability first: FULL syncs the log at every commit. The mode is set
  // after the schema so that nothing is written to a file that turned out
  // not to be a database.
  if (auto st = c.Exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL"); !st) {
    return Unexpected(st.error().Wrap("apply schema"));
  }
  // Opened once the file is in WAL mode: its reads then never wait for the
  // writer, nor the writer for them.
  auto reader = Connection::Open(path, Connection::Access::kReadOnly);
  if (!reader) return Unexpected(reader.error().Wrap("open reader"));
  if (auto st = (*reader)->Exec("PRAGMA busy_timeout = 5000"); !st) {
    return Unexpected(st.error().Wrap("open reader"));
  }
  return std::shared_ptr<Store>(new Store(std::move(*conn), std::move(*reader)));
}

Store::Store(std::unique_ptr<sqlite::Connection> conn, std::unique_ptr<sqlite::Connection> reader)
    : reader_(std::move(reader)), conn_(std::move(conn)), clock_(&base::SystemClock::Get()) {}

Store::~Store() { (void)Close(); }

Status Store::Close() {
  // The reader goes first: the writer, closing last, checkpoints the log
  // into the file and removes it.
  Status reader_closed;
  {
    std::lock_guard<std::mutex> lock(read_mu_);
    if (reader_) reader_closed = std::exchange(reader_, nullptr)->Close();
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (!conn_) return reader_closed;
  auto conn = std::move(conn_);
  auto closed = conn->Close();
  if (!closed) return closed;
  return reader_closed;
}

void Store::SetClock(const base::Clock* clock) {
  std::lock_guard<std::mutex> lock(mu_);
  clock_ = clock;
}

base::Time Store::Now() const { return clock_->Now(); }

std::string Store::NowText() const { return base::FormatStoreTime(Now()); }

// ---------------------------------------------------------------- jobs

Status Store::CreateJob(Job& job) {
  if (job.ID.empty()) job.ID = base::NewUUID();
  if (job.OverlapPolicy.empty()) job.OverlapPolicy = base::kOverlapSkip;
  if (job.Kind.empty()) job.Kind = base::kKindBatch;
  if (job.RestartPolicy.empty()) job.RestartPolicy = base::kRestartNever;
  if (job.Kind == base::kKindService) job.Singleton = true;
  if (job.StopGraceSeconds <= 0) job.StopGraceSeconds = 10;
  if (job.TriggerType == base::kTriggerHTTP && !job.HTTPMethod) job.HTTPMethod = "POST";

  std::lock_guard<std::mutex> lock(mu_);
  const base::Time now = Now();
  job.CreatedAt = now;
  job.UpdatedAt = now;
  if (!conn_) return Unexpected(ErrClosed);
  auto changed = Change(*conn_, kInsertJob, [&](Statement& q) { BindJob(q, job); });
  if (!changed) return Unexpected(NameClashOr(changed.error()));
  JobsChanged();
  return {};
}

void Store::JobsChanged() {
  {
    std::lock_guard<std::mutex> lock(generation_mu_);
    jobs_generation_.fetch_add(1);
  }
  generation_cv_.notify_all();
}

bool Store::WaitJobsChanged(const base::Context& ctx, uint64_t seen) {
  return base::WaitUntil(ctx, generation_mu_, generation_cv_,
                         [&] { return jobs_generation_.load() != seen; });
}

Result<Job> Store::GetJob(std::string_view id) {
  std::lock_guard<std::mutex> lock(read_mu_);
  if (!reader_) return Unexpected(ErrClosed);
  return GetJobLocked(*reader_, kSelectJobByID, id);
}

Result<Job> Store::GetJobByName(std::string_view name) {
  std::lock_guard<std::mutex> lock(read_mu_);
  if (!reader_) return Unexpected(ErrClosed);
  return GetJobLocked(*reader_, kSelectJobByName, name);
}

Result<std::vector<Job>> Store::ListJobs(std::optional<bool> enabled) {
  std::lock_guard<std::mutex> lock(read_mu_);
  if (!reader_) return Unexpected(ErrClosed);
  VL_ASSIGN_OR_RETURN(auto q, reader_->Prepare(enabled ? kSelectJobsEnabled : kSelectAllJobs));
  if (enabled) q->BindInt64(1, *enabled ? 1 : 0);
  return ReadAll<Job>(q, ScanJob);
}

Status Store::ForEachJob(std::optional<bool> enabled, const std::function<void(const Job&)>& fn) {
  std::lock_guard<std::mutex> lock(read_mu_);
  if (!reader_) return Unexpected(ErrClosed);
  auto q = reader_->Prepare(enabled ? kSelectJobsEnabled : kSelectAllJobs);
  if (!q) return Unexpected(q.error());
  if (enabled) (*q)->BindInt64(1, *enabled ? 1 : 0);
  for (;;) {
    auto row = (*q)->Step();
    if (!row) return Unexpected(row.error());
    if (!*row) return {};
    auto job = ScanJob(**q);
    if (!job) return Unexpected(job.error());
    fn(*job);
  }
}

Result<int64_t> Store::CountJobs(std::optional<bool> enabled) {
  std::lock_guard<std::mutex> lock(read_mu_);
  if (!reader_) return Unexpected(ErrClosed);
  auto q = reader_->Prepare(enabled ? "SELECT COUNT(*) FROM jobs WHERE enabled = ?1"
                                    : "SELECT COUNT(*) FROM jobs");
  if (!q) return Unexpected(q.error());
  if (enabled) (*q)->BindInt64(1, *enabled ? 1 : 0);
  auto row = (*q)->Step();
  if (!row) return Unexpected(row.error());
  return *row ? (*q)->Int64(0) : 0;
}

Result<std::vector<Job>> Store::EnabledJobs() { return ListJobs(true); }

void ApplyPatch(const JobPatch& patch, Job& job) {
  if (patch.Name) job.Name = *patch.Name;
  patch.Description.ApplyTo(job.Description);
  if (patch.TriggerType) job.TriggerType = *patch.TriggerType;
  patch.Command.ApplyTo(job.Command);
  patch.HTTPURL.ApplyTo(job.HTTPURL);
  patch.HTTPMethod.ApplyTo(job.HTTPMethod);
  patch.HTTPPayload.ApplyTo(job.HTTPPayload);
  if (patch.ScheduleType) job.ScheduleType = *patch.ScheduleType;
  patch.ScheduleConfig.ApplyTo(job.ScheduleConfig);
  if (patch.OverlapPolicy) job.OverlapPolicy = *patch.OverlapPolicy;
  patch.DependsOnJobID.ApplyTo(job.DependsOnJobID);
  if (patch.Windowed) job.Windowed = *patch.Windowed;
  if (patch.Enabled) job.Enabled = *patch.Enabled;
  if (patch.RunOnStartup) job.RunOnStartup = *patch.RunOnStartup;
  patch.SecretsOrgSlug.ApplyTo(job.SecretsOrgSlug);
  if (patch.Kind) job.Kind = *patch.Kind;
  if (patch.Singleton) job.Singleton = *patch.Singleton;
  if (patch.RestartPolicy) job.RestartPolicy = *patch.RestartPolicy;
  patch.StopCommand.ApplyTo(job.StopCommand);
  if (patch.StopGraceSeconds) job.StopGraceSeconds = *patch.StopGraceSeconds;
  patch.HealthCheck.ApplyTo(job.HealthCheck);
  if (job.Kind == base::kKindService) job.Singleton = true;
  if (job.StopGraceSeconds <= 0) job.StopGraceSeconds = 10;
}

Result<Job> Store::UpdateJob(std::string_view id, const JobPatch& patch) {
  return UpdateJobIf(id, patch, {});
}

Result<Job> Store::UpdateJobIf(std::string_view id, const JobPatch& patch,
                               UpdateConditions conditions) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!conn_) return Unexpected(ErrClosed);
  // The read and the write form one immediate transaction, so that two
  // updates of one job (from this process or another) cannot interleave and
  // lose one of their changes.
  sqlite::Transaction tx(*conn_);
  VL_RETURN_IF_ERROR(tx.Begin());
  VL_ASSIGN_OR_RETURN(auto read, GetJobLocked(*conn_, kSelectJobByID, id));
  Job job = std::move(read);
  if (conditions.disabled && job.Enabled) return Unexpected(ErrJobEnabled);
  if (conditions.no_open_runs) {
    VL_ASSIGN_OR_RETURN(
        auto q,
        conn_->Prepare(
            "SELECT 1 FROM runs WHERE status IN ('running', 'orphaned') AND +job_id = ?1 LIMIT 1"));
    q->BindText(1, id);
    VL_ASSIGN_OR_RETURN(auto row, q->Step());
    if (row) return Unexpected(ErrJobHasOpenRun);
  }

  ApplyPatch(patch, job);
  job.UpdatedAt = Now();

  auto changed = Change(*conn_, kUpdateJob, [&](Statement& q) { BindJob(q, job); });
  if (!changed) return Unexpected(NameClashOr(changed.error()));
  VL_RETURN_IF_ERROR(tx.Commit());
  JobsChanged();
  return job;
}

Status Store::DeleteJob(std::string_view id) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!conn_) return Unexpected(ErrClosed);
  // The foreign keys have no delete action: the runs go first, then the
  // links of dependants, then the job. A failure rolls all of it back.
  sqlite::Transaction tx(*conn_);
  VL_RETURN_IF_ERROR(tx.Begin());
  auto bind_id = [&](Statement& q) { q.BindText(1, id); };
  VL_RETURN_IF_ERROR(Change(*conn_, "DELETE FROM runs WHERE job_id = ?1", bind_id));
  VL_RETURN_IF_ERROR(Change(
      *conn_, "UPDATE jobs SET depends_on_job_id = NULL WHERE depends_on_job_id = ?1", bind_id));
  VL_ASSIGN_OR_RETURN(auto deleted, Change(*conn_, "DELETE FROM jobs WHERE id = ?1", bind_id));
  if (deleted == 0) return Unexpected(ErrNotFound);  // tx rolls back
  if (auto st = tx.Commit(); !st) return st;
  JobsChanged();
  return {};
}

// ---------------------------------------------------------------- runs

namespace {

Status InsertRun(Connection& conn, const Run& run) {
  VL_RETURN_IF_ERROR(Change(conn, kInsertRun, [&](Statement& q) {
    q.BindText(1, run.ID);
    q.BindText(2, run.JobID);
    q.BindText(3, run.Status);
    q.BindOptionalInt64(4, run.ExitCode);
    q.BindOptionalInt64(5, run.PID);
    q.BindOptionalText(6, run.ProcessIdentity);
    q.BindText(7, run.OwnerToken);
    q.BindText(8, base::FormatStoreTime(run.StartedAt));
    if (run.FinishedAt) {
      q.BindText(9, base::FormatStoreTime(*run.FinishedAt));
    } else {
      q.BindNull(9);
    }
    q.BindText(10, run.TriggeredBy);
  }));
  return {};
}

// Records the run's process on its row while it is running; returns how
// many rows changed (none once the run was finished).
Result<int64_t> SetProcessOfRunning(Connection& conn, std::string_view run_id, int64_t pid,
                                    std::string_view identity) {
  return Change(conn,
                "UPDATE runs SET pid = ?2, process_identity = ?3 "
                "WHERE id = ?1 AND status = 'running'",
                [&](Statement& q) {
                  q.BindText(1, run_id);
                  q.BindInt64(2, pid);
                  q.BindText(3, identity);
                });
}

// Finishes the run's row while it is running; returns how many rows
// changed. The status test in the same statement makes finishing,
// orphaning and resolving race-free: only the first of them finds the row
// running.
Result<int64_t> FinishRunning(Connection& conn, std::string_view run_id, std::string_view status,
                              std::optional<int64_t> exit_code, std::string_view finished_at) {
  return Change(conn,
                "UPDATE runs SET status = ?2, exit_code = ?3, finished_at = ?4 "
                "WHERE id = ?1 AND status = 'running'",
                [&](Statement& q) {
                  q.BindText(1, run_id);
                  q.BindText(2, status);
                  q.BindOptionalInt64(3, exit_code);
                  q.BindText(4, finished_at);
                });
}

}  // namespace

Status Store::WriteGrouped(const WriteFn& apply) {
  GroupWrite write{&apply, {}};
  std::unique_lock<std::mutex> lock(group_mu_);
  group_.push_back(&write);
  group_cv_.wait(lock, [&] { return write.done || group_.front() == &write; });
  if (write.done) return write.result;
  // Leader: everything queued so far commits together. Writers arriving
  // while it commits queue behind it and form the next group.
  std::vector<GroupWrite*> group(group_.begin(), group_.end());
  lock.unlock();
  CommitGroup(group);
  lock.lock();
  for (GroupWrite* w : group) {
    group_.pop_front();
    w->done = true;
  }
  group_cv_.notify_all();
  return write.result;
}

void Store::CommitGroup(const std::vector<GroupWrite*>& group) {
  auto fail_all = [&](const base::Error& e) {
    for (GroupWrite* w : group) w->result = Unexpected(e);
  };
  std::lock_guard<std::mutex> lock(mu_);
  if (!conn_) return fail_all(ErrClosed);
  sqlite::Transaction tx(*conn_);
  if (auto st = tx.Begin(); !st) return fail_all(st.error());
  const bool alone = group.size() == 1;
  for (GroupWrite* w : group) {
    if (!alone) {
      if (auto st = conn_->Exec("SAVEPOINT grouped"); !st) {
        w->result = st;
        continue;
      }
    }
    w->result = (*w->apply)(*conn_);
    if (!w->result && sqlite3_get_autocommit(conn_->handle()) != 0) {
      // The failure ended the whole transaction (a ROLLBACK raised by a
      // trigger, a full disk): what was written before went with it.
      return fail_all(w->result.error());
    }
    if (!alone) {
      if (!w->result) (void)conn_->Exec("ROLLBACK TO grouped");
      (void)conn_->Exec("RELEASE grouped");
    }
  }
  if (auto st = tx.Commit(); !st) return fail_all(st.error());
}

Status Store::CreateRun(Run& run) {
  Run* one = &run;
  return CreateRuns(std::span<Run>(one, 1)).front();
}

std::vector<Status> Store::CreateRuns(std::span<Run> runs) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    const base::Time now = Now();
    for (Run& run : runs) {
      if (run.ID.empty()) run.ID = base::NewUUID();
      if (run.OwnerToken.empty()) run.OwnerToken = base::NewUUID();
      if (run.StartedAt.IsZero()) run.StartedAt = now;
    }
  }
  std::vector<Status> results(runs.size());
  if (runs.size() == 1) {
    results[0] = WriteGrouped([&](Connection& conn) { return InsertRun(conn, runs[0]); });
    return results;
  }
  const WriteFn insert_all = [&](Connection& conn) -> Status {
    for (size_t i = 0; i < runs.size(); ++i) {
      if (auto st = conn.Exec("SAVEPOINT run_row"); !st) return st;
      results[i] = InsertRun(conn, runs[i]);
      if (!results[i] && sqlite3_get_autocommit(conn.handle()) != 0) return results[i];
      if (!results[i]) (void)conn.Exec("ROLLBACK TO run_row");
      (void)conn.Exec("RELEASE run_row");
    }
    return {};
  };
  if (auto st = WriteGrouped(insert_all); !st) {
    for (Status& r : results) r = st;
  }
  return results;
}

Status Store::SetRunProcess(std::string_view run_id, int64_t pid, std::string_view identity) {
  return WriteGrouped([&](Connection& conn) -> Status {
    VL_ASSIGN_OR_RETURN(auto changed, SetProcessOfRunning(conn, run_id, pid, identity));
    if (changed == 0) return Unexpected(ErrNotFound);
    return {};
  });
}

Result<bool> Store::FinishActiveRun(std::string_view run_id, std::string_view status,
                                    std::optional<int64_t> exit_code) {
  bool finished = false;
  auto st = WriteGrouped([&](Connection& conn) -> Status {
    // NowText: the leader holds mu_.
    VL_ASSIGN_OR_RETURN(auto changed, FinishRunning(conn, run_id, status, exit_code, NowText()));
    finished = changed > 0;
    return {};
  });
  if (!st) return Unexpected(st.error());
  return finished;
}

Store::RunRecords Store::RecordRuns(std::span<const RunProcess> processes,
                                    std::span<const RunEnd> ends) {
  RunRecords out{std::vector<Status>(processes.size()),
                 std::vector<Result<bool>>(ends.size(), false)};
  auto st = WriteGrouped([&](Connection& conn) -> Status {
    // An update changes one row or none: a failure leaves nothing to undo,
    // unless it ended the whole transaction.
    const auto ended = [&conn] { return sqlite3_get_autocommit(conn.handle()) != 0; };
    for (size_t i = 0; i < processes.size(); ++i) {
      auto changed = SetProcessOfRunning(conn, processes[i].RunID, processes[i].Process.PID,
                                         processes[i].Process.Identity);
      if (!changed && ended()) return Unexpected(changed.error());
      if (!changed) {
        out.processes[i] = Unexpected(changed.error());
      } else if (*changed == 0) {
        out.processes[i] = Unexpected(ErrNotFound);
      }
    }
    const std::string now = NowText();  // the leader holds mu_
    for (size_t i = 0; i < ends.size(); ++i) {
      auto changed = FinishRunning(conn, ends[i].RunID, ends[i].Status, ends[i].ExitCode, now);
      if (!changed && ended()) return Unexpected(changed.error());
      if (!changed) {
        out.ends[i] = Unexpected(changed.error());
      } else {
        out.ends[i] = *changed > 0;
      }
    }
    return {};
  });
  if (!st) {
    for (Status& r : out.processes) r = st;
    for (Result<bool>& r : out.ends) r = Unexpected(st.error());
  }
  return out;
}

Status Store::MarkRunOrphaned(std::string_view run_id) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!conn_) return Unexpected(ErrClosed);
  VL_ASSIGN_OR_RETURN(auto changed, Change(*conn_,
                                           "UPDATE runs SET status = 'orphaned', finished_at = ?2 "
                                           "WHERE id = ?1 AND status = 'running'",
                                           [&](Statement& q) {
                                             q.BindText(1, run_id);
                                             q.BindText(2, NowText());
                                           }));
  if (changed == 0) return Unexpected(ErrNotFound);
  return {};
}

Result<Run> Store::ResolveRun(std::string_view run_id, std::string_view status) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!conn_) return Unexpected(ErrClosed);
  // An orphaned run keeps the finish time stamped when it was orphaned.
  VL_ASSIGN_OR_RETURN(auto changed,
                      Change(*conn_,
                             "UPDATE runs SET status = ?2, finished_at = COALESCE(finished_at, ?3) "
                             "WHERE id = ?1 AND status IN ('running', 'orphaned')",
                             [&](Statement& q) {
                               q.BindText(1, run_id);
                               q.BindText(2, status);
                               q.BindText(3, NowText());
                             }));
  if (changed == 0) return Unexpected(ErrNotFound);
  return GetRunLocked(*conn_, run_id);
}

Status Store::DeleteRun(std::string_view run_id) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!conn_) return Unexpected(ErrClosed);
  VL_ASSIGN_OR_RETURN(auto changed, Change(*conn_, "DELETE FROM runs WHERE id = ?1",
                                           [&](Statement& q) { q.BindText(1, run_id); }));
  if (changed == 0) return Unexpected(ErrNotFound);
  return {};
}

Result<Run> Store::GetRun(std::string_view run_id) {
  std::lock_guard<std::mutex> lock(read_mu_);
  if (!reader_) return Unexpected(ErrClosed);
  return GetRunLocked(*reader_, run_id);
}

Result<std::vector<Run>> Store::ListRuns(const std::optional<std::string>& job_id,
                                         const std::optional<std::string>& status, int64_t limit) {
  static constexpr std::string_view kAll =
      "SELECT " VELLICOR_RUN_COLUMNS " FROM runs" VELLICOR_NEWEST_FIRST " LIMIT ?3";
  static constexpr std::string_view kByJob =
      "SELECT " VELLICOR_RUN_COLUMNS " FROM runs WHERE job_id = ?1" VELLICOR_NEWEST_FIRST
      " LIMIT ?3";
  static constexpr std::string_view kByStatus =
      "SELECT " VELLICOR_RUN_COLUMNS " FROM runs WHERE status = ?2" VELLICOR_NEWEST_FIRST
      " LIMIT ?3";
  static constexpr std::string_view kByJobAndStatus =
      "SELECT " VELLICOR_RUN_COLUMNS
      " FROM runs WHERE job_id = ?1 AND status = ?2" VELLICOR_NEWEST_FIRST " LIMIT ?3";
  std::string_view sql = job_id ? (status ? kByJobAndStatus : kByJob) : (status ? kByStatus : kAll);
  // The running runs are few: their listings go through the status index.
  if (job_id && status && *status == kStatusRunning) sql = kRunningForJob;

  std::lock_guard<std::mutex> lock(read_mu_);
  if (!reader_) return Unexpected(ErrClosed);
  VL_ASSIGN_OR_RETURN(auto q, reader_->Prepare(sql));
  if (sql == kRunningForJob) {
    q->BindText(1, *job_id);
    q->BindInt64(2, limit);
  } else {
    if (job_id) q->BindText(1, *job_id);
    if (status) q->BindText(2, *status);
    q->BindInt64(3, limit);
  }
  return ReadAll<Run>(q, ScanRun);
}

Result<std::vector<Run>> Store::ListRunsForJob(std::string_view job_id, int64_t limit) {
  return ListRuns(std::string(job_id), std::nullopt, limit);
}

Result<std::vector<Run>> Store::ActiveRuns() {
  return ListRuns(std::nullopt, std::string(kStatusRunning), kActiveRunsLimit);
}

Result<std::vector<Run>> Store::ActiveRunsForJob(std::string_view job_id) {
  return ListRuns(std::string(job_id), std::string(kStatusRunning), kActiveRunsLimit);
}

Result<std::optional<Run>> Store::ActiveRunForJob(std::string_view job_id) {
  return LatestRun(kRunningForJob, job_id, {});
}

Result<std::vector<Run>> Store::BlockingRunsForJob(std::string_view job_id) {
  return RunsWithStatuses(kBlockingForJob, job_id);
}

Result<std::vector<Run>> Store::OrphanedRunsForJob(std::string_view job_id) {
  return RunsWithStatuses(kOrphanedForJob, job_id);
}

Result<std::vector<Run>> Store::RunsWithStatuses(std::string_view sql, std::string_view job_id) {
  std::lock_guard<std::mutex> lock(read_mu_);
  if (!reader_) return Unexpected(ErrClosed);
  VL_ASSIGN_OR_RETURN(auto q, reader_->Prepare(sql));
  q->BindText(1, job_id);
  return ReadAll<Run>(q, ScanRun);
}

Result<std::optional<Run>> Store::LatestTerminalRunForJob(std::string_view job_id) {
  return LatestRun("SELECT " VELLICOR_RUN_COLUMNS
                   " FROM runs WHERE job_id = ?1 "
                   "AND status NOT IN ('running', 'orphaned', 'skipped')" VELLICOR_NEWEST_FIRST
                   " LIMIT ?2",
                   job_id, {});
}

Result<std::optional<Run>> Store::LatestRunForJobWithStatus(std::string_view job_id,
                                                            std::string_view status) {
  return LatestRun("SELECT " VELLICOR_RUN_COLUMNS
                   " FROM runs WHERE job_id = ?1 AND status = ?3" VELLICOR_NEWEST_FIRST " LIMIT ?2",
                   job_id, status);
}

Result<std::optional<Run>> Store::LatestRun(std::string_view sql, std::string_view job_id,
                                            std::optional<std::string_view> status) {
  std::lock_guard<std::mutex> lock(read_mu_);
  if (!reader_) return Unexpected(ErrClosed);
  VL_ASSIGN_OR_RETURN(auto q, reader_->Prepare(sql));
  q->BindText(1, job_id);
  q->BindInt64(2, 1);
  if (status) q->BindText(3, *status);
  return ReadOne<Run>(q, ScanRun);
}

Result<std::vector<Run>> Store::ListRunsForJobPage(std::string_view job_id, std::string_view cursor,
                                                   int64_t limit) {
  std::lock_guard<std::mutex> lock(read_mu_);
  if (!reader_) return Unexpected(ErrClosed);
  if (cursor.empty()) {
    VL_ASSIGN_OR_RETURN(
        auto q, reader_->Prepare("SELECT " VELLICOR_RUN_COLUMNS
                                 " FROM runs WHERE job_id = ?1" VELLICOR_NEWEST_FIRST " LIMIT ?2"));
    q->BindText(1, job_id);
    q->BindInt64(2, limit);
    return ReadAll<Run>(q, ScanRun);
  }
  {
    VL_ASSIGN_OR_RETURN(auto q, reader_->Prepare("SELECT job_id FROM runs WHERE id = ?1"));
    q->BindText(1, cursor);
    VL_ASSIGN_OR_RETURN(auto row, q->Step());
    if (!row) return Unexpected(ErrNotFound);
    if (q->Text(0) != job_id) return Unexpected(ErrCursorMismatch);
  }
  // Strictly after the cursor in newest-first order: started earlier, or at
  // the same time and inserted before it. The cursor's position is read
  // afresh in the same statement.
  VL_ASSIGN_OR_RETURN(
      auto q,
      reader_->Prepare(
          "SELECT " VELLICOR_RUN_COLUMNS " FROM runs WHERE job_id = ?1 AND (started_at, rowid) < "
          "(SELECT started_at, rowid FROM runs WHERE id = ?2)" VELLICOR_NEWEST_FIRST " LIMIT ?3"));
  q->BindText(1, job_id);
  q->BindText(2, cursor);
  q->BindInt64(3, limit);
  return ReadAll<Run>(q, ScanRun);
}

Result<std::vector<Run>> Store::OpenRuns() {
  std::lock_guard<std::mutex> lock(read_mu_);
  if (!reader_) return Unexpected(ErrClosed);
  VL_ASSIGN_OR_RETURN(
      auto q,
      reader_->Prepare("SELECT " VELLICOR_RUN_COLUMNS
                       " FROM runs WHERE status IN ('running', 'orphaned')" VELLICOR_NEWEST_FIRST));
  return ReadAll<Run>(q, ScanRun);
}

Result<std::vector<Run>> Store::LatestRunOfEveryJob(LatestOf which) {
  // Per job, the newest matching row is found by walking the job's
  // (job_id, started_at) index backwards; the outer statement reads those
  // rows by rowid.
  static constexpr std::string_view kTerminal =
      "SELECT " VELLICOR_RUN_COLUMNS
      " FROM runs WHERE rowid IN (SELECT (SELECT r.rowid FROM runs r WHERE r.job_id = j.id "
      "AND r.status NOT IN ('running', 'orphaned', 'skipped') ORDER BY r.started_at DESC, "
      "r.rowid DESC LIMIT 1) FROM jobs j)";
  static constexpr std::string_view kSkipped =
      "SELECT " VELLICOR_RUN_COLUMNS
      " FROM runs WHERE rowid IN (SELECT (SELECT r.rowid FROM runs r WHERE r.job_id = j.id "
      "AND r.status = 'skipped' ORDER BY r.started_at DESC, r.rowid DESC LIMIT 1) FROM jobs j)";
  std::lock_guard<std::mutex> lock(read_mu_);
  if (!reader_) return Unexpected(ErrClosed);
  VL_ASSIGN_OR_RETURN(auto q,
                      reader_->Prepare(which == LatestOf::kTerminal ? kTerminal : kSkipped));
  return ReadAll<Run>(q, ScanRun);
}

Result<int64_t> Store::DataVersion() {
  std::lock_guard<std::mutex> lock(read_mu_);
  if (!reader_) return Unexpected(ErrClosed);
  // The reader writes nothing: its data version moves with every commit
  // of the writer (or of another process) that it has not seen yet.
  VL_ASSIGN_OR_RETURN(auto q, reader_->Prepare("PRAGMA data_version"));
  VL_ASSIGN_OR_RETURN(auto row, q->Step());
  if (!row) return Unexpected(base::Error("store: no data version"));
  return q->Int64(0);
}

Result<int64_t> Store::ActiveRunCount() {
  std::lock_guard<std::mutex> lock(read_mu_);
  if (!reader_) return Unexpected(ErrClosed);
  VL_ASSIGN_OR_RETURN(auto q,
                      reader_->Prepare("SELECT COUNT(*) FROM runs WHERE status = 'running'"));
  VL_ASSIGN_OR_RETURN(auto row, q->Step());
  return row ? q->Int64(0) : 0;
}

}  // namespace vellicor::store
