/*
 * Checks the health monitor at three levels: the HTTP probe against a local fake server, the
 * heartbeat verdict against real files with set modification times, and whole polls over a real
 * store. The fixture gives store and monitor one fake clock, so a test moves time by hand, polls,
 * and compares the snapshot with exact times and texts. Probes run on other threads, so a test
 * waits for them before it reads a verdict. The last tests count the reads of the job source and
 * run the polling loop on a thread of its own, where ticks take real time.
 */
#include "internal/health/monitor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <set>
#include <thread>

#include "internal/fakebackend/fakebackend.h"
#include "internal/testutil/testutil.h"

namespace vellicor::health {
namespace {

using namespace std::chrono_literals;
using base::Time;

Time At(const char* rfc3339) { return base::ParseRFC3339(rfc3339).value(); }

fakebackend::Reply WithStatus(int status) {
  fakebackend::Reply r;
  r.status = status;
  return r;
}

// Sets access and modification time to the same whole second. A failed assertion here leaves only
// this helper; the calling test goes on.
void SetModTime(const std::string& path, Time t) {
  const timespec times[2] = {{t.Unix(), 0}, {t.Unix(), 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

TEST(HTTPProbe, VerdictsAndDetails) {
  auto started = fakebackend::Server::Start();
  ASSERT_TRUE(started.has_value());
  fakebackend::Server& server = **started;
  fakebackend::Reply moved;
  moved.status = 301;
  // The target is a working route on the same server, so a probe that followed the redirect would
  // report HTTP 200 and leave a request for "/elsewhere" in the log.
  moved.headers = {{"Location", server.URL() + "/elsewhere"}};
  fakebackend::Reply reset;
  reset.reset = true;
  fakebackend::Reply closed;
  closed.raw = "";
  fakebackend::Reply hang;
  hang.hang = true;
  fakebackend::Reply big;
  // 1 MiB, sixteen times the 64 KiB a probe reads of a body. The case still passes, since the
  // verdict rests on the status and not on a complete body.
  big.body = std::string(1 << 20, 'x');
  server.On("GET", "/ok", fakebackend::Reply{});
  server.On("GET", "/no-content", WithStatus(204));
  server.On("GET", "/error", WithStatus(500));
  server.On("GET", "/moved", moved);
  server.On("GET", "/elsewhere", fakebackend::Reply{});
  server.On("GET", "/reset", reset);
  server.On("GET", "/closed", closed);
  server.On("GET", "/hang", hang);
  server.On("GET", "/big", big);
  // Registered in escaped form: the HTTP client refuses a URL that contains white space, so the
  // probe has to escape the configured "/with space" before it sends it.
  server.On("GET", "/with%20space", fakebackend::Reply{});

  // Expected verdicts and texts, one probe each. The hanging route gets 1 s instead of 5 because
  // that case waits its time-out out in full.
  const struct {
    std::string url;
    std::vector<int64_t> expect;
    int64_t timeout_s;
    bool ok;
    std::string detail;
  } cases[] = {
      {server.URL() + "/ok", {200}, 5, true, "HTTP 200"},
      {server.URL() + "/big", {200}, 5, true, "HTTP 200"},
      {server.URL() + "/with space", {200}, 5, true, "HTTP 200"},  // sent escaped
      {server.URL() + "/no-content", {200, 204}, 5, true, "HTTP 204"},
      {server.URL() + "/error", {200}, 5, false, "HTTP 500 (expected 200)"},
      {server.URL() + "/moved", {200}, 5, false, "HTTP 301 (expected 200)"},
      {server.URL() + "/moved", {200, 204}, 5, false, "HTTP 301 (expected 200 or 204)"},
      {server.URL() + "/reset", {200}, 5, false, "connection reset"},
      {server.URL() + "/closed", {200}, 5, false, "connection closed without a response"},
      {server.URL() + "/hang", {200}, 1, false, "no response within 1s"},
      {"http://127.0.0.1:" + std::to_string(testutil::FreePort()) + "/",
       {200},
       5,
       false,
       "connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Config cfg;
    cfg.Type = "http";
    cfg.URL = c.url;
    cfg.ExpectStatus = c.expect;
    cfg.TimeoutS = c.timeout_s;
    // The probe has no time-out but its context's, so the configured seconds must be turned into a
    // deadline here; cfg.TimeoutS alone would not end the hanging case.
    const auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(c.timeout_s));
    const auto [ok, detail] = HTTPProbe(ctx, cfg);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(detail, c.detail);
  }
  // A redirect is judged by its own code, never followed; every probe has a
  // connection of its own and says who it is.
  std::set<int> ports;
  for (const fakebackend::Request& r : server.Requests()) {
    EXPECT_NE(r.path, "/elsewhere");
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.Header("User-Agent").value_or(""), "vellicor-health/1");
    ports.insert(r.remote_port);
  }
  // A reused connection would show the same remote port twice and leave the set smaller than the
  // request list.
  EXPECT_EQ(ports.size(), server.Requests().size());
}

// Pins the age rules with a run that starts at 10:00:00, stale at 120 s and dead at 300 s. A file
// written before the start, such as one 50 s older, counts as not written, and its age runs from
// the start.
TEST(HeartbeatState, FileAges) {
  testutil::TempDir dir;
  const Time start = At("2026-05-01T10:00:00Z");
  const std::string a = dir.Join("a"), b = dir.Join("beat");
  const std::string missing = dir.Join("missing");
  testutil::WriteFileOrDie(a, "");
  testutil::WriteFileOrDie(b, "");
  // Each row sets both modification times and the current time. Ages are cut to whole seconds (500
  // ms reads as 0s), and exactly 300 s is already dead. With several files the oldest decides: 5 s
  // and 20 s give 20 s, a tie names the first one listed, and a missing file outweighs a fresh
  // one.
  const struct {
    std::vector<std::string> paths;
    Time a_mtime, beat_mtime, now;
    std::string state, detail;
  } cases[] = {
      {{b}, start, start + 20s, start + 30s, "healthy", "heartbeat beat 10s old"},
      {{b}, start, start + 20s, start + 20s + 500ms, "healthy", "heartbeat beat 0s old"},
      {{missing}, start, start, start + 30s, "unknown", "no missing written since start (30s)"},
      {{b}, start, start - 50s, start + 30s, "unknown", "no beat written since start (30s)"},
      {{b}, start, start, start + 130s, "degraded", "beat 130s old; stale after 120s"},
      {{b}, start, start, start + 300s, "unhealthy", "beat 300s old; dead after 300s"},
      {{missing},
       start,
       start,
       start + 400s,
       "unhealthy",
       "no missing written since start (400s); dead after 300s"},
      {{a, b},
       start + 25s,
       start + 10s,
       start + 30s,
       "healthy",
       "2 heartbeats, oldest beat 20s old"},
      {{b, a},
       start + 10s,
       start + 10s,
       start + 30s,
       "healthy",
       "2 heartbeats, oldest beat 20s old"},
      {{a, missing},
       start + 25s,
       start,
       start + 30s,
       "unknown",
       "no missing written since start (30s)"},
      // A clock that moved back never gives a negative age.
      {{b}, start, start + 60s, start + 30s, "healthy", "heartbeat beat 0s old"},
  };
  Config cfg;
  cfg.Type = "heartbeat_file";
  cfg.StaleAfterS = 120;
  cfg.DeadAfterS = 300;
  for (const auto& c : cases) {
    // Both files are stamped for each case, even when it lists only one, so no time is left over
    // from the case before.
    SetModTime(a, c.a_mtime);
    SetModTime(b, c.beat_mtime);
    cfg.Paths = c.paths;
    const auto [state, detail] = HeartbeatState(cfg, start, c.now, StatModTime);
    EXPECT_EQ(state, c.state) << c.detail;
    EXPECT_EQ(detail, c.detail);
  }
}

// A store in a temporary directory, a monitor over it and a fake server, all new for each test.
// Polls happen only when a test asks for them, so it decides at which fake time a check is looked
// at.
class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = store::Open(dir_.Join("vellicor.db"));
    ASSERT_TRUE(st.has_value());
    store_ = std::move(*st);
    // Store and monitor must share the clock: heartbeat ages are measured from the run's start to
    // the monitor's current time, and a real start time would make them meaningless.
    store_->SetClock(&time_);
    source_ = std::make_unique<StoreSource>(*store_);
    monitor_ = std::make_unique<Monitor>(*source_, time_);
    auto server = fakebackend::Server::Start();
    ASSERT_TRUE(server.has_value());
    server_ = std::move(*server);
  }

  // Returns the job after CreateJob because callers need its ID. The checks in here are EXPECT,
  // since ASSERT cannot be used in a function that returns a value.
  store::Job AddService(const std::string& name, const std::string& check) {
    store::Job job;
    job.Name = name;
    job.TriggerType = "command";
    job.Command = "sleep 1000";
    job.ScheduleType = "manual";
    job.Kind = "service";
    job.Enabled = true;
    job.HealthCheck = check;
    EXPECT_TRUE(store_->CreateJob(job).has_value());
    return job;
  }
  // Records the run as "running" at the fake clock's current time, which is all the monitor needs
  // to find it; nothing here executes the job's command.
  store::Run StartRun(const store::Job& job) {
    store::Run run;
    run.JobID = job.ID;
    run.Status = "running";
    run.TriggeredBy = "api";
    EXPECT_TRUE(store_->CreateRun(run).has_value());
    return run;
  }
  // One poll at the current time, with its probes finished.
  Snapshot PollNow() {
    monitor_->Poll(base::Context::Background());
    // Poll only starts an HTTP probe; without this wait the snapshot could still be the one from
    // before the probe. A job without state gives an empty Snapshot, which fails a state
    // comparison instead of ending the test.
    monitor_->WaitProbes();
    return monitor_->Snapshot(job_.ID).value_or(Snapshot{});
  }
  // `extra` is spliced in before the closing brace, so it must bring its own leading comma:
  // `,"interval_s":60` gives an object with type, url and interval_s.
  std::string Check(const std::string& extra) {
    return R"({"type":"http","url":")" + server_->URL() + R"(/health")" + extra + "}";
  }

  // Declaration order matters: members are destroyed in reverse, so the monitor goes before the
  // source, store and clock it refers to, and the directory goes last.
  testutil::TempDir dir_;
  base::FakeClock time_{At("2026-05-01T10:00:00Z")};
  std::shared_ptr<store::Store> store_;
  std::unique_ptr<StoreSource> source_;
  std::unique_ptr<Monitor> monitor_;
  std::unique_ptr<fakebackend::Server> server_;
  // The job PollNow reports on; a test sets it before its first poll.
  store::Job job_;
};

TEST_F(MonitorTest, StartPeriodThenHealthyAtItsInterval) {
  const std::string refused =
      "http://127.0.0.1:" + std::to_string(testutil::FreePort()) + "/health";
  job_ = AddService("svc", R"({"type":"http","url":")" + refused + R"("})");
  store::Run run = StartRun(job_);

  Snapshot s = PollNow();
  EXPECT_EQ(s.RunID, run.ID);
  EXPECT_EQ(s.State, "unknown");
  EXPECT_EQ(s.Detail, "starting: connection refused");
  EXPECT_EQ(s.Since, time_.Now());
  EXPECT_EQ(s.CheckedAt, time_.Now());

  // Every 2 s while starting: not at +1 s, again at +2 s.
  time_.Advance(1s);
  EXPECT_EQ(PollNow().CheckedAt, At("2026-05-01T10:00:00Z"));
  time_.Advance(1s);
  EXPECT_EQ(PollNow().CheckedAt, At("2026-05-01T10:00:02Z"));

  // Past the start period, never healthy: the next failure counts.
  time_.Set(At("2026-05-01T10:01:00Z"));
  // The failed probes at 10:00:00 and 10:00:02 fell in the start period and were not counted, so
  // this third failure reads as 1 of 3.
  s = PollNow();
  EXPECT_EQ(s.State, "degraded");
  EXPECT_EQ(s.Detail, "connection refused (1 of 3 failures before unhealthy)");
  EXPECT_EQ(s.Since, At("2026-05-01T10:01:00Z"));
}

TEST_F(MonitorTest, HealthyDegradedUnhealthyAndBack) {
  job_ = AddService("svc", Check(""));
  StartRun(job_);
  server_->On("GET", "/health", fakebackend::Reply{});
  Snapshot s = PollNow();
  EXPECT_EQ(s.State, "healthy");
  EXPECT_EQ(s.Detail, "HTTP 200");

  // The quick start cadence ends at the first success: next check in 30 s.
  time_.Advance(2s);
  PollNow();
  // The count is still 1, so the poll at +2 s sent nothing.
  EXPECT_EQ(server_->RequestCount(), 1u);

  server_->On("GET", "/health", WithStatus(500));
  const char* details[] = {"HTTP 500 (expected 200) (1 of 3 failures before unhealthy)",
                           "HTTP 500 (expected 200) (2 of 3 failures before unhealthy)",
                           "HTTP 500 (expected 200) (3 consecutive failures)"};
  const char* states[] = {"degraded", "degraded", "unhealthy"};
  for (int i = 0; i < 3; ++i) {
    // Polls at 10:00:30, 10:01:00 and 10:01:30, each exactly when the next check is due.
    time_.Set(At("2026-05-01T10:00:30Z") + std::chrono::seconds(30 * i));
    s = PollNow();
    EXPECT_EQ(s.State, states[i]);
    EXPECT_EQ(s.Detail, details[i]);
  }
  // Since moves only when the state changes: the second failure kept "degraded" from 10:00:30, the
  // third turned it to "unhealthy".
  EXPECT_EQ(s.Since, At("2026-05-01T10:01:30Z"));
  server_->On("GET", "/health", fakebackend::Reply{});
  time_.Set(At("2026-05-01T10:02:00Z"));
  s = PollNow();
  EXPECT_EQ(s.State, "healthy");
  EXPECT_EQ(s.Detail, "HTTP 200");
  // One first success, three failures and one recovery; a single pass is enough to leave
  // "unhealthy".
  EXPECT_EQ(server_->RequestCount(), 5u);
}

TEST_F(MonitorTest, SuccessThresholdKeepsTheStateUntilReached) {
  job_ = AddService("svc", Check(R"(,"success_threshold":2)"));
  StartRun(job_);
  server_->On("GET", "/health", fakebackend::Reply{});
  Snapshot s = PollNow();
  EXPECT_EQ(s.State, "unknown");
  EXPECT_EQ(s.Detail, "HTTP 200 (1 of 2 passes needed)");
  // One pass of two does not make the run healthy, so the 2 s start cadence still applies and the
  // second probe is due now rather than after the normal interval.
  time_.Advance(2s);
  s = PollNow();
  EXPECT_EQ(s.State, "healthy");
  EXPECT_EQ(s.Detail, "HTTP 200");
}

TEST_F(MonitorTest, StatesFollowTheRunAndTheConfiguration) {
  job_ = AddService("svc", Check(""));
  store::Run first = StartRun(job_);
  server_->On("GET", "/health", fakebackend::Reply{});
  EXPECT_EQ(PollNow().State, "healthy");

  // A disabled service that still runs stays watched.
  store::JobPatch disable;
  disable.Enabled = false;
  ASSERT_TRUE(store_->UpdateJob(job_.ID, disable).has_value());
  time_.Advance(1s);
  EXPECT_EQ(PollNow().State, "healthy");

  // An edited check starts over.
  store::JobPatch edit;
  edit.HealthCheck = store::TextEdit::Set(Check(R"(,"interval_s":60)"));
  ASSERT_TRUE(store_->UpdateJob(job_.ID, edit).has_value());
  fakebackend::Reply hang;
  hang.hang = true;
  server_->On("GET", "/health", hang);
  // Poll is called directly because PollNow would wait for the probe the server is holding. The
  // hold leaves time to see the fresh snapshot before any verdict arrives.
  monitor_->Poll(base::Context::Background());
  Snapshot s = monitor_->Snapshot(job_.ID).value();
  EXPECT_EQ(s.State, "unknown");
  EXPECT_EQ(s.Detail, "no health check has completed yet");
  EXPECT_FALSE(s.CheckedAt.has_value());
  // The request must have reached the server before Release, or there would be nothing to let go.
  ASSERT_TRUE(server_->WaitForHeld(1));
  server_->Release();
  monitor_->WaitProbes();

  // A new run starts over too; a stopped one is dropped.
  ASSERT_TRUE(store_->FinishActiveRun(first.ID, "stopped", std::nullopt).has_value());
  store::Run second = StartRun(job_);
  server_->On("GET", "/health", fakebackend::Reply{});
  time_.Advance(1s);
  s = PollNow();
  EXPECT_EQ(s.RunID, second.ID);
  EXPECT_EQ(s.State, "healthy");
  ASSERT_TRUE(store_->FinishActiveRun(second.ID, "stopped", std::nullopt).has_value());
  monitor_->Poll(base::Context::Background());
  EXPECT_FALSE(monitor_->Snapshot(job_.ID).has_value());
}

TEST_F(MonitorTest, OnlyRunningCommandServicesWithAValidCheck) {
  job_ = AddService("invalid", R"({"type":"http","url":"http://example.com/"})");
  StartRun(job_);
  store::Job batch = AddService("batch", Check(""));
  // AddService makes only services, so the batch job is created as one and changed before its run
  // starts.
  store::JobPatch to_batch;
  to_batch.Kind = "batch";
  ASSERT_TRUE(store_->UpdateJob(batch.ID, to_batch).has_value());
  StartRun(batch);
  store::Job idle = AddService("idle", Check(""));
  monitor_->Poll(base::Context::Background());
  monitor_->WaitProbes();
  for (const store::Job& j : {job_, batch, idle}) {
    EXPECT_FALSE(monitor_->Snapshot(j.ID).has_value()) << j.Name;
  }
  // The batch and idle checks point at this server, so zero requests shows neither was probed. The
  // invalid check names another host and is covered by the missing snapshot alone.
  EXPECT_EQ(server_->RequestCount(), 0u);
}

TEST_F(MonitorTest, HeartbeatFilesAreJudgedAtTheirInterval) {
  const std::string beat = dir_.Join("beat");
  job_ = AddService("svc", R"({"type":"heartbeat_file","paths":[")" + beat + R"("]})");
  StartRun(job_);
  time_.Advance(30s);
  Snapshot s = PollNow();
  EXPECT_EQ(s.State, "unknown");
  EXPECT_EQ(s.Detail, "no beat written since start (30s)");

  testutil::WriteFileOrDie(beat, "");
  // Writing the file stamps it with the system's time; it has to carry the fake time for its age
  // to come out as 15 s at the next check.
  SetModTime(beat, time_.Now());
  time_.Advance(10s);  // before the 15 s interval: not looked at again
  EXPECT_EQ(PollNow().Detail, "no beat written since start (30s)");
  time_.Advance(5s);
  s = PollNow();
  EXPECT_EQ(s.State, "healthy");
  EXPECT_EQ(s.Detail, "heartbeat beat 15s old");
  EXPECT_EQ(s.Since, time_.Now());
}

// The store as a source, counting its reads.
class CountingSource final : public Source {
 public:
  explicit CountingSource(store::Store& store) : inner_(store) {}
  base::Result<std::optional<store::Run>> ActiveRunForJob(std::string_view job_id) override {
    ++active_run_reads;
    return inner_.ActiveRunForJob(job_id);
  }
  base::Result<std::vector<store::Job>> ListJobs(std::optional<bool> enabled) override {
    ++list_reads;
    return inner_.ListJobs(enabled);
  }
  uint64_t JobsGeneration() override {
    ++generation_reads;
    return inner_.JobsGeneration();
  }
  // Not counted, so a Run blocked in this wait leaves generation_reads unchanged.
  bool WaitJobsChanged(const base::Context& ctx, uint64_t seen) override {
    return inner_.WaitJobsChanged(ctx, seen);
  }

  // Plain integers suffice for these two: they are read only in the test that polls on its own
  // thread.
  int list_reads = 0;
  int active_run_reads = 0;
  std::atomic<int> generation_reads = 0;  // also read while Run runs

 private:
  StoreSource inner_;
};

TEST_F(MonitorTest, ReadsTheJobsOnlyWhenTheyChanged) {
  CountingSource counting(*store_);
  Monitor monitor(counting, time_);
  // One simulated tick. It needs no wait for probes, since heartbeat files are judged within the
  // poll itself.
  auto poll = [&] {
    time_.Advance(1s);
    monitor.Poll(base::Context::Background());
    return monitor.Snapshot(job_.ID);
  };
  job_ = AddService("svc", "");
  store::JobPatch no_check;
  no_check.HealthCheck = store::TextEdit::Clear();
  ASSERT_TRUE(store_->UpdateJob(job_.ID, no_check).has_value());
  StartRun(job_);
  AddService("other", "");  // an invalid check: never watched

  // Nothing changes: one listing, and no service with a check to look at.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(poll().has_value());
  EXPECT_EQ(counting.list_reads, 1);
  EXPECT_EQ(counting.active_run_reads, 0);

  // A check given is picked up at the next tick; later ticks read only the
  // active run of the service.
  const std::string beat = dir_.Join("beat"), pulse = dir_.Join("pulse");
  store::JobPatch give;
  give.HealthCheck =
      store::TextEdit::Set(R"({"type":"heartbeat_file","paths":[")" + beat + R"("]})");
  ASSERT_TRUE(store_->UpdateJob(job_.ID, give).has_value());
  auto s = poll();
  ASSERT_TRUE(s.has_value());
  // The run started at 10:00:00; five idle ticks and this one make 6 s.
  EXPECT_EQ(s->Detail, "no beat written since start (6s)");
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(poll().has_value());
  EXPECT_EQ(counting.list_reads, 2);
  // One read at the tick that picked the check up and one at each of the three after it.
  EXPECT_EQ(counting.active_run_reads, 4);

  // A changed check starts over at the next tick.
  store::JobPatch edit;
  edit.HealthCheck =
      store::TextEdit::Set(R"({"type":"heartbeat_file","paths":[")" + pulse + R"("]})");
  ASSERT_TRUE(store_->UpdateJob(job_.ID, edit).has_value());
  s = poll();
  ASSERT_TRUE(s.has_value());
  // The run is the same, so the age still counts from its start (6 + 3 + 1 ticks), while Since
  // shows that the snapshot is new.
  EXPECT_EQ(s->Detail, "no pulse written since start (10s)");
  EXPECT_EQ(s->Since, time_.Now());
  EXPECT_EQ(counting.list_reads, 3);

  // A removed job is dropped at the next tick.
  ASSERT_TRUE(store_->DeleteJob(job_.ID).has_value());
  EXPECT_FALSE(poll().has_value());
  EXPECT_EQ(counting.list_reads, 4);
  // Unchanged from 5 = 4 + 1: once the new listing lacks the job, its active run is not read
  // again.
  EXPECT_EQ(counting.active_run_reads, 5);
}

// An idle daemon does no work: with no check to watch, Run waits for the
// jobs to change instead of ticking, and looks again as soon as they do.
TEST_F(MonitorTest, RunWithNothingToWatchWaitsForTheJobsToChange) {
  CountingSource counting(*store_);
  Monitor monitor(counting, time_);
  server_->On("GET", "/health", fakebackend::Reply{});
  const base::Context ctx = base::Context::Background().WithCancel();
  std::thread runner([&] { monitor.Run(ctx); });
  ASSERT_TRUE(testutil::Eventually([&] { return counting.generation_reads.load() == 1; }));
  // Real time, half a second longer than a tick: a Run that kept ticking would have read the
  // generation a second time by now.
  std::this_thread::sleep_for(Monitor::kTick + 500ms);
  EXPECT_EQ(counting.generation_reads.load(), 1) << "it ticked with nothing to watch";

  job_ = AddService("svc", Check(""));
  // Run may wake for the new job before this run exists. With a check to watch it ticks again, so
  // a later pass finds the run, hence the wait below.
  StartRun(job_);
  EXPECT_TRUE(testutil::Eventually(
      [&] { return monitor.Snapshot(job_.ID).value_or(Snapshot{}).State == "healthy"; }));
  ctx.Cancel();
  runner.join();
}

TEST_F(MonitorTest, RunPollsUntilCancelled) {
  job_ = AddService("svc", Check(""));
  StartRun(job_);
  server_->On("GET", "/health", fakebackend::Reply{});
  const base::Context ctx = base::Context::Background().WithCancel();
  std::thread runner([&] { monitor_->Run(ctx); });
  // Its first pass checks at once.
  testutil::Eventually(
      [&] { return monitor_->Snapshot(job_.ID).value_or(Snapshot{}).State == "healthy"; });
  // Repeats the awaited condition as an expectation, so a failure prints the state that was
  // reached.
  EXPECT_EQ(monitor_->Snapshot(job_.ID).value_or(Snapshot{}).State, "healthy");
  ctx.Cancel();
  runner.join();  // returns once cancelled
}

}  // namespace
}  // namespace vellicor::health
