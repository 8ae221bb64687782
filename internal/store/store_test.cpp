/*
 * Runs the store against real SQLite files in temporary folders and checks its answers both
 * through its own reads and, where the stored form matters, through a second raw connection. The
 * fixture gives a test a fresh database and a fake clock that moves when the test advances it, so
 * timestamps can be compared exactly. Its helpers create jobs and runs and return them as the
 * store filled them in, ready to compare with a later read. The run tests follow a row from
 * running to finished, orphaned or resolved, and the listings that pick it up on the way. The last
 * groups check that concurrent and grouped writes land or fail row by row, unless the whole
 * transaction fails.
 */
#include "internal/store/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <future>
#include <optional>
#include <thread>

#include "internal/base/clock.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/store/sqlite.h"
#include "internal/testutil/testutil.h"

namespace vellicor::store {
namespace {

using base::Time;
using testutil::TempDir;

// Returns null after a recorded failure instead of stopping the test, because the fatal ASSERT
// macros cannot be used in a function that returns a value. Callers therefore assert on the
// pointer before they use it.
std::shared_ptr<Store> MustOpen(const std::string& path) {
  auto s = Open(path);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
  return s ? *s : nullptr;
}

// Raw access to a database file, for building old files and looking at what
// the store wrote.
std::unique_ptr<sqlite::Connection> Raw(const std::string& path) {
  // SQLite accepts an empty file as an empty database, so a test can lay down an old schema here
  // before the store first opens the path.
  if (access(path.c_str(), F_OK) != 0) testutil::WriteFileOrDie(path, "", 0600);
  auto c = sqlite::Connection::Open(path);
  if (!c) ADD_FAILURE() << c.error().message();
  return c ? std::move(*c) : nullptr;
}

std::vector<std::string> Column(sqlite::Connection& c, const std::string& sql, int col = 0) {
  std::vector<std::string> out;
  auto q = c.Prepare(sql);
  if (!q) {
    ADD_FAILURE() << q.error().message();
    return out;
  }
  while (true) {
    auto row = (*q)->Step();
    if (!row || !*row) break;
    out.push_back((*q)->Text(col));
  }
  return out;
}

// Builds the job in memory without storing it. ID, kind, overlap policy and restart policy stay
// unset, so that CreateJob has to fill them in.
Job CommandJob(std::string name) {
  Job j;
  j.Name = std::move(name);
  j.TriggerType = "command";
  j.Command = "true";
  j.ScheduleType = "manual";
  j.Enabled = true;
  return j;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.Join("vellicor.db");
    store_ = MustOpen(path_);
    // A fatal failure in SetUp makes the framework skip the test body, so tests using the fixture
    // may dereference store_ without checking it.
    ASSERT_TRUE(store_);
    store_->SetClock(&clock_);
  }

  // CreateJob writes the ID, the timestamps and the defaults into its argument, so the returned
  // job equals the stored row and can be compared whole with what GetJob gives back.
  Job MakeJob(std::string name) {
    Job j = CommandJob(std::move(name));
    auto st = store_->CreateJob(j);
    EXPECT_TRUE(st) << st.error().message();
    return j;
  }

  // A start time left at its default is replaced by the clock's current time in CreateRun, while
  // an explicit one is kept. The status is stored as given, which lets a test insert a run that
  // has already succeeded or been skipped without walking it through the state changes.
  store::Run MakeRun(const std::string& job_id, std::string status = "running",
                     Time started = Time()) {
    store::Run r;
    r.JobID = job_id;
    r.Status = std::move(status);
    r.TriggeredBy = "api";
    r.StartedAt = started;
    auto st = store_->CreateRun(r);
    EXPECT_TRUE(st) << st.error().message();
    return r;
  }

  // Takes the whole Result so that a listing call can be passed in directly. A failed listing
  // records a test failure before the empty list is returned; otherwise a check for "no runs"
  // would pass on an error.
  static std::vector<std::string> Ids(const Result<std::vector<store::Run>>& runs) {
    std::vector<std::string> out;
    if (!runs) {
      ADD_FAILURE() << runs.error().message();
      return out;
    }
    for (const store::Run& r : *runs) out.push_back(r.ID);
    return out;
  }

  // Members are destroyed in reverse order of declaration, so the store goes first, while the
  // clock it points to and the folder holding its file still exist. Keep store_ last.
  TempDir dir_;
  std::string path_;
  base::FakeClock clock_{Time::FromCivilUTC(2026, 3, 5, 7, 9, 2)};
  std::shared_ptr<Store> store_;
};

// ------------------------------------------------------------ Open

TEST(StoreOpen, CreatesOwnerOnlyFileWithSchema) {
  TempDir dir;
  const std::string path = dir.Join("vellicor.db");
  // With a umask of 0 the file gets exactly the mode bits that were asked for, so a creation mode
  // wider than 0600 would show up below. The umask belongs to the whole process and is put back as
  // soon as the store is open.
  mode_t old = umask(0);  // the file must not depend on the umask
  auto store = MustOpen(path);
  umask(old);
  ASSERT_TRUE(store);
  // A write makes sure the log file exists when its mode is checked. The store has to stay open
  // until then, since SQLite removes the -wal file when the last connection closes.
  Job j = CommandJob("a");
  ASSERT_TRUE(store->CreateJob(j));

  for (const std::string& p : {path, path + "-wal"}) {
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
  }
  auto raw = Raw(path);
  auto jobs_columns = Column(*raw, "PRAGMA table_info(jobs)", 1);
  // The count and the last name pin the layout of the table. A new column has to be reflected here
  // and in the reopen test, which expects the same 24.
  ASSERT_EQ(jobs_columns.size(), 24u);
  EXPECT_EQ(jobs_columns.back(), "secrets_org_slug");
  EXPECT_EQ(Column(*raw, "PRAGMA table_info(runs)", 1).size(), 10u);
  // The name filter leaves out the sqlite_autoindex entries that SQLite creates by itself for
  // primary keys and unique columns.
  EXPECT_EQ(
      Column(*raw,
             "SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%' "
             "ORDER BY name"),
      (std::vector<std::string>{"idx_runs_job_id", "idx_runs_job_skipped", "idx_runs_job_started",
                                "idx_runs_started_at", "idx_runs_status"}));
}

TEST(StoreOpen, ReopenKeepsDataAndSchema) {
  TempDir dir;
  const std::string path = dir.Join("vellicor.db");
  auto store = MustOpen(path);
  ASSERT_TRUE(store);
  Job j = CommandJob("keep");
  ASSERT_TRUE(store->CreateJob(j));
  ASSERT_TRUE(store->Close());

  auto again = MustOpen(path);
  ASSERT_TRUE(again);
  auto got = again->GetJob(j.ID);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, j);
  auto raw = Raw(path);
  // An unchanged count shows that opening a current file again adds no columns.
  EXPECT_EQ(Column(*raw, "PRAGMA table_info(jobs)", 1).size(), 24u);
}

