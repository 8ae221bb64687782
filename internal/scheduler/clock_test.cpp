#include "internal/scheduler/clock.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "internal/scheduler/clock_testutil.h"

namespace vellicor::scheduler {
namespace {

using namespace std::chrono_literals;
using testing::At;
using testing::ClockTest;
using testutil::Eventually;

constexpr char kEveryMinute[] = R"({"seconds":60})";

TEST_F(ClockTest, StartRegistersAndLaunchesStartUpJobs) {
  store::Job manual_startup = AddJob("manual-startup", "manual", std::nullopt);
  Update(manual_startup, [](store::JobPatch& p) { p.RunOnStartup = true; });
  store::Job interval = AddJob("interval", "interval", kEveryMinute);
  store::Job disabled_startup = AddJob("disabled-startup", "interval", kEveryMinute, false);
  Update(disabled_startup, [](store::JobPatch& p) { p.RunOnStartup = true; });
  store::Job service = AddService("service");
  store::Job dependent = AddService("dependent", service.ID);
  store::Job broken = AddJob("broken", "cron", R"({"minute":"61"})");
  store::Job never = AddJob("never", "cron", R"({"minute":0,"hour":0,"day":30,"month":2})");
  store::Job on_failure = AddService("on-failure-service");
  Update(on_failure, [](store::JobPatch& p) { p.RestartPolicy = "on-failure"; });

  clock_->SetDependencyReadiness([](const std::string&) {
    return Readiness{false, "never ready"};
  });
  ASSERT_TRUE(clock_->Start().has_value());

  // Launched once each, by the scheduler, before Start returned.
  for (const store::Job& job : {manual_startup, service}) {
    auto runs = Runs(job);
    ASSERT_EQ(runs.size(), 1u) << job.Name;
    EXPECT_EQ(runs[0].TriggeredBy, "scheduler");
  }
  for (const store::Job& job : {interval, disabled_startup, dependent, on_failure}) {
    EXPECT_TRUE(Runs(job).empty()) << job.Name;
  }
  EXPECT_TRUE(log_.WaitFor("scheduler: job \"dependent\" waits to start: never ready"));

  // Only the scheduled, enabled, buildable job has an entry.
  auto upcoming = clock_->Upcoming(0);
  ASSERT_EQ(upcoming.size(), 1u);
  EXPECT_EQ(upcoming[0].JobID, interval.ID);
  EXPECT_EQ(upcoming[0].JobName, "interval");
  EXPECT_EQ(upcoming[0].NextRunAt, At("2026-05-01T10:01:00Z"));
  EXPECT_EQ(
      log_.Matching("scheduler: job \"broken\" not scheduled: invalid cron expression").size(), 1u);
  EXPECT_EQ(
      log_.Matching("scheduler: job \"never\" not scheduled: its schedule has no fire time after")
          .size(),
      1u);
}

TEST_F(ClockTest, StartFailsWhenJobsCannotBeListed) {
  AddJob("interval", "interval", kEveryMinute);
  ASSERT_TRUE(store_->Close().has_value());
  EXPECT_FALSE(clock_->Start().has_value());
  EXPECT_TRUE(clock_->Upcoming(0).empty());
}

TEST_F(ClockTest, FiresDueEntriesAndRearmsFromTheFireTime) {
  store::Job job = AddJob("every-minute", "interval", kEveryMinute);
  ASSERT_TRUE(clock_->Start().has_value());
  ASSERT_EQ(NextOf(job.ID), At("2026-05-01T10:01:00Z"));

  // Late by 10 s: fires, and the next fire counts from the fire's time.
  FireAt(At("2026-05-01T10:01:10Z"), job);
  EXPECT_EQ(NextOf(job.ID), At("2026-05-01T10:02:10Z"));
  auto runs = Runs(job);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].TriggeredBy, "scheduler");
}

