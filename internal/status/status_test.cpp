// Status derivation, allowed actions, presentation and schedule
// descriptions as tables of cases, over fake sources; run history pages and
// the list over a real store file.
#include "internal/status/status.h"

#include <gtest/gtest.h>

#include <map>

#include "internal/base/json_writer.h"
#include "internal/base/text.h"
#include "internal/status/internal.h"
#include "internal/store/sqlite.h"
#include "internal/testutil/testutil.h"

namespace vellicor::status {
namespace {

using scheduler::RunLiveness;
namespace json = base::json;

// The parse result is unwrapped without a check, so the literal has to be a valid RFC 3339 time.
base::Time At(const char* rfc3339) { return base::ParseRFC3339(rfc3339).value(); }
// The fixed observation time of these tests. Expected uptimes and due states are worked out
// against it, so moving it means working them out again: a run started at 07:00 has an uptime of
// 3600 seconds.
const base::Time kNow = At("2026-03-05T08:00:00Z");

// What the dispatcher would say of each run, by run id.
class FakeSupervisor final : public Supervisor {
 public:
  // An id missing from this map is a run the daemon does not supervise. An id missing from the
  // liveness map below is one whose process could not be judged, so an empty fake knows nothing
  // rather than calling runs dead.
  std::map<std::string, scheduler::ActiveRunInfo> active;
  std::map<std::string, RunLiveness> liveness;
  std::optional<scheduler::ActiveRunInfo> ActiveRun(const std::string&,
                                                    const std::string& run_id) const override {
    auto it = active.find(run_id);
    if (it == active.end()) return std::nullopt;
    return it->second;
  }
  RunLiveness InspectRun(const store::Run& run) override {
    auto it = liveness.find(run.ID);
    return it == liveness.end() ? scheduler::RunLivenessUnknown : it->second;
  }
};

// Gives the same answer for any job id. An empty snap means a monitor that has no result yet,
// which differs from having no monitor at all; the fixture expresses the latter by leaving its
// health_ member empty.
class FakeHealth final : public HealthSource {
 public:
  std::optional<health::Snapshot> snap;
  std::optional<health::Snapshot> Snapshot(const std::string&) const override { return snap; }
};

// The baseline job: enabled, without a schedule, started by a command. Cases change only the
// fields they are about. The id must stay the one that Row writes into its runs, so that a job and
// its rows belong together.
store::Job Batch(std::string_view overlap = "skip") {
  store::Job j;
  j.ID = "job-1";
  j.Name = "job";
  j.Kind = "batch";
  j.TriggerType = "command";
  j.ScheduleType = "manual";
  j.OverlapPolicy = std::string(overlap);
  j.RestartPolicy = "never";
  j.StopGraceSeconds = 10;
  j.Enabled = true;
  return j;
}

// Within this namespace the function hides the class of the same name, so the tests write
// status::Service where they declare or create the service object. Service::JobRuns and
// Service::NextRuns still name the class, because a lookup before :: ignores functions.
store::Job Service() {
  store::Job j = Batch();
  j.Kind = "service";
  j.Singleton = true;
  return j;
}

// Builds a stored run without touching a store. Passing no pid also leaves the process identity
// unset, which is how a run looks before its process is recorded or when it never had one.
store::Run Row(std::string id, std::string_view status, const char* started,
               std::optional<int64_t> pid = 4242) {
  store::Run r;
  r.ID = std::move(id);
  r.JobID = "job-1";
  r.Status = std::string(status);
  r.StartedAt = At(started);
  r.PID = pid;
  r.TriggeredBy = "api";
  if (pid) r.ProcessIdentity = "linux-v1:1:sh";
  // Any status but running gets a finish time five seconds after the start, and that includes
  // orphaned. Expected durations of 5 and end times such as 06:00:05 come from here.
  if (status != store::kStatusRunning) r.FinishedAt = At(started) + std::chrono::seconds(5);
  return r;
}

// Runs the derivation on rows handed in directly. The store is opened because the service's
// constructor takes a reference to one, and these tests put no rows in it.
class DeriveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = store::Open(dir_.Join("vellicor.db"));
    ASSERT_TRUE(st.has_value());
    store_ = *st;
  }
  // A service over the fakes; `with_supervisor` false leaves it without.
  JobStatus Derive(const store::Job& job, const Service::JobRuns& runs, bool with_supervisor = true,
                   Service::NextRuns next = {}) {
    // The service owns its sources, so it gets a copy of the fixture's fake. Tests must therefore
    // set supervisor_ before they call Derive, and may change it afterwards for the next call
    // without affecting a record already returned.
    auto sup = std::make_unique<FakeSupervisor>(supervisor_);
    status::Service svc(*store_, with_supervisor ? std::move(sup) : nullptr, nullptr, {});
    // With health_ empty the service keeps a null health source, which is the case of a daemon
    // that runs no health checks.
    if (health_) svc.WithHealth(std::make_unique<FakeHealth>(*health_));
    return svc.Derive(job, kNow, next, runs);
  }
  // Declared first and so destroyed last, after the store whose file lies in this directory.
  testutil::TempDir dir_;
  std::shared_ptr<store::Store> store_;
  FakeSupervisor supervisor_;
  std::optional<FakeHealth> health_;
};

// These texts are compared in full, so a change of wording in the derivation has to be repeated
// here. This first one belongs to a live process that was matched to the job but is not supervised
// by this daemon.
const char kLiveOwnedBlocker[] =
    "an earlier run's process is still alive and verified as this job's; stop it before "
    "launching again";
// Expected when liveness is unknown and the row has no PID. With a PID the next message applies
// instead: there was something to inspect, but the inspection gave no answer.
const char kNoIdentityBlocker[] =
    "this run never recorded a process identity, so it cannot be proven finished";
const char kNotInspectedBlocker[] =
    "this run's process could not be inspected, so it cannot be proven finished";
// A mismatched process gets one of two messages: this one when the dispatcher also holds the run
// in memory, the following one when it does not.
const char kUnownedInMemory[] =
    "this daemon is supervising this run, but its recorded PID now belongs to a live process "
    "whose identity does not match; it cannot be stopped or cleared safely";
const char kUnownedBlocker[] =
    "the recorded PID belongs to a live process whose identity does not match this run; it "
    "cannot be cleared or stopped safely";