TEST(StoreOpen, MigratesOldDatabase) {
  TempDir dir;
  const std::string path = dir.Join("old.db");
  {
    // The first version's schema: no windowed, run_on_startup, kind,
    // singleton, restart policy, stop settings, health check or org slug;
    // runs without pid, process identity and owner token.
    auto raw = Raw(path);
    // The inserts name no columns, so their values must follow the order of the CREATE TABLE text
    // above them. The connection is closed at the end of this block, before the store opens and
    // migrates the same file.
    ASSERT_TRUE(raw->Exec(R"sql(
      CREATE TABLE jobs (id VARCHAR NOT NULL, name VARCHAR NOT NULL, description TEXT,
        trigger_type VARCHAR(7) NOT NULL, command TEXT, http_url VARCHAR, http_method VARCHAR,
        http_payload TEXT, schedule_type VARCHAR(8) NOT NULL, schedule_config TEXT,
        overlap_policy VARCHAR(5) NOT NULL, depends_on_job_id VARCHAR, enabled BOOLEAN NOT NULL,
        created_at DATETIME NOT NULL, updated_at DATETIME NOT NULL, PRIMARY KEY (id),
        UNIQUE (name), FOREIGN KEY (depends_on_job_id) REFERENCES jobs (id));
      CREATE TABLE runs (id VARCHAR NOT NULL, job_id VARCHAR NOT NULL, status VARCHAR(7) NOT NULL,
        exit_code INTEGER, started_at DATETIME NOT NULL, finished_at DATETIME,
        triggered_by VARCHAR(9) NOT NULL, PRIMARY KEY (id),
        FOREIGN KEY (job_id) REFERENCES jobs (id));
      INSERT INTO jobs VALUES ('j1', 'old', NULL, 'command', 'echo hi', NULL, NULL, NULL,
        'manual', NULL, 'skip', NULL, 1, '2024-01-02 03:04:05 +0000 UTC',
        '2024-01-02 03:04:05.25 +0000 UTC');
      INSERT INTO runs VALUES ('r1', 'j1', 'success', 0, '2024-01-02 03:05:00 +0000 UTC',
        '2024-01-02 03:05:01 +0000 UTC', 'scheduler');
    )sql"));
  }
  auto store = MustOpen(path);
  ASSERT_TRUE(store);
  auto job = store->GetJob("j1");
  ASSERT_TRUE(job) << job.error().message();
  // The old row has no values for these fields, so they come from the migration: required ones
  // take the defaults a new job would get, such as "batch", "never" and 10 seconds, and the
  // optional ones read as absent.
  EXPECT_FALSE(job->Windowed);
  EXPECT_FALSE(job->RunOnStartup);
  EXPECT_EQ(job->Kind, "batch");
  EXPECT_FALSE(job->Singleton);
  EXPECT_EQ(job->RestartPolicy, "never");
  EXPECT_EQ(job->StopGraceSeconds, 10);
  EXPECT_FALSE(job->SecretsOrgSlug);
  EXPECT_FALSE(job->StopCommand);
  EXPECT_FALSE(job->HealthCheck);
  EXPECT_EQ(job->Command, "echo hi");
  EXPECT_EQ(job->CreatedAt, Time::FromCivilUTC(2024, 1, 2, 3, 4, 5));
  // The stored fraction ".25" means a quarter of a second, so it must be read as 250000000
  // nanoseconds and not as 25 of some smaller unit.
  EXPECT_EQ(job->UpdatedAt, Time::FromCivilUTC(2024, 1, 2, 3, 4, 5, 250000000));

  auto run = store->GetRun("r1");
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_FALSE(run->PID);
  EXPECT_FALSE(run->ProcessIdentity);
  // An absent owner token reads as an empty string, unlike the PID and the process identity, which
  // are optional and stay unset.
  EXPECT_EQ(run->OwnerToken, "");
  EXPECT_EQ(run->ExitCode, 0);
  EXPECT_EQ(run->FinishedAt, Time::FromCivilUTC(2024, 1, 2, 3, 5, 1));

  // The migrated file works like a new one, and a second start is a no-op.
  Job j = CommandJob("new");
  // Setting a field the old table lacked proves that the added column can be written, and the read
  // after the second open proves that the value was kept.
  j.SecretsOrgSlug = "acme";
  ASSERT_TRUE(store->CreateJob(j));
  ASSERT_TRUE(store->Close());
  auto again = MustOpen(path);
  ASSERT_TRUE(again);
  auto got = again->GetJob(j.ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->SecretsOrgSlug, "acme");
  auto listed = again->ListJobs();
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 2u);
}

TEST(StoreOpen, FileThatIsNotADatabaseIsLeftUntouched) {
  TempDir dir;
  const std::string path = dir.Join("notes.db");
  // The content must not be empty, since SQLite would take an empty file for a new database and
  // write the schema into it.
  const std::string content(4096, 'x');
  testutil::WriteFileOrDie(path, content, 0600);

  auto store = Open(path);
  ASSERT_FALSE(store);
  // Opening fails at the first statement that needs the file's content, hence the prefix naming
  // the schema step. The checks below make sure that the failed attempt neither changed the bytes
  // nor left a log or journal file beside them.
  EXPECT_EQ(store.error().message(), "apply schema: file is not a database");
  EXPECT_EQ(testutil::ReadFileOrEmpty(path), content);
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    EXPECT_NE(access((path + suffix).c_str(), F_OK), 0) << suffix;
  }
}

TEST(StoreOpen, AFolderWhereTheFileShouldBeFailsAtTheSchema) {
  TempDir dir;
  const std::string path = dir.Join("folder.db");
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  auto store = Open(path);
  ASSERT_FALSE(store);
  // Just the prefix is compared, because the rest of the message comes from SQLite and is not what
  // this test is about.
  EXPECT_TRUE(base::HasPrefix(store.error().message(), "apply schema: "))
      << store.error().message();
}

TEST(StoreOpen, FailedMigrationNamesTheStatement) {
  TempDir dir;
  const std::string path = dir.Join("odd.db");
  // A view named jobs passes the schema step but cannot gain columns.
  ASSERT_TRUE(Raw(path)->Exec("CREATE VIEW jobs AS SELECT 1 AS id"));
  auto store = Open(path);
  ASSERT_FALSE(store);
  // The message quotes the failing statement in full, so rewording that ALTER TABLE in the
  // migration means changing this text too.
  EXPECT_EQ(store.error().message(),
            "migrate \"ALTER TABLE jobs ADD COLUMN windowed BOOLEAN NOT NULL DEFAULT 0\": "
            "Cannot add a column to a view");
}

TEST(StoreOpen, MissingFolderFails) {
  TempDir dir;
  auto store = Open(dir.Join("no/such/folder/vellicor.db"));
  ASSERT_FALSE(store);
  EXPECT_NE(store.error().message().find("No such file or directory"), std::string::npos)
      << store.error().message();
}

