// The job-control service against a real store file, the real dispatcher
// and clock (runs of real /bin/sh children where a run is needed).
#include "internal/jobcontrol/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/testutil/engine.h"
#include "internal/testutil/testutil.h"

namespace vellicor::jobcontrol {
namespace {

// Each test gets its own temporary directory and engine, so no job or run carries over between
// tests. Services made by Control() share that engine and one change counter, and that counter
// shows whether an operation reported its change.
class ServiceTest : public ::testing::Test {
 protected:
  // Builds a new service on every call. The callback captures the fixture, so counts from several
  // services add up in changes_, and a service must not be used after its test has ended.
  Service Control() {
    Service s(engine_.store(), &engine_.clock(), [this] { ++changes_; });
    s.WithDispatcher(&engine_.dispatcher());
    return s;
  }

  // Writes straight to the store, past the service: no draft rules are applied, changes_ does not
  // move and the service schedules nothing, even with `enabled` true. The returned job carries the
  // id that later calls need.
  store::Job AddJob(const std::string& name, bool enabled = false,
                    const std::string& schedule = "manual") {
    store::Job job;
    job.Name = name;
    job.TriggerType = "command";
    job.Command = "true";
    job.ScheduleType = schedule;
    if (schedule == "interval") job.ScheduleConfig = R"({"seconds":60})";
    job.Enabled = enabled;
    // EXPECT and not ASSERT, because the fatal gtest macros return without a value and so cannot
    // be used in a function that returns a job.
    EXPECT_TRUE(engine_.store().CreateJob(job).has_value());
    return job;
  }

  bool OnClock(const std::string& id) {
    for (const auto& u : engine_.clock().Upcoming(0)) {
      if (u.JobID == id) return true;
    }
    return false;
  }

  // The smallest draft these tests expect to be accepted. A test then spoils single fields, so a
  // refusal can be traced to exactly what it changed; an empty name is one such fault.
  static Draft CommandDraft(const std::string& name) {
    Draft d;
    d.Name = name;
    d.TriggerType = "command";
    d.Command = "echo hi";
    d.ScheduleType = "manual";
    return d;
  }

