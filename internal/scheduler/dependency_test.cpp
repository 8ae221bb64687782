/*
 * Tests dependency validation, the readiness rule and the start-up wait of a dependant, with a
 * clock that is moved by hand. Most wait tests share one pattern: give the clock a readiness rule,
 * start it, wait for the first log line, then change the store or advance the time. Since the wait
 * runs on its own thread, results are awaited through the log or Eventually, and the absence of a
 * run is checked only after the clock has been destroyed, which joins the wait.
 */
#include "internal/scheduler/dependency.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/health/monitor.h"
#include "internal/scheduler/clock_testutil.h"

namespace vellicor::scheduler {
namespace {

using namespace std::chrono_literals;
using testutil::Eventually;

class DependencyTest : public testing::ClockTest {
 protected:
  void SetUp() override {
    // The base goes first because the source and the monitor are built on its store_ and time_.
    ClockTest::SetUp();
    source_ = std::make_unique<health::StoreSource>(*store_);
    monitor_ = std::make_unique<health::Monitor>(*source_, time_);
  }
  void TearDown() override {
    // The monitor is kept until the base teardown is over, because the rule given to clock_ holds
    // a reference to it.
    ClockTest::TearDown();
    monitor_.reset();
  }

  // A service that nothing starts on its own.
  store::Job AddDependency(const std::string& name, std::optional<std::string> health = {}) {
    store::Job job = AddService(name);
    return Update(job, [&](store::JobPatch& p) {
      p.RestartPolicy = "never";
      if (health) p.HealthCheck = store::TextEdit::Set(*health);
    });
  }
  // Writes a "running" row straight into the store, with no process behind it. CreateRun fills in
  // the id, by which ReadinessRule later finishes the run.
  store::Run StartRun(const store::Job& job) {
    store::Run run;
    run.JobID = job.ID;
    run.Status = "running";
    run.TriggeredBy = "api";
    EXPECT_TRUE(store_->CreateRun(run).has_value());
    return run;
  }
  std::vector<std::string> LinesOf(const std::string& name) {
    return log_.Matching("scheduler: job \"" + name + "\"");
  }