TEST_F(StoreTest, OperationsFailAfterClose) {
  Job j = MakeJob("a");
  ASSERT_TRUE(store_->Close());
  // Closing twice succeeds, so an owner need not remember whether it has closed the store already.
  // The calls after it, reads and writes alike, must return an error instead of touching a closed
  // connection.
  EXPECT_TRUE(store_->Close());
  EXPECT_FALSE(store_->GetJob(j.ID));
  EXPECT_FALSE(store_->ListRuns(std::nullopt, std::nullopt, 10));
  EXPECT_FALSE(store_->ForEachJob(std::nullopt, [](const Job&) {}));
  EXPECT_FALSE(store_->CountJobs());
  Job k = CommandJob("b");
  EXPECT_FALSE(store_->CreateJob(k));
}

// ------------------------------------------------------------ jobs

TEST_F(StoreTest, CreateJobFillsDefaults) {
  // The given and the expected method are both optional because absent and empty differ: an HTTP
  // job with no method gets "POST", while an explicit empty string is kept as it is.
  struct Case {
    const char* name;
    std::string trigger;
    std::string kind;
    std::optional<std::string> method;
    std::optional<std::string> want_method;
    bool want_singleton;
    std::string want_kind;
  };
  const Case cases[] = {
      {"plain command", "command", "", std::nullopt, std::nullopt, false, "batch"},
      {"http without method", "http", "", std::nullopt, "POST", false, "batch"},
      {"http with empty method", "http", "", "", "", false, "batch"},
      {"http with GET", "http", "", "GET", "GET", false, "batch"},
      {"service", "command", "service", std::nullopt, std::nullopt, true, "service"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Job j;
    // The case name doubles as the job name. All cases share one store, where two jobs of the same
    // name would be refused.
    j.Name = c.name;
    j.TriggerType = c.trigger;
    j.ScheduleType = "manual";
    j.Kind = c.kind;
    j.HTTPMethod = c.method;
    j.CreatedAt = Time::FromUnix(1);  // overwritten
    ASSERT_TRUE(store_->CreateJob(j));
    EXPECT_EQ(j.ID.size(), 36u);
    EXPECT_EQ(j.OverlapPolicy, "skip");
    EXPECT_EQ(j.RestartPolicy, "never");
    EXPECT_EQ(j.StopGraceSeconds, 10);
    EXPECT_EQ(j.Kind, c.want_kind);
    EXPECT_EQ(j.Singleton, c.want_singleton);
    EXPECT_EQ(j.HTTPMethod, c.want_method);
    EXPECT_EQ(j.CreatedAt, clock_.Now());
    EXPECT_EQ(j.UpdatedAt, clock_.Now());
    auto got = store_->GetJob(j.ID);
    ASSERT_TRUE(got);
    // Comparing the whole job shows that the defaults were written to the row and to the caller's
    // object alike.
    EXPECT_EQ(*got, j);
  }
}

TEST_F(StoreTest, JobRoundTripKeepsEveryField) {
  Job dep = MakeJob("dep");
  Job j;
  // An ID given by the caller is kept; CreateJob generates one when the field is empty.
  j.ID = "fixed-id";
  j.Name = "full";
  j.Description = "";  // empty is not absent
  j.TriggerType = "http";
  j.HTTPURL = "http://127.0.0.1:9/x";
  j.HTTPMethod = "PUT";
  j.HTTPPayload = R"({"a":1})";
  j.ScheduleType = "cron";
  j.ScheduleConfig = R"({"minute":"*/5"})";
  // This and several values below differ from the defaults ("allow" instead of "skip",
  // "on-failure" instead of "never", 42 instead of 10), so a column lost on the way would not go
  // unnoticed behind a default.
  j.OverlapPolicy = "allow";
  j.DependsOnJobID = dep.ID;
  j.Windowed = true;
  j.Enabled = true;
  j.RunOnStartup = true;
  j.SecretsOrgSlug = "acme";
  j.Kind = "batch";
  j.RestartPolicy = "on-failure";
  j.StopCommand = "kill it";
  j.StopGraceSeconds = 42;
  j.HealthCheck = R"({"type":"http"})";
  // Puts all nine fractional digits to use in the timestamps. Storage that rounded to micro- or
  // milliseconds would fail the comparison below.
  clock_.Advance(std::chrono::nanoseconds(123456789));
  ASSERT_TRUE(store_->CreateJob(j));
  auto got = store_->GetJob("fixed-id");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, j);
  auto by_name = store_->GetJobByName("full");
  ASSERT_TRUE(by_name);
  EXPECT_EQ(*by_name, j);
}

TEST_F(StoreTest, NamesAreUniqueByteForByte) {
  Job a = MakeJob("Report");
  Job b = MakeJob("report");
  EXPECT_NE(a.ID, b.ID);
  auto third = store_->GetJobByName("REPORT");
  ASSERT_FALSE(third);
  // Lookup by name is as exact as the uniqueness rule: "REPORT" finds neither "Report" nor
  // "report".
  EXPECT_TRUE(third.error().Is(ErrNotFound));

  Job clash = CommandJob("Report");
  auto st = store_->CreateJob(clash);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrNameExists));
  EXPECT_EQ(st.error().message(), "name already exists");
  EXPECT_FALSE(store_->GetJob(clash.ID));

  JobPatch rename;
  rename.Name = "Report";
  // The patch carries a valid change next to the clashing name. The update must be all or nothing,
  // so this description may not reach the row when the name is refused.
  rename.Description = TextEdit::Set("lost");
  auto up = store_->UpdateJob(b.ID, rename);
  ASSERT_FALSE(up);
  EXPECT_TRUE(up.error().Is(ErrNameExists));
  auto kept = store_->GetJob(b.ID);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, b);
}

TEST_F(StoreTest, DependencyOnMissingJobIsRefused) {
  Job j = CommandJob("orphan-dep");
  j.DependsOnJobID = "nope";
  auto st = store_->CreateJob(j);
  ASSERT_FALSE(st);
  // Name clashes and missing references are both constraint failures in SQLite. Only the former
  // may be reported as ErrNameExists, so the store has to tell the two apart. By default SQLite
  // does not enforce foreign keys, so the refusal also shows that the store's connection turned
  // them on.
  EXPECT_FALSE(st.error().Is(ErrNameExists));
  EXPECT_EQ(st.error().message(), "FOREIGN KEY constraint failed");
  auto listed = store_->ListJobs();
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
}