// A job without rows still yields a complete record. The text check at the end pins that absent
// parts are written as null or as an empty list instead of being left out, and that the related
// block then holds the runs entry alone.
TEST_F(DeriveTest, NeverRan) {
  JobStatus js = Derive(Batch(), {});
  EXPECT_EQ(js.Lifecycle.State, "idle");
  EXPECT_EQ(js.Lifecycle.Detail, "no runs recorded");
  EXPECT_EQ(js.Ownership.State, "not_applicable");
  EXPECT_EQ(js.Ownership.Detail, "no active process");
  EXPECT_FALSE(js.Outcome || js.LastRun || js.CurrentRun || js.LastDispatchSkip);
  EXPECT_EQ(js.ActiveRunCount, 0);
  EXPECT_TRUE(js.Blockers.empty());
  EXPECT_EQ(js.Presentation.Label, "Never run");
  EXPECT_TRUE(js.Presentation.Reasons.empty());
  json::Writer w;
  AppendJSON(w, js);
  const std::string text = w.Take();
  for (const char* want :
       {R"("current_run":null)", R"("last_run":null)", R"("last_dispatch_skip":null)",
        R"("outcome":null)", R"("blockers":[])", R"("related":{"runs":{"job_id":"job-1"}})"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << " in " << text;
  }
}

// Each placement rule of an unfinished row, and what the record shows.
TEST_F(DeriveTest, PlacementRules) {
  // One unfinished row per case. Its status, liveness, in-memory entry and PID are the inputs; the
  // fields after them are what the whole record must show, so a case checks the placement of the
  // row together with its effect on the counts and blockers.
  struct Case {
    const char* name;
    std::string status;  // of the one row
    RunLiveness liveness;
    std::optional<scheduler::ActiveRunInfo> in_memory;
    std::optional<int64_t> pid;
    // expected
    std::string lifecycle;
    std::string lifecycle_detail;
    std::string ownership;
    int64_t active;
    std::vector<std::string> blockers;
    bool current;
  };
  // In these cases the first flag tells a run with a recorded process from one still without, and
  // the second marks a stop in progress: {false, false} reads as starting and {true, true} as
  // stopping.
  const scheduler::ActiveRunInfo recorded{true, false};
  // The cases show which evidence wins. A live process with the wrong identity makes the run
  // unresolved even if the daemon holds it in memory. An unknown liveness is tolerated for a
  // supervised run, which stays running with a note in the detail, but blocks an unsupervised one.
  // A dead process outside memory leaves no blocker and no active run, while a dead one still in
  // memory counts as active until it is finalized.
  const Case cases[] = {
      {"live-unowned, in memory",
       "running",
       scheduler::RunLivenessLiveUnowned,
       recorded,
       1,
       "unknown",
       "1 unresolved run(s) whose process is not proven dead",
       "unknown",
       0,
       {kUnownedInMemory},
       false},
      {"live-unowned, not in memory",
       "orphaned",
       scheduler::RunLivenessLiveUnowned,
       std::nullopt,
       1,
       "unknown",
       "1 unresolved run(s) whose process is not proven dead",
       "unknown",
       0,
       {kUnownedBlocker},
       false},
      {"supervised, live-owned",
       "running",
       scheduler::RunLivenessLiveOwned,
       recorded,
       1,
       "running",
       "",
       "vellicor",
       1,
       {},
       true},
      {"supervised, stopping",
       "running",
       scheduler::RunLivenessLiveOwned,
       scheduler::ActiveRunInfo{true, true},
       1,
       "stopping",
       "",
       "vellicor",
       1,
       {},
       true},
      {"supervised, no process yet",
       "running",
       scheduler::RunLivenessUnknown,
       scheduler::ActiveRunInfo{false, false},
       std::nullopt,
       "starting",
       "",
       "vellicor",
       1,
       {},
       true},
      {"supervised, just exited",
       "running",
       scheduler::RunLivenessDead,
       recorded,
       1,
       "stopping",
       "process has exited; run is being finalized",
       "vellicor",
       1,
       {},
       true},
      {"supervised, inspection failed",
       "running",
       scheduler::RunLivenessUnknown,
       recorded,
       1,
       "running",
       "process liveness check did not succeed (unknown)",
       "vellicor",
       1,
       {},
       true},
      {"dead, not supervised",
       "running",
       scheduler::RunLivenessDead,
       std::nullopt,
       1,
       "exited",
       "",
       "not_applicable",
       0,
       {},
       false},
      {"orphaned, live-owned",
       "orphaned",
       scheduler::RunLivenessLiveOwned,
       std::nullopt,
       1,
       "running",
       "",
       "vellicor",
       1,
       {kLiveOwnedBlocker},
       true},
      {"unknown, with a PID",
       "running",
       scheduler::RunLivenessUnknown,
       std::nullopt,
       1,
       "unknown",
       "1 unresolved run(s) whose process is not proven dead",
       "unknown",
       0,
       {kNotInspectedBlocker},
       false},
      {"unknown, no PID",
       "orphaned",
       scheduler::RunLivenessUnknown,
       std::nullopt,
       std::nullopt,
       "unknown",
       "1 unresolved run(s) whose process is not proven dead",
       "unknown",
       0,
       {kNoIdentityBlocker},
       false},
  };
  for (const Case& c : cases) {
    // The fake is cleared for each case because they all use the id r1; an in-memory entry left
    // from the previous case would turn an unsupervised run into a supervised one.
    supervisor_ = {};
    store::Run row = Row("r1", c.status, "2026-03-05T07:00:00Z", c.pid);
    if (c.in_memory) supervisor_.active["r1"] = *c.in_memory;
    supervisor_.liveness["r1"] = c.liveness;
    // The braces fill JobRuns in member order: the unfinished rows, then the newest finished run,
    // then the newest skipped one.
    JobStatus js = Derive(Batch(), {{row}, std::nullopt, std::nullopt});
    EXPECT_EQ(js.Lifecycle.State, c.lifecycle) << c.name;
    EXPECT_EQ(js.Lifecycle.Detail, c.lifecycle_detail) << c.name;
    EXPECT_EQ(js.Ownership.State, c.ownership) << c.name;
    EXPECT_EQ(js.ActiveRunCount, c.active) << c.name;
    std::vector<std::string> blockers;
    for (const Blocker& b : js.Blockers) blockers.push_back(b.Message);
    EXPECT_EQ(blockers, c.blockers) << c.name;
    EXPECT_EQ(js.CurrentRun.has_value(), c.current) << c.name;
  }
}

// The run is absent from the dispatcher's memory but its process was verified, so both dimensions
// name process_identity as their source. The run still counts as current: started at 07:00 and
// observed at 08:00, it shows 3600 seconds of uptime.
TEST_F(DeriveTest, OwnershipDetailOfAnUnsupervisedLiveRun) {
  supervisor_.liveness["r1"] = scheduler::RunLivenessLiveOwned;
  JobStatus js = Derive(Batch(), {{Row("r1", "orphaned", "2026-03-05T07:00:00Z")}, {}, {}});
  EXPECT_EQ(js.Ownership.Source, "process_identity");
  EXPECT_EQ(js.Ownership.Detail, "not supervised by this daemon instance");
  EXPECT_EQ(js.Lifecycle.Source, "process_identity");
  EXPECT_EQ(js.Lifecycle.Since, At("2026-03-05T07:00:00Z"));
  ASSERT_TRUE(js.CurrentRun->Root.has_value());
  EXPECT_EQ(js.CurrentRun->Root->Liveness, "live-owned");
  EXPECT_EQ(js.CurrentRun->UptimeS, 3600);
}

// An unfinished row whose process is dead competes with the finished run for the place of last
// run. Here r2 started at 07:00 and r1 at 06:00, so r2 is shown, and its outcome is unknown
// because nobody recorded how it ended.
TEST_F(DeriveTest, DeadRowNewerThanTheLastFinishedRunIsTheLastRun) {
  supervisor_.liveness["r2"] = scheduler::RunLivenessDead;
  store::Run finished = Row("r1", "success", "2026-03-05T06:00:00Z");
  JobStatus js = Derive(Batch(), {{Row("r2", "running", "2026-03-05T07:00:00Z")}, finished, {}});
  ASSERT_TRUE(js.LastRun.has_value());
  EXPECT_EQ(js.LastRun->RunID, "r2");
  EXPECT_EQ(js.LastRun->OutcomeReason, "process_exited_unrecorded");
  EXPECT_EQ(js.Lifecycle.State, "exited");
  EXPECT_FALSE(js.Lifecycle.Since.has_value());  // the row has no finish time
  EXPECT_EQ(js.Outcome->State, "unknown");
  // "resolve" is offered, and enabled: nothing else stands in the way.
  EXPECT_EQ(js.ValidActions.back().Name, "resolve");
  EXPECT_TRUE(js.ValidActions.back().Enabled);

  supervisor_.liveness["r2"] = scheduler::RunLivenessDead;
  // The same dead process under a row already marked orphaned gives another reason, process gone
  // instead of exit unrecorded. With no finished run given, the dead row alone supplies the last
  // run.
  js = Derive(Batch(), {{Row("r2", "orphaned", "2026-03-05T07:00:00Z")}, {}, {}});
  EXPECT_EQ(js.LastRun->OutcomeReason, "orphaned_process_gone");
}

TEST_F(DeriveTest, TerminalStatusesMapToOutcomes) {
  // Each entry holds the stored status, then the expected outcome and reason. Three different
  // statuses become cancelled and can be told apart by the reason alone. A status outside the
  // known set must come out as unknown and never as a success or a failure.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"success", "succeeded", "exit_code"},       {"failed", "failed", "exit_code"},
      {"stopped", "cancelled", "operator_stop"},   {"killed", "cancelled", "operator_resolved"},
      {"interrupted", "cancelled", "interrupted"}, {"weird", "unknown", "unrecognized_status"},
  };
  for (const auto& [stored, outcome, reason] : cases) {
    JobStatus js = Derive(Batch(), {{}, Row("r1", stored, "2026-03-05T06:00:00Z"), {}});
    EXPECT_EQ(js.Outcome->State, outcome) << stored;
    EXPECT_EQ(js.Outcome->Reason, reason) << stored;
    EXPECT_EQ(js.LastRun->DurationS, 5) << stored;
    // The exited state begins at the finish time, not at the start: 06:00:00 plus the five seconds
    // that Row adds.
    EXPECT_EQ(js.Lifecycle.Since, At("2026-03-05T06:00:05Z"));
  }
}