TEST_F(ClockTest, MisfireRule) {
  store::Job job = AddJob("every-minute", "interval", kEveryMinute);
  ASSERT_TRUE(clock_->Start().has_value());

  // Exactly 60 s late still fires.
  FireAt(At("2026-05-01T10:02:00Z"), job);
  EXPECT_EQ(Runs(job).size(), 1u);
  EXPECT_EQ(NextOf(job.ID), At("2026-05-01T10:03:00Z"));

  // 61 s late is skipped with the misfire line, no run, and re-armed from now.
  FireAt(At("2026-05-01T10:04:01Z"), job);
  EXPECT_EQ(Runs(job).size(), 1u);
  EXPECT_EQ(
      log_.Matching("scheduler: job \"every-minute\" misfired by 1m1s, skipping this fire").size(),
      1u);
  EXPECT_EQ(NextOf(job.ID), At("2026-05-01T10:05:01Z"));

  // After a long sleep of the machine the missed fires are not made up.
  FireAt(At("2026-05-01T15:00:00Z"), job);
  EXPECT_EQ(Runs(job).size(), 1u);
  EXPECT_EQ(NextOf(job.ID), At("2026-05-01T15:01:00Z"));
}

TEST_F(ClockTest, SeveralDueAtOnceFireInOnePassAndAnEarlierEntryWakesTheTimer) {
  store::Job slow = AddJob("hourly", "interval", R"({"seconds":3600})");
  ASSERT_TRUE(clock_->Start().has_value());
  ASSERT_TRUE(time_.AwaitWaiters(1));
  // Registered while the timer sleeps towards the hourly entry.
  store::Job a = AddJob("a", "interval", R"({"seconds":30})");
  store::Job b = AddJob("b", "interval", R"({"seconds":30})");
  clock_->Register(a);
  clock_->Register(b);
  time_.Set(At("2026-05-01T10:00:30Z"));
  ASSERT_TRUE(Eventually([&] { return Runs(a).size() == 1 && Runs(b).size() == 1; }));
  EXPECT_TRUE(Runs(slow).empty());
  ASSERT_TRUE(Eventually([&] { return NextOf(b.ID) == At("2026-05-01T10:01:00Z"); }));
  EXPECT_EQ(NextOf(a.ID), At("2026-05-01T10:01:00Z"));
}

TEST_F(ClockTest, DisabledJobIsNotFiredButStaysArmed) {
  store::Job job = AddJob("every-minute", "interval", kEveryMinute);
  ASSERT_TRUE(clock_->Start().has_value());
  Update(job, [](store::JobPatch& p) { p.Enabled = false; });
  FireAt(At("2026-05-01T10:01:00Z"), job);
  EXPECT_TRUE(Runs(job).empty());
  EXPECT_EQ(NextOf(job.ID), At("2026-05-01T10:02:00Z"));
}

TEST_F(ClockTest, DeletedJobFireDropsItsEntry) {
  // A job deleted while registered (a delete racing an enable) must not
  // stay on the clock, listed as upcoming and looked for every period.
  store::Job job = AddJob("every-minute", "interval", kEveryMinute);
  ASSERT_TRUE(clock_->Start().has_value());
  ASSERT_TRUE(store_->DeleteJob(job.ID).has_value());
  time_.Set(At("2026-05-01T10:01:00Z"));
  EXPECT_TRUE(testutil::Eventually([&] { return !NextOf(job.ID).has_value(); }));
  EXPECT_TRUE(clock_->Upcoming(0).empty());
  // The entry leaves the heap before its fire finds the job gone and says so.
  const std::string line = "scheduler: job \"every-minute\" no longer exists; unscheduled";
  EXPECT_TRUE(log_.WaitFor(line));
  EXPECT_EQ(log_.Matching(line).size(), 1u);
}

TEST_F(ClockTest, RegisterReplacesUnregisterRemoves) {
  store::Job job = AddJob("job", "interval", kEveryMinute);
  store::Job other = AddJob("other", "interval", R"({"seconds":600})");
  clock_->Register(job);
  clock_->Register(other);
  clock_->Register(job);
  ASSERT_EQ(clock_->Upcoming(0).size(), 2u);

  // Edited: exactly one entry, following the new schedule.
  clock_->Register(Update(job, [](store::JobPatch& p) {
    p.ScheduleConfig = store::TextEdit::Set(R"({"seconds":120})");
  }));
  auto all = clock_->Upcoming(0);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].JobID, job.ID);
  EXPECT_EQ(all[0].NextRunAt, At("2026-05-01T10:02:00Z"));
  EXPECT_EQ(all[1].JobID, other.ID);

  // Limits: 0 and above the count give all, 1 the earliest.
  EXPECT_EQ(clock_->Upcoming(5).size(), 2u);
  ASSERT_EQ(clock_->Upcoming(1).size(), 1u);
  EXPECT_EQ(clock_->Upcoming(1)[0].JobID, job.ID);

  // A schedule that no longer builds leaves the job unscheduled.
  clock_->Register(Update(job, [](store::JobPatch& p) { p.ScheduleType = "bogus"; }));
  ASSERT_EQ(clock_->Upcoming(0).size(), 1u);
  EXPECT_EQ(
      log_.Matching("scheduler: job \"job\" not scheduled: unknown schedule_type \"bogus\"").size(),
      1u);

  // Manual: no entry. Unregistering what has none does nothing.
  clock_->Register(Update(other, [](store::JobPatch& p) { p.ScheduleType = "manual"; }));
  EXPECT_TRUE(clock_->Upcoming(0).empty());
  clock_->Unregister(other.ID);
  clock_->Unregister("no-such-job");
  EXPECT_TRUE(clock_->Upcoming(0).empty());
}

