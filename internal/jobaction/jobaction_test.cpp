// The executor with the real dispatcher, executor and status service,
// running real /bin/sh children.
#include "internal/jobaction/jobaction.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/base/cleanup.h"
#include "internal/jobcontrol/service.h"
#include "internal/testutil/engine.h"
#include "internal/testutil/testutil.h"

namespace vellicor::jobaction {
namespace {

using namespace std::chrono_literals;

// The real runner but for the stop, which a test replaces.
class ForwardingRunner : public Runner {
 public:
  // Keeps only a reference, so the wrapped runner must outlive this one. The tests below wrap the
  // fixture's run_, which is destroyed only after the test body has ended.
  explicit ForwardingRunner(Runner& real) : real_(real) {}
  scheduler::DispatchResult Dispatch(const store::Job& job, std::string_view by) override {
    return real_.Dispatch(job, by);
  }
  base::Result<scheduler::DispatchResult> Restart(const base::Context& ctx,
                                                  const store::Job& job) override {
    return real_.Restart(ctx, job);
  }

 protected:
  // Protected, not private, so that a replaced Stop can still hand the call on to the real runner
  // once it has done its own part.
  Runner& real_;
};

// Each test gets its own fixture, and with it a fresh directory and engine, so jobs and runs from
// one test can't be seen by the next.
class ExecutorTest : public ::testing::Test {
 protected:
  // The order matters: each adapter refers to a service made before it, and the executor refers to
  // both adapters.
  void SetUp() override {
    status_ = status::Service::New(engine_.store(), &engine_.dispatcher(), &engine_.clock(), {});
    status_source_ = StatusOf(*status_);
    run_ = RunnerOf(engine_.dispatcher());
    exec_ =
        std::make_unique<Executor>(engine_.store(), *status_source_, *run_, SetEnabledInStore());
  }

  // The closure captures the fixture, so an executor that holds it must not be used after the
  // fixture is gone. The job that the control service returns is dropped and only its error is
  // passed on, since the executor asks for nothing more than success or failure.
  SetEnabled SetEnabledInStore() {
    return [this](const std::string& id, bool enabled) {
      jobcontrol::Service control(engine_.store(), &engine_.clock());
      control.WithDispatcher(&engine_.dispatcher());
      auto job = control.SetEnabled(id, enabled);
      if (!job) return base::Status(base::Unexpected(job.error()));
      return base::Status();
    };
  }

  // The ID is not set here, yet callers address the job by it, so they rely on CreateJob writing
  // it into j. The overlap policy is also left at its default, which the test of two simultaneous
  // run_now actions expects to be "skip". The check is an EXPECT because gtest's ASSERT macros
  // can't be used in a function that returns a value.
  store::Job AddJob(const std::string& name, const std::string& command, bool service,
                    bool enabled = true, int64_t grace = 10) {
    store::Job j;
    j.Name = name;
    j.TriggerType = "command";
    j.Command = command;
    j.ScheduleType = "manual";
    j.Kind = service ? "service" : "batch";
    j.Enabled = enabled;
    j.StopGraceSeconds = grace;
    EXPECT_TRUE(engine_.store().CreateJob(j).has_value());
    return j;
  }

  // Without a context of its own a call waits for its turn with no deadline.
  base::Result<Result> Do(const store::Job& job, std::string_view verb,
                          const base::Context& ctx = base::Context::Background()) {
    return exec_->Execute(ctx, job.ID, verb);
  }

  // Folds success, a refusal and any other error into one string, so that a failed comparison
  // shows what really happened. A refused stop_run, for example, gives "action_disabled: no run in
  // progress".
  static std::string RejectedCode(const base::Result<Result>& r) {
    if (r) return "(succeeded)";
    const Rejected* rej = r.error().As<Rejected>();
    return rej ? rej->Code + ": " + rej->Reason : "(not rejected) " + r.error().message();
  }