// Two live supervised runs are a fault only for a job that forbids overlap. The batch job with
// skip and the service expect blockers, while the batch job with allow has the same two runs and
// expects none.
TEST_F(DeriveTest, DuplicatesOfAGuardedJob) {
  for (const auto& [job, duplicate] :
       {std::pair{Batch("skip"), true}, std::pair{Batch("allow"), false},
        std::pair{Service(), true}}) {
    supervisor_ = {};
    for (const char* id : {"a", "b"}) {
      supervisor_.active[id] = {true, false};
      supervisor_.liveness[id] = scheduler::RunLivenessLiveOwned;
    }
    // Rows go in newest first, as JobRuns requires. The current run is then b, started at 07:30,
    // and not the older a from 07:00.
    JobStatus js = Derive(job, {{Row("b", "running", "2026-03-05T07:30:00Z"),
                                 Row("a", "running", "2026-03-05T07:00:00Z")},
                                {},
                                {}});
    EXPECT_EQ(js.ActiveRunCount, 2);
    EXPECT_EQ(js.CurrentRun->RunID, "b");
    if (!duplicate) {
      EXPECT_TRUE(js.Blockers.empty());
      continue;
    }
    // One blocker is expected for each instance, and the message carries the total, so both the
    // list size and the number in the text are 2.
    ASSERT_EQ(js.Blockers.size(), 2u) << job.Kind << job.OverlapPolicy;
    EXPECT_EQ(js.Blockers[0].Message,
              "2 instances are active for a job that does not permit concurrent runs");
    EXPECT_EQ(js.Presentation.Label, "Duplicate instances (2)");
  }
}

// Without a dispatcher neither row can be verified, so the running row and the orphaned one are
// treated alike: both count as unresolved in the detail and no run is shown as current.
TEST_F(DeriveTest, WithoutASupervisorEveryUnfinishedRowIsUnverified) {
  JobStatus js = Derive(
      Batch(),
      {{Row("b", "running", "2026-03-05T07:30:00Z"), Row("a", "orphaned", "2026-03-05T07:00:00Z")},
       {},
       {}},
      false);
  EXPECT_EQ(js.Lifecycle.State, "unknown");
  EXPECT_EQ(js.Lifecycle.Detail, "2 unresolved run(s) whose process is not proven dead");
  EXPECT_EQ(js.Ownership.State, "unknown");
  EXPECT_FALSE(js.CurrentRun.has_value());
  EXPECT_EQ(js.Presentation.Label, "Ownership unknown");
  EXPECT_EQ(js.Presentation.Reasons.size(), 2u);
  // resolve present but refused; the three unsupported entries follow.
  ASSERT_GE(js.ValidActions.size(), 4u);
  // Counted from the end, since the entries in front depend on the kind of job. The size assertion
  // above has to come first: the index is unsigned, and subtracting 4 from a shorter list would
  // wrap around.
  EXPECT_EQ(js.ValidActions[js.ValidActions.size() - 4].Reason,
            "a run's process is not proven dead; it cannot be cleared by a ledger-only action");
  EXPECT_EQ(js.ValidActions.back().Name, "acknowledge_external");
  EXPECT_FALSE(js.ValidActions.back().Supported);
}

// The in-memory flags and the missing PID match the case of a command run with no process yet,
// which reads as starting. For an HTTP job the same facts mean a request in flight: there is no
// process to own, hence no ownership and no root.
TEST_F(DeriveTest, HttpRunInFlight) {
  store::Job job = Batch();
  job.TriggerType = "http";
  supervisor_.active["r1"] = {false, false};
  JobStatus js =
      Derive(job, {{Row("r1", "running", "2026-03-05T07:00:00Z", std::nullopt)}, {}, {}});
  EXPECT_EQ(js.Lifecycle.Detail, "HTTP request in flight");
  EXPECT_EQ(js.Ownership.State, "not_applicable");
  EXPECT_FALSE(js.CurrentRun->Root.has_value());
  // The order of the actions is fixed for a batch job, with run_now at index 0 and stop_run at
  // index 1.
  EXPECT_EQ(js.ValidActions[1].Name, "stop_run");
  EXPECT_TRUE(js.ValidActions[1].Enabled);
  EXPECT_EQ(js.ValidActions[1].Effect,
            "cancels the HTTP request in progress; the schedule is unchanged");
}