TEST_F(ClockTest, UnregisteredWhileWaitingNeverFires) {
  store::Job job = AddJob("every-minute", "interval", kEveryMinute);
  store::Job marker = AddJob("marker", "interval", R"({"seconds":90})");
  ASSERT_TRUE(clock_->Start().has_value());
  clock_->Unregister(job.ID);
  FireAt(At("2026-05-01T10:01:30Z"), marker);
  EXPECT_EQ(Runs(marker).size(), 1u);
  EXPECT_TRUE(Runs(job).empty());
  EXPECT_FALSE(NextOf(job.ID).has_value());
}

TEST_F(ClockTest, EntryWithoutAFurtherFireIsDropped) {
  // 29 February 2096 is the last one within five years of itself.
  time_.Set(At("2096-02-28T23:59:00Z"));
  store::Job job = AddJob("leap", "cron", R"({"minute":0,"hour":0,"day":29,"month":2})");
  ASSERT_TRUE(clock_->Start().has_value());
  ASSERT_EQ(NextOf(job.ID), At("2096-02-29T00:00:00Z"));
  time_.Set(At("2096-02-29T00:00:00Z"));
  ASSERT_TRUE(log_.WaitFor(
      "scheduler: job \"leap\" has no fire time after 2096-02-29T00:00:00Z; unscheduled"));
  EXPECT_EQ(Runs(job).size(), 1u);
  EXPECT_TRUE(clock_->Upcoming(0).empty());
}

TEST_F(ClockTest, StopEndsTheTimer) {
  store::Job job = AddJob("every-minute", "interval", kEveryMinute);
  ASSERT_TRUE(clock_->Start().has_value());
  clock_->Stop();
  clock_->Stop();
  time_.Set(At("2026-05-01T10:01:00Z"));
  // The timer thread was joined by Stop: nothing can fire any more, and the
  // entry stays as it was.
  EXPECT_EQ(time_.Waiters(), 0);
  EXPECT_TRUE(Runs(job).empty());
  EXPECT_EQ(NextOf(job.ID), At("2026-05-01T10:01:00Z"));
}

// A dispatch that waits (here for the store's write lock, held by another
// connection) holds up neither the timer nor the fires of other jobs: they
// are taken when due and dispatched once the store lets the first through.
TEST_F(ClockTest, ASlowDispatchNeverHoldsUpTheTimer) {
  store::Job first = AddJob("first", "interval", kEveryMinute);
  store::Job second = AddJob("second", "interval", kEveryMinute);
  ASSERT_TRUE(clock_->Start().has_value());
  time_.Set(At("2026-05-01T10:00:30Z"));
  clock_->Register(second);  // due at 10:01:30 now

  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(dir_.Join("vellicor.db").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

  time_.Set(At("2026-05-01T10:01:00Z"));
  ASSERT_TRUE(Eventually([&] { return !NextOf(first.ID).has_value(); }));  // being fired
  time_.Set(At("2026-05-01T10:01:30Z"));
  // Taken off the heap while the first fire still waits for the store.
  EXPECT_TRUE(Eventually([&] { return !NextOf(second.ID).has_value(); }));

  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  ASSERT_TRUE(Eventually([&] { return NextOf(first.ID) && NextOf(second.ID); }));
  EXPECT_EQ(NextOf(first.ID), At("2026-05-01T10:02:00Z"));
  EXPECT_EQ(NextOf(second.ID), At("2026-05-01T10:02:30Z"));
  EXPECT_EQ(Runs(first).size(), 1u);
  EXPECT_EQ(Runs(second).size(), 1u);
}

}  // namespace
}  // namespace vellicor::scheduler