  // Must stay declared before engine_: members are built in this order, so the path exists when
  // the engine takes it, and destroyed in reverse, so the engine is gone before the directory.
  testutil::TempDir dir_;
  testutil::Engine engine_{dir_.path()};
  // A plain int is enough even in the threaded test: the callback runs on the calling thread,
  // DeleteJob does not call it, and the enabling thread is joined before the next one starts.
  int changes_ = 0;
};

TEST_F(ServiceTest, Resolve) {
  AddJob("Backup");
  AddJob("backup-old");
  AddJob("zeta");
  struct Case {
    std::string selector;
    std::string want;     // the name found; empty: an error
    std::string message;  // the error's text
    bool ambiguous = false;
  };
  // "  backup " is trimmed and equals "Backup" without regard to case, which beats the partial
  // match on "backup-old". "BACK" equals no name and is part of two, so both are listed. The blank
  // selector comes back untrimmed in its message, hence four spaces after the colon: one from the
  // wording and three from the selector.
  const Case cases[] = {
      {"  backup ", "Backup", "", false},
      {"BACK", "", "Ambiguous: Backup, backup-old", true},
      {"old", "backup-old", "", false},
      {"   ", "", "No job matching:    ", false},
      {"nothing", "", "No job matching: nothing", false},
  };
  Service s = Control();
  for (const Case& c : cases) {
    auto job = s.Resolve(c.selector);
    if (!c.want.empty()) {
      ASSERT_TRUE(job.has_value()) << c.selector;
      EXPECT_EQ(job->Name, c.want);
      continue;
    }
    ASSERT_FALSE(job.has_value()) << c.selector;
    EXPECT_TRUE(job.error().Is(ErrResolve));
    EXPECT_EQ(job.error().message(), c.message);
    ASSERT_NE(job.error().As<ResolveError>(), nullptr);
    EXPECT_EQ(job.error().As<ResolveError>()->Ambiguous, c.ambiguous);
  }
  // Two names that differ only in case: the first in name order wins.
  AddJob("backup");
  EXPECT_EQ(s.Resolve("backup")->Name, "Backup");
  // Never by id.
  store::Job z = AddJob("zz");
  EXPECT_FALSE(s.Resolve(z.ID).has_value());
}

TEST_F(ServiceTest, CreateDraftMakesADisabledJobAndNotifies) {
  Service s = Control();
  auto job = s.CreateDraft(CommandDraft("a"));
  ASSERT_TRUE(job.has_value());
  EXPECT_FALSE(job->Enabled);
  EXPECT_FALSE(OnClock(job->ID));
  EXPECT_EQ(changes_, 1);
  auto again = s.CreateDraft(CommandDraft("a"));
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(store::ErrNameExists));
  // Still 1: a create refused for a duplicate name must not report a change.
  EXPECT_EQ(changes_, 1);
  Draft bad = CommandDraft("");
  // With the empty name this makes two faults in one draft. Both must be reported, name first,
  // where the resource routes would stop at the first.
  bad.Kind = "daemon";
  auto refused = s.CreateDraft(bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(ValidationErrors(refused.error()),
            (std::vector<std::string>{"name is required", "kind must be batch or service"}));
  Draft self_dep = CommandDraft("b");
  // The field holds JSON text, so the quotes belong to the value. It names a job that was not
  // stored, and that is the only fault, so exactly one error is expected.
  self_dep.DependsOnJobID = R"("no-such-job")";
  auto dep = s.CreateDraft(self_dep);
  ASSERT_FALSE(dep.has_value());
  EXPECT_TRUE(dep.error().Is(ErrInvalid));
  EXPECT_EQ(ValidationErrors(dep.error()).size(), 1u);
}

TEST_F(ServiceTest, UpdateDraftRefusesEnabledAndBusyJobs) {
  Service s = Control();
  store::Job enabled = AddJob("enabled", true);
  Draft bad = CommandDraft("");
  auto r = s.UpdateDraft(enabled.ID, bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "job is enabled");  // before the draft is judged

  auto missing = s.UpdateDraft("no-such-id", CommandDraft("x"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(store::ErrNotFound));

  // Running and orphaned runs both refuse it.
  store::Job busy = AddJob("busy");
  for (std::string_view status : {store::kStatusRunning, store::kStatusOrphaned}) {
    store::Run run;
    run.JobID = busy.ID;
    run.Status = "running";
    run.TriggeredBy = "api";
    ASSERT_TRUE(engine_.store().CreateRun(run).has_value());
    // The run is created as running in both rounds and only then marked orphaned, so the second
    // round reaches that status by way of a run that was under way.
    if (status == store::kStatusOrphaned) {
      ASSERT_TRUE(engine_.store().MarkRunOrphaned(run.ID).has_value());
    }
    auto u = s.UpdateDraft(busy.ID, CommandDraft("busy"));
    ASSERT_FALSE(u.has_value()) << status;
    EXPECT_EQ(u.error().message(), "job has a running or orphaned run");
    // Closes this round's run. Left open, the running one from the first round would refuse the
    // second update too, and the orphaned case would prove nothing.
    ASSERT_TRUE(engine_.store().ResolveRun(run.ID, "interrupted").has_value());
  }

  // Idle and disabled: every field replaced, the enabled flag untouched.
  store::Job idle = AddJob("idle");
  // Gives the job two values that CommandDraft leaves unset. The update must bring them back to
  // "skip" and to no description, which shows that unset draft fields replace stored ones and are
  // not skipped.
  ASSERT_TRUE(engine_.store()
                  .UpdateJob(idle.ID,
                             [] {
                               store::JobPatch p;
                               p.OverlapPolicy = "allow";
                               p.Description = store::TextEdit::Set("old");
                               return p;
                             }())
                  .has_value());
  auto updated = s.UpdateDraft(idle.ID, CommandDraft("renamed"));
  ASSERT_TRUE(updated.has_value()) << updated.error().message();
  EXPECT_EQ(updated->Name, "renamed");
  EXPECT_EQ(updated->OverlapPolicy, "skip");
  EXPECT_EQ(updated->Description, std::nullopt);
  EXPECT_FALSE(updated->Enabled);
  // Only the last update counts: the refused ones did not notify, and the direct store writes do
  // not pass through the service.
  EXPECT_EQ(changes_, 1);
}

TEST_F(ServiceTest, PatchOfARunningJobIsRefusedOnlyForWhatItChanges) {
  store::Job job;
  job.Name = "svc";
  job.Description = "d";
  job.TriggerType = "command";
  job.Command = "sleep 30";
  job.ScheduleType = "interval";
  // The spaces matter: the second case sends {"seconds":60} without them and must count as
  // unchanged, so the configuration has to be compared by its content and not as text.
  job.ScheduleConfig = R"({ "seconds": 60 })";  // as a client once sent it
  job.Kind = "service";
  job.RestartPolicy = "always";
  job.StopCommand = "kill";
  ASSERT_TRUE(engine_.store().CreateJob(job).has_value());
  // Only a run record is written and no process is started; the stored status is enough to put the
  // run in the way.
  store::Run run;
  run.JobID = job.ID;
  run.Status = "running";
  run.TriggeredBy = "api";
  ASSERT_TRUE(engine_.store().CreateRun(run).has_value());

  // A marker for the table, not a text that is compared: these rows are checked by error kind, the
  // other refusals by their exact message.
  const std::string kBusy = "409";
  struct Case {
    std::string body;
    std::string want;  // empty: accepted; kBusy: refused for the run; else the refusal
  };
  // The rows run in order against one stored job, so the accepted third row changes what later
  // rows meet. A refused row must leave the job as it was.
  const Case cases[] = {
      {"{}", ""},
      // Every field as stored, the defaults the store filled in included.
      {R"({"name":"svc","description":"d","trigger_type":"command","command":"sleep 30",)"
       R"("http_url":null,"http_method":null,"http_payload":null,"schedule_type":"interval",)"
       R"("schedule_config":{"seconds":60},"overlap_policy":"skip","windowed":false,)"
       R"("enabled":false,"secrets_org_slug":null,"kind":"service","singleton":true,)"
       R"("restart_policy":"always","stop_command":"kill","stop_grace_seconds":10})",
       ""},
      {R"({"health_check":{"type":"http","url":"http://127.0.0.1:1/"},"run_on_startup":true,)"
       R"("depends_on_job_id":""})",
       ""},
      // The store keeps a service singleton, so this changes nothing; it is
      // refused for what it asks, not for the run.
      {R"({"singleton":false})", "service jobs must be singleton"},
      {R"({"name":"other"})", kBusy},
      {R"({"description":""})", kBusy},
      {R"({"secrets_org_slug":""})", kBusy},  // absent becomes an empty text
      {R"({"command":"sleep 31"})", kBusy},
      {R"({"http_payload":{}})", kBusy},
      {R"({"schedule_config":{"seconds":61}})", kBusy},
      {R"({"schedule_type":"manual"})", kBusy},
      {R"({"overlap_policy":"queue"})", kBusy},
      {R"({"windowed":true})", kBusy},
      {R"({"enabled":true})", kBusy},
      {R"({"restart_policy":"never"})", kBusy},
      {R"({"stop_grace_seconds":11})", kBusy},
  };
  Service s = Control();
  for (const Case& c : cases) {
    auto req = apidto::ParseJobCreateRequest(c.body);
    ASSERT_TRUE(req.has_value()) << c.body;
    auto patched = s.PatchJob(job.ID, *req);
    if (c.want.empty()) {
      // gtest evaluates the streamed text only when the check fails, so error() is not read on a
      // successful result.
      EXPECT_TRUE(patched.has_value()) << c.body << ": " << patched.error().message();
    } else if (c.want == kBusy) {
      ASSERT_FALSE(patched.has_value()) << c.body;
      EXPECT_TRUE(patched.error().Is(ErrRunConflict))
          << c.body << ": " << patched.error().message();
    } else {
      ASSERT_FALSE(patched.has_value()) << c.body;
      EXPECT_EQ(patched.error().message(), c.want) << c.body;
    }
  }
  // Reads the job back from the store: the health check and start-up flag from the accepted row
  // must be there, while the refused "other", "sleep 31" and "queue" must have left no trace.
  auto stored = engine_.store().GetJob(job.ID);
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->HealthCheck.has_value());
  EXPECT_TRUE(stored->RunOnStartup);
  EXPECT_EQ(stored->Name, "svc");
  EXPECT_EQ(stored->Command, "sleep 30");
  EXPECT_EQ(stored->OverlapPolicy, "skip");
}

TEST_F(ServiceTest, UpdateJobIfChecksInsideTheWrite) {
  store::Job job = AddJob("j", true);
  store::JobPatch p;
  p.Name = "changed";
  // Calls the store directly, since UpdateDraft would refuse an enabled job before it reached the
  // write. This proves that the condition holds in the write itself, where a job enabled after the
  // service's first look would be caught.
  auto r = engine_.store().UpdateJobIf(job.ID, p, {.disabled = true});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(store::ErrJobEnabled));
  EXPECT_EQ(engine_.store().GetJob(job.ID)->Name, "j");
}

TEST_F(ServiceTest, SetEnabledKeepsTheClockInStep) {
  Service s = Control();
  // Stored disabled and with an interval, so its appearance on the clock below is the work of
  // SetEnabled.
  store::Job job = AddJob("every-minute", false, "interval");
  auto on = s.SetEnabled(job.ID, true);
  ASSERT_TRUE(on.has_value());
  EXPECT_TRUE(on->Enabled);
  EXPECT_TRUE(OnClock(job.ID));
  auto off = s.SetEnabled(job.ID, false);
  ASSERT_TRUE(off.has_value());
  EXPECT_FALSE(OnClock(job.ID));
  EXPECT_EQ(changes_, 2);
  auto missing = s.SetEnabled("no-such-id", true);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(store::ErrNotFound));
  // Still 2, one for each successful switch; an unknown id reports no change.
  EXPECT_EQ(changes_, 2);
}