TEST_F(DeriveTest, HealthRules) {
  store::Job svc = Service();
  const std::string check = R"({"type":"http","url":"http://127.0.0.1:9/h"})";
  // Inputs are the stored check, whether a run is open, whether a monitor exists and which run its
  // snapshot belongs to. A snapshot_run without a value leaves the monitor with no result.
  struct Case {
    const char* name;
    std::optional<std::string> health_check;
    bool running;
    bool source;
    std::optional<std::string> snapshot_run;
    std::string state;
    std::string detail;
  };
  // The first three cases have a monitor, so their answers must come from the check and the run
  // alone. The last two differ only in the snapshot's run id: a result for r0 says nothing about
  // r1, so the health stays unknown instead of showing the earlier run's healthy.
  const Case cases[] = {
      {"no check", std::nullopt, true, true, std::nullopt, "unsupported",
       "no health check is configured for this service"},
      {"bad check", R"({"type":"carrier-pigeon"})", true, true, std::nullopt, "unknown",
       "health check configuration is invalid: "},
      {"not running", check, false, true, std::nullopt, "unknown", "the service is not running"},
      {"no monitor", check, true, false, std::nullopt, "unknown",
       "health checks are not running in this daemon instance"},
      {"snapshot of this run", check, true, true, "r1", "healthy", "ok"},
      {"snapshot of an earlier run", check, true, true, "r0", "unknown",
       "no health check has completed yet"},
  };
  for (const Case& c : cases) {
    svc.HealthCheck = c.health_check;
    supervisor_ = {};
    // Set for the case without a run as well. What makes a service count as not running there is
    // the absence of an open row, whatever the dispatcher's memory holds.
    supervisor_.active["r1"] = {true, false};
    supervisor_.liveness["r1"] = scheduler::RunLivenessLiveOwned;
    health_.reset();
    if (c.source) {
      health_.emplace();
      if (c.snapshot_run)
        health_->snap = health::Snapshot{*c.snapshot_run, "healthy", kNow, "ok", kNow};
    }
    Service::JobRuns runs;
    if (c.running) runs.open = {Row("r1", "running", "2026-03-05T07:00:00Z")};
    JobStatus js = Derive(svc, runs);
    EXPECT_EQ(js.Health.State, c.state) << c.name;
    // Compared by prefix because the message for an invalid check goes on with the particular
    // error, which is not pinned here.
    EXPECT_TRUE(base::HasPrefix(js.Health.Detail, c.detail)) << c.name << ": " << js.Health.Detail;
  }
  store::Job batch = Batch();
  EXPECT_EQ(Derive(batch, {}).Health.State, "not_applicable");
}

// --- Allowed actions ---

struct ActionCase {
  // The record and the facts are filled in by hand, so ValidActions is tried without going through
  // Derive. The want map lists just the actions a case is about; the others in the result are not
  // compared.
  const char* name;
  store::Job job;
  JobStatus js;
  internal::Facts facts;
  std::map<std::string, std::pair<bool, std::string>> want;  // action -> enabled, reason/effect
};

// Sets just the parts these cases need for a job with a run in progress. The lifecycle state is a
// parameter because a starting or stopping run changes which actions are offered.
JobStatus Running(const char* life = "running") {
  JobStatus js;
  js.CurrentRun = CurrentRun{"r1", "running", kNow, "api", 0, std::nullopt};
  js.Lifecycle.State = life;
  js.Ownership.State = "vellicor";
  return js;
}

// An action explains itself in one of two fields: the effect when it is enabled, the reason when
// it is refused. Folding them into one string lets the table state a single text per action.
std::string ReasonOrEffect(const Action& a) { return a.Enabled ? a.Effect : a.Reason; }

TEST(ValidActions, Table) {
  store::Job cron = Batch();
  cron.ScheduleType = "cron";
  store::Job queue = Batch("queue");
  store::Job allow = Batch("allow");
  store::Job disabled_service = Service();
  disabled_service.Enabled = false;
  // The facts grow step by step: one active run, then three, then three that count as duplicates
  // and leave an orphaned row behind after a stop. Each is copied from the one before, so a change
  // to owned reaches them all.
  internal::Facts owned;
  owned.owned_active = true;
  owned.instances = 1;
  internal::Facts three = owned;
  three.instances = 3;
  internal::Facts dup = three;
  dup.duplicate = true;
  dup.orphan_after_stop = true;
  // Pairs the allow policy with the singleton flag. Together with the dup facts it shows that
  // run_now is refused for duplicates although the overlap policy alone would permit another run.
  store::Job singleton_allow = allow;
  singleton_allow.Singleton = true;
  // Neighbouring cases vary one input. A running job gets three answers to run_now: queue promises
  // a follow-up run, skip refuses, allow starts another. Three runs under allow give a stop text
  // with the count, while three duplicates give a longer text that warns of a second stop.
  const ActionCase cases[] = {
      {"enabled cron batch, no runs",
       cron,
       JobStatus{},
       {},
       {{"run_now", {true, "starts one run now; schedule and desired state are unchanged"}},
        {"stop_run", {false, "no run in progress"}},
        {"enable_schedule", {false, "schedule already enabled"}},
        {"disable_schedule",
         {true, "sets desired state to disabled; does not stop a run in progress"}}}},
      {"manual batch",
       Batch(),
       JobStatus{},
       {},
       {{"enable_schedule", {false, "manual job: no schedule"}},
        {"disable_schedule", {false, "manual job: no schedule"}}}},
      {"running, queue",
       queue,
       Running(),
       owned,
       {{"run_now", {true, "queues one follow-up run after the current one"}},
        {"stop_run", {true, "stops the run in progress; the schedule is unchanged"}}}},
      {"running, skip",
       Batch(),
       Running(),
       owned,
       {{"run_now", {false, "already running (overlap_policy=skip)"}}}},
      {"running, allow",
       allow,
       Running(),
       owned,
       {{"run_now", {true, "starts one run now; schedule and desired state are unchanged"}}}},
      {"three runs, allow",
       allow,
       Running(),
       three,
       {{"stop_run", {true, "stops all 3 runs in progress; the schedule is unchanged"}}}},
      {"three runs, singleton duplicate",
       singleton_allow,
       Running(),
       dup,
       {{"run_now",
         {false, "blocked: 3 instances are active for a job that does not permit concurrent runs"}},
        {"stop_run",
         {true,
          "stops the run in progress; the schedule is unchanged; stops every running instance, "
          "then a second stop is needed for the orphaned leftover"}}}},
      {"stopping",
       Batch(),
       Running("stopping"),
       owned,
       {{"stop_run", {false, "a stop is already in progress"}}}},
      {"stopped, disabled service",
       disabled_service,
       JobStatus{},
       {},
       {{"start_service", {true, "sets desired state to enabled and starts the service"}},
        {"stop_service", {false, "already stopped and disabled"}},
        {"restart_service", {false, "not running"}}}},
      {"enabled service, not running",
       Service(),
       JobStatus{},
       {},
       {{"stop_service", {true, "sets desired state to disabled (the service is not running)"}}}},
      {"starting service",
       Service(),
       Running("starting"),
       owned,
       {{"start_service", {false, "already running"}},
        {"restart_service", {false, "the service is starting"}}}},
      {"running service",
       Service(),
       Running(),
       owned,
       {{"stop_service", {true, "sets desired state to disabled and stops the process"}},
        {"restart_service",
         {true, "stops and relaunches the process; desired state is unchanged"}}}},
  };
  for (const ActionCase& c : cases) {
    std::vector<Action> got = internal::ValidActions(c.job, c.js, c.facts);
    for (const auto& [name, want] : c.want) {
      const Action* found = nullptr;
      for (const Action& a : got) {
        // The pointer refers into got, which lives until the end of this case and is not changed
        // while it is read.
        if (a.Name == name) found = &a;
      }
      ASSERT_NE(found, nullptr) << c.name << ": " << name;
      EXPECT_EQ(found->Enabled, want.first) << c.name << ": " << name;
      EXPECT_EQ(ReasonOrEffect(*found), want.second) << c.name << ": " << name;
    }
    const bool service = c.job.Kind == "service";
    EXPECT_EQ(got.front().Name, service ? "start_service" : "run_now") << c.name;
    EXPECT_EQ(got.size(), service ? 3u : 4u) << c.name;  // no resolve without unfinished rows
  }
}

