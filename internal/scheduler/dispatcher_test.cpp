// The dispatcher's rules over a real SQLite store, with a scripted executor
// whose runs last until the test ends them. Real processes: see the
// executor's tests.
#include "internal/scheduler/dispatcher.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "internal/base/clock.h"
#include "internal/base/text.h"
#include "internal/runlog/runlog.h"
#include "internal/testutil/testutil.h"

namespace vellicor::scheduler {
namespace {

using namespace std::chrono_literals;
using testutil::Eventually;
using testutil::LogCapture;

// Runs that last until released (or their context is cancelled), and
// processes whose inspection the test decides.
class FakeExecutor : public Executor, public ProcessController {
 public:
  // One record per Execute call, appended in the order the calls arrive. Tests take the newest run
  // from calls().back() and compare calls().size() to show that nothing else started.
  struct Call {
    std::string job_id;
    std::string run_id;
    std::string owner_token;
  };

  // Blocks the dispatcher's thread for the whole run. It takes a scripted PID if one is queued,
  // reports it, records the call, then waits until Finish or StopProcess stores a result under
  // this run's ID or the context ends.
  ExecResult Execute(const base::Context& ctx, const store::Job& job,
                     const std::string& owner_token, const OnStartFn& on_start) override {
    const std::string run_id = runlog::RunID(ctx);
    int64_t pid = 0;
    {
      // The lock covers just the queue and is released before on_start runs, because that callback
      // belongs to the dispatcher and should not run while the fake's mutex is held. PIDs go out
      // first in, first out, so a test with two runs awaits the first call before it dispatches
      // the second.
      std::lock_guard<std::mutex> lock(mu_);
      if (!pids_.empty()) {
        pid = pids_.front();
        pids_.pop_front();
      }
    }
    // Reported before the call is visible, so a test that saw the call also
    // sees the process.
    if (pid > 0 && on_start) on_start({pid, "linux-v1:1:test"});
    {
      std::lock_guard<std::mutex> lock(mu_);
      calls_.push_back({job.ID, run_id, owner_token});
      cv_.notify_all();
    }
    // Cancelling the context does not touch cv_ by itself, so this callback wakes the wait below.
    // It takes mu_ so that the wake-up cannot slip in between the wait's check and its sleep. The
    // registration is made before this thread locks mu_ again, since the mutex is not recursive.
    base::DoneRegistration wake = ctx.OnDone([this] {
      std::lock_guard<std::mutex> lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu_);
    // The result may be stored before this wait begins; the predicate then holds at once and
    // nothing is lost.
    cv_.wait(lock, [&] { return results_.contains(run_id) || ctx.Done(); });
    // A stored result wins over cancellation when both are there. A run that was cancelled and has
    // no result ends with -1 and ErrCanceled.
    if (auto it = results_.find(run_id); it != results_.end()) return it->second;
    return {-1, base::ErrCanceled};
  }

  // Answers from the scripted table. A PID without an entry yields a default inspection, which the
  // tests use as "process gone"; a run without a PID is looked up as 0 and ends up there too.
  base::Result<store::ProcessInspection> InspectProcess(const store::Run& run) override {
    std::function<void(const store::Run&)> hook;
    {
      // The hook is copied out and called with mu_ released, so it may take its time or call
      // setters of this class. The table is read after the hook returned, so what the hook changes
      // there shows in this same inspection.
      std::lock_guard<std::mutex> lock(mu_);
      ++inspections_;
      hook = on_inspect_;
    }
    if (hook) hook(run);
    std::lock_guard<std::mutex> lock(mu_);
    auto it = processes_.find(run.PID.value_or(0));
    if (it == processes_.end()) return store::ProcessInspection{};
    return it->second;
  }

  base::Status StopProcess(const base::Context&, const store::Job&,
                           const store::Run& run) override {
    std::lock_guard<std::mutex> lock(mu_);
    // Recorded before the scripted failure is checked, so stopped() lists attempts, including
    // those that returned an error.
    stopped_.push_back(run.ID);
    if (!stop_result_) return stop_result_;
    // The process ends: its run returns as a killed process would.
    processes_.erase(run.PID.value_or(0));
    // This is the result the run's blocked Execute picks up: exit code -1 without an error. For a
    // row that no Execute holds, the entry just stays in the map.
    results_[run.ID] = {-1, std::nullopt};
    cv_.notify_all();
    return {};
  }

  // The next Execute reports a process with this PID.
  void NextPID(int64_t pid) {
    // One PID serves one Execute. With the queue empty the run reports no process, which is how
    // tests get a run that is in flight without a PID.
    std::lock_guard<std::mutex> lock(mu_);
    pids_.push_back(pid);
  }
  void SetProcess(int64_t pid, base::Result<store::ProcessInspection> inspection) {
    // Replaces an earlier answer for the same PID. The value may be an error, which makes the
    // inspection itself fail.
    std::lock_guard<std::mutex> lock(mu_);
    processes_.insert_or_assign(pid, std::move(inspection));
  }
  void SetStopResult(base::Status st) {
    // The setting stays for later stops until it is replaced, so a test that needs working stops
    // makes them before setting a failure.
    std::lock_guard<std::mutex> lock(mu_);
    stop_result_ = std::move(st);
  }
  void OnInspect(std::function<void(const store::Run&)> hook) {
    std::lock_guard<std::mutex> lock(mu_);
    on_inspect_ = std::move(hook);
  }
  // Ends the run.
  void Finish(const std::string& run_id, ExecResult result = {0, std::nullopt}) {
    // May come before or after the run starts waiting, since the result is kept under the run's
    // ID. Finishing a run that has already returned changes nothing for it, which lets TearDown
    // finish every recorded run again.
    std::lock_guard<std::mutex> lock(mu_);
    results_[run_id] = std::move(result);
    cv_.notify_all();
  }
  // The count n covers the calls since the fixture was built, not since the last wait. Tests with
  // several runs therefore pass a running total. Returns false after 10 seconds of real time.
  bool AwaitCalls(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return calls_.size() >= n; });
  }
  // Returns a copy, so a test can walk the list while other threads append to it.
  std::vector<Call> calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  std::vector<std::string> stopped() const {
    std::lock_guard<std::mutex> lock(mu_);
    return stopped_;
  }
  int inspections() const {
    std::lock_guard<std::mutex> lock(mu_);
    return inspections_;
  }