// A delete racing an enable must not leave the deleted job on the clock,
// whichever order their steps interleave in.
TEST_F(ServiceTest, DeleteRacingEnableLeavesNothingOnTheClock) {
  // One round seldom hits the narrow overlap, so the race is repeated, each time with a fresh job
  // because the delete uses it up.
  for (int i = 0; i < 150; ++i) {
    store::Job job = AddJob("race-" + std::to_string(i), false, "interval");
    // Both threads spin on this flag, so that neither gets a head start from being created first.
    std::atomic<bool> go{false};
    std::thread enabler([&] {
      while (!go.load()) {
      }
      (void)Control().SetEnabled(job.ID, true);
    });
    std::thread deleter([&] {
      while (!go.load()) {
      }
      (void)Control().DeleteJob(job.ID);
    });
    go.store(true);
    enabler.join();
    deleter.join();
    // Checked only after both threads have ended, when no step can still alter the clock. If the
    // job still exists the round says nothing about the delete and is passed over.
    if (!engine_.store().GetJob(job.ID)) {
      ASSERT_FALSE(OnClock(job.ID)) << "round " << i;
    }
  }
}

TEST_F(ServiceTest, ValidateReport) {
  Service s = Control();
  store::Job plain = AddJob("plain");
  ASSERT_TRUE(engine_.store()
                  .UpdateJob(plain.ID,
                             [] {
                               store::JobPatch p;
                               p.Command = store::TextEdit::Set("/usr/bin/true");
                               return p;
                             }())
                  .has_value());
  auto r = s.Validate(plain.ID);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->Valid);
  EXPECT_TRUE(r->Errors.empty());
  // Warnings alone do not make a job invalid: there are two here and Valid is still true.
  EXPECT_EQ(r->Warnings->size(), 2u);

  store::Job drive = AddJob("drive");
  ASSERT_TRUE(engine_.store()
                  .UpdateJob(drive.ID,
                             [] {
                               store::JobPatch p;
                               // A quoted Windows path behind a call operator and before an
                               // argument. The expected error names D:\tools\run.cmd alone, so the
                               // quotes and "-x" must be stripped before the path is looked up.
                               p.Command = store::TextEdit::Set(R"(& 'D:\tools\run.cmd' -x)");
                               return p;
                             }())
                  .has_value());
  r = s.Validate(drive.ID);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->Valid);
  EXPECT_EQ(r->Errors,
            std::vector<std::string>{R"(referenced path does not exist: D:\tools\run.cmd)"});
  EXPECT_EQ(r->ChecksPerformed->back(), "explicit_absolute_path_exists");
  EXPECT_EQ(r->Warnings->size(), 1u);

  auto missing = s.Validate("no-such-id");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(store::ErrNotFound));
}

}  // namespace
}  // namespace vellicor::jobcontrol