// --- Presentation ---

TEST(Present, Rows) {
  // Only the inputs that decide the presentation are listed. An empty outcome leaves the record
  // without one, and blockers adds a single live-owned entry from an earlier run.
  struct Case {
    const char* name;
    store::Job job;
    std::string life;
    std::string health;
    std::string health_detail;
    std::string outcome;
    bool blockers;
    std::string color, label, short_label;
    std::vector<std::string> reasons;
  };
  store::Job disabled_batch = Batch();
  disabled_batch.Enabled = false;
  store::Job disabled_cron = disabled_batch;
  disabled_cron.ScheduleType = "cron";
  store::Job disabled_service = Service();
  disabled_service.Enabled = false;
  // Several cases meet two conditions at once to show which one wins. Failing health beats
  // stopping, so an unhealthy service that is being stopped is red and not yellow. A disabled job
  // is grey when nothing runs, but a disabled service with a live run keeps its running label and
  // gains an extra reason. A disabled schedule hides a succeeded last run behind grey.
  const Case cases[] = {
      {"disabled service",
       disabled_service,
       "idle",
       "unknown",
       "",
       "",
       false,
       "grey",
       "Stopped",
       "Stopped",
       {"desired state is disabled"}},
      {"disabled manual",
       disabled_batch,
       "idle",
       "not_applicable",
       "",
       "",
       false,
       "grey",
       "Disabled",
       "Disabled",
       {"desired state is disabled"}},
      {"disabled schedule",
       disabled_cron,
       "exited",
       "not_applicable",
       "",
       "succeeded",
       false,
       "grey",
       "Schedule disabled",
       "Sched off",
       {"schedule is disabled"}},
      {"unhealthy, stopping",
       Service(),
       "stopping",
       "unhealthy",
       "HTTP 500",
       "",
       false,
       "red",
       "Running, unhealthy",
       "Unhealthy",
       {"health checks are failing", "health: HTTP 500"}},
      {"service down",
       Service(),
       "exited",
       "unknown",
       "",
       "",
       false,
       "red",
       "Down (expected running)",
       "Down",
       {"service is enabled but not running"}},
      {"starting",
       Batch(),
       "starting",
       "not_applicable",
       "",
       "",
       false,
       "yellow",
       "Starting",
       "Starting",
       {}},
      {"stopping",
       Batch(),
       "stopping",
       "not_applicable",
       "",
       "",
       false,
       "yellow",
       "Stopping",
       "Stopping",
       {}},
      {"earlier run unresolved",
       Batch(),
       "running",
       "not_applicable",
       "",
       "",
       true,
       "yellow",
       "Running (earlier run unresolved)",
       "Unresolved",
       {"a verified process from an earlier run is still alive and blocks new launches"}},
      {"degraded",
       Service(),
       "running",
       "degraded",
       "slow",
       "",
       false,
       "yellow",
       "Running, degraded",
       "Degraded",
       {"health checks report degraded", "health: slow"}},
      {"checking",
       Service(),
       "running",
       "unknown",
       "",
       "",
       false,
       "yellow",
       "Running, health unknown",
       "Checking",
       {"health has not been established yet"}},
      {"health unavailable",
       disabled_service,
       "running",
       "unsupported",
       "no health check is configured for this service",
       "",
       false,
       "blue",
       "Running, health unavailable",
       "Running",
       {"service process is running", "no health check is configured for this service",
        "desired state is disabled but a run is still active"}},
      {"healthy",
       Service(),
       "running",
       "healthy",
       "",
       "",
       false,
       "green",
       "Running, healthy",
       "Healthy",
       {"service is running"}},
      {"running batch",
       Batch(),
       "running",
       "not_applicable",
       "",
       "",
       false,
       "green",
       "Running",
       "Running",
       {"run in progress"}},
      {"failed",
       Batch(),
       "exited",
       "not_applicable",
       "",
       "failed",
       false,
       "red",
       "Failed",
       "Failed",
       {"last run failed"}},
      {"ok",
       Batch(),
       "exited",
       "not_applicable",
       "",
       "succeeded",
       false,
       "green",
       "OK",
       "OK",
       {"last run succeeded"}},
      {"unknown outcome",
       Batch(),
       "exited",
       "not_applicable",
       "",
       "unknown",
       false,
       "yellow",
       "Last result unknown",
       "Unknown",
       {"last run outcome could not be determined (process_exited_unrecorded)"}},
      {"cancelled",
       Batch(),
       "exited",
       "not_applicable",
       "",
       "cancelled",
       false,
       "grey",
       "Stopped",
       "Stopped",
       {"last run was cancelled (operator_resolved)"}},
  };
  for (const Case& c : cases) {
    JobStatus js;
    js.Lifecycle.State = c.life;
    js.Health = {c.health, std::nullopt, "health_check", c.health_detail};
    if (!c.outcome.empty()) {
      // The reason is chosen to suit the outcome because the unknown and cancelled texts quote it
      // in parentheses. For the other outcomes the expected text does not contain it.
      js.Outcome = Outcome{c.outcome,
                           c.outcome == "unknown"     ? "process_exited_unrecorded"
                           : c.outcome == "cancelled" ? "operator_resolved"
                                                      : "exit_code",
                           "", std::nullopt, "r"};
    }
    if (c.blockers) js.Blockers.push_back({"r0", "orphaned", "live-owned", kLiveOwnedBlocker});
    // Default facts mean no duplicates and no active count, so the label follows from the job and
    // the record alone.
    Presentation p = internal::Present(c.job, js, {});
    EXPECT_EQ(p.Color, c.color) << c.name;
    EXPECT_EQ(p.Label, c.label) << c.name;
    EXPECT_EQ(p.ShortLabel, c.short_label) << c.name;
    // Checked separately from the expected text so that a new row with too long a label fails even
    // when its expectation was copied from the output. "Unresolved" uses all 10 characters
    // allowed.
    EXPECT_LE(p.ShortLabel.size(), kMaxShortLabelLen) << c.name;
    EXPECT_EQ(p.Reasons, c.reasons) << c.name;
  }
}

// --- Schedule descriptions ---