  // Waits until the job's running run has recorded its process.
  void WaitForProcess(const store::Job& job) {
    // The lookup has two layers: the read must succeed, and it must then hold a run. Waiting for
    // the PID as well keeps a following stop or restart from racing the start of the process. A
    // failed ASSERT leaves only this helper, not the calling test.
    ASSERT_TRUE(testutil::Eventually([&] {
      auto run = engine_.store().ActiveRunForJob(job.ID);
      return run && *run && (*run)->PID.has_value();
    }));
  }

  // Members are destroyed in reverse order: the executor goes first, then the adapters, the status
  // service and the engine, and the directory the engine works in goes last. Keep new members in
  // that order of dependence.
  testutil::TempDir dir_;
  testutil::Engine engine_{dir_.path()};
  std::unique_ptr<status::Service> status_;
  std::unique_ptr<StatusSource> status_source_;
  std::unique_ptr<Runner> run_;
  std::unique_ptr<Executor> exec_;
};

TEST(Verbs, ListAndExactMatch) {
  EXPECT_EQ(Verbs(), (std::vector<std::string>{"run_now", "stop_run", "start_service",
                                               "stop_service", "restart_service"}));
  EXPECT_TRUE(Executable("run_now"));
  EXPECT_FALSE(Executable("RUN_NOW"));
  EXPECT_FALSE(Executable("resolve"));
}

TEST_F(ExecutorTest, RefusalsChangeNothing) {
  store::Job batch = AddJob("batch", "true", false);
  auto unknown = Do(batch, "resolve");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().Is(ErrUnknownVerb));

  // Never stored. Do reads nothing but the ID, so the other fields can stay unset.
  store::Job ghost;
  ghost.ID = "no-such-job";
  auto missing = Do(ghost, "run_now");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(status::ErrJobNotFound));

  EXPECT_EQ(RejectedCode(Do(batch, "start_service")),
            "action_not_available: start_service is not available for batch jobs");
  EXPECT_EQ(RejectedCode(Do(batch, "stop_run")), "action_disabled: no run in progress");
  // Created disabled and never started, so stop_service has nothing left to change. An enabled
  // service that isn't running is accepted instead, as the next test shows.
  store::Job stopped = AddJob("stopped-service", "sleep 30", true, false);
  EXPECT_EQ(RejectedCode(Do(stopped, "stop_service")),
            "action_disabled: already stopped and disabled");
  // None of the five refused calls above may have left a run behind.
  auto runs = engine_.store().ListRuns(std::nullopt, std::nullopt, -1);
  EXPECT_TRUE(runs->empty());
}

TEST_F(ExecutorTest, StopServiceOfAServiceThatIsNotRunningDisablesIt) {
  // Enabled but never dispatched: there is no process to stop, yet the action still has the
  // enabled flag to clear, so it succeeds with "not_running" rather than being refused.
  store::Job svc = AddJob("svc", "sleep 30", true, true);
  auto r = Do(svc, "stop_service");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Outcome, "not_running");
  EXPECT_FALSE(engine_.store().GetJob(svc.ID)->Enabled);
  ASSERT_TRUE(r->Status.has_value());
  EXPECT_EQ(r->Status->Presentation.Label, "Stopped");
  const std::string text = ToJSON(*r);
  EXPECT_TRUE(text.starts_with(R"({"schema":"vellicor.job_action_result/v1","job_id":")")) << text;
  // The outcome is followed directly by the status, which also proves that the empty run_id and
  // message were left out.
  EXPECT_NE(text.find(R"("action":"stop_service","outcome":"not_running","status":{)"),
            std::string::npos)
      << text;
}

TEST_F(ExecutorTest, ServiceStartRestartStop) {
  // A grace of 1 second keeps the restart and the stop short; the executor's own limit for each is
  // then 1 + 10 = 11 seconds.
  store::Job svc = AddJob("svc", "sleep 30", true, false, 1);
  auto start = Do(svc, "start_service");
  ASSERT_TRUE(start.has_value()) << start.error().message();
  EXPECT_EQ(start->Outcome, "triggered");
  EXPECT_FALSE(start->RunID.empty());
  EXPECT_TRUE(engine_.store().GetJob(svc.ID)->Enabled);
  WaitForProcess(svc);
  auto restart = Do(svc, "restart_service");
  ASSERT_TRUE(restart.has_value()) << restart.error().message();
  EXPECT_EQ(restart->Outcome, "restarted");
  // A restart makes a new run instead of reviving the old one, so the final check looks up the
  // restarted run's ID.
  EXPECT_NE(restart->RunID, start->RunID);
  WaitForProcess(svc);
  auto stop = Do(svc, "stop_service");
  ASSERT_TRUE(stop.has_value()) << stop.error().message();
  EXPECT_EQ(stop->Outcome, "stopped");
  EXPECT_EQ(engine_.store().GetRun(restart->RunID)->Status, "stopped");
}