 private:
  // Guards the members below. Execute runs on the dispatcher's threads while the test thread
  // scripts and reads them.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
  std::deque<int64_t> pids_;
  // Results by run ID. Entries are not erased, so a late Execute for a finished run returns at
  // once.
  std::map<std::string, ExecResult> results_;
  std::map<int64_t, base::Result<store::ProcessInspection>> processes_;
  std::vector<std::string> stopped_;
  // Holds success until SetStopResult changes it.
  base::Status stop_result_;
  std::function<void(const store::Run&)> on_inspect_;
  int inspections_ = 0;
};

// An executor without process control.
class PlainExecutor : public Executor {
 public:
  // Ends at once with exit code 0 and reports no process. The class does not derive from
  // ProcessController, so a dispatcher built on it can neither inspect nor stop a process.
  ExecResult Execute(const base::Context&, const store::Job&, const std::string&,
                     const OnStartFn&) override {
    return {0, std::nullopt};
  }
};

// Gives each test a fresh database file, a store on it, and a dispatcher driven by the fake
// executor. Runs stay active until the test ends them, so overlap, stop and shutdown rules can be
// checked without racing a real process.
class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = store::Open(dir_.Join("vellicor.db"));
    // A fatal failure here makes GoogleTest skip the test body but still call TearDown, which
    // copes with a dispatcher_ that was not created.
    ASSERT_TRUE(st.has_value()) << st.error().message();
    store_ = *st;
    dispatcher_ = std::make_unique<Dispatcher>(*store_, exec_);
  }
  void TearDown() override {
    // Ends every run that is still held, then the dispatcher.
    for (const auto& call : exec_.calls()) exec_.Finish(call.run_id);
    dispatcher_.reset();
  }

  // Stores an enabled job with a manual schedule, so it runs when a test dispatches it. The
  // returned copy is what tests pass to Dispatch, and its ID is the one the store knows. The
  // defaults describe a plain batch job that is not restarted.
  store::Job MakeJob(std::string name, std::string overlap, std::string kind = "batch",
                     std::string restart = "never", bool singleton = false) {
    store::Job job;
    job.Name = std::move(name);
    job.TriggerType = "command";
    job.Command = "true";
    job.ScheduleType = "manual";
    job.OverlapPolicy = std::move(overlap);
    job.Kind = std::move(kind);
    job.RestartPolicy = std::move(restart);
    job.Singleton = singleton;
    job.Enabled = true;
    EXPECT_TRUE(store_->CreateJob(job).has_value());
    return job;
  }

  std::vector<store::Run> Runs(const store::Job& job) {
    // Reads at most 100 rows, well above what a test creates for one job. If the listing fails,
    // the test is marked failed and an empty list is returned so that the caller can go on.
    auto runs = store_->ListRunsForJob(job.ID, 100);
    EXPECT_TRUE(runs.has_value());
    return runs ? *runs : std::vector<store::Run>{};
  }
  int Count(const store::Job& job, std::string_view status) {
    int n = 0;
    for (const auto& r : Runs(job)) n += r.Status == status;
    return n;
  }
  store::Run GetRun(const std::string& id) {
    auto run = store_->GetRun(id);
    // A missing row marks the test failed and yields an empty Run, so the comparisons that follow
    // fail too instead of reading an absent value.
    EXPECT_TRUE(run.has_value()) << id;
    return run ? *run : store::Run{};
  }
  // A "running" row as an earlier daemon would have left it.
  store::Run PriorRun(const store::Job& job, std::optional<int64_t> pid,
                      base::Time started = base::Time::Now(), std::string status = "running") {
    // The row goes straight into the store, so the dispatcher has no entry for it among its active
    // runs. With a PID but no SetProcess for it, the process counts as gone.
    store::Run run;
    run.JobID = job.ID;
    run.Status = "running";
    run.TriggeredBy = "scheduler";
    run.StartedAt = started;
    EXPECT_TRUE(store_->CreateRun(run).has_value());
    if (pid) {
      EXPECT_TRUE(store_->SetRunProcess(run.ID, *pid, "linux-v1:7:old").has_value());
    }
    // The row is created as "running" and moved to "orphaned" afterwards through the store's own
    // transition. Another value of the status argument has no effect.
    if (status == "orphaned") {
      EXPECT_TRUE(store_->MarkRunOrphaned(run.ID).has_value());
    }
    // Reads the row back, since the PID, identity and status were set after the local copy was
    // made.
    return GetRun(run.ID);
  }
  // Waits for the dispatcher to hold no active or pending run of the job, which tests need before
  // they read a run's final row. ASSERT leaves only this helper, so on a timeout the test body
  // carries on, marked as failed.
  void WaitIdle(const store::Job& job) {
    ASSERT_TRUE(dispatcher_->WaitIdle(base::Context::Background().WithTimeout(10s), job.ID));
  }

  // Members are destroyed in reverse order: the dispatcher goes before the executor and the store
  // it refers to, and the directory goes last, after the database file in it is no longer used.
  testutil::TempDir dir_;
  std::shared_ptr<store::Store> store_;
  FakeExecutor exec_;
  std::unique_ptr<Dispatcher> dispatcher_;
};

// Holds one run active per case and dispatches twice more. The last two rows show that "allow"
// gives way: a singleton or a service is refused a second run whatever its overlap policy says.
TEST_F(DispatcherTest, OverlapPoliciesAnswerAndRecordAsDocumented) {
  struct Case {
    std::string overlap;
    bool singleton;
    std::string kind;
    // Answers of the second and third Dispatch while the first run is active.
    std::string second, third;
    // Rows with status "skipped" after the three calls. For "queue" it is 1: the second call takes
    // the single follow-up place and writes no such row, and the third finds the place taken.
    int skipped_rows;
  } cases[] = {
      {"skip", false, "batch", "skipped", "skipped", 2},
      {"queue", false, "batch", "queued", "skipped", 1},
      {"allow", false, "batch", "triggered", "triggered", 0},
      {"allow", true, "batch", "skipped", "skipped", 2},
      {"allow", false, "service", "skipped", "skipped", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.overlap + (c.singleton ? " singleton " : " ") + c.kind);
    store::Job job = MakeJob("job-" + c.overlap + std::to_string(c.singleton) + c.kind, c.overlap,
                             c.kind, "never", c.singleton);
    // The executor is shared by the cases, so later waits count from here.
    const size_t calls_before = exec_.calls().size();
    DispatchResult first = dispatcher_->Dispatch(job, "scheduler");
    EXPECT_EQ(first.Status, "triggered");
    EXPECT_FALSE(first.RunID.empty());
    EXPECT_EQ(first.Message, "");
    DispatchResult second = dispatcher_->Dispatch(job, "api");
    DispatchResult third = dispatcher_->Dispatch(job, "supervisor");
    EXPECT_EQ(second.Status, c.second);
    EXPECT_EQ(third.Status, c.third);
    if (c.second == "skipped") {
      EXPECT_EQ(second.Message, "Job was running and overlap_policy prevented a new run");
    }
    if (c.second == "queued") {
      EXPECT_EQ(second.Message, "Job is already running; one follow-up run was queued");
    }
    EXPECT_EQ(Count(job, "skipped"), c.skipped_rows);
    for (const DispatchResult& r : {first, second, third}) {
      // Refused and queued answers carry no run ID, so this ends just the runs that started: three
      // for plain "allow", one for the others.
      if (!r.RunID.empty()) exec_.Finish(r.RunID);
    }
    if (c.second == "queued") {
      // The follow-up starts once the first run ended.
      ASSERT_TRUE(exec_.AwaitCalls(calls_before + 2));
      // The follow-up keeps the trigger of the call that queued it, "api", and not that of the
      // refused third call, "supervisor".
      EXPECT_EQ(GetRun(exec_.calls().back().run_id).TriggeredBy, "api");
      exec_.Finish(exec_.calls().back().run_id);
    }
    if (c.skipped_rows > 0) {
      // The skipped row carries the caller's trigger and no exit code.
      for (const auto& r : Runs(job)) {
        if (r.Status != "skipped") continue;
        EXPECT_TRUE(r.TriggeredBy == "api" || r.TriggeredBy == "supervisor");
        EXPECT_FALSE(r.ExitCode.has_value());
        EXPECT_FALSE(r.PID.has_value());
        EXPECT_EQ(r.FinishedAt, r.StartedAt);
      }
    }
    WaitIdle(job);
  }
}

TEST_F(DispatcherTest, QueuedFollowUpRunsOnceWithItsTrigger) {
  store::Job job = MakeJob("queued", "queue");
  DispatchResult first = dispatcher_->Dispatch(job, "scheduler");
  ASSERT_EQ(dispatcher_->Dispatch(job, "api").Status, "queued");
  ASSERT_EQ(dispatcher_->Dispatch(job, "api").Status, "skipped");
  ASSERT_TRUE(exec_.AwaitCalls(1));
  // Exit code 3 makes the first run fail, which shows that the follow-up does not depend on its
  // success.
  exec_.Finish(first.RunID, {3, std::nullopt});
  ASSERT_TRUE(exec_.AwaitCalls(2));
  const auto calls = exec_.calls();
  ASSERT_EQ(calls.size(), 2u);
  store::Run follow = GetRun(calls[1].run_id);
  EXPECT_EQ(follow.TriggeredBy, "api");
  EXPECT_EQ(follow.Status, "running");
  exec_.Finish(calls[1].run_id);
  // The first run's row is checked after the job went idle, when the ends of both runs have been
  // recorded.
  WaitIdle(job);
  store::Run done = GetRun(first.RunID);
  EXPECT_EQ(done.Status, "failed");
  EXPECT_EQ(done.ExitCode, 3);
  EXPECT_EQ(GetRun(calls[1].run_id).Status, "success");
  EXPECT_EQ(exec_.calls().size(), 2u);
}

TEST_F(DispatcherTest, AllowJobNeverConsultsPriorRows) {
  store::Job job = MakeJob("allow", "allow");
  // A live, owned prior run would block a guarded job; "allow" ignores it.
  PriorRun(job, 4242);
  exec_.SetProcess(4242, store::ProcessInspection{true, true});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(dispatcher_->Dispatch(job, "api").Status, "triggered");
  EXPECT_EQ(exec_.inspections(), 0);
  // Dispatch can return "triggered" before the run reaches the executor, so the three calls are
  // awaited and not just counted.
  ASSERT_TRUE(exec_.AwaitCalls(3));
}