TEST(HumanSchedule, Forms) {
  struct Case {
    std::string type;
    std::optional<std::string> config;
    std::string want;
  };
  // An interval is told in the largest unit that divides it: 7200 seconds are 2 hours, 5400 are 90
  // minutes because they are not whole hours, and 90 stay seconds. Zero stays in seconds although
  // any unit divides it, and a missing config reads as one minute. Cron patterns outside the
  // simple forms, and configs that do not parse, fall back to a plain list of their fields, so a
  // description never claims a time it did not understand.
  const Case cases[] = {
      {"interval", std::nullopt, "Every minute"},
      {"interval", R"({"seconds":3600})", "Every hour"},
      {"interval", R"({"seconds":5400})", "Every 90 minutes"},
      {"interval", R"({"seconds":90})", "Every 90 seconds"},
      {"interval", R"({"seconds":0})", "Every 0 seconds"},
      {"interval", R"({"seconds":1})", "Every second"},
      {"interval", R"({"seconds":7200})", "Every 2 hours"},
      {"cron", R"({"minute":"0","hour":"9","day_of_week":"1-5"})",
       "Weekdays at 9:00 AM UTC (no time zone set)"},
      {"cron", R"({"minute":"0","hour":"0"})", "Daily at 12:00 AM UTC (no time zone set)"},
      {"cron", R"({"minute":"0","hour":"12"})", "Daily at 12:00 PM UTC (no time zone set)"},
      {"cron", R"({"minute":"5","hour":"23","day_of_week":"sat,sun"})",
       "Weekends at 11:05 PM UTC (no time zone set)"},
      {"cron", R"({"minute":"30"})", "Hourly at :30"},
      {"cron", R"({"minute":5})", "Hourly at :05"},
      {"cron", R"({"minute":"30","day_of_week":"mon,wed"})", "Hourly at :30, Mon, Wed"},
      {"cron", R"({"minute":"*/15"})", "Every 15 minutes"},
      {"cron", R"({"minute":"*/60"})", "Every hour"},
      {"cron", R"({"minute":"*/0"})", "Cron: minute=*/0 (UTC (no time zone set))"},
      {"cron", R"({})", "Cron:  (UTC (no time zone set))"},
      {"cron", std::nullopt, "Cron:  (UTC (no time zone set))"},
      {"cron", R"({"minute":"0","hour":"9","day":"1"})",
       "Cron: minute=0 hour=9 day=1 (UTC (no time zone set))"},
      {"cron", R"({"minute":"0","hour":"9","day_of_week":"0,6"})",
       "Cron: minute=0 hour=9 day_of_week=0,6 (UTC (no time zone set))"},
      {"cron", R"({"minute":"0","hour":"9","day_of_week":"mon-wed"})",
       "Cron: minute=0 hour=9 day_of_week=mon-wed (UTC (no time zone set))"},
      {"cron", "{not json", "Cron:  (UTC (no time zone set))"},
      {"weekly", std::nullopt, "weekly"},
  };
  for (const Case& c : cases) {
    store::Job job = Batch();
    job.ScheduleType = c.type;
    job.ScheduleConfig = c.config;
    // The zone is passed as UTC and not explicit, which is why the descriptions with a clock time
    // end in "(no time zone set)". There is no next fire time either.
    EXPECT_EQ(internal::HumanSchedule(job, "UTC", false, std::nullopt, kNow), c.want)
        << c.type << " " << c.config.value_or("(none)");
  }
}

TEST(ScheduleBlock, ZonesStatesAndLocalTimes) {
  struct Case {
    std::string config;
    // Becomes the job's entry in the next-run table; without a value the job is absent from it, as
    // if the clock had not registered it.
    std::optional<const char*> next;  // on the clock
    bool enabled;
    // expected
    std::string tz;
    bool tz_explicit;
    std::string human;
    std::optional<std::string> local;
    std::string state;
    std::string detail;
  };
  // Local times follow from the zone's offset at the next fire. In Paris 08:07Z in March is 9:07
  // CET at one hour ahead, and 07:07Z in July is 9:07 CEST at two. In New York 18:30Z in July is
  // 2:30 PM EDT, four hours behind. In Tokyo 15:00Z on March 5 is already midnight on March 6, so
  // the date moves as well.
  const Case cases[] = {
      // A zone with daylight saving: the abbreviation follows the next fire.
      {R"({"minute":"7","hour":"9","day_of_week":"1-5","tz":"Europe/Paris"})",
       "2026-03-05T08:07:00Z", true, "Europe/Paris", true, "Weekdays at 9:07 AM CET",
       "Thu Mar 5, 9:07 AM CET", "enabled", ""},
      {R"({"minute":"7","hour":"9","day_of_week":"1-5","tz":"Europe/Paris"})",
       "2026-07-06T07:07:00Z", true, "Europe/Paris", true, "Weekdays at 9:07 AM CEST",
       "Mon Jul 6, 9:07 AM CEST", "enabled", ""},
      {R"({"minute":"30","hour":"14","tz":"America/New_York"})", "2026-07-06T18:30:00Z", true,
       "America/New_York", true, "Daily at 2:30 PM EDT", "Mon Jul 6, 2:30 PM EDT", "enabled", ""},
      // A zone without daylight saving.
      {R"({"minute":"0","hour":"0","tz":"Asia/Tokyo"})", "2026-03-05T15:00:00Z", true, "Asia/Tokyo",
       true, "Daily at 12:00 AM JST", "Fri Mar 6, 12:00 AM JST", "enabled", ""},
      // An unknown zone reads as none.
      {R"({"minute":"0","hour":"9","tz":"Mars/Olympus"})", std::nullopt, true, "UTC", false,
       "Daily at 9:00 AM UTC (no time zone set)", std::nullopt, "enabled",
       "enabled but not currently registered with the scheduler"},
      // Due: the fire time has passed but it has not fired yet.
      {R"({"minute":"0","hour":"7"})", "2026-03-05T07:00:00Z", true, "UTC", false,
       "Daily at 7:00 AM UTC (no time zone set)", "Thu Mar 5, 7:00 AM UTC", "due", ""},
      {R"({"minute":"0","hour":"7","business_days":"abc"})", std::nullopt, false, "UTC", false,
       "Daily at 7:00 AM UTC (no time zone set), ABC business days only", std::nullopt, "disabled",
       ""},
  };
  for (const Case& c : cases) {
    store::Job job = Batch();
    job.ScheduleType = "cron";
    job.ScheduleConfig = c.config;
    job.Enabled = c.enabled;
    Service::NextRuns next;
    // A time at or before kNow is how a case asks for the due state: 07:00 against an observation
    // at 08:00 has passed without being replaced by a later fire.
    if (c.next) next[job.ID] = At(*c.next);
    Schedule s = internal::ScheduleBlock(job, kNow, next);
    EXPECT_EQ(s.TZ, c.tz) << c.config;
    EXPECT_EQ(s.TZExplicit, c.tz_explicit) << c.config;
    EXPECT_EQ(s.Human, c.human) << c.config;
    EXPECT_EQ(s.NextRunLocal, c.local) << c.config;
    EXPECT_EQ(s.State, c.state) << c.config;
    EXPECT_EQ(s.Detail, c.detail) << c.config;
    // For an enabled job the state is attributed to the scheduler even if no next run is known;
    // for a disabled one the job's own settings are the source.
    EXPECT_EQ(s.Source, c.enabled ? "scheduler" : "job_config") << c.config;
  }
  // A manual job has neither a schedule nor a zone, so the zone must be absent and not default to
  // UTC as it does for a cron job without one.
  store::Job manual = Batch();
  Schedule m = internal::ScheduleBlock(manual, kNow, {});
  EXPECT_EQ(m.State, "not_applicable");
  EXPECT_EQ(m.Human, "Manual");
  EXPECT_FALSE(m.TZ.has_value());
  store::Job interval = Batch();
  interval.ScheduleType = "interval";
  interval.ScheduleConfig = R"({"seconds":300})";
  // The next run is 300 seconds after kNow. It is given so that the missing local time below
  // cannot be explained by a missing fire time.
  Schedule i = internal::ScheduleBlock(interval, kNow, {{interval.ID, At("2026-03-05T08:05:00Z")}});
  EXPECT_FALSE(i.TZ.has_value());
  EXPECT_FALSE(i.NextRunLocal.has_value());  // only cron jobs read a zone
  EXPECT_EQ(i.Human, "Every 5 minutes");
}