  std::unique_ptr<health::StoreSource> source_;
  std::unique_ptr<health::Monitor> monitor_;
};

TEST_F(DependencyTest, ValidateDependencyRules) {
  // The links form the chain s3 to s2 to s1, so s3 may name s1, but s1 may name neither of the
  // others.
  store::Job s1 = AddDependency("s1");
  store::Job s2 = Update(AddDependency("s2"), [&](store::JobPatch& p) {
    p.DependsOnJobID = store::TextEdit::Set(s1.ID);
  });
  store::Job s3 = Update(AddDependency("s3"), [&](store::JobPatch& p) {
    p.DependsOnJobID = store::TextEdit::Set(s2.ID);
  });
  store::Job batch = AddJob("batch", "manual", std::nullopt);
  // A loop between two other services.
  store::Job l1 = AddDependency("l1");
  store::Job l2 = Update(AddDependency("l2"), [&](store::JobPatch& p) {
    p.DependsOnJobID = store::TextEdit::Set(l1.ID);
  });
  // ValidateDependency would refuse this link, as l2 already depends on l1; it is stored without
  // that check to get a loop. From batch, the walk sees l1, l2, then l1 again and stops, accepting
  // the dependency.
  Update(l1, [&](store::JobPatch& p) { p.DependsOnJobID = store::TextEdit::Set(l2.ID); });

  const struct {
    std::string job;
    std::string dep;
    std::string want;  // empty: accepted
  } cases[] = {
      {"", "", ""},
      {s1.ID, "", ""},
      {s1.ID, s1.ID, "depends_on_job_id: a job cannot depend on itself"},
      {"", "nope", "depends_on_job_id: no job with id \"nope\""},
      {"", batch.ID,
       "depends_on_job_id: \"batch\" is a batch job; only a service can be started after"},
      {"", s3.ID, ""},
      {s3.ID, s1.ID, ""},
      {s1.ID, s2.ID,
       "depends_on_job_id: \"s2\" already depends on this job (directly or through others)"},
      {s1.ID, s3.ID,
       "depends_on_job_id: \"s3\" already depends on this job (directly or through others)"},
      {batch.ID, l1.ID, ""},
  };
  for (const auto& c : cases) {
    auto st = ValidateDependency(*store_, c.job, c.dep);
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value()) << c.job << " -> " << c.dep << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value()) << c.job << " -> " << c.dep;
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
  // The reworded error must still answer to ErrNotFound, so that callers can tell it from a store
  // failure.
  auto missing = ValidateDependency(*store_, "", "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(store::ErrNotFound));

  // Other store errors come back unchanged.
  ASSERT_TRUE(store_->Close().has_value());
  auto closed = ValidateDependency(*store_, "", s1.ID);
  ASSERT_FALSE(closed.has_value());
  EXPECT_FALSE(closed.error().message().starts_with("depends_on_job_id"));
}

TEST_F(DependencyTest, ReadinessRule) {
  testutil::TempDir files;
  const std::string beat = files.Join("beat");
  store::Job plain = AddDependency("plain");
  store::Job checked =
      AddDependency("checked", R"({"type":"heartbeat_file","paths":[")" + beat + R"("]})");
  auto ready = NewDependencyReadiness(*store_, *monitor_);
  using Answer = Readiness;

  EXPECT_EQ(ready("nope"), Answer(false, "dependency nope not found"));
  EXPECT_EQ(ready(plain.ID), Answer(false, "plain is not running"));
  StartRun(plain);
  EXPECT_EQ(ready(plain.ID), Answer(true, ""));

  store::Run run = StartRun(checked);
  EXPECT_EQ(ready(checked.ID), Answer(false, "checked has no health result yet"));
  testutil::WriteFileOrDie(beat, "1");
  // The file's own modification time would come from the system clock, whereas the monitor is
  // given time_. Stamping it with time_ makes the beat 10 s old at the first poll and 135 s old at
  // the second.
  const timespec mtime[2] = {{time_.Now().Unix(), 0}, {time_.Now().Unix(), 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, beat.c_str(), mtime, 0), 0);
  time_.Advance(10s);
  monitor_->Poll(base::Context::Background());
  EXPECT_EQ(ready(checked.ID), Answer(true, ""));

  time_.Advance(125s);
  monitor_->Poll(base::Context::Background());
  EXPECT_EQ(ready(checked.ID), Answer(false, "checked is degraded"));

  // A new run: the snapshot of the old one does not count.
  ASSERT_TRUE(store_->FinishActiveRun(run.ID, "stopped", std::nullopt).has_value());
  StartRun(checked);
  EXPECT_EQ(ready(checked.ID), Answer(false, "checked has no health result yet"));
}

TEST_F(DependencyTest, ReadyAtTheFirstCheckStartsSilently) {
  store::Job dep = AddDependency("dep");
  StartRun(dep);
  store::Job waiting = AddService("waiting", dep.ID);
  // The rule must be in place before Start, or the dependant would start without any wait.
  clock_->SetDependencyReadiness(NewDependencyReadiness(*store_, *monitor_));
  ASSERT_TRUE(clock_->Start().has_value());
  ASSERT_TRUE(Eventually([&] { return Runs(waiting).size() == 1; }));
  EXPECT_EQ(Runs(waiting)[0].TriggeredBy, "scheduler");
  EXPECT_TRUE(LinesOf("waiting").empty());
}

TEST_F(DependencyTest, WaitsUntilTheDependencyRuns) {
  store::Job dep = AddDependency("dep");
  store::Job waiting = AddService("waiting", dep.ID);
  clock_->SetDependencyReadiness(NewDependencyReadiness(*store_, *monitor_));
  ASSERT_TRUE(clock_->Start().has_value());
  // This line proves that the first check has failed; if the dependency ran earlier, the job could
  // start silently and the count of two lines below would not hold.
  ASSERT_TRUE(log_.WaitFor("scheduler: job \"waiting\" waits to start: dep is not running"));
  time_.Advance(10s);  // still not running: checked again, silently

  StartRun(dep);
  time_.Advance(20s);
  ASSERT_TRUE(log_.WaitFor("scheduler: job \"waiting\": dependency ready, starting"));
  ASSERT_TRUE(Eventually([&] { return Runs(waiting).size() == 1; }));
  EXPECT_EQ(LinesOf("waiting").size(), 2u);
}

TEST_F(DependencyTest, GivesUpAfterTenMinutesWithASkippedRun) {
  store::Job dep = AddDependency("dep");
  store::Job waiting = AddService("waiting", dep.ID);
  clock_->SetDependencyReadiness(NewDependencyReadiness(*store_, *monitor_));
  ASSERT_TRUE(clock_->Start().has_value());
  ASSERT_TRUE(log_.WaitFor("waits to start"));

  time_.Advance(599s);  // a check before the deadline: nothing yet
  // The total of 601 s is needed because the wait gives up only when the time is strictly past the
  // 600 s limit.
  time_.Advance(2s);
  ASSERT_TRUE(log_.WaitFor(
      "scheduler: job \"waiting\" not started: dependency not ready after 10m0s (dep is not "
      "running); start it by hand once it is"));
  ASSERT_TRUE(Eventually([&] { return Runs(waiting).size() == 1; }));
  const store::Run run = Runs(waiting)[0];
  EXPECT_EQ(run.Status, "skipped");
  EXPECT_EQ(run.TriggeredBy, "scheduler");
  EXPECT_EQ(LinesOf("waiting").size(), 2u);
}

TEST_F(DependencyTest, DisabledWhileWaitingIsNotStarted) {
  store::Job dep = AddDependency("dep");
  store::Job waiting = AddService("waiting", dep.ID);
  clock_->SetDependencyReadiness(NewDependencyReadiness(*store_, *monitor_));
  ASSERT_TRUE(clock_->Start().has_value());
  ASSERT_TRUE(log_.WaitFor("waits to start"));
  // Both edits are made before the time moves, so the next 2 s check finds the dependency ready
  // and the job disabled together.
  Update(waiting, [](store::JobPatch& p) { p.Enabled = false; });
  StartRun(dep);
  time_.Advance(2s);
  ASSERT_TRUE(log_.WaitFor(
      "scheduler: job \"waiting\" not started: it was disabled or removed while waiting for its "
      "dependency"));
  // Destroying the clock joins the wait, so it can no longer add a run after the check below.
  clock_.reset();
  EXPECT_TRUE(Runs(waiting).empty());
}

TEST_F(DependencyTest, StoppingTheClockEndsWaitsSilently) {
  store::Job dep = AddDependency("dep");
  store::Job waiting = AddService("waiting", dep.ID);
  clock_->SetDependencyReadiness(NewDependencyReadiness(*store_, *monitor_));
  ASSERT_TRUE(clock_->Start().has_value());
  ASSERT_TRUE(log_.WaitFor("waits to start"));
  clock_->Stop();
  clock_.reset();  // joins the wait
  // Goes past the ten-minute limit: a wait still alive would log that it gave up and record a
  // skipped run.
  time_.Advance(601s);
  EXPECT_EQ(LinesOf("waiting").size(), 1u);
  EXPECT_TRUE(Runs(waiting).empty());
}

TEST_F(DependencyTest, WithoutARuleDependantsStartAtOnce) {
  store::Job dep = AddDependency("dep");
  store::Job waiting = AddService("waiting", dep.ID);
  ASSERT_TRUE(clock_->Start().has_value());
  // Without a rule the job is dispatched directly instead of on a waiting thread, and its row is
  // written before Dispatch returns, so no polling is needed, even though dep never ran.
  EXPECT_EQ(Runs(waiting).size(), 1u);
}

}  // namespace
}  // namespace vellicor::scheduler