TEST_F(DispatcherTest, PriorRowsAreSettledOrBlock) {
  LogCapture logs;
  // Proven dead (no such process), then a newest row that cannot be
  // verified ahead of an older live owned one: the newest verdict speaks.
  store::Job job = MakeJob("prior", "skip");
  // Three rows, oldest first: PID 100 is alive and owned, PID 101 has no scripted process and
  // counts as dead, and the newest has no PID to check. One Dispatch settles the dead row, leaves
  // the other two running and answers for the newest.
  store::Run older_live = PriorRun(job, 100, base::Time::Now() - 30min);
  store::Run dead = PriorRun(job, 101, base::Time::Now() - 20min);
  store::Run unknown = PriorRun(job, std::nullopt, base::Time::Now() - 10min);
  exec_.SetProcess(100, store::ProcessInspection{true, true});
  DispatchResult r = dispatcher_->Dispatch(job, "scheduler");
  EXPECT_EQ(r.Status, "skipped");
  EXPECT_EQ(r.Message,
            "A prior run for this job could not be verified as finished; resolve it (POST "
            "/api/runs/{id}/resolve) or retry once its process exits");
  EXPECT_EQ(GetRun(dead.ID).Status, "interrupted");
  EXPECT_FALSE(GetRun(dead.ID).ExitCode.has_value());
  EXPECT_TRUE(logs.Contains("scheduler: job \"prior\" -- prior run " + dead.ID +
                            " (running) is positively dead; cleared"));
  EXPECT_EQ(GetRun(unknown.ID).Status, "running");
  EXPECT_EQ(GetRun(older_live.ID).Status, "running");
  EXPECT_EQ(Count(job, "skipped"), 1);
  // A refused dispatch writes its "skipped" row but does not reach the executor.
  EXPECT_TRUE(exec_.calls().empty());

  struct Case {
    store::ProcessInspection inspection;
    std::string message;
  } cases[] = {
      {{true, true}, "A live process for this job is still running; not launching a duplicate"},
      {{true, false},
       "A process matching this job's last run is still alive but its ownership cannot be "
       "verified; not launching a duplicate"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // n is raised while the name is built, so the first case is "blocked-0" with PID 501 and the
    // second "blocked-1" with PID 502.
    store::Job other = MakeJob("blocked-" + std::to_string(n++), "skip", "service", "never", true);
    PriorRun(other, 500 + n);
    exec_.SetProcess(500 + n, c.inspection);
    EXPECT_EQ(dispatcher_->Dispatch(other, "scheduler").Message, c.message);
  }
}

TEST_F(DispatcherTest, OrphanResolvedMeanwhileDoesNotBlockTheStart) {
  store::Job job = MakeJob("orphan-race", "skip");
  // PID 300 has no scripted process, so the inspection finds it dead, after the hook below has
  // already resolved the row.
  store::Run orphan = PriorRun(job, 300, base::Time::Now(), "orphaned");
  // Another request resolves the orphan while this dispatch judges it.
  exec_.OnInspect(
      [this, id = orphan.ID](const store::Run&) { (void)store_->ResolveRun(id, "killed"); });
  DispatchResult r = dispatcher_->Dispatch(job, "api");
  EXPECT_EQ(r.Status, "triggered");
  // The other request's "killed" stands; the dispatch did not overwrite it with its own
  // "interrupted".
  EXPECT_EQ(GetRun(orphan.ID).Status, "killed");
}

TEST_F(DispatcherTest, BootTimeSettlesRowsOfAnEarlierBootOnly) {
  const base::Time boot = base::Time::Now() - 1h;
  store::Job job = MakeJob("reboot", "skip", "batch", "never", true);
  // The start lies 61 seconds before boot, and the copy below lies 59 seconds before it. The two
  // values bracket the one-minute margin: the first is proven dead by the boot time alone, while
  // the second still depends on inspecting its PID.
  store::Run before = PriorRun(job, 77, boot - 61s);
  exec_.SetProcess(77, store::ProcessInspection{true, false});  // PID reused after the reboot

  // Without a boot time, the row blocks.
  EXPECT_EQ(dispatcher_->Dispatch(job, "scheduler").Status, "skipped");
  EXPECT_EQ(GetRun(before.ID).Status, "running");

  dispatcher_->SetBootTime(boot);
  EXPECT_EQ(dispatcher_->InspectRun(&before), RunLivenessDead);
  // Changed in memory only. The stored row keeps its start of boot - 61s, so the Dispatch below
  // can settle it.
  store::Run within_margin = before;
  within_margin.StartedAt = boot - 59s;
  EXPECT_EQ(dispatcher_->InspectRun(&within_margin), RunLivenessLiveUnowned);
  EXPECT_EQ(dispatcher_->Dispatch(job, "scheduler").Status, "triggered");
  EXPECT_EQ(GetRun(before.ID).Status, "interrupted");
  // A null run is accepted and judged unknown.
  EXPECT_EQ(dispatcher_->InspectRun(nullptr), RunLivenessUnknown);
}

TEST_F(DispatcherTest, HttpRunLivenessFollowsTheDispatchersOwnTable) {
  store::Job job = MakeJob("http", "skip");
  store::JobPatch patch;
  patch.TriggerType = "http";
  ASSERT_TRUE(store_->UpdateJob(job.ID, patch).has_value());
  // Dispatch is handed this copy of the job, so it has to match the patched row.
  job.TriggerType = "http";
  store::Run stale = PriorRun(job, std::nullopt);
  // An HTTP run has no process to look for. A row that is not among the dispatcher's active runs
  // cannot be in progress here, so it is dead.
  EXPECT_EQ(dispatcher_->InspectRun(&stale), RunLivenessDead);

  DispatchResult r = dispatcher_->Dispatch(job, "api");
  ASSERT_EQ(r.Status, "triggered");
  EXPECT_EQ(GetRun(stale.ID).Status, "interrupted");
  store::Run held = GetRun(r.RunID);
  // While the dispatcher holds the run it is not dead, yet there is no process that could prove it
  // alive, so the answer is unknown. The same copy is judged dead below, once the run has left the
  // table.
  EXPECT_EQ(dispatcher_->InspectRun(&held), RunLivenessUnknown);
  auto info = dispatcher_->ActiveRun(job.ID, r.RunID);
  ASSERT_TRUE(info.has_value());
  EXPECT_FALSE(info->ProcessRecorded);
  EXPECT_FALSE(info->Stopping);
  exec_.Finish(r.RunID);
  WaitIdle(job);
  EXPECT_EQ(dispatcher_->InspectRun(&held), RunLivenessDead);
  EXPECT_FALSE(dispatcher_->ActiveRun(job.ID, r.RunID).has_value());
}

TEST_F(DispatcherTest, FailedRowCreationStartsNothing) {
  LogCapture logs;
  store::Job ghost;  // names no job: the row's foreign key fails
  ghost.ID = "no-such-job";
  ghost.Name = "ghost";
  ghost.TriggerType = "command";
  ghost.Command = "true";
  // With "allow" no prior rows are consulted, so the dispatch gets as far as inserting the run's
  // row, which is where it is meant to fail.
  ghost.OverlapPolicy = "allow";
  ghost.Kind = "batch";
  DispatchResult r = dispatcher_->Dispatch(ghost, "api");
  EXPECT_EQ(r.Status, "skipped");
  EXPECT_TRUE(base::HasPrefix(r.Message, "Could not record the run: ")) << r.Message;
  EXPECT_TRUE(r.RunID.empty());
  EXPECT_TRUE(logs.Contains("scheduler: create run for job ghost: "));
  // The reservation was returned: the job is idle and nothing ran.
  ASSERT_TRUE(dispatcher_->WaitIdle(base::Context::Background().WithTimeout(1s), ghost.ID));
  EXPECT_TRUE(exec_.calls().empty());
}

TEST_F(DispatcherTest, ProcessIsRecordedAndFailuresAreLogged) {
  LogCapture logs;
  store::Job job = MakeJob("recorded", "skip");
  exec_.NextPID(4321);
  DispatchResult r = dispatcher_->Dispatch(job, "api");
  // The fake reports the PID before it records the call, so the dispatcher knows the process from
  // here on. The row gets it later, hence the polling below.
  ASSERT_TRUE(exec_.AwaitCalls(1));
  // Written with the other processes reported meanwhile, soon after.
  store::Run run;
  EXPECT_TRUE(Eventually([&] {
    run = GetRun(r.RunID);
    return run.PID.has_value();
  }));
  EXPECT_EQ(run.PID, 4321);
  EXPECT_EQ(run.ProcessIdentity, "linux-v1:1:test");
  EXPECT_FALSE(run.OwnerToken.empty());
  EXPECT_EQ(exec_.calls()[0].owner_token, run.OwnerToken);
  // The optional can be read without a check because the run is still held and therefore listed as
  // active.
  EXPECT_TRUE(dispatcher_->ActiveRun(job.ID, r.RunID)->ProcessRecorded);
  // An error from the executor marks the run "failed" and is logged with its text; the exit code
  // -1 is stored as given.
  exec_.Finish(r.RunID, {-1, base::Error("job \"recorded\": start: boom")});
  WaitIdle(job);
  EXPECT_EQ(GetRun(r.RunID).Status, "failed");
  EXPECT_EQ(GetRun(r.RunID).ExitCode, -1);
  EXPECT_TRUE(logs.Contains("scheduler: run " + r.RunID +
                            " of job \"recorded\" failed: job \"recorded\": start: boom"));
  EXPECT_TRUE(
      logs.Contains("job \"recorded\" run " + r.RunID + " finished: status=failed exit_code=-1"));
}

TEST_F(DispatcherTest, ShutdownStopsRunsAndRefusesLaterStarts) {
  store::Job a = MakeJob("a", "skip");
  store::Job b = MakeJob("b", "skip");
  exec_.NextPID(11);
  exec_.NextPID(12);
  exec_.SetProcess(11, store::ProcessInspection{true, true});
  exec_.SetProcess(12, store::ProcessInspection{true, true});
  DispatchResult ra = dispatcher_->Dispatch(a, "api");
  // Awaited before the second dispatch, so that PID 11 goes to job a and PID 12 to job b.
  ASSERT_TRUE(exec_.AwaitCalls(1));
  DispatchResult rb = dispatcher_->Dispatch(b, "api");
  ASSERT_TRUE(exec_.AwaitCalls(2));
  ASSERT_TRUE(dispatcher_->Shutdown(base::Context::Background().WithTimeout(10s)));
  EXPECT_EQ(exec_.stopped().size(), 2u);
  WaitIdle(a);
  WaitIdle(b);
  // Shutdown ends runs as "interrupted", whereas a Stop records the status its caller passed.
  EXPECT_EQ(GetRun(ra.RunID).Status, "interrupted");
  EXPECT_EQ(GetRun(rb.RunID).Status, "interrupted");
  // Unlike a refusal by the overlap rules, a refusal during shutdown writes no "skipped" row, so
  // the count must stay the same.
  const size_t rows = Runs(a).size();
  DispatchResult later = dispatcher_->Dispatch(a, "api");
  EXPECT_EQ(later.Status, "skipped");
  EXPECT_EQ(later.Message, "Scheduler is shutting down");
  EXPECT_EQ(Runs(a).size(), rows);
}

TEST_F(DispatcherTest, NothingStartsOnceShutdownBegan) {
  // A queued follow-up that no stop cleared (the user resolved the running
  // row meanwhile, so Stop found nothing running) must not start after
  // Shutdown.
  store::Job job = MakeJob("resolved", "queue");
  DispatchResult first = dispatcher_->Dispatch(job, "api");
  ASSERT_TRUE(exec_.AwaitCalls(1));
  ASSERT_EQ(dispatcher_->Dispatch(job, "scheduler").Status, "queued");
  // A service whose restart is pending.
  base::FakeClock clock(base::Time::FromUnix(1'700'000'000));
  // Set before the first restart is scheduled, as the timer requires. From here restart delays
  // pass only when the test advances this clock.
  dispatcher_->SetClock(clock);
  store::Job svc = MakeJob("svc", "skip", "service", "always", true);
  DispatchResult s = dispatcher_->Dispatch(svc, "api");
  ASSERT_TRUE(exec_.AwaitCalls(2));
  exec_.Finish(s.RunID);
  // The restart is armed on another thread after the run ended. This polls in real time, for about
  // 5 seconds at least before giving up; the fake clock stands still meanwhile.
  for (int i = 0; i < 5000 && !dispatcher_->RestartPending(svc.ID); ++i) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(dispatcher_->RestartPending(svc.ID));

  // Settles the row behind the dispatcher's back, so Shutdown finds no running row for this job
  // while the follow-up is still queued.
  ASSERT_TRUE(store_->ResolveRun(first.RunID, "killed").has_value());
  ASSERT_TRUE(dispatcher_->Shutdown(base::Context::Background().WithTimeout(10s)));
  EXPECT_FALSE(dispatcher_->RestartPending(svc.ID));
  // The end of the first run is the moment at which its queued follow-up would otherwise start.
  exec_.Finish(first.RunID);
  WaitIdle(job);
  // One minute is far past the one-second delay of a first restart, so a restart that survived
  // Shutdown would show up in the counts below.
  clock.Advance(1min);
  EXPECT_EQ(exec_.calls().size(), 2u);
  EXPECT_EQ(Runs(job).size(), 1u);
  EXPECT_EQ(Runs(svc).size(), 1u);
  // The restart timer may still be on its way out of the clock's wait: the
  // dispatcher goes before the clock does.
  dispatcher_.reset();
}

TEST_F(DispatcherTest, StopInFlightWithoutProcessRecordsAtOnce) {
  store::Job job = MakeJob("inflight", "queue");
  DispatchResult r = dispatcher_->Dispatch(job, "api");
  ASSERT_TRUE(exec_.AwaitCalls(1));
  // Fills the follow-up place, so that the count at the end can show that the stop emptied it.
  ASSERT_EQ(dispatcher_->Dispatch(job, "api").Status, "queued");
  // Nothing reported a process: the stop cancels the run's context and the
  // row holds the stop's status when Stop returns. Whichever finished it,
  // Stop (no exit code) or the cancelled run's own end (-1), it was once.
  ASSERT_TRUE(dispatcher_->Stop(base::Context::Background(), job.ID, "stopped"));
  store::Run run = GetRun(r.RunID);
  EXPECT_EQ(run.Status, "stopped");
  WaitIdle(job);
  const store::Run after = GetRun(r.RunID);
  EXPECT_EQ(after.Status, "stopped");
  // An equal finish time shows that the row was not finished a second time when the run itself
  // ended after the stop.
  EXPECT_EQ(after.FinishedAt, run.FinishedAt);
  EXPECT_TRUE(!after.ExitCode || *after.ExitCode == -1);
  // The queued run was dropped.
  EXPECT_EQ(exec_.calls().size(), 1u);
  EXPECT_TRUE(
      dispatcher_->Stop(base::Context::Background(), job.ID, "stopped").error().Is(ErrNotRunning));
}

TEST_F(DispatcherTest, StopRefusesWhatItCannotProve) {
  // A running row this daemon does not hold, without a PID.
  store::Job nopid = MakeJob("nopid", "skip");
  store::Run row = PriorRun(nopid, std::nullopt);
  // Without a PID nothing can be inspected or signalled. The row becomes "orphaned" instead of
  // being reported as stopped, and the error names the run.
  auto st = dispatcher_->Stop(base::Context::Background(), nopid.ID, "stopped");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrOwnershipUnverified));
  EXPECT_NE(st.error().message().find("run " + row.ID + " has no durable process identity"),
            std::string::npos);
  EXPECT_EQ(GetRun(row.ID).Status, "orphaned");

  // A live process that is not provably the run's: orphaned, no signal.
  store::Job foreign = MakeJob("foreign", "skip");
  store::Run frow = PriorRun(foreign, 600);
  // The two flags are Alive and Owned: some process has this PID, but it is not shown to be the
  // one the run started.
  exec_.SetProcess(600, store::ProcessInspection{true, false});
  st = dispatcher_->Stop(base::Context::Background(), foreign.ID, "stopped");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrOwnershipUnverified));
  EXPECT_EQ(GetRun(frow.ID).Status, "orphaned");
  // Only orphans left, still unprovable: the bare error.
  st = dispatcher_->Stop(base::Context::Background(), foreign.ID, "stopped");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), ErrOwnershipUnverified.message());

  // An inspection that fails: orphaned, the error wrapped with the run.
  store::Job broken = MakeJob("broken", "skip");
  store::Run brow = PriorRun(broken, 601);
  // Kept in a variable because the check below asks whether the returned error still matches this
  // one after the run's ID was wrapped around it.
  const base::Error probe_error("probe failed");
  exec_.SetProcess(601, base::Unexpected(probe_error));
  st = dispatcher_->Stop(base::Context::Background(), broken.ID, "stopped");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(probe_error));
  EXPECT_EQ(st.error().message(), "run " + brow.ID + ": inspect: probe failed");
  EXPECT_EQ(GetRun(brow.ID).Status, "orphaned");

  // A process that cannot be stopped leaves the row running.
  store::Job stubborn = MakeJob("stubborn", "skip");
  store::Run srow = PriorRun(stubborn, 602);
  exec_.SetProcess(602, store::ProcessInspection{true, true});
  // Stays in force for the rest of the test, so this case comes after the others that involve a
  // process.
  exec_.SetStopResult(base::Unexpected(base::Error("still there")));
  st = dispatcher_->Stop(base::Context::Background(), stubborn.ID, "stopped");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "run " + srow.ID + ": stop: still there");
  // The process is known to be ours and still alive, so the row stays "running" and a later Stop
  // can try again. Reconciliation treats the same failure differently and orphans the row.
  EXPECT_EQ(GetRun(srow.ID).Status, "running");
  // One attempt in the whole test: the three refusals before it did not reach StopProcess.
  EXPECT_EQ(exec_.stopped(), std::vector<std::string>{srow.ID});

  EXPECT_TRUE(dispatcher_->Stop(base::Context::Background(), "no-such-id", "stopped")
                  .error()
                  .Is(store::ErrNotFound));
}