TEST_F(StoreTest, UpdateJobAppliesPatchEntries) {
  Job base_job = MakeJob("u");
  // Gives the job a description first, so that the case which clears it has something to clear.
  ASSERT_TRUE(store_->UpdateJob(base_job.ID, [] {
    JobPatch p;
    p.Description = TextEdit::Set("old");
    return p;
  }()));

  struct Case {
    const char* name;
    JobPatch patch;
    // The cases run in order on one job and build on each other. Each expectation is therefore an
    // edit of the state read just before, not a complete job.
    std::function<void(Job&)> want;  // applied to the job before the patch
  };
  std::vector<Case> cases;
  cases.push_back({"nothing", {}, [](Job&) {}});
  {
    JobPatch p;
    p.Description = TextEdit::Clear();
    cases.push_back({"clear description", p, [](Job& j) { j.Description.reset(); }});
  }
  {
    JobPatch p;
    p.Description = TextEdit::Set("");
    cases.push_back({"empty description", p, [](Job& j) { j.Description = ""; }});
  }
  {
    JobPatch p;
    // A negative grace period is replaced by the default of 10 seconds, not refused and not
    // stored.
    p.StopGraceSeconds = -5;
    cases.push_back({"grace below zero", p, [](Job& j) { j.StopGraceSeconds = 10; }});
  }
  {
    JobPatch p;
    p.Kind = "service";
    // The kind wins over this entry: a service is a singleton even when the same patch says
    // otherwise.
    p.Singleton = false;
    cases.push_back({"service stays singleton", p, [](Job& j) {
                       j.Kind = "service";
                       j.Singleton = true;
                     }});
  }
  {
    JobPatch p;
    p.Enabled = false;
    // TextEdit::From turns an optional into an edit: no value clears the field, a value sets it.
    p.Command = TextEdit::From(std::nullopt);
    p.HealthCheck = TextEdit::From(R"({"type":"heartbeat_file"})");
    cases.push_back({"several", p, [](Job& j) {
                       j.Enabled = false;
                       j.Command.reset();
                       j.HealthCheck = R"({"type":"heartbeat_file"})";
                     }});
  }
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = store_->GetJob(base_job.ID);
    ASSERT_TRUE(before);
    // Moves the clock so that the new UpdatedAt differs from the old one. The case with an empty
    // patch expects it to change as well, so an update without entries still touches the row.
    clock_.Advance(std::chrono::seconds(1));
    auto after = store_->UpdateJob(base_job.ID, c.patch);
    ASSERT_TRUE(after) << after.error().message();
    Job want = *before;
    c.want(want);
    want.UpdatedAt = clock_.Now();
    EXPECT_EQ(*after, want);
    auto stored = store_->GetJob(base_job.ID);
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, want);
  }

  auto missing = store_->UpdateJob("nope", {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNotFound));
}

TEST(StoreConcurrency, UpdateJobLosesNoChange) {
  // Two handles on one file, as two processes would have: only the
  // transaction, not the store's own mutex, keeps their updates apart.
  TempDir dir;
  const std::string path = dir.Join("vellicor.db");
  auto a = MustOpen(path);
  auto b = MustOpen(path);
  ASSERT_TRUE(a && b);
  Job j = CommandJob("contended");
  ASSERT_TRUE(a->CreateJob(j));

  constexpr int kRounds = 100;
  // The barrier is passed twice per round. The first pass starts both updates together to force
  // the collision; the second holds the reads back until both updates have returned, since
  // otherwise a thread could read the other's column while it still held the value of the previous
  // round.
  std::barrier sync(2);
  std::atomic<int> failures{0};
  auto worker = [&](Store* s, bool first) {
    for (int i = 0; i < kRounds; ++i) {
      sync.arrive_and_wait();
      JobPatch p;
      // The threads change different columns of one row. If an update wrote back a row it had read
      // outside its transaction, the slower one would restore the other's old value, and the
      // comparison with the round number below would catch it.
      if (first) {
        p.Description = TextEdit::Set(std::to_string(i));
      } else {
        p.StopCommand = TextEdit::Set(std::to_string(i));
      }
      // Failures are counted and the loop goes on. Leaving it early would keep the other thread
      // waiting at the barrier for good.
      if (!s->UpdateJob(j.ID, p)) ++failures;
      sync.arrive_and_wait();
      auto got = s->GetJob(j.ID);
      if (!got || got->Description != std::to_string(i) || got->StopCommand != std::to_string(i)) {
        ++failures;
      }
    }
  };
  std::thread t1(worker, a.get(), true);
  std::thread t2(worker, b.get(), false);
  t1.join();
  t2.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(StoreTest, DeleteJobRemovesRunsAndDependencies) {
  Job svc = MakeJob("svc");
  Job other = MakeJob("other");
  Job dependant = CommandJob("dependant");
  // Deleting a job does not delete the jobs that depend on it; they stay and lose the reference.
  // Its runs go with it, whether still active or finished.
  dependant.DependsOnJobID = svc.ID;
  ASSERT_TRUE(store_->CreateJob(dependant));
  MakeRun(svc.ID);
  MakeRun(svc.ID, "success");
  store::Run kept = MakeRun(other.ID);

  ASSERT_TRUE(store_->DeleteJob(svc.ID));
  EXPECT_TRUE(store_->GetJob(svc.ID).error().Is(ErrNotFound));
  EXPECT_TRUE(Ids(store_->ListRunsForJob(svc.ID, -1)).empty());
  // A limit of -1 means no limit, so this is the complete list of runs left in the database.
  EXPECT_EQ(Ids(store_->ListRuns(std::nullopt, std::nullopt, -1)),
            std::vector<std::string>{kept.ID});
  auto dep = store_->GetJob(dependant.ID);
  ASSERT_TRUE(dep);
  EXPECT_FALSE(dep->DependsOnJobID);

  auto again = store_->DeleteJob(svc.ID);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrNotFound));
  auto all = store_->ListJobs();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);
}

TEST_F(StoreTest, ListJobsFiltersAndOrdersByName) {
  for (const char* name : {"b", "a", "C"}) MakeJob(name);
  ASSERT_TRUE(store_->UpdateJob(store_->GetJobByName("b")->ID, [] {
    JobPatch p;
    p.Enabled = false;
    return p;
  }()));
  auto names = [](const Result<std::vector<Job>>& jobs) {
    std::vector<std::string> out;
    for (const Job& j : *jobs) out.push_back(j.Name);
    return out;
  };
  // Names sort by byte value, which puts the capital "C" before "a".
  EXPECT_EQ(names(store_->ListJobs()), (std::vector<std::string>{"C", "a", "b"}));
  EXPECT_EQ(names(store_->ListJobs(false)), (std::vector<std::string>{"b"}));
  EXPECT_EQ(names(store_->ListJobs(true)), (std::vector<std::string>{"C", "a"}));
  EXPECT_EQ(names(store_->EnabledJobs()), (std::vector<std::string>{"C", "a"}));
  // ForEachJob hands out the same jobs in the same order, CountJobs counts them.
  for (const std::optional<bool> enabled :
       {std::optional<bool>(), std::optional(true), std::optional(false)}) {
    std::vector<std::string> seen;
    ASSERT_TRUE(store_->ForEachJob(enabled, [&seen](const Job& j) { seen.push_back(j.Name); }));
    EXPECT_EQ(seen, names(store_->ListJobs(enabled)));
    // The count uses the same filter as the listing, with no value meaning enabled and disabled
    // jobs together.
    EXPECT_EQ(store_->CountJobs(enabled), static_cast<int64_t>(seen.size()));
  }
}

// ------------------------------------------------------------ runs

TEST_F(StoreTest, CreateRunFillsIdentityAndTime) {
  Job j = MakeJob("r");
  store::Run r = MakeRun(j.ID);
  EXPECT_EQ(r.ID.size(), 36u);
  EXPECT_EQ(r.OwnerToken.size(), 36u);
  EXPECT_NE(r.ID, r.OwnerToken);
  EXPECT_EQ(r.StartedAt, clock_.Now());
  auto got = store_->GetRun(r.ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, r);

  store::Run bad;
  bad.JobID = "nope";
  bad.Status = "running";
  bad.TriggeredBy = "api";
  auto st = store_->CreateRun(bad);
  ASSERT_FALSE(st);
  // The error of the refused insert is passed on unchanged; a run cannot exist without its job.
  EXPECT_EQ(st.error().message(), "FOREIGN KEY constraint failed");
}