TEST_F(ExecutorTest, TwoRunNowAtOnceGoOneAfterTheOther) {
  // The second is judged on the status the first left: a run in progress
  // of a job whose overlap policy is "skip".
  store::Job job = AddJob("slow", "sleep 2", false);
  // Each thread writes only its own slot and the slots are read after both joins, so no lock is
  // needed.
  base::Result<Result> results[2] = {base::Unexpected(base::Error("unset")),
                                     base::Unexpected(base::Error("unset"))};
  std::thread a([&] { results[0] = Do(job, "run_now"); });
  std::thread b([&] { results[1] = Do(job, "run_now"); });
  a.join();
  b.join();
  // Either thread may get the turn first, so the test counts successes instead of naming a winner.
  // The job sleeps for 2 seconds so that its run is still in progress when the second action is
  // judged.
  const int ok = results[0].has_value() + results[1].has_value();
  EXPECT_EQ(ok, 1);
  const auto& refused = results[0] ? results[1] : results[0];
  EXPECT_EQ(RejectedCode(refused), "action_disabled: already running (overlap_policy=skip)");
  EXPECT_EQ(engine_.store().ListRunsForJob(job.ID, -1)->size(), 1u);
}

TEST_F(ExecutorTest, ActionsOnOneJobWaitInOrderAndACancelledWaiterNeverRuns) {
  // A runner whose stops wait for the test's word: the first action holds
  // the job's turn for exactly as long as the test needs.
  class HeldStops final : public ForwardingRunner {
   public:
    using ForwardingRunner::ForwardingRunner;
    // The call is counted before it waits, so WaitHeld can tell that the action has begun. The
    // lock is dropped before the real stop, which may take a while, so that Held and Release don't
    // block on it.
    base::Status Stop(const base::Context& ctx, const std::string& id,
                      std::string_view status) override {
      std::unique_lock lock(mu_);
      ++held_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
      lock.unlock();
      return real_.Stop(ctx, id, status);
    }
    // The time limit turns a stop that never arrives into a failed assertion instead of a hang.
    bool WaitHeld(int n) {
      std::unique_lock lock(mu_);
      return cv_.wait_for(lock, 30s, [&] { return held_ >= n; });
    }
    // Counts the stops that ever entered, not those waiting now; it never goes down. A value of 1
    // at the end therefore proves that no second stop reached the runner.
    int Held() {
      std::lock_guard lock(mu_);
      return held_;
    }
    // The flag stays set, so later stops pass straight through and a second call, as from the
    // cleanup, does no harm.
    void Release() {
      std::lock_guard lock(mu_);
      released_ = true;
      cv_.notify_all();
    }

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    int held_ = 0;
    bool released_ = false;
  };
  HeldStops runner(*run_);
  Executor exec(engine_.store(), *status_source_, runner, SetEnabledInStore());

  store::Job svc = AddJob("svc", "sleep 30", true, true, 1);
  // Goes straight to the dispatcher, so this start takes no turn in the executor under test.
  ASSERT_EQ(engine_.dispatcher().Dispatch(svc, scheduler::kTriggerAPI).Status, "triggered");
  WaitForProcess(svc);

  std::atomic<int> order{0};
  int stop_done = 0, start_done = 0;
  base::Result<Result> stop = base::Unexpected(base::Error("unset"));
  base::Result<Result> start = base::Unexpected(base::Error("unset"));
  base::Result<Result> gave_up = base::Unexpected(base::Error("unset"));
  // Declared after the results and the executor, so that on an early return the threads are joined
  // before anything they use is destroyed.
  std::jthread first, second, third;
  // Declared after the threads, so destroyed before them: a failed assertion
  // lets the held stop go, and the threads are then joined.
  base::Cleanup release([&] { runner.Release(); });

  first = std::jthread([&] {
    stop = exec.Execute(base::Context::Background(), svc.ID, "stop_service");
    stop_done = ++order;
  });
  // The stop holds the job's turn, then the start waits behind it.
  ASSERT_TRUE(runner.WaitHeld(1));
  second = std::jthread([&] {
    start = exec.Execute(base::Context::Background(), svc.ID, "start_service");
    start_done = ++order;
  });
  // Two callers means the stop that holds the turn and the start queued behind it. Without this
  // wait the third caller could arrive before the start.
  ASSERT_TRUE(testutil::Eventually([&] { return exec.Callers(svc.ID) == 2; }, 30s));
  // A third caller gives up while it waits: nothing is done for it.
  const base::Context ctx = base::Context::Background().WithTimeout(300ms);
  third = std::jthread([&] { gave_up = exec.Execute(ctx, svc.ID, "stop_service"); });
  // Joined while the first stop is still held, so nothing but the 300 ms deadline can end this
  // call.
  third.join();
  ASSERT_FALSE(gave_up.has_value());
  EXPECT_TRUE(gave_up.error().Is(base::ErrDeadlineExceeded)) << gave_up.error().message();
  // Still only the first stop: the caller that gave up never got as far as the runner.
  EXPECT_EQ(runner.Held(), 1);

  runner.Release();
  first.join();
  second.join();

  ASSERT_TRUE(stop.has_value()) << stop.error().message();
  EXPECT_EQ(stop->Outcome, "stopped");
  ASSERT_TRUE(start.has_value()) << start.error().message();
  EXPECT_EQ(start->Outcome, "triggered");
  EXPECT_EQ(stop_done, 1);
  EXPECT_EQ(start_done, 2);
  // The service runs again and stays enabled: the cancelled stop never ran.
  EXPECT_EQ(runner.Held(), 1);
  EXPECT_TRUE(engine_.store().GetJob(svc.ID)->Enabled);
  auto active = engine_.store().ActiveRunForJob(svc.ID);
  ASSERT_TRUE(active && *active);
  // The active run is the one the queued start made, not the one dispatched at the beginning.
  EXPECT_EQ((*active)->ID, start->RunID);
}