TEST_F(DispatcherTest, StopSettlesOrphans) {
  store::Job job = MakeJob("orphans", "skip");
  // PID 700 gets no scripted process and so counts as dead, while 701 is alive and owned.
  store::Run dead = PriorRun(job, 700, base::Time::Now(), "orphaned");
  store::Run owned = PriorRun(job, 701, base::Time::Now(), "orphaned");
  exec_.SetProcess(701, store::ProcessInspection{true, true});
  // Ending a live orphan is a stop: callers must not report that nothing was
  // running. The dead one is settled along with it.
  auto st = dispatcher_->Stop(base::Context::Background(), job.ID, "stopped");
  EXPECT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(GetRun(dead.ID).Status, "stopped");
  EXPECT_EQ(GetRun(owned.ID).Status, "stopped");
  // The dead orphan was settled without a signal; its row still takes the status the caller asked
  // for.
  EXPECT_EQ(exec_.stopped(), std::vector<std::string>{owned.ID});
  // Nothing left: now there is nothing to stop.
  st = dispatcher_->Stop(base::Context::Background(), job.ID, "stopped");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrNotRunning));
}

TEST_F(DispatcherTest, StopOfOrphansAnswersByWhatItDid) {
  struct Case {
    std::string name;
    // Inspections of the orphans' PIDs; a PID without one is dead.
    std::vector<std::optional<store::ProcessInspection>> orphans;
    // True when Stop reports success, which takes at least one live owned orphan and no unowned
    // one.
    bool ok;
    // The error expected when ok is false; null otherwise.
    const base::Error* error;
  };
  const Case cases[] = {
      {"none", {}, false, &ErrNotRunning},
      // Settled, but nothing was running.
      {"dead", {std::nullopt}, false, &ErrNotRunning},
      {"dead-twice", {std::nullopt, std::nullopt}, false, &ErrNotRunning},
      {"owned", {store::ProcessInspection{true, true}}, true, nullptr},
      {"dead-and-owned", {std::nullopt, store::ProcessInspection{true, true}}, true, nullptr},
      {"unowned", {store::ProcessInspection{true, false}}, false, &ErrOwnershipUnverified},
      {"owned-and-unowned",
       {store::ProcessInspection{true, true}, store::ProcessInspection{true, false}},
       false,
       &ErrOwnershipUnverified},
  };
  // Raised before each use and not reset between cases, because the fake's table is keyed by PID
  // and keeps earlier entries. "dead" uses 901, "dead-twice" 902 and 903, "owned" 904.
  int64_t pid = 900;
  for (const Case& c : cases) {
    store::Job job = MakeJob("orphans-" + c.name, "skip");
    // Each row and the status it must end with: only a live process that is
    // not provably the run's leaves its row orphaned.
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& inspection : c.orphans) {
      ++pid;
      // In "owned-and-unowned" Stop returns an error, yet the owned row must end "stopped": one
      // unprovable orphan does not hold back the others.
      rows.emplace_back(
          PriorRun(job, pid, base::Time::Now(), "orphaned").ID,
          inspection && inspection->Alive && !inspection->Owned ? "orphaned" : "stopped");
      if (inspection) exec_.SetProcess(pid, *inspection);
    }
    auto st = dispatcher_->Stop(base::Context::Background(), job.ID, "stopped");
    EXPECT_EQ(st.has_value(), c.ok) << c.name;
    if (!st) {
      ASSERT_NE(c.error, nullptr) << c.name << ": " << st.error().message();
      EXPECT_TRUE(st.error().Is(*c.error)) << c.name << ": " << st.error().message();
    }
    for (const auto& [id, want] : rows) EXPECT_EQ(GetRun(id).Status, want) << c.name;
  }
}