TEST_F(StoreTest, StartTimesOrderAsText) {
  Job j = MakeJob("t");
  const Time whole = Time::FromCivilUTC(2026, 3, 5, 7, 9, 2);
  // Inserted later but started earlier: time, not insertion, decides.
  store::Run half = MakeRun(j.ID, "success", whole + std::chrono::milliseconds(500));
  store::Run first = MakeRun(j.ID, "success", whole);
  EXPECT_EQ(Ids(store_->ListRunsForJob(j.ID, 10)), (std::vector<std::string>{half.ID, first.ID}));
  EXPECT_EQ(Ids(store_->ListRunsForJobPage(j.ID, "", 10)),
            (std::vector<std::string>{half.ID, first.ID}));

  auto raw = Raw(path_);
  // Start times are stored as text and sorted as text, so the format has to keep chronological
  // order. A whole second has no fraction: after "07:09:02" one row continues with a space and the
  // other with ".5", and a space sorts before a dot, which puts the earlier time first.
  EXPECT_EQ(Column(*raw, "SELECT started_at FROM runs ORDER BY started_at"),
            (std::vector<std::string>{"2026-03-05 07:09:02 +0000 UTC",
                                      "2026-03-05 07:09:02.5 +0000 UTC"}));
}

TEST_F(StoreTest, RunStateChangesHappenOnce) {
  Job j = MakeJob("s");
  store::Run r = MakeRun(j.ID);

  // The process can be recorded while the run is still running; the same call after the finish is
  // refused below.
  ASSERT_TRUE(store_->SetRunProcess(r.ID, 4242, "linux-v1:1:2:sleep"));
  clock_.Advance(std::chrono::seconds(3));
  auto first = store_->FinishActiveRun(r.ID, "interrupted", -1);
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  // Ending a run that has already ended is no error. The call succeeds and yields false, so of two
  // callers competing to finish a run, the one that gets true knows its status and exit code were
  // stored.
  auto second = store_->FinishActiveRun(r.ID, "success", 0);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);

  auto got = store_->GetRun(r.ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Status, "interrupted");  // longer than VARCHAR(7), kept whole
  EXPECT_EQ(got->ExitCode, -1);
  EXPECT_EQ(got->PID, 4242);
  EXPECT_EQ(got->ProcessIdentity, "linux-v1:1:2:sleep");
  EXPECT_EQ(got->FinishedAt, clock_.Now());

  // These calls report ErrNotFound although the row exists, because they look for a run in a state
  // they may change. The comparison below confirms that none of them altered the finished row.
  EXPECT_TRUE(store_->SetRunProcess(r.ID, 1, "x").error().Is(ErrNotFound));
  EXPECT_TRUE(store_->MarkRunOrphaned(r.ID).error().Is(ErrNotFound));
  EXPECT_TRUE(store_->ResolveRun(r.ID, "failed").error().Is(ErrNotFound));
  auto unchanged = store_->GetRun(r.ID);
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(*unchanged, *got);
}

TEST_F(StoreTest, OrphanedRunResolvesWithItsFinishTime) {
  Job j = MakeJob("o");
  store::Run r = MakeRun(j.ID);
  ASSERT_TRUE(store_->MarkRunOrphaned(r.ID));
  // Orphaning a run records its finish time. Remembering it before the clock moves on lets the
  // test tell that time from the time of the resolution five minutes later.
  const Time orphaned_at = clock_.Now();
  clock_.Advance(std::chrono::minutes(5));
  auto finished = store_->FinishActiveRun(r.ID, "success", 0);
  ASSERT_TRUE(finished);
  // An orphaned run no longer counts as active, so a late finish does not apply to it; ResolveRun
  // is the way to give it a final status.
  EXPECT_FALSE(*finished);

  auto resolved = store_->ResolveRun(r.ID, "failed");
  ASSERT_TRUE(resolved) << resolved.error().message();
  EXPECT_EQ(resolved->Status, "failed");
  EXPECT_EQ(resolved->FinishedAt, orphaned_at);
  EXPECT_FALSE(resolved->ExitCode);

  store::Run live = MakeRun(j.ID);
  // A run that is still live has no finish time yet, so resolving it stamps the current one. The
  // exit code is a separate matter: the resolved orphan above has none, as nobody saw the process
  // end.
  auto killed = store_->ResolveRun(live.ID, "killed");
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->FinishedAt, clock_.Now());

  ASSERT_TRUE(store_->DeleteRun(r.ID));
  EXPECT_TRUE(store_->DeleteRun(r.ID).error().Is(ErrNotFound));
  EXPECT_TRUE(store_->GetRun(r.ID).error().Is(ErrNotFound));
}