// --- Run history pages and lists, over a real store ---

TEST(ValidateLimit, Table) {
  // Pairs a raw text with the expected limit, or with nothing where it must be refused. The values
  // 1 and 200 are the accepted ends of the range and 0 and 201 their refused neighbours. A plus
  // sign is accepted but a leading space is not.
  const std::pair<const char*, std::optional<int64_t>> cases[] = {
      {"", 50},
      {"200", 200},
      {"1", 1},
      {"+7", 7},
      {"201", std::nullopt},
      {"0", std::nullopt},
      {"-3", std::nullopt},
      {"abc", std::nullopt},
      {" 5", std::nullopt},
  };
  for (const auto& [raw, want] : cases) {
    auto got = ValidateLimit(raw);
    if (want) {
      // -1 can never be a valid limit, so an unexpected refusal shows up as an ordinary mismatch
      // instead of an access to a missing value.
      EXPECT_EQ(got.value_or(-1), *want) << raw;
    } else {
      ASSERT_FALSE(got.has_value()) << raw;
      EXPECT_TRUE(got.error().Is(ErrInvalidLimit));
      EXPECT_EQ(got.error().message(), "limit must be an integer between 1 and 200");
    }
  }
}

TEST(Cursor, RoundTripAndRefusals) {
  // Lengths of one, two and three bytes cover the possible remainders of base64, which encode to
  // 2, 3 and 4 characters without padding. The last id has the usual shape of a UUID.
  for (std::string id : {"a", "ab", "abc", "0f3c9a2e-1b7d-4c55-9d2a-6e1f00a7b3c4"}) {
    auto back = DecodeCursor(EncodeCursor(id));
    ASSERT_TRUE(back.has_value()) << id;
    EXPECT_EQ(*back, id);
  }
  // Pins the encoding itself, since a round trip alone would also pass with another alphabet. The
  // 16 bits of "ab" split into 6, 6 and 4, the last group filled up with two zero bits, giving Y,
  // W and I.
  EXPECT_EQ(EncodeCursor("ab"), "r1.YWI");
  // Refused are an empty payload, a missing or different prefix, padding, a single character,
  // which carries just 6 bits and so no whole byte, a plus sign from the standard alphabet, and a
  // payload of 88 characters, which would stand for 66 bytes.
  for (std::string bad : std::vector<std::string>{"r1.", "YWI", "r2.YWI", "r1.YWI=", "r1.Y",
                                                  "r1.YW+I", "r1." + std::string(88, 'A')}) {
    auto got = DecodeCursor(bad);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_TRUE(got.error().Is(ErrInvalidCursor));
  }
}

TEST(RunEntries, OutcomesAndDurations) {
  store::Run r = Row("r", "skipped", "2026-03-05T07:00:00Z");
  // A skipped dispatch never ran, so it is marked by its type and has no outcome, although Row
  // gave it a finish time.
  RunEntry e = ToRunEntry(r);
  EXPECT_EQ(e.Type, "dispatch_skip");
  EXPECT_EQ(e.Outcome, "");
  e = ToRunEntry(Row("r", "running", "2026-03-05T07:00:00Z"));
  EXPECT_EQ(e.Outcome, "");
  // A running row has no finish time, and its duration must then be absent; a zero would read as a
  // run that ended at once.
  EXPECT_EQ(e.DurationS, std::nullopt);
  e = ToRunEntry(Row("r", "killed", "2026-03-05T07:00:00Z"));
  EXPECT_EQ(e.Outcome, "cancelled");
  EXPECT_EQ(e.OutcomeReason, "operator_resolved");
  // Halves round away from zero: 2500 ms become 3 and -2500 ms become -3, while 2400 ms become 2.
  // A negative value arises when the finish is earlier than the start, as after a change of the
  // system clock; it is kept and not clamped to zero.
  for (const auto& [ms, want] : {std::pair{2500, 3}, {2400, 2}, {-2500, -3}, {0, 0}}) {
    r.FinishedAt = r.StartedAt + std::chrono::milliseconds(ms);
    EXPECT_EQ(DurationSeconds(r), want) << ms;
  }
}

// Drives the service through its public calls over a database file. It has neither dispatcher nor
// clock, so open runs stay unverified and no job has a next run; the fixed time makes the
// documents comparable as text.
class StoreBacked : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = store::Open(dir_.Join("vellicor.db"));
    ASSERT_TRUE(st.has_value());
    store_ = *st;
    svc_ =
        std::make_unique<status::Service>(*store_, nullptr, nullptr, Agent{"0.3.41", "host", kNow});
    svc_->WithNow([] { return kNow; });
  }
  std::string AddJob(const std::string& name) {
    store::Job j = Batch();
    // The fixed id from Batch would collide between jobs. With it cleared, CreateJob assigns one
    // and writes it back into j, which is what gets returned.
    j.ID.clear();
    j.Name = name;
    EXPECT_TRUE(store_->CreateJob(j).has_value());
    return j.ID;
  }
  // The minute is counted from kNow and decides the order of the runs, whatever the order of
  // insertion. The new id is read back from r after the insert.
  std::string AddRun(const std::string& job_id, std::string_view status, int minute) {
    store::Run r;
    r.JobID = job_id;
    r.Status = std::string(status);
    r.TriggeredBy = "api";
    r.StartedAt = kNow + std::chrono::minutes(minute);
    if (status != store::kStatusRunning) r.FinishedAt = r.StartedAt + std::chrono::seconds(1);
    EXPECT_TRUE(store_->CreateRun(r).has_value());
    return r.ID;
  }
  // Members are destroyed in reverse order: first the service, which refers to the store, then the
  // store, then the directory that holds its file. Reordering them would break the rule that the
  // store outlives the service.
  testutil::TempDir dir_;
  std::shared_ptr<store::Store> store_;
  std::unique_ptr<status::Service> svc_;
};