TEST_F(DispatcherTest, WithoutProcessControlStopReportsIt) {
  PlainExecutor plain;
  // A second dispatcher on the same store. It is declared after its executor and so destroyed
  // before it.
  Dispatcher d(*store_, plain);
  store::Job job = MakeJob("uncontrolled", "skip");
  store::Run row = PriorRun(job, 800);
  auto st = d.Stop(base::Context::Background(), job.ID, "stopped");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrProcessControlUnavailable));
  EXPECT_EQ(st.error().message(), "run " + row.ID + ": process control is unavailable");
  // With no way to learn anything about the process, Stop changes nothing. ReconcileRunning
  // orphans such a row.
  EXPECT_EQ(GetRun(row.ID).Status, "running");
  EXPECT_EQ(d.InspectRun(&row), RunLivenessUnknown);
}

TEST_F(DispatcherTest, RestartStopsWaitsAndDispatches) {
  store::Job job = MakeJob("restart", "skip");
  // Nothing running: dispatched with "api".
  auto r = dispatcher_->Restart(base::Context::Background(), job);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Status, "triggered");
  EXPECT_EQ(GetRun(r->RunID).TriggeredBy, "api");
  ASSERT_TRUE(exec_.AwaitCalls(1));

  // Running with a process: stopped, then a new run.
  exec_.NextPID(900);
  store::Job svc = MakeJob("restart-svc", "skip", "service", "never", true);
  DispatchResult first = dispatcher_->Dispatch(svc, "scheduler");
  ASSERT_TRUE(exec_.AwaitCalls(2));
  // Scripted as alive and owned, so that Restart stops it through StopProcess. That also supplies
  // the result that lets the old run end, which Restart waits for before it dispatches.
  exec_.SetProcess(900, store::ProcessInspection{true, true});
  auto again = dispatcher_->Restart(base::Context::Background().WithTimeout(10s), svc);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->Status, "triggered");
  EXPECT_EQ(GetRun(first.RunID).Status, "stopped");
  ASSERT_TRUE(exec_.AwaitCalls(3));

  // A stop that fails dispatches nothing.
  store::Job stuck = MakeJob("restart-stuck", "skip");
  PriorRun(stuck, 901);
  exec_.SetProcess(901, store::ProcessInspection{true, false});
  // Counted before the refused restart, since the earlier runs of this test are in the list as
  // well.
  const size_t calls = exec_.calls().size();
  auto refused = dispatcher_->Restart(base::Context::Background(), stuck);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(ErrOwnershipUnverified));
  EXPECT_EQ(exec_.calls().size(), calls);
}

TEST_F(DispatcherTest, RestartGivesUpWhenTheContextEndsFirst) {
  store::Job job = MakeJob("slow-stop", "skip");
  // The run reports PID 950, but no process is scripted for it. The inspection finds it gone,
  // StopProcess is not called, and so nothing stores a result for the waiting Execute.
  exec_.NextPID(950);
  DispatchResult first = dispatcher_->Dispatch(job, "api");
  ASSERT_TRUE(exec_.AwaitCalls(1));
  // The process is gone to the controller, but the run's task never ends.
  auto ctx = base::Context::Background().WithTimeout(100ms);
  auto r = dispatcher_->Restart(ctx, job);
  ASSERT_FALSE(r.has_value());
  // Restart waits for the old run to leave the dispatcher before starting the next. The 100 ms run
  // out first, and no second run is dispatched.
  EXPECT_TRUE(r.error().Is(base::ErrDeadlineExceeded));
  EXPECT_EQ(exec_.calls().size(), 1u);
  exec_.Finish(first.RunID);
}