TEST_F(StoreTest, RunListings) {
  Job j = MakeJob("l");
  Job other = MakeJob("other");
  EXPECT_EQ(*store_->ActiveRunCount(), 0);
  // Finding no run is a successful result holding an empty optional, not ErrNotFound. The star
  // unwraps the Result, and the check then looks at the optional.
  EXPECT_FALSE(*store_->ActiveRunForJob(j.ID));
  EXPECT_FALSE(*store_->LatestTerminalRunForJob(j.ID));

  const Time t0 = clock_.Now();
  auto at = [&](int s) { return t0 + std::chrono::seconds(s); };
  store::Run ok = MakeRun(j.ID, "success", at(1));
  store::Run skipped = MakeRun(j.ID, "skipped", at(2));
  store::Run orphan = MakeRun(j.ID, "running", at(3));
  // The run has to be created as running first, because only a run in that state can be marked as
  // orphaned.
  ASSERT_TRUE(store_->MarkRunOrphaned(orphan.ID));
  store::Run running1 = MakeRun(j.ID, "running", at(4));
  store::Run running2 = MakeRun(j.ID, "running", at(5));
  store::Run elsewhere = MakeRun(other.ID, "running", at(6));

  // Active means running: running1, running2 and elsewhere make three, and the orphaned run is
  // left out.
  EXPECT_EQ(*store_->ActiveRunCount(), 3);
  EXPECT_EQ(Ids(store_->ActiveRuns()),
            (std::vector<std::string>{elsewhere.ID, running2.ID, running1.ID}));
  EXPECT_EQ(Ids(store_->ActiveRunsForJob(j.ID)),
            (std::vector<std::string>{running2.ID, running1.ID}));
  EXPECT_EQ(store_->ActiveRunForJob(j.ID)->value().ID, running2.ID);
  // The runs that block a job are the running ones plus the orphaned ones, newest start first.
  // This is the one per-job list here in which both states appear together.
  EXPECT_EQ(Ids(store_->BlockingRunsForJob(j.ID)),
            (std::vector<std::string>{running2.ID, running1.ID, orphan.ID}));
  EXPECT_EQ(Ids(store_->OrphanedRunsForJob(j.ID)), std::vector<std::string>{orphan.ID});
  // The skipped run at second 2 and the orphaned one at second 3 are newer, but neither counts as
  // terminal, so the success at second 1 is the answer.
  EXPECT_EQ(store_->LatestTerminalRunForJob(j.ID)->value().ID, ok.ID);
  EXPECT_EQ(store_->LatestRunForJobWithStatus(j.ID, "skipped")->value().ID, skipped.ID);
  EXPECT_FALSE(*store_->LatestRunForJobWithStatus(j.ID, "killed"));

  // A limit of 0 returns nothing, whereas -1 lifts the limit and returns all five runs of the job.
  EXPECT_TRUE(Ids(store_->ListRuns(j.ID, std::nullopt, 0)).empty());
  EXPECT_EQ(Ids(store_->ListRuns(j.ID, std::nullopt, -1)).size(), 5u);
  EXPECT_EQ(Ids(store_->ListRuns(std::nullopt, std::nullopt, 2)),
            (std::vector<std::string>{elsewhere.ID, running2.ID}));
  EXPECT_EQ(Ids(store_->ListRuns(std::nullopt, std::string("orphaned"), 100)),
            std::vector<std::string>{orphan.ID});
  EXPECT_EQ(Ids(store_->ListRuns(j.ID, std::string("running"), 1)),
            std::vector<std::string>{running2.ID});

  // The same, for every job at once.
  EXPECT_EQ(Ids(store_->OpenRuns()),
            (std::vector<std::string>{elsewhere.ID, running2.ID, running1.ID, orphan.ID}));
  store::Run newer_ok = MakeRun(j.ID, "failed", at(0));  // started earlier: not the newest
  store::Run other_skip = MakeRun(other.ID, "skipped", at(7));
  store::Run other_old_skip = MakeRun(other.ID, "skipped", at(1));
  auto sorted = [](std::vector<std::string> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  // The order between jobs is not part of the expectation, so both sides are sorted. The second
  // job has only running and skipped runs and therefore no entry here, and the failed run inserted
  // last loses to an older insertion with a later start.
  EXPECT_EQ(sorted(Ids(store_->LatestRunOfEveryJob(store::Store::LatestOf::kTerminal))),
            sorted({ok.ID}));
  // The second job's skip at second 7 wins over the one at second 1, although the latter was
  // inserted after it.
  EXPECT_EQ(sorted(Ids(store_->LatestRunOfEveryJob(store::Store::LatestOf::kSkipped))),
            sorted({skipped.ID, other_skip.ID}));
  (void)newer_ok;
  (void)other_old_skip;
}

TEST_F(StoreTest, DataVersionMovesWithEveryRowChange) {
  // The number itself has no meaning to the test; it is only compared with earlier readings to
  // find out whether anything changed.
  const int64_t v0 = *store_->DataVersion();
  Job j = MakeJob("v");
  const int64_t v1 = *store_->DataVersion();
  EXPECT_GT(v1, v0);
  EXPECT_EQ(*store_->DataVersion(), v1);  // reads change nothing
  (void)store_->ListJobs();
  EXPECT_EQ(*store_->DataVersion(), v1);
  store::Run r = MakeRun(j.ID, "running", clock_.Now());
  const int64_t v2 = *store_->DataVersion();
  EXPECT_GT(v2, v1);
  // An update of an existing row must move the version just as the inserts above did.
  ASSERT_TRUE(store_->SetRunProcess(r.ID, 42, "x").has_value());
  EXPECT_GT(*store_->DataVersion(), v2);
}

TEST_F(StoreTest, DataVersionMovesWithACommitOfAnotherConnection) {
  Job j = MakeJob("elsewhere");
  const int64_t v0 = *store_->DataVersion();
  auto raw = Raw(path_);
  ASSERT_TRUE(raw);
  ASSERT_TRUE(raw->Exec("UPDATE jobs SET description = 'changed'"));
  // For changes made elsewhere the test asks for a different value, not a larger one. The read
  // that follows must return the new text as well, so the store may not answer from a job it
  // remembered.
  EXPECT_NE(*store_->DataVersion(), v0);
  EXPECT_EQ(store_->GetJob(j.ID)->Description, "changed");
}

// ------------------------------------------------------------ reads beside writes

TEST_F(StoreTest, AWriteCommitsWhileAReadIsUnderWay) {
  Job j = MakeJob("reading");
  // ForEachJob hands rows over while its read is open: a write from another
  // thread meanwhile neither waits for it nor disturbs it.
  std::future<Status> write;  // outlives the read, whatever happens
  bool written_during_read = false;
  std::vector<std::string> seen;
  ASSERT_TRUE(store_->ForEachJob(std::nullopt, [&](const Job& job) {
    seen.push_back(job.ID);
    // A future from std::async waits in its destructor for the task to end. Were it local to this
    // callback, the read could not finish before the write, and a write that waited for the read
    // would hang the test.
    write = std::async(std::launch::async, [&] {
      store::Run r;
      r.JobID = j.ID;
      r.Status = "running";
      r.TriggeredBy = "api";
      return store_->CreateRun(r);
    });
    // The bounded wait turns a blocked write into a failed check: after 30 seconds the callback
    // returns, the read closes, and the write can finish before get() is called.
    written_during_read = write.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  }));
  const Status written = write.get();
  EXPECT_TRUE(written_during_read) << "the write waited for the read";
  EXPECT_TRUE(written) << written.error().message();
  EXPECT_EQ(seen, std::vector<std::string>{j.ID});
  EXPECT_EQ(*store_->ActiveRunCount(), 1);
}

TEST_F(StoreTest, EveryReadSeesTheWritesThatReturnedBeforeIt) {
  // Writers on several threads at once share commits (a follower returns
  // after its leader committed); each reads its own writes back at once.
  Job j = MakeJob("mine");
  constexpr int kThreads = 8;
  constexpr int kRounds = 20;
  std::atomic<int> failures{0};
  auto expect = [&](bool ok) {
    if (!ok) ++failures;
  };
  {
    // The jthreads join when this block ends, so the totals below are read after the last write
    // has returned.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRounds; ++i) {
          store::Run r;
          r.JobID = j.ID;
          r.Status = "running";
          r.TriggeredBy = "api";
          expect(store_->CreateRun(r).has_value());
          auto got = store_->GetRun(r.ID);
          expect(got && got->Status == "running" && !got->PID);
          // Gives each run its own number, for instance 1045 for thread 2 in round 5, so a value
          // read from another thread's row would not match.
          const int64_t pid = 1000 + t * kRounds + i;
          expect(store_->SetRunProcess(r.ID, pid, "x").has_value());
          got = store_->GetRun(r.ID);
          expect(got && got->PID == pid);
          // An error and a run that someone else had finished both become false here, and either
          // one counts as a failure.
          expect(store_->FinishActiveRun(r.ID, "success", 0).value_or(false));
          got = store_->GetRun(r.ID);
          expect(got && got->Status == "success" && got->ExitCode == 0);
          auto open = store_->BlockingRunsForJob(j.ID);
          // Other threads may have runs open at this moment, so the list need not be empty; it
          // just may not contain the run this thread has finished.
          expect(open && std::none_of(open->begin(), open->end(),
                                      [&](const store::Run& o) { return o.ID == r.ID; }));
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(*store_->ActiveRunCount(), 0);
  EXPECT_EQ(store_->ListRunsForJob(j.ID, -1)->size(), size_t{kThreads * kRounds});

  // The job writes, each read back at once.
  JobPatch patch;
  patch.Name = "renamed";
  ASSERT_TRUE(store_->UpdateJob(j.ID, patch));
  EXPECT_EQ(store_->GetJob(j.ID)->Name, "renamed");
  EXPECT_TRUE(store_->GetJobByName("renamed"));
  ASSERT_TRUE(store_->DeleteJob(j.ID));
  EXPECT_TRUE(store_->GetJob(j.ID).error().Is(ErrNotFound));
  EXPECT_EQ(*store_->CountJobs(), 0);
}

TEST_F(StoreTest, CloseLeavesNoLogBehind) {
  Job j = MakeJob("logged");
  ASSERT_TRUE(store_->GetJob(j.ID));  // the reader has the file open too
  ASSERT_TRUE(store_->Close());
  // SQLite deletes the log when the last connection to the file closes, so one connection left
  // open by Close would leave it lying there.
  EXPECT_NE(access((path_ + "-wal").c_str(), F_OK), 0);
}

TEST_F(StoreTest, EqualStartTimesGoLaterInsertedFirst) {
  Job j = MakeJob("tie");
  const Time t = clock_.Now();
  store::Run a = MakeRun(j.ID, "success", t);
  store::Run b = MakeRun(j.ID, "failed", t);
  EXPECT_EQ(store_->LatestTerminalRunForJob(j.ID)->value().ID, b.ID);
  EXPECT_EQ(Ids(store_->ListRunsForJobPage(j.ID, "", 10)), (std::vector<std::string>{b.ID, a.ID}));
  // The cursor shares its start time with the run that follows it. Paging by start time alone
  // would either skip that run or return the cursor's own run again, so the insertion order has to
  // be part of the position.
  EXPECT_EQ(Ids(store_->ListRunsForJobPage(j.ID, b.ID, 10)), std::vector<std::string>{a.ID});
  EXPECT_TRUE(Ids(store_->ListRunsForJobPage(j.ID, a.ID, 10)).empty());
}

TEST_F(StoreTest, PagingWalksEveryRunOnce) {
  Job j = MakeJob("pages");
  Job other = MakeJob("other");
  std::vector<std::string> want;
  const Time t0 = clock_.Now();
  for (int i = 0; i < 23; ++i) {
    // Groups of three runs share a start time.
    store::Run r = MakeRun(j.ID, "success", t0 + std::chrono::seconds(i / 3));
    // Inserting at the front builds the expected order, newest start first and, among equal
    // starts, the later insertion first.
    want.insert(want.begin(), r.ID);
    // The second job gets runs at the same times, so a page query that forgot the job would mix
    // them in.
    MakeRun(other.ID, "success", t0 + std::chrono::seconds(i / 3));
  }
  std::vector<std::string> got;
  std::string cursor;
  // 23 runs in pages of 5 give four full pages, one of three, and an empty one that ends the loop.
  // The second page stops between runs 13 and 12, which share a start time. The cap of 10 keeps a
  // cursor that does not advance from looping forever.
  for (int page = 0; page < 10; ++page) {
    auto ids = Ids(store_->ListRunsForJobPage(j.ID, cursor, 5));
    if (ids.empty()) break;
    EXPECT_LE(ids.size(), 5u);
    got.insert(got.end(), ids.begin(), ids.end());
    cursor = ids.back();
  }
  EXPECT_EQ(got, want);
}

TEST_F(StoreTest, PageCursorErrors) {
  Job j = MakeJob("mine");
  Job other = MakeJob("theirs");
  MakeRun(j.ID, "success");
  store::Run foreign = MakeRun(other.ID, "success");

  // A cursor that names an existing run of another job is a different error from a cursor that
  // names no run, so a caller can tell a mix-up from a run that has since been deleted.
  auto mismatch = store_->ListRunsForJobPage(j.ID, foreign.ID, 10);
  ASSERT_FALSE(mismatch);
  EXPECT_TRUE(mismatch.error().Is(ErrCursorMismatch));
  EXPECT_EQ(mismatch.error().message(), "cursor does not belong to this job");

  auto missing = store_->ListRunsForJobPage(j.ID, "no-such-run", 10);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNotFound));
}