TEST_F(StoreBacked, RunPages) {
  const std::string job = AddJob("a");
  const std::string other = AddJob("b");
  // A finished run of another job. Its id makes a cursor that is well formed and refers to an
  // existing run, which must still be refused for the first job.
  const std::string foreign = AddRun(other, "success", 0);
  auto empty = svc_->Runs(job, "", 50);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->Runs.empty());
  EXPECT_FALSE(empty->NextCursor.has_value());

  std::vector<std::string> ids;
  // The third run is a skipped dispatch, so the pages below also prove that skipped rows take part
  // in the history and count towards the limit.
  for (int i = 0; i < 5; ++i) ids.push_back(AddRun(job, i == 2 ? "skipped" : "success", i));
  // Exactly `limit` runs: one page, no cursor.
  auto all = svc_->Runs(job, "", 5);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->Runs.size(), 5u);
  EXPECT_FALSE(all->NextCursor.has_value());
  // Pages of two, newest first, every run once.
  std::vector<std::string> seen;
  std::string cursor;
  // Five runs in pages of two make 2, 2 and 1, so the first two pages have a cursor and the third
  // has none. If a cursor went missing early, the empty text would start again at the first page
  // and the comparison of seen would fail.
  for (int page = 0; page < 3; ++page) {
    auto p = svc_->Runs(job, cursor, 2);
    ASSERT_TRUE(p.has_value());
    for (const RunEntry& e : p->Runs) seen.push_back(e.RunID);
    EXPECT_EQ(p->NextCursor.has_value(), page < 2);
    cursor = p->NextCursor.value_or("");
  }
  EXPECT_EQ(seen, (std::vector<std::string>{ids[4], ids[3], ids[2], ids[1], ids[0]}));
  EXPECT_NE(ToJSON(*svc_->Runs(job, "", 5)).find(R"("type":"dispatch_skip")"), std::string::npos);

  auto expect_error = [&](const std::string& id, const std::string& c, int64_t limit,
                          const base::Error& want) {
    auto got = svc_->Runs(id, c, limit);
    ASSERT_FALSE(got.has_value()) << c;
    EXPECT_TRUE(got.error().Is(want)) << c << ": " << got.error().message();
  };
  // Each call breaks one thing: a run of another job, a decodable id that no run has, a text that
  // is no cursor, an unknown job, and limits outside the range. The first three share one error,
  // so a client cannot tell them apart.
  expect_error(job, EncodeCursor(foreign), 2, ErrInvalidCursor);
  expect_error(job, EncodeCursor("gone"), 2, ErrInvalidCursor);
  expect_error(job, "nonsense", 2, ErrInvalidCursor);
  expect_error("no-such-job", "", 2, ErrJobNotFound);
  expect_error("no-such-job", "", 0, ErrInvalidLimit);  // the limit is judged first
  expect_error(job, "", 201, ErrInvalidLimit);
}

TEST_F(StoreBacked, ListAndGet) {
  // An empty store is an answer and not an error. This call also fills the service's snapshot with
  // no jobs, so the later list must notice the rows added in between.
  auto none = svc_->List();
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->Jobs.empty());
  EXPECT_FALSE(none->Truncated);
  const std::string text = ToJSON(*none);
  // Compared as literal text because the order of the keys is part of the document's format. The
  // tail with the executable actions is looked for separately, which leaves the capabilities
  // between the two parts unpinned.
  EXPECT_TRUE(base::HasPrefix(
      text,
      R"({"schema":"vellicor.job_status_list/v1","observed_at":"2026-03-05T08:00:00Z","agent":{"version":"0.3.41","hostname":"host","daemon_started_at":"2026-03-05T08:00:00Z"},"capabilities":{"status_schema":1,)"))
      << text;
  EXPECT_NE(
      text.find(
          R"("executable_actions":["run_now","stop_run","start_service","stop_service","restart_service"]},"jobs":[],"truncated":false})"),
      std::string::npos)
      << text;

  const std::string a = AddJob("a");
  const std::string b = AddJob("b");
  AddJob("c");
  // The failed run is stored first but started a minute later than the successful one. Expecting
  // "failed" below thus proves that the newest run is chosen by start time and not by order of
  // insertion. The skipped dispatch is newer still and must not take the outcome's place.
  AddRun(a, "failed", 1);
  AddRun(a, "success", 0);
  AddRun(a, "skipped", 2);
  AddRun(b, "running", 3);
  // With three jobs and a limit of two, the list keeps a and b by name, drops c and reports itself
  // truncated.
  svc_->WithMaxJobs(2);
  auto list = svc_->List();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->Jobs.size(), 2u);
  EXPECT_TRUE(list->Truncated);
  // The list's derivation agrees with the single document of each job.
  for (const JobStatus& js : list->Jobs) {
    auto one = svc_->Get(js.Job.ID);
    ASSERT_TRUE(one.has_value());
    json::Writer w1, w2;
    // List reads from its snapshot and Get by separate queries for one job, so equal text shows
    // that the two ways of collecting rows agree. The fixed clock is needed here, as the
    // observation time is part of the record.
    AppendJSON(w1, js);
    AppendJSON(w2, one->Status);
    EXPECT_EQ(w1.str(), w2.str());
  }
  EXPECT_EQ(list->Jobs[0].Outcome->State, "failed");  // the newest finished run
  EXPECT_TRUE(list->Jobs[0].LastDispatchSkip.has_value());
  EXPECT_EQ(list->Jobs[1].Lifecycle.State, "unknown");  // no supervisor: unverified

  auto missing = svc_->Get("no-such-job");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(ErrJobNotFound));
}

// Guards the snapshot's refresh: a write that does not go through the service's own store must
// still change the data version that List compares.
TEST_F(StoreBacked, ListFollowsARepairMadeOutsideTheDaemon) {
  const std::string job = AddJob("a");
  const std::string run = AddRun(job, "failed", 1);
  // This first list matters beyond its checks, since it leaves a snapshot with the failed run for
  // the second list to outdate.
  auto before = svc_->List();
  ASSERT_TRUE(before.has_value());
  ASSERT_EQ(before->Jobs.size(), 1u);
  EXPECT_EQ(before->Jobs[0].Outcome->State, "failed");

  // The row repaired by another connection, as with the sqlite3 shell.
  {
    auto conn = store::sqlite::Connection::Open(dir_.Join("vellicor.db"));
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    {
      // The inner block ends the statement's life before the connection is closed; SQLite refuses
      // a plain close while a prepared statement is still open.
      auto q = (*conn)->Prepare("UPDATE runs SET status = 'success' WHERE id = ?");
      ASSERT_TRUE(q.has_value());
      (*q)->BindText(1, run);
      ASSERT_TRUE((*q)->Step().has_value());
    }
    ASSERT_TRUE((*conn)->Close().has_value());
  }
  auto after = svc_->List();
  ASSERT_TRUE(after.has_value());
  ASSERT_EQ(after->Jobs.size(), 1u);
  EXPECT_EQ(after->Jobs[0].Outcome->State, "succeeded") << "the list kept the stale row";
  // Get queries the rows on each call and does not use the snapshot, so it serves here as the
  // reference for what the store now holds.
  EXPECT_EQ(svc_->Get(job)->Status.Outcome->State, "succeeded");
}

}  // namespace
}  // namespace vellicor::status