// Runs the dispatcher on a fake clock, so restart delays pass when a test calls Advance. Polling
// and AwaitCalls still use real time, because the dispatcher's threads do the work.
class RestartPolicyTest : public DispatcherTest {
 protected:
  void SetUp() override {
    DispatcherTest::SetUp();
    dispatcher_->SetClock(clock_);
  }
  // Waits until the job's restart is armed (its due time is then fixed).
  void AwaitPending(const store::Job& job) {
    // Has to come before Advance: the due time is computed when the restart is armed, so moving
    // the clock earlier would push that time back too.
    for (int i = 0; i < 5000 && !dispatcher_->RestartPending(job.ID); ++i) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(dispatcher_->RestartPending(job.ID));
  }
  // Ends the newest run and waits until its restart is armed.
  void EndNewest(const store::Job& job) {
    // Takes the newest call of the whole executor, so the given job must be the last one started.
    // The run ends with exit code 0, which leads to a restart under "always" but not under
    // "on-failure".
    exec_.Finish(exec_.calls().back().run_id);
    AwaitPending(job);
  }
  // This member is destroyed before the base class's dispatcher_ would be. That works because the
  // base TearDown has already reset the dispatcher by then.
  base::FakeClock clock_{base::Time::FromUnix(1'700'000'000)};
};

TEST_F(RestartPolicyTest, CrashLoopBacksOffAndStableRunResets) {
  LogCapture logs;
  store::Job svc = MakeJob("crashy", "skip", "service", "always", true);
  ASSERT_EQ(dispatcher_->Dispatch(svc, "api").Status, "triggered");
  ASSERT_TRUE(exec_.AwaitCalls(1));
  // Expected waits: 1 s, 2 s, 4 s for runs that end at once.
  size_t calls = 1;
  for (base::Duration wait : {1s, 2s, 4s}) {
    EndNewest(svc);
    // One millisecond short of the delay nothing may start; the next one makes the restart due.
    // For the first wait that is 999 ms with the restart still pending, then call number 2 at 1 s.
    clock_.Advance(wait - 1ms);
    EXPECT_TRUE(dispatcher_->RestartPending(svc.ID));
    EXPECT_EQ(exec_.calls().size(), calls);
    clock_.Advance(1ms);
    ASSERT_TRUE(exec_.AwaitCalls(++calls));
    EXPECT_EQ(GetRun(exec_.calls().back().run_id).TriggeredBy, "supervisor");
  }
  EXPECT_TRUE(logs.Contains("restarting in 4s"));
  // A run of a minute resets the delay to 1 s.
  clock_.Advance(60s);
  // The run before this lasted 60 seconds on the fake clock, so the delay starts over. Had it gone
  // on doubling, the wait would be 8 s and advancing by 1 s would start nothing.
  EndNewest(svc);
  clock_.Advance(1s);
  ASSERT_TRUE(exec_.AwaitCalls(++calls));
}

TEST_F(RestartPolicyTest, PolicyStopAndDisableDecide) {
  struct Case {
    std::string policy;
    ExecResult result;
    bool restarts;
  } cases[] = {
      {"always", {0, std::nullopt}, true},
      {"on-failure", {0, std::nullopt}, false},
      {"on-failure", {2, std::nullopt}, true},
      {"never", {2, std::nullopt}, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.policy + " exit " + std::to_string(c.result.ExitCode));
    store::Job svc = MakeJob("svc" + std::to_string(n++), "skip", "service", c.policy, true);
    // The executor keeps the calls of earlier cases, so the wait counts from here.
    const size_t before = exec_.calls().size();
    ASSERT_EQ(dispatcher_->Dispatch(svc, "api").Status, "triggered");
    ASSERT_TRUE(exec_.AwaitCalls(before + 1));
    exec_.Finish(exec_.calls().back().run_id, c.result);
    WaitIdle(svc);
    // An idle job does not yet mean that its restart is armed, so cases that expect one wait for
    // it.
    if (c.restarts) AwaitPending(svc);
    EXPECT_EQ(dispatcher_->RestartPending(svc.ID), c.restarts);
    // Drops what the case armed. Otherwise the Advance further down would start those services too
    // and upset the call counts.
    dispatcher_->CancelPendingRestart(svc.ID);
  }

  // Stop cancels a pending restart; a disabled job is not brought back.
  store::Job stopped = MakeJob("stopped-svc", "skip", "service", "always", true);
  size_t calls = exec_.calls().size();
  ASSERT_EQ(dispatcher_->Dispatch(stopped, "api").Status, "triggered");
  ASSERT_TRUE(exec_.AwaitCalls(++calls));
  EndNewest(stopped);
  // Between two runs there is nothing to stop, so the answer is ErrNotRunning, but the call still
  // cancels the pending restart.
  EXPECT_TRUE(dispatcher_->Stop(base::Context::Background(), stopped.ID, "stopped")
                  .error()
                  .Is(ErrNotRunning));
  EXPECT_FALSE(dispatcher_->RestartPending(stopped.ID));

  store::Job disabled = MakeJob("disabled-svc", "skip", "service", "always", true);
  ASSERT_EQ(dispatcher_->Dispatch(disabled, "api").Status, "triggered");
  ASSERT_TRUE(exec_.AwaitCalls(++calls));
  EndNewest(disabled);
  // The change goes to the store alone. The restart was armed while the job was enabled, so the
  // job has to be read again when the timer fires.
  store::JobPatch off;
  off.Enabled = false;
  ASSERT_TRUE(store_->UpdateJob(disabled.ID, off).has_value());
  clock_.Advance(1s);
  // The timer fired and read the job: nothing is started.
  for (int i = 0; i < 200 && dispatcher_->RestartPending(disabled.ID); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_FALSE(dispatcher_->RestartPending(disabled.ID));
  EXPECT_EQ(exec_.calls().size(), calls);
}

TEST_F(RestartPolicyTest, StoppedServiceIsNotRestarted) {
  store::Job svc = MakeJob("stop-me", "skip", "service", "always", true);
  exec_.NextPID(1234);
  exec_.SetProcess(1234, store::ProcessInspection{true, true});
  DispatchResult r = dispatcher_->Dispatch(svc, "api");
  ASSERT_TRUE(exec_.AwaitCalls(1));
  // The stopped run ends with exit code -1, which "always" would normally follow with a restart.
  // The stop made since the run began is what rules that out.
  ASSERT_TRUE(dispatcher_->Stop(base::Context::Background(), svc.ID, "stopped"));
  WaitIdle(svc);
  EXPECT_EQ(GetRun(r.RunID).Status, "stopped");
  EXPECT_FALSE(dispatcher_->RestartPending(svc.ID));
}

// ---- Reconciliation ----

TEST_F(DispatcherTest, ReconcileAppliesEachRule) {
  const base::Time boot = base::Time::Now() - 1h;
  dispatcher_->SetBootTime(boot);
  store::Job cmd = MakeJob("cmd", "skip");
  store::Job http = MakeJob("web", "skip");
  store::JobPatch to_http;
  to_http.TriggerType = "http";
  ASSERT_TRUE(store_->UpdateJob(http.ID, to_http).has_value());

  // One stored row and the verdict expected for it. An absent process means that none is scripted
  // for the PID, so inspecting it finds the process gone.
  struct Row {
    std::string name;
    store::Job* job;
    std::optional<int64_t> pid;
    std::string identity;  // "" leaves it empty
    base::Time started;
    std::optional<base::Result<store::ProcessInspection>> process;
    base::Status stop;
    std::string want;
  };
  const base::Error inspect_failed("cannot inspect");
  // In "3 empty identity" the process is alive and owned according to the fake, yet the row must
  // be orphaned: a PID without a recorded identity is not enough to act on.
  std::vector<Row> rows = {
      {"1 before boot", &cmd, 10, "linux-v1:1:x", boot - 2min, std::nullopt, {}, "interrupted"},
      {"2 http", &http, std::nullopt, "", base::Time::Now(), std::nullopt, {}, "interrupted"},
      {"3 no pid", &cmd, std::nullopt, "", base::Time::Now(), std::nullopt, {}, "orphaned"},
      {"3 empty identity",
       &cmd,
       13,
       "",
       base::Time::Now(),
       store::ProcessInspection{true, true},
       {},
       "orphaned"},
      {"4 inspect fails",
       &cmd,
       14,
       "linux-v1:1:x",
       base::Time::Now(),
       base::Unexpected(inspect_failed),
       {},
       "orphaned"},
      {"5 not ours",
       &cmd,
       15,
       "linux-v1:1:x",
       base::Time::Now(),
       store::ProcessInspection{true, false},
       {},
       "orphaned"},
      {"7 ours, stopped",
       &cmd,
       17,
       "linux-v1:1:x",
       base::Time::Now(),
       store::ProcessInspection{true, true},
       {},
       "interrupted"},
      {"8 gone", &cmd, 18, "linux-v1:1:x", base::Time::Now(), std::nullopt, {}, "interrupted"},
  };
  // Run IDs in the order of rows, so that index i refers to the same case in both.
  std::vector<std::string> ids;
  for (const Row& r : rows) {
    store::Run run;
    run.JobID = r.job->ID;
    run.Status = "running";
    run.TriggeredBy = "scheduler";
    run.StartedAt = r.started;
    ASSERT_TRUE(store_->CreateRun(run).has_value());
    if (r.pid) {
      ASSERT_TRUE(store_->SetRunProcess(run.ID, *r.pid, r.identity).has_value());
    }
    // A row that scripts a process must also have a PID, since the PID is read here without a
    // check.
    if (r.process) exec_.SetProcess(*r.pid, *r.process);
    ids.push_back(run.ID);
  }
  ReconcileReport report;
  ASSERT_TRUE(dispatcher_->ReconcileRunning(base::Context::Background(), &report));
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(GetRun(ids[i]).Status, rows[i].want) << rows[i].name;
    EXPECT_FALSE(GetRun(ids[i]).ExitCode.has_value()) << rows[i].name;
  }
  // Interrupted are the rows from before boot, of the HTTP job, ours and stopped, and gone.
  // Orphaned are the two numbered 3, the failed inspection and the process that is not ours.
  EXPECT_EQ(report.Interrupted, 4);
  EXPECT_EQ(report.Orphaned, 4);
  // Only PID 17, alive and owned with an identity on record, was stopped.
  EXPECT_EQ(exec_.stopped().size(), 1u);

  // Nothing left: 0 and 0.
  ASSERT_TRUE(dispatcher_->ReconcileRunning(base::Context::Background(), &report));
  // The same report went in holding 4 and 4, so a call sets the counts afresh and does not add to
  // them. Rows orphaned by the first pass are not taken up again.
  EXPECT_EQ(report.Interrupted, 0);
  EXPECT_EQ(report.Orphaned, 0);
}

TEST_F(DispatcherTest, ReconcileOrphansARowWhoseStopFails) {
  store::Job job = MakeJob("stop-fails", "skip");
  store::Run row = PriorRun(job, 20);
  exec_.SetProcess(20, store::ProcessInspection{true, true});
  exec_.SetStopResult(base::Unexpected(base::Error("cannot stop")));
  ReconcileReport report;
  ASSERT_TRUE(dispatcher_->ReconcileRunning(base::Context::Background(), &report));
  // The process may still be alive, so the row must not be recorded as ended; "orphaned" leaves it
  // for a later Stop or a manual resolve.
  EXPECT_EQ(GetRun(row.ID).Status, "orphaned");
  EXPECT_EQ(report.Orphaned, 1);
}

TEST_F(DispatcherTest, ReconcileWithoutControllerOrphansProcesses) {
  PlainExecutor plain;
  Dispatcher d(*store_, plain);
  store::Job job = MakeJob("plain", "skip");
  store::Run row = PriorRun(job, 21);
  ReconcileReport report;
  ASSERT_TRUE(d.ReconcileRunning(base::Context::Background(), &report));
  EXPECT_EQ(GetRun(row.ID).Status, "orphaned");
  EXPECT_EQ(report.Orphaned, 1);
}

TEST_F(DispatcherTest, ReconcileSkipsRowsItCannotRead) {
  LogCapture logs;
  store::Job good = MakeJob("good", "skip");
  store::Job bad = MakeJob("bad", "skip");
  store::Run good_row = PriorRun(good, 30);
  store::Run bad_row = PriorRun(bad, 31);
  // A hand-edited start time that no reader understands.
  sqlite3* db = nullptr;
  // A connection of the test's own to the file the store has open, since the bad value is written
  // past the store's interface.
  ASSERT_EQ(sqlite3_open(dir_.Join("vellicor.db").c_str(), &db), SQLITE_OK);
  sqlite3_stmt* q = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "UPDATE runs SET started_at = 'yesterday' WHERE id = ?1", -1, &q,
                               nullptr),
            SQLITE_OK);
  // SQLITE_TRANSIENT makes SQLite copy the text, so the string need not outlive the call.
  sqlite3_bind_text(q, 1, bad_row.ID.c_str(), -1, SQLITE_TRANSIENT);
  ASSERT_EQ(sqlite3_step(q), SQLITE_DONE);
  // The statement has to be finalized first; sqlite3_close refuses to close a connection that
  // still has one.
  sqlite3_finalize(q);
  sqlite3_close(db);