TEST_F(StoreTest, MissingOwnerTokenReadsEmpty) {
  Job j = MakeJob("legacy");
  auto raw = Raw(path_);
  {
    // Written past the store because CreateRun would fill in an owner token. The row also has no
    // finish time despite its final status, and reading it must succeed with both missing.
    auto q = raw->Prepare(
        "INSERT INTO runs (id, job_id, status, started_at, triggered_by) "
        "VALUES ('legacy-run', ?1, 'success', '2025-01-01 00:00:00 +0000 UTC', "
        "'scheduler')");
    ASSERT_TRUE(q);
    (*q)->BindText(1, j.ID);
    ASSERT_TRUE((*q)->Run());
  }
  auto got = store_->GetRun("legacy-run");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->OwnerToken, "");
  EXPECT_FALSE(got->FinishedAt);
}

// ------------------------------------------------------------ group commit

TEST_F(StoreTest, CreateRunsWritesEachRowOrRefusesItAlone) {
  Job j = MakeJob("batch");
  std::vector<store::Run> runs(3);
  for (store::Run& r : runs) {
    r.JobID = j.ID;
    r.Status = "running";
    r.TriggeredBy = "scheduler";
  }
  runs[1].JobID = "no-such-job";  // a job deleted while its fire was due
  auto results = store_->CreateRuns(runs);
  // Results come back in the order of the input, one for each run, so the index ties a refusal to
  // its row. The IDs are written into the caller's vector, which is what the reads below rely on.
  ASSERT_EQ(results.size(), 3u);
  EXPECT_TRUE(results[0]);
  EXPECT_FALSE(results[1]);
  EXPECT_TRUE(results[2]);
  for (int i : {0, 2}) {
    auto got = store_->GetRun(runs[i].ID);
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(got->Status, "running");
    EXPECT_EQ(got->StartedAt, clock_.Now());
    EXPECT_FALSE(got->OwnerToken.empty());
  }
  EXPECT_TRUE(store_->GetRun(runs[1].ID).error().Is(ErrNotFound));
}