TEST_F(ExecutorTest, StopRunOfARunThatEndedMeanwhileFailsWithItsStatus) {
  // A runner whose stop finds nothing running, as when the run ends
  // between the status read and the stop.
  class NotRunning final : public ForwardingRunner {
   public:
    using ForwardingRunner::ForwardingRunner;
    // Answers at once and leaves the child running, so the status document still offers stop_run
    // and the action gets past the refusal check.
    base::Status Stop(const base::Context&, const std::string&, std::string_view) override {
      return base::Unexpected(scheduler::ErrNotRunning);
    }
  };
  NotRunning runner(*run_);
  Executor exec(engine_.store(), *status_source_, runner,
                [](const std::string&, bool) { return base::Status(); });
  store::Job job = AddJob("sleeper", "sleep 30", false, true, 1);
  ASSERT_EQ(engine_.dispatcher().Dispatch(job, scheduler::kTriggerAPI).Status, "triggered");
  WaitForProcess(job);
  auto r = exec.Execute(base::Context::Background(), job.ID, "stop_run");
  ASSERT_FALSE(r.has_value());
  // The payload must be Failed and not Rejected, because the stop was attempted.
  const Failed* f = r.error().As<Failed>();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Code, "not_running");
  EXPECT_TRUE(f->Status.has_value());
  // The error wraps the dispatcher's own, so Is still finds it although the text has gained the
  // "stop_run: " prefix.
  EXPECT_TRUE(r.error().Is(scheduler::ErrNotRunning));
  EXPECT_EQ(r.error().message(), "stop_run: job is not currently running");
}

}  // namespace
}  // namespace vellicor::jobaction