  ReconcileReport report;
  ASSERT_TRUE(dispatcher_->ReconcileRunning(base::Context::Background(), &report));
  // PID 30 has no scripted process, so this row is settled as usual. The unreadable row costs its
  // own job a log line and is left out of the counts.
  EXPECT_EQ(GetRun(good_row.ID).Status, "interrupted");
  EXPECT_EQ(report.Interrupted, 1);
  EXPECT_TRUE(logs.Contains("scheduler: reconcile: skipping the running runs of job \"bad\""));
}

TEST_F(DispatcherTest, ReconcileEndsOnStoreFailures) {
  // A row that another writer settled meanwhile cannot be orphaned.
  store::Job job = MakeJob("raced", "skip");
  store::Run row = PriorRun(job, 40);
  // Alive but not owned calls for orphaning. By then the hook has resolved the row, the store
  // finds no row to change, and ReconcileRunning returns that error.
  exec_.SetProcess(40, store::ProcessInspection{true, false});
  exec_.OnInspect(
      [this, id = row.ID](const store::Run&) { (void)store_->ResolveRun(id, "killed"); });
  ReconcileReport report;
  auto st = dispatcher_->ReconcileRunning(base::Context::Background(), &report);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(store::ErrNotFound));

  // A listing that fails.
  ASSERT_TRUE(store_->Close().has_value());
  st = dispatcher_->ReconcileRunning(base::Context::Background(), &report);
  EXPECT_FALSE(st.has_value());
  // The report holds zeros after a failed listing too, not the counts of an earlier call.
  EXPECT_EQ(report.Interrupted + report.Orphaned, 0);
}

// ------------------------------------------------------------ batches

// Statements on the database file through a connection of its own, as
// another process would see the file.
void Sql(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  // Runs the whole string, which may hold several statements. On failure SQLite allocates the
  // message, which is why it is freed below; freeing null does nothing.
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

// The status of the run's row as committed, read through a connection of
// its own; empty when there is no such row.
std::string CommittedStatus(const std::string& path, const std::string& run_id) {
  // A separate connection does not see another's uncommitted rows, so an empty result means the
  // row was not committed when this ran. SQLite errors come back as "error ..." text and show up
  // in the failing comparison.
  sqlite3* db = nullptr;
  std::string status;
  if (sqlite3_open(path.c_str(), &db) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);  // the daemon's connection may be committing
    sqlite3_stmt* q = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT status FROM runs WHERE id = ?1", -1, &q, nullptr) ==
        SQLITE_OK) {
      sqlite3_bind_text(q, 1, run_id.c_str(), -1, SQLITE_TRANSIENT);
      const int rc = sqlite3_step(q);
      if (rc == SQLITE_ROW) {
        // Copied into the string at once, since SQLite's pointer is no longer valid after the
        // statement is finalized.
        status = reinterpret_cast<const char*>(sqlite3_column_text(q, 0));
      } else if (rc != SQLITE_DONE) {
        status = "error " + std::to_string(rc);
      }
    } else {
      status = std::string("error ") + sqlite3_errmsg(db);
    }
    sqlite3_finalize(q);
  }
  sqlite3_close(db);
  return status;
}