TEST_F(StoreTest, CreateRunsWritesNoRowWhenItsTransactionFails) {
  Job good = MakeJob("good");
  Job doomed = MakeJob("doomed");
  // A failure that ends the whole transaction, as a full disk would.
  auto raw = Raw(path_);
  ASSERT_TRUE(raw);
  // A trigger is part of the database file, so one created through the raw connection also fires
  // for the store's inserts. RAISE(ROLLBACK) undoes the whole transaction, unlike a constraint
  // failure, which refuses the single row.
  ASSERT_TRUE(raw->Exec("CREATE TRIGGER doom BEFORE INSERT ON runs WHEN NEW.job_id = '" +
                        doomed.ID + "' BEGIN SELECT RAISE(ROLLBACK, 'disk gone'); END"));
  std::vector<store::Run> runs(3);
  for (store::Run& r : runs) {
    r.JobID = good.ID;
    r.Status = "running";
    r.TriggeredBy = "scheduler";
  }
  runs[1].JobID = doomed.ID;
  // The first run was insertable by itself but disappears with the rollback, so it must be
  // reported as failed too. A success here would name a run that is not in the database.
  for (const Status& st : store_->CreateRuns(runs)) EXPECT_FALSE(st);
  EXPECT_EQ(Column(*raw, "SELECT COUNT(*) FROM runs"), std::vector<std::string>{"0"});
  // The store goes on working afterwards.
  MakeRun(good.ID);
  EXPECT_EQ(Column(*raw, "SELECT COUNT(*) FROM runs"), std::vector<std::string>{"1"});
}

// The process rows and the end rows of a burst in one commit: every row is
// written or refused on its own, by the rules of the single writes.
TEST_F(StoreTest, GroupedProcessAndEndWritesTreatEachRunAlone) {
  Job j = MakeJob("burst");
  store::Run a = MakeRun(j.ID), b = MakeRun(j.ID), done = MakeRun(j.ID);
  ASSERT_TRUE(store_->FinishActiveRun(done.ID, "success", 0));
  const std::vector<store::RunProcess> processes = {
      {a.ID, {101, "linux-v1:1:a"}},
      {done.ID, {102, "linux-v1:1:done"}},  // finished first: not found
      {b.ID, {103, "linux-v1:1:b"}},
      {"no-such-run", {104, ""}},
  };
  // Passing an empty list for the ends exercises the process rows alone; the results match the
  // input by position.
  const std::vector<Status> set = store_->RecordRuns(processes, {}).processes;
  ASSERT_EQ(set.size(), processes.size());
  EXPECT_TRUE(set[0]);
  EXPECT_TRUE(set[1].error().Is(ErrNotFound));
  EXPECT_TRUE(set[2]);
  EXPECT_TRUE(set[3].error().Is(ErrNotFound));
  EXPECT_EQ(store_->GetRun(a.ID)->PID, 101);
  EXPECT_EQ(store_->GetRun(b.ID)->ProcessIdentity, "linux-v1:1:b");
  EXPECT_FALSE(store_->GetRun(done.ID)->PID.has_value());

  clock_.Advance(std::chrono::seconds(2));
  const std::vector<store::RunEnd> ends = {
      {a.ID, "failed", 3},
      {done.ID, "failed", 1},  // no longer running: unchanged
      {b.ID, "success", std::nullopt},
  };
  const std::vector<Result<bool>> finished = store_->RecordRuns({}, ends).ends;
  ASSERT_EQ(finished.size(), ends.size());
  // The two kinds of write report a finished run differently, just as the single calls do: a
  // process row gets ErrNotFound, while an end row succeeds with the value false.
  EXPECT_EQ(finished[0], true);
  EXPECT_EQ(finished[1], false);
  EXPECT_EQ(finished[2], true);
  auto got_a = store_->GetRun(a.ID);
  EXPECT_EQ(got_a->Status, "failed");
  EXPECT_EQ(got_a->ExitCode, 3);
  EXPECT_EQ(got_a->FinishedAt, clock_.Now());
  EXPECT_EQ(store_->GetRun(b.ID)->Status, "success");
  EXPECT_FALSE(store_->GetRun(b.ID)->ExitCode.has_value());
  auto got_done = store_->GetRun(done.ID);
  EXPECT_EQ(got_done->Status, "success");
  EXPECT_EQ(got_done->ExitCode, 0);
}

TEST_F(StoreTest, GroupedEndWritesChangeNothingWhenTheirTransactionFails) {
  Job j = MakeJob("doomed");
  store::Run a = MakeRun(j.ID), b = MakeRun(j.ID);
  auto raw = Raw(path_);
  ASSERT_TRUE(raw);
  // The trigger fires on the second run alone. Everything written for the first run in the same
  // transaction, its process as well as its end, has to be undone and reported as failed.
  ASSERT_TRUE(raw->Exec("CREATE TRIGGER doom BEFORE UPDATE ON runs WHEN NEW.id = '" + b.ID +
                        "' BEGIN SELECT RAISE(ROLLBACK, 'disk gone'); END"));
  const std::vector<store::RunProcess> processes = {{a.ID, {7, ""}}};
  const std::vector<store::RunEnd> ends = {{a.ID, "success", 0}, {b.ID, "success", 0}};
  const Store::RunRecords records = store_->RecordRuns(processes, ends);
  ASSERT_EQ(records.processes.size(), 1u);
  EXPECT_FALSE(records.processes[0]);
  for (const Result<bool>& r : records.ends) EXPECT_FALSE(r.has_value());
  EXPECT_EQ(store_->GetRun(a.ID)->Status, "running");
  EXPECT_FALSE(store_->GetRun(a.ID)->PID.has_value());
}

TEST(StoreConcurrency, RunWritesFromManyThreadsAllLandAndFailAlone) {
  TempDir dir;
  auto store = MustOpen(dir.Join("vellicor.db"));
  ASSERT_TRUE(store);
  Job j = CommandJob("busy");
  ASSERT_TRUE(store->CreateJob(j));
  constexpr int kThreads = 16, kRuns = 40;
  // Holds the threads back until all 16 exist, so that their writes overlap and get the chance to
  // share commits.
  std::barrier start(kThreads);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kRuns; ++i) {
        store::Run r;
        // Every fifth write of odd threads names no job: refused alone,
        // while the writes grouped with it land.
        r.JobID = t % 2 == 1 && i % 5 == 0 ? "missing" : j.ID;
        r.Status = "running";
        r.TriggeredBy = "api";
        if (!store->CreateRun(r)) {
          ++failures;
          // A refused run has no row, so the two later writes are skipped and a refusal counts
          // exactly once.
          continue;
        }
        if (!store->SetRunProcess(r.ID, 100 + i, "linux-v1:1:2:true")) ++failures;
        auto done = store->FinishActiveRun(r.ID, "success", 0);
        if (!done || !*done) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Eight odd threads are refused at i = 0, 5, ... 35, eight times each, which makes 64. An exact
  // match also rules out failures in the process and finish writes, and 640 - 64 = 576 runs must
  // be left in the table.
  const int refused = kThreads / 2 * (kRuns / 5);
  EXPECT_EQ(failures.load(), refused);
  auto runs = store->ListRunsForJob(j.ID, kThreads * kRuns);
  ASSERT_TRUE(runs);
  ASSERT_EQ(static_cast<int>(runs->size()), kThreads * kRuns - refused);
  // Every run that landed must carry both later changes, so no update was lost in a commit shared
  // with a refused insert.
  for (const store::Run& r : *runs) {
    EXPECT_EQ(r.Status, "success");
    EXPECT_TRUE(r.PID.has_value());
  }
}

}  // namespace
}  // namespace vellicor::store