// Records, as each run starts, what another connection sees of its row,
// and which job started, on which thread.
class RowCheckingExecutor : public Executor {
 public:
  explicit RowCheckingExecutor(std::string path) : path_(std::move(path)) {}
  ExecResult Execute(const base::Context& ctx, const store::Job& job, const std::string& token,
                     const OnStartFn& on_start) override {
    // Does both halves in one go: Start makes the observation, and calling what it returned ends
    // the run.
    return Start(ctx, job, token, on_start, nullptr)();
  }
  // Looks at the database on the thread that starts the run, before handing back the function that
  // ends it. Had the dispatcher started the run before committing its row, the lookup would yield
  // an empty status.
  Rest Start(const base::Context& ctx, const store::Job& job, const std::string&, OnStartFn,
             OnEndFn) override {
    const std::string run_id = runlog::RunID(ctx);
    const std::string status = CommittedStatus(path_, run_id);
    // Taken after the database read, so starting threads do not wait for each other's queries.
    // Entries of one thread still appear in the order it made its starts.
    std::lock_guard<std::mutex> lock(mu_);
    seen_[run_id] = status;
    starts_.emplace_back(job.ID, std::this_thread::get_id());
    return [] { return ExecResult{0, std::nullopt}; };
  }
  std::map<std::string, std::string> seen() const {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }
  std::vector<std::pair<std::string, std::thread::id>> starts() const {
    std::lock_guard<std::mutex> lock(mu_);
    return starts_;
  }

 private:
  const std::string path_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> seen_;
  std::vector<std::pair<std::string, std::thread::id>> starts_;
};

TEST_F(DispatcherTest, DispatchAllCommitsEveryRowThenStartsTheRunsInTheirOrder) {
  RowCheckingExecutor exec(dir_.Join("vellicor.db"));
  auto dispatcher = std::make_unique<Dispatcher>(*store_, exec);
  std::vector<store::Job> jobs;
  for (int i = 0; i < 40; ++i) jobs.push_back(MakeJob(fmt::format("storm-{}", i), "skip"));
  const std::vector<DispatchResult> results = dispatcher->DispatchAll(jobs, "scheduler");
  // Every start was made by the time DispatchAll returns, dealt out in turn
  // to about one thread per core, this one among them: each thread starts
  // its share in the batch's order, so a job due every second starts at
  // the same point of its batch each time.
  const auto starts = exec.starts();
  ASSERT_EQ(starts.size(), jobs.size());
  // hardware_concurrency may return 0, hence the lower bound of 1. With 8 cores and 40 jobs this
  // is 8; with 40 cores or more it is 40.
  const size_t threads =
      std::min<size_t>(jobs.size(), std::max(1u, std::thread::hardware_concurrency()));
  // For each job of the batch, its place in the order of starts.
  std::vector<size_t> position(jobs.size());
  std::set<std::thread::id> used;
  for (size_t p = 0; p < starts.size(); ++p) {
    auto it = std::find_if(jobs.begin(), jobs.end(),
                           [&](const store::Job& j) { return j.ID == starts[p].first; });
    ASSERT_NE(it, jobs.end());
    position[static_cast<size_t>(it - jobs.begin())] = p;
    used.insert(starts[p].second);
  }
  EXPECT_LE(used.size(), threads);
  EXPECT_TRUE(used.contains(std::this_thread::get_id()));
  // Jobs i and i + threads fall to the same thread, so their order is fixed. With 8 threads job 0
  // must start before job 8, and 8 before 16, while jobs 0 and 1 may start either way round. With
  // one thread per job there is nothing to compare.
  for (size_t i = 0; i + threads < jobs.size(); ++i) {
    EXPECT_LT(position[i], position[i + threads]) << i << " started after " << i + threads;
  }
  ASSERT_EQ(results.size(), jobs.size());
  for (size_t i = 0; i < jobs.size(); ++i) {
    EXPECT_EQ(results[i].Status, "triggered") << i;
    ASSERT_TRUE(dispatcher->WaitIdle(base::Context::Background().WithTimeout(10s), jobs[i].ID));
  }
  const auto seen = exec.seen();
  ASSERT_EQ(seen.size(), jobs.size());
  for (const DispatchResult& r : results) {
    ASSERT_TRUE(seen.contains(r.RunID));
    EXPECT_EQ(seen.at(r.RunID), "running") << "the run started before its row was committed";
  }
  for (const store::Job& job : jobs) {
    EXPECT_EQ(Count(job, "success"), 1) << job.Name;
    EXPECT_EQ(Runs(job).front().TriggeredBy, "scheduler");
  }
}

TEST_F(DispatcherTest, DispatchAllStartsNothingWhenItsTransactionFails) {
  // The failing job sits in the middle, so one insert comes before the failure and has to be
  // undone.
  std::vector<store::Job> jobs = {MakeJob("a", "allow"), MakeJob("b", "skip"),
                                  MakeJob("c", "allow")};
  // One row's insert ends the whole transaction, as a full disk would.
  Sql(dir_.Join("vellicor.db"), "CREATE TRIGGER doom BEFORE INSERT ON runs WHEN NEW.job_id = '" +
                                    jobs[1].ID +
                                    "' BEGIN SELECT RAISE(ROLLBACK, 'disk full'); END");
  const std::vector<DispatchResult> results = dispatcher_->DispatchAll(jobs, "scheduler");
  ASSERT_EQ(results.size(), jobs.size());
  // All three answers carry the same cause, including those of jobs whose own insert raised
  // nothing.
  for (const DispatchResult& r : results) {
    EXPECT_EQ(r.Status, "skipped");
    EXPECT_TRUE(base::HasPrefix(r.Message, "Could not record the run: ")) << r.Message;
    EXPECT_NE(r.Message.find("disk full"), std::string::npos) << r.Message;
  }
  for (const store::Job& job : jobs) {
    // Going idle shows that the reserved starts were given back. The empty list shows that the
    // first job's row was rolled back and that no "skipped" row was written.
    WaitIdle(job);
    EXPECT_TRUE(Runs(job).empty()) << job.Name;
    EXPECT_FALSE(dispatcher_->ActiveRun(job.ID, "").has_value());
  }
  EXPECT_TRUE(exec_.calls().empty());

  // A row refused on its own (its job deleted meanwhile) refuses only its
  // own start.
  Sql(dir_.Join("vellicor.db"), "DROP TRIGGER doom");
  // The ID names no stored job, so this row alone is refused by the foreign key. That leaves the
  // transaction usable, unlike the trigger's ROLLBACK above.
  store::Job ghost = jobs[1];
  ghost.ID = "deleted-job";
  const std::vector<DispatchResult> second =
      dispatcher_->DispatchAll(std::vector<store::Job>{jobs[0], ghost, jobs[2]}, "scheduler");
  EXPECT_EQ(second[0].Status, "triggered");
  EXPECT_EQ(second[1].Status, "skipped");
  EXPECT_EQ(second[2].Status, "triggered");
  ASSERT_TRUE(exec_.AwaitCalls(2));
  EXPECT_EQ(exec_.calls().size(), 2u);
}

TEST_F(DispatcherTest, DispatchAllAppliesTheOverlapRulesAndRecordsRefusals) {
  store::Job busy = MakeJob("busy", "skip");
  store::Job queued = MakeJob("queued", "queue");
  store::Job free_job = MakeJob("free", "skip");
  const DispatchResult busy_run = dispatcher_->Dispatch(busy, "api");
  const DispatchResult queued_run = dispatcher_->Dispatch(queued, "api");
  // Both runs are held from here on, so the batch meets two busy jobs and a free one.
  ASSERT_TRUE(exec_.AwaitCalls(2));

  const std::vector<DispatchResult> results =
      dispatcher_->DispatchAll(std::vector<store::Job>{busy, queued, free_job}, "scheduler");
  ASSERT_EQ(results.size(), 3u);
  // Compares status, run ID and message together; the empty run ID shows that a refused start does
  // not hand out the ID of its "skipped" row.
  EXPECT_EQ(results[0], (DispatchResult{"skipped", "",
                                        "Job was running and overlap_policy prevented a new run"}));
  EXPECT_EQ(results[1],
            (DispatchResult{"queued", "", "Job is already running; one follow-up run was queued"}));
  EXPECT_EQ(results[2].Status, "triggered");
  EXPECT_EQ(Count(busy, "skipped"), 1);
  // Relies on the listing being newest first: the front is the "skipped" row with the batch's
  // trigger, not the held run triggered by "api".
  EXPECT_EQ(Runs(busy).front().TriggeredBy, "scheduler");
  EXPECT_EQ(Count(queued, "skipped"), 0);

  // The queued follow-up starts when the queued job's run ends.
  exec_.Finish(queued_run.RunID);
  // Four calls in total: the two held runs, the free job's run and the follow-up.
  ASSERT_TRUE(exec_.AwaitCalls(4));
  exec_.Finish(busy_run.RunID);
}

}  // namespace
}  // namespace vellicor::scheduler
