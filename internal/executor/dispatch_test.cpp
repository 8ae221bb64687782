// The dispatcher and the executor together, with real child processes, a
// real SQLite store and a loopback HTTP server; and reconciliation after a
// second process, playing an earlier daemon, was killed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>

#include "internal/base/random.h"
#include "internal/base/text.h"
#include "internal/executor/executor_testutil.h"
#include "internal/executor/runner.h"
#include "internal/platform/process.h"
#include "internal/platform/spawn.h"
#include "internal/runlog/runlog.h"
#include "internal/scheduler/dispatcher.h"
#include "internal/testutil/engine.h"

extern char** environ;

namespace vellicor::executor {
namespace {

using namespace std::chrono_literals;
using scheduler::Dispatcher;
using scheduler::DispatchResult;
using testing::GroupAlive;
using testutil::Eventually;

class DispatchTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (pid_t pgid : leftovers_) testing::KillGroup(pgid);
  }

  store::Job MakeJob(std::string name, std::string command, std::string kind = "batch") {
    store::Job job = testing::CommandJob(std::move(name), std::move(command));
    job.ID.clear();
    job.Kind = std::move(kind);
    EXPECT_TRUE(engine_.store().CreateJob(job).has_value());
    return job;
  }
  // The run's process group, once the process is recorded in its row.
  pid_t AwaitProcess(const std::string& run_id) {
    pid_t pgid = 0;
    EXPECT_TRUE(Eventually([&] {
      auto run = engine_.store().GetRun(run_id);
      if (run && run->PID) pgid = static_cast<pid_t>(*run->PID);
      return pgid > 0;
    }));
    leftovers_.push_back(pgid);
    return pgid;
  }

  // Runs the job to a successful end; its log once it ends with `ending`.
  std::string RunToEnd(const store::Job& job, std::string_view ending) {
    DispatchResult r = engine_.dispatcher().Dispatch(job, "api");
    EXPECT_EQ(r.Status, "triggered");
    EXPECT_TRUE(engine_.WaitIdle(job.ID));
    EXPECT_EQ(engine_.GetRun(r.RunID).Status, "success");
    const std::string path = dir_.Join("runs/" + r.RunID + ".log");
    EXPECT_TRUE(
        Eventually([&] { return base::HasSuffix(testutil::ReadFileOrEmpty(path), ending); }));
    return testutil::ReadFileOrEmpty(path);
  }

  testutil::TempDir dir_;
  testutil::Engine engine_{dir_.path()};
  std::vector<pid_t> leftovers_;
};

TEST_F(DispatchTest, ExitCodesBecomeStatuses) {
  struct Case {
    std::string command;
    std::string status;
    int64_t exit_code;
  } cases[] = {
      {"exit 0", "success", 0},
      {"exit 3", "failed", 3},
      {"kill -9 $$", "failed", -1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    store::Job job = MakeJob("exit" + std::to_string(n++), c.command);
    DispatchResult r = engine_.dispatcher().Dispatch(job, "api");
    ASSERT_EQ(r.Status, "triggered");
    EXPECT_TRUE(engine_.WaitIdle(job.ID));
    store::Run run = engine_.GetRun(r.RunID);
    EXPECT_EQ(run.Status, c.status);
    EXPECT_EQ(run.ExitCode, c.exit_code);
    EXPECT_GT(run.PID.value_or(0), 0);
    EXPECT_TRUE(base::HasPrefix(run.ProcessIdentity.value_or(""), "linux-v1:"));
  }
}

TEST_F(DispatchTest, SecretsAreMaskedInTheRunLog) {
  testing::Identities ids;
  ids.ServeSecrets(R"({"DB_PASSWORD":"hunter2-but-longer"})");
  Runner runner(ids.store.get());
  Dispatcher d(engine_.store(), runner);
  store::Job job = MakeJob("masked", "echo pw=$DB_PASSWORD; echo done");
  store::JobPatch patch;
  patch.SecretsOrgSlug = store::TextEdit::Set("acme");
  auto updated = engine_.store().UpdateJob(job.ID, patch);
  ASSERT_TRUE(updated.has_value());
  DispatchResult r = d.Dispatch(*updated, "api");
  ASSERT_EQ(r.Status, "triggered");
  ASSERT_TRUE(d.WaitIdle(base::Context::Background().WithTimeout(20s), job.ID));
  const std::string path = dir_.Join("runs/" + r.RunID + ".log");
  ASSERT_TRUE(Eventually(
      [&] { return testutil::ReadFileOrEmpty(path).find("done\n") != std::string::npos; }));
  EXPECT_EQ(testutil::ReadFileOrEmpty(path), "pw=***\ndone\n");
}

TEST_F(DispatchTest, StopKillAndRestartAProcessTree) {
  const std::string ready = dir_.Join("ready");
  // Every process of the tree ignores SIGTERM: the grace runs out and the
  // group is killed.
  store::Job job = MakeJob(
      "tree",
      fmt::format("trap '' TERM; rm -f {0}; sleep 300 & sleep 300 & echo > {0}; wait", ready),
      "service");
  store::JobPatch patch;
  patch.StopGraceSeconds = 1;
  auto stored = engine_.store().UpdateJob(job.ID, patch);
  ASSERT_TRUE(stored.has_value());
  job = *stored;

  DispatchResult first = engine_.dispatcher().Dispatch(job, "api");
  ASSERT_EQ(first.Status, "triggered");
  const pid_t first_group = AwaitProcess(first.RunID);
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(ready); }));

  std::filesystem::remove(ready);
  auto restarted = engine_.dispatcher().Restart(base::Context::Background().WithTimeout(20s), job);
  ASSERT_TRUE(restarted.has_value()) << restarted.error().message();
  ASSERT_EQ(restarted->Status, "triggered");
  EXPECT_EQ(engine_.GetRun(first.RunID).Status, "stopped");
  EXPECT_FALSE(GroupAlive(first_group));
  EXPECT_EQ(engine_.GetRun(restarted->RunID).TriggeredBy, "api");

  const pid_t second_group = AwaitProcess(restarted->RunID);
  EXPECT_NE(second_group, first_group);
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(ready); }));
  ASSERT_TRUE(engine_.dispatcher().Stop(base::Context::Background(), job.ID, "stopped"));
  EXPECT_FALSE(GroupAlive(second_group));
  EXPECT_TRUE(engine_.WaitIdle(job.ID));
  EXPECT_EQ(engine_.GetRun(restarted->RunID).Status, "stopped");
  // A stopped service stays stopped.
  EXPECT_FALSE(engine_.dispatcher().RestartPending(job.ID));
}

TEST_F(DispatchTest, LiveForeignProcessUnderAStoredPIDSurvives) {
  // An unrelated process now holds the PID that a stored run names; its
  // start time differs from the one stored.
  auto foreign = platform::Spawn({.path = "/bin/sleep", .argv = {"sleep", "300"}});
  ASSERT_TRUE(foreign.has_value());
  const pid_t pid = foreign->pid();
  auto stat = platform::ReadProcStat(pid);
  auto boot_id = platform::BootID();
  ASSERT_TRUE(stat.has_value() && boot_id.has_value());
  const std::string stale_identity = platform::FormatIdentity(stat->start_ticks - 1, *boot_id);

  store::Job job = MakeJob("reused", "true", "service");
  auto stored_run = [&] {
    store::Run run;
    run.JobID = job.ID;
    run.Status = "running";
    run.TriggeredBy = "scheduler";
    EXPECT_TRUE(engine_.store().CreateRun(run).has_value());
    EXPECT_TRUE(engine_.store().SetRunProcess(run.ID, pid, stale_identity).has_value());
    return run.ID;
  };

  // Stop: the process is proven another, so nothing is signalled.
  const std::string stopped = stored_run();
  ASSERT_TRUE(engine_.dispatcher().Stop(base::Context::Background(), job.ID, "stopped"));
  EXPECT_EQ(engine_.GetRun(stopped).Status, "stopped");
  // Dispatch of the singleton: the row is dead, the new run starts.
  const std::string cleared = stored_run();
  DispatchResult r = engine_.dispatcher().Dispatch(job, "api");
  EXPECT_EQ(r.Status, "triggered");
  EXPECT_EQ(engine_.GetRun(cleared).Status, "interrupted");
  EXPECT_TRUE(engine_.WaitIdle(job.ID));
  // Reconciliation: rule 8.
  const std::string reconciled = stored_run();
  scheduler::ReconcileReport report;
  ASSERT_TRUE(engine_.dispatcher().ReconcileRunning(base::Context::Background(), &report));
  EXPECT_EQ(engine_.GetRun(reconciled).Status, "interrupted");

  auto st = platform::InspectPid(pid);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->alive) << "the foreign process was signalled";
}

TEST_F(DispatchTest, StopAbortsAnHttpRequestInFlight) {
  auto srv = fakebackend::Server::Start();
  ASSERT_TRUE(srv.has_value());
  fakebackend::Reply hang;
  hang.hang = true;
  (*srv)->On("POST", "/slow", hang);
  store::Job job = MakeJob("web", "");
  store::JobPatch patch;
  patch.TriggerType = "http";
  patch.Command = store::TextEdit::Clear();
  patch.HTTPURL = store::TextEdit::Set((*srv)->URL() + "/slow");
  auto stored = engine_.store().UpdateJob(job.ID, patch);
  ASSERT_TRUE(stored.has_value());

  DispatchResult r = engine_.dispatcher().Dispatch(*stored, "api");
  ASSERT_EQ(r.Status, "triggered");
  ASSERT_TRUE((*srv)->WaitForHeld(1));
  ASSERT_TRUE(engine_.dispatcher().Stop(base::Context::Background(), job.ID, "stopped"));
  EXPECT_EQ(engine_.GetRun(r.RunID).Status, "stopped");
  EXPECT_TRUE(engine_.WaitIdle(job.ID));
  EXPECT_TRUE((*srv)->WaitForNoneHeld());
  // Finished once: by Stop (no exit code) or by the aborted run (-1).
  store::Run run = engine_.GetRun(r.RunID);
  EXPECT_EQ(run.Status, "stopped");
  EXPECT_TRUE(!run.ExitCode || *run.ExitCode == -1);
}

// ---- Output that outlives its run ----

size_t CountEntries(const char* dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

TEST_F(DispatchTest, OutputLeftOpenByChildrenCostsOneDescriptorAndNoThread) {
  // Each run leaves a child that holds its output open. Hundreds of them
  // must not spend the daemon's threads and descriptors: about one
  // descriptor each (the pipe, which must stay open), no thread.
  constexpr int kRuns = 300;
  const size_t threads_before = CountEntries("/proc/self/task");
  const size_t fds_before = CountEntries("/proc/self/fd");
  store::Job job = MakeJob("lingering", "echo started; sleep 60 &");
  store::JobPatch patch;
  patch.OverlapPolicy = "allow";
  auto stored = engine_.store().UpdateJob(job.ID, patch);
  ASSERT_TRUE(stored.has_value());
  std::vector<std::string> run_ids;
  for (int i = 0; i < kRuns; ++i) {
    DispatchResult r = engine_.dispatcher().Dispatch(*stored, "api");
    ASSERT_EQ(r.Status, "triggered") << r.Message;
    run_ids.push_back(r.RunID);
  }
  EXPECT_TRUE(engine_.WaitIdle(job.ID));
  for (const std::string& id : run_ids) {
    store::Run run = engine_.GetRun(id);
    EXPECT_EQ(run.Status, "success");
    leftovers_.push_back(static_cast<pid_t>(run.PID.value_or(0)));
  }
  // Run threads end just after their runs do.
  EXPECT_TRUE(Eventually([&] { return CountEntries("/proc/self/task") < threads_before + 10; }))
      << CountEntries("/proc/self/task") << " threads";
  EXPECT_LT(CountEntries("/proc/self/fd"), fds_before + kRuns + 20);

  // Every other run still gets its output whole.
  EXPECT_EQ(RunToEnd(MakeJob("other", "echo intact"), "intact\n"), "intact\n");

  // The children write on into their runs' logs until they end.
  EXPECT_EQ(testutil::ReadFileOrEmpty(dir_.Join("runs/" + run_ids[0] + ".log")), "started\n");
  for (pid_t pgid : leftovers_) testing::KillGroup(pgid);
  EXPECT_TRUE(Eventually([&] { return CountEntries("/proc/self/fd") < fds_before + 20; }));
}

TEST_F(DispatchTest, NoRunLogEndsAboveTheCap) {
  // 20 MB written in well under the 5 s a size check used to wait.
  const std::string text = RunToEnd(
      MakeJob("flood", "head -c 20000000 /dev/zero | tr '\\0' x; echo; echo end"), "\nend\n");
  EXPECT_LE(text.size(), static_cast<size_t>(runlog::kMaxFileBytes));
  EXPECT_TRUE(
      base::HasPrefix(text, "[vellicor: output over 8388608 bytes, earlier lines dropped at "))
      << text.substr(0, 100);
}

// ---- Stops racing starts, and runs whose process was never recorded ----

// Whether any live process started lately carries the run token: the run's
// own or one that it left behind.
bool TokenProcessesLive(const std::string& token) {
  static const base::Time since = base::Time::Now() - std::chrono::minutes(10);
  auto lately = [](pid_t, const platform::ProcStat& st) {
    auto started = platform::StartTime(st);
    return !platform::IsGoneState(st.state) && started && since < *started;
  };
  auto pids = platform::FindProcessesWithEnv("VELLICOR_RUN_TOKEN=" + token, lately);
  EXPECT_TRUE(pids.has_value());
  return pids && !pids->empty();
}

TEST_F(DispatchTest, AStopNeverRacesAStart) {
  // A stop that comes while a start is under way either cancels it or stops
  // its process: no run is left "orphaned" with its process running
  // untracked, and every stop answers what it did.
  store::Job job = MakeJob("raced", "exec sleep 30", "service");
  std::atomic<bool> done{false};
  std::atomic<int> unverified{0};
  Dispatcher& d = engine_.dispatcher();
  std::thread stopper([&] {
    while (!done) {
      auto st = d.Stop(base::Context::Background().WithTimeout(20s), job.ID, "stopped");
      if (!st && !st.error().Is(scheduler::ErrNotRunning)) ++unverified;
    }
  });
  std::vector<std::string> run_ids;
  for (int i = 0; i < 150; ++i) {
    DispatchResult r = engine_.dispatcher().Dispatch(job, "api");
    if (!r.RunID.empty()) run_ids.push_back(r.RunID);
    if (r.RunID.empty()) continue;
    EXPECT_TRUE(engine_.WaitIdle(job.ID));
  }
  done = true;
  stopper.join();
  ASSERT_TRUE(engine_.dispatcher()
                  .Stop(base::Context::Background(), job.ID, "stopped")
                  .error()
                  .Is(scheduler::ErrNotRunning));
  EXPECT_EQ(unverified, 0);
  ASSERT_FALSE(run_ids.empty());
  for (const std::string& id : run_ids) {
    store::Run run = engine_.GetRun(id);
    EXPECT_NE(run.Status, "orphaned") << id;
    EXPECT_NE(run.Status, "running") << id;
    EXPECT_FALSE(TokenProcessesLive(run.OwnerToken)) << id;
  }
}

// A "running" row without a process, as an earlier daemon leaves it when it
// dies between writing the row and recording the process; `command`, when
// given, runs as that run's process, with the run's token.
struct UnrecordedRun {
  std::string run_id;
  std::string token;
  std::optional<platform::Child> child;
};

UnrecordedRun MakeUnrecordedRun(store::Store& st, const store::Job& job,
                                std::optional<std::string> command, bool orphaned = false) {
  UnrecordedRun u;
  store::Run run;
  run.JobID = job.ID;
  run.Status = "running";
  run.TriggeredBy = "scheduler";
  EXPECT_TRUE(st.CreateRun(run).has_value());
  if (orphaned) {
    EXPECT_TRUE(st.MarkRunOrphaned(run.ID).has_value());
  }
  u.run_id = run.ID;
  u.token = run.OwnerToken;
  if (command) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back("VELLICOR_RUN_TOKEN=" + run.OwnerToken);
    auto child = platform::Spawn({.path = "/bin/sh", .argv = {"sh", "-c", *command}, .env = env});
    EXPECT_TRUE(child.has_value());
    if (child) u.child = std::move(*child);
  }
  return u;
}

TEST_F(DispatchTest, RunsWithoutARecordedProcessAreFoundByTheirToken) {
  // Reconciliation: the live one is proven ours by its token and stopped,
  // the other one's process is gone; both become "interrupted".
  store::Job job = MakeJob("unrecorded", "true");
  UnrecordedRun live = MakeUnrecordedRun(engine_.store(), job, "exec sleep 300");
  UnrecordedRun gone = MakeUnrecordedRun(engine_.store(), job, std::nullopt);
  const pid_t group = live.child->pid();
  leftovers_.push_back(group);
  ASSERT_TRUE(Eventually([&] { return TokenProcessesLive(live.token); }));

  scheduler::ReconcileReport report;
  ASSERT_TRUE(
      engine_.dispatcher().ReconcileRunning(base::Context::Background().WithTimeout(30s), &report));
  EXPECT_EQ(report.Interrupted, 2);
  EXPECT_EQ(report.Orphaned, 0);
  ASSERT_EQ(engine_.GetRun(live.run_id).Status, "interrupted");
  EXPECT_EQ(engine_.GetRun(live.run_id).PID.value_or(0), group);  // the process found, recorded
  EXPECT_EQ(engine_.GetRun(gone.run_id).Status, "interrupted");
  ASSERT_TRUE(live.child->Wait().has_value());

  // Orphaned rows without a process: the one whose process is gone is dead
  // (the resolve route may settle it), the live one is ours; a stop of the
  // job stops it and settles both, and the job can run again.
  UnrecordedRun orphan_live = MakeUnrecordedRun(engine_.store(), job, "exec sleep 300", true);
  UnrecordedRun orphan_gone = MakeUnrecordedRun(engine_.store(), job, std::nullopt, true);
  leftovers_.push_back(orphan_live.child->pid());
  ASSERT_TRUE(Eventually([&] { return TokenProcessesLive(orphan_live.token); }));
  store::Run dead_row = engine_.GetRun(orphan_gone.run_id);
  EXPECT_EQ(engine_.dispatcher().InspectRun(&dead_row), scheduler::RunLivenessDead);
  // The token shows as soon as the shell runs; the process is proven ours
  // once its exec of the command is done.
  EXPECT_TRUE(Eventually([&] {
    store::Run live_row = engine_.GetRun(orphan_live.run_id);
    return engine_.dispatcher().InspectRun(&live_row) == scheduler::RunLivenessLiveOwned;
  }));
  // Stopping the live orphan and settling the dead one is a stop.
  auto st =
      engine_.dispatcher().Stop(base::Context::Background().WithTimeout(20s), job.ID, "stopped");
  ASSERT_TRUE(st.has_value()) << st.error().message();
  ASSERT_EQ(engine_.GetRun(orphan_live.run_id).Status, "stopped");
  EXPECT_EQ(engine_.GetRun(orphan_gone.run_id).Status, "stopped");
  ASSERT_TRUE(orphan_live.child->Wait().has_value());
  EXPECT_FALSE(TokenProcessesLive(orphan_live.token));
  DispatchResult again = engine_.dispatcher().Dispatch(job, "api");
  EXPECT_EQ(again.Status, "triggered") << again.Message;
  EXPECT_TRUE(engine_.WaitIdle(job.ID));

  // A running row that nobody here holds, met by a stop: found and stopped.
  UnrecordedRun running = MakeUnrecordedRun(engine_.store(), job, "exec sleep 300");
  leftovers_.push_back(running.child->pid());
  ASSERT_TRUE(Eventually([&] { return TokenProcessesLive(running.token); }));
  ASSERT_TRUE(
      engine_.dispatcher().Stop(base::Context::Background().WithTimeout(20s), job.ID, "stopped"));
  ASSERT_EQ(engine_.GetRun(running.run_id).Status, "stopped");
  ASSERT_TRUE(running.child->Wait().has_value());
}

TEST_F(DispatchTest, ReconciliationStopsLeftOverRunsTogether) {
  // Three recorded processes of an earlier daemon that ignore SIGTERM, each
  // with a grace of 2 s: stopped one after another they would hold the
  // start for 6 s.
  std::vector<UnrecordedRun> runs;
  std::vector<std::string> jobs;
  for (int i = 0; i < 3; ++i) {
    store::Job job = MakeJob("stubborn" + std::to_string(i), "true");
    store::JobPatch patch;
    patch.StopGraceSeconds = 2;
    ASSERT_TRUE(engine_.store().UpdateJob(job.ID, patch).has_value());
    const std::string ready = dir_.Join("ready" + std::to_string(i));
    runs.push_back(MakeUnrecordedRun(
        engine_.store(), job, fmt::format("trap '' TERM; echo > {}; exec sleep 300", ready)));
    const pid_t pid = runs.back().child->pid();
    leftovers_.push_back(pid);
    auto identity = platform::ChildIdentity(pid);
    ASSERT_TRUE(identity.has_value());
    ASSERT_TRUE(engine_.store().SetRunProcess(runs.back().run_id, pid, *identity).has_value());
    ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(ready); }));
  }
  const auto start = std::chrono::steady_clock::now();
  scheduler::ReconcileReport report;
  ASSERT_TRUE(
      engine_.dispatcher().ReconcileRunning(base::Context::Background().WithTimeout(30s), &report));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(report.Interrupted, 3);
  for (UnrecordedRun& r : runs) {
    ASSERT_EQ(engine_.GetRun(r.run_id).Status, "interrupted");
    ASSERT_TRUE(r.child->Wait().has_value());
  }
  // The longest grace, not the sum.
  EXPECT_LT(took, 5s);
}

// ---- Reconciliation after a killed daemon ----

constexpr char kOldDaemonDB[] = "VELLICOR_TEST_OLD_DAEMON_DB";
constexpr char kOldDaemonJobs[] = "VELLICOR_TEST_OLD_DAEMON_JOBS";

// Plays the earlier daemon: started by ReconcileAfterAKilledDaemon as a
// second process, it dispatches the jobs it is given, says "ready" once
// every run's process is recorded, and waits to be killed.
TEST(OldDaemonHelper, StartsJobsAndWaitsToBeKilled) {
  const char* db = getenv(kOldDaemonDB);
  if (db == nullptr) GTEST_SKIP() << "only run as the helper of ReconcileAfterAKilledDaemon";
  auto st = store::Open(db);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  Runner runner(nullptr);
  Dispatcher d(**st, runner);
  for (const std::string& id : base::Split(getenv(kOldDaemonJobs), ',')) {
    auto job = (*st)->GetJob(id);
    ASSERT_TRUE(job.has_value());
    ASSERT_EQ(d.Dispatch(*job, "scheduler").Status, "triggered");
  }
  ASSERT_TRUE(Eventually([&] {
    auto runs = (*st)->ActiveRuns();
    if (!runs) return false;
    for (const auto& r : *runs) {
      if (!r.PID) return false;
    }
    return true;
  }));
  printf("ready\n");
  fflush(stdout);
  pause();
}

TEST_F(DispatchTest, ReconcileAfterAKilledDaemon) {
  const std::string pidfile = dir_.Join("b.pid"), marker = dir_.Join("b.stopped");
  store::Job owned = MakeJob("a-owned", "exec sleep 300");
  store::Job with_stop =
      MakeJob("b-stop-command", fmt::format("echo $$ > {}; exec sleep 300", pidfile));
  store::JobPatch stop_patch;
  stop_patch.StopCommand =
      store::TextEdit::Set(fmt::format("touch {}; kill -KILL $(cat {})", marker, pidfile));
  ASSERT_TRUE(engine_.store().UpdateJob(with_stop.ID, stop_patch).has_value());
  store::Job gone = MakeJob("c-gone", "exec sleep 300");
  store::Job reused = MakeJob("d-reused", "exec sleep 300");
  store::Job empty = MakeJob("e-no-identity", "exec sleep 300");
  store::Job foreign = MakeJob("f-other-scheme", "exec sleep 300");
  const std::vector<store::Job*> jobs = {&owned, &with_stop, &gone, &reused, &empty, &foreign};

  // The earlier daemon: this test binary again, as a process of its own.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back(std::string(kOldDaemonDB) + "=" + dir_.Join("vellicor.db"));
  std::vector<std::string> ids;
  for (store::Job* j : jobs) ids.push_back(j->ID);
  env.push_back(std::string(kOldDaemonJobs) + "=" + base::JoinStrings(ids, ","));
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  auto old_daemon = platform::Spawn(
      {.path = self,
       .argv = {self, "--gtest_filter=OldDaemonHelper.StartsJobsAndWaitsToBeKilled"},
       .env = env,
       .stdout_fd = out[1]});
  close(out[1]);
  ASSERT_TRUE(old_daemon.has_value()) << old_daemon.error().message();
  std::string said;
  char buf[256];
  ssize_t got;
  while (said.find("ready\n") == std::string::npos && (got = read(out[0], buf, sizeof buf)) > 0) {
    said.append(buf, static_cast<size_t>(got));
  }
  close(out[0]);
  ASSERT_NE(said.find("ready\n"), std::string::npos) << said;
  // Killed without any shutdown; its jobs' groups live on.
  old_daemon->SignalGroup(SIGKILL);
  ASSERT_TRUE(old_daemon->Wait().has_value());

  std::map<std::string, store::Run> rows;
  auto active = engine_.store().ActiveRuns();
  ASSERT_TRUE(active.has_value());
  ASSERT_EQ(active->size(), jobs.size());
  for (const store::Run& r : *active) {
    rows[r.JobID] = r;
    leftovers_.push_back(static_cast<pid_t>(*r.PID));
    ASSERT_TRUE(GroupAlive(static_cast<pid_t>(*r.PID)));
  }
  auto pgid = [&](const store::Job& j) { return static_cast<pid_t>(*rows[j.ID].PID); };
  // What happened while no daemon ran: one process ended, one row lost its
  // identity, and two rows' processes cannot be proven the same any more.
  testing::KillGroup(pgid(gone));
  ASSERT_TRUE(Eventually([&] { return !GroupAlive(pgid(gone)); }));
  auto stat = platform::ReadProcStat(pgid(reused));
  auto boot_id = platform::BootID();
  ASSERT_TRUE(stat.has_value() && boot_id.has_value());
  ASSERT_TRUE(engine_.store()
                  .SetRunProcess(rows[reused.ID].ID, pgid(reused),
                                 platform::FormatIdentity(stat->start_ticks + 7, *boot_id))
                  .has_value());
  ASSERT_TRUE(engine_.store().SetRunProcess(rows[empty.ID].ID, pgid(empty), "").has_value());
  ASSERT_TRUE(engine_.store()
                  .SetRunProcess(rows[foreign.ID].ID, pgid(foreign), "darwin-v1:1700000000:5:sleep")
                  .has_value());

  scheduler::ReconcileReport report;
  ASSERT_TRUE(
      engine_.dispatcher().ReconcileRunning(base::Context::Background().WithTimeout(30s), &report));
  EXPECT_EQ(report.Interrupted, 4);
  EXPECT_EQ(report.Orphaned, 2);
  struct Want {
    const store::Job* job;
    std::string status;
    bool alive;
  } wants[] = {
      {&owned, "interrupted", false},      // proven ours: SIGTERM to its group
      {&with_stop, "interrupted", false},  // proven ours: its stop command
      {&gone, "interrupted", false},       // process gone
      {&reused, "interrupted", true},      // another start time: not ours, not signalled
      {&empty, "orphaned", true},          // cannot prove either way
      {&foreign, "orphaned", true},        // a scheme that proves nothing
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.job->Name);
    store::Run run = engine_.GetRun(rows[w.job->ID].ID);
    EXPECT_EQ(run.Status, w.status);
    EXPECT_FALSE(run.ExitCode.has_value());
    EXPECT_EQ(GroupAlive(pgid(*w.job)), w.alive);
  }
  EXPECT_TRUE(std::filesystem::exists(marker));
}

// ---- A daemon killed in the middle of a burst ----

constexpr char kBurstDB[] = "VELLICOR_TEST_BURST_DB";
constexpr char kBurstJobs[] = "VELLICOR_TEST_BURST_JOBS";
constexpr char kBurstHolding[] = "VELLICOR_TEST_BURST_HOLDING";

// The runner, but the start of one job never comes back: it says so in a
// file and waits to be killed.
class HoldingExecutor : public scheduler::Executor {
 public:
  HoldingExecutor(Runner& runner, std::string held_job, std::string holding)
      : runner_(runner), held_job_(std::move(held_job)), holding_(std::move(holding)) {}
  scheduler::ExecResult Execute(const base::Context& ctx, const store::Job& job,
                                const std::string& token,
                                const scheduler::OnStartFn& on_start) override {
    return runner_.Execute(ctx, job, token, on_start);
  }
  Rest Start(const base::Context& ctx, const store::Job& job, const std::string& token,
             scheduler::OnStartFn on_start, scheduler::OnEndFn on_end) override {
    if (job.ID == held_job_) {
      testutil::WriteFileOrDie(holding_, "");
      while (true) pause();
    }
    return runner_.Start(ctx, job, token, std::move(on_start), std::move(on_end));
  }

 private:
  Runner& runner_;
  const std::string held_job_, holding_;
};

// Plays a daemon in the middle of a burst: started by
// ABurstsEndedRunsOutliveAKilledDaemon as a second process, it dispatches
// the jobs it is given as one burst, whose last start never comes back.
TEST(BurstDaemonHelper, DispatchesABurstWhoseLastStartHangs) {
  const char* db = getenv(kBurstDB);
  if (db == nullptr)
    GTEST_SKIP() << "only run as the helper of ABurstsEndedRunsOutliveAKilledDaemon";
  auto st = store::Open(db);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  const std::vector<std::string> ids = base::Split(getenv(kBurstJobs), ',');
  std::vector<store::Job> jobs;
  for (const std::string& id : ids) {
    auto job = (*st)->GetJob(id);
    ASSERT_TRUE(job.has_value());
    jobs.push_back(*job);
  }
  Runner runner(nullptr);
  HoldingExecutor holding(runner, ids.back(), getenv(kBurstHolding));
  Dispatcher d(**st, holding, &runner);
  d.DispatchAll(jobs, "scheduler");
  ADD_FAILURE() << "the held start came back";
}

// Runs that ended before the daemon was killed keep their exit codes: their
// ends were recorded as they happened, not once the burst had started.
TEST_F(DispatchTest, ABurstsEndedRunsOutliveAKilledDaemon) {
  const std::string gate = dir_.Join("gate"), holding = dir_.Join("holding");
  std::vector<store::Job> burst;
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) {
    burst.push_back(MakeJob(fmt::format("burst-{}", i),
                            fmt::format("while [ ! -e {} ]; do sleep 0.02; done; "
                                        "echo ended > {}; exit 3",
                                        gate, dir_.Join(fmt::format("ended-{}", i)))));
    ids.push_back(burst.back().ID);
  }
  ids.push_back(MakeJob("held", "true").ID);  // the burst's last start

  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back(std::string(kBurstDB) + "=" + dir_.Join("vellicor.db"));
  env.push_back(std::string(kBurstJobs) + "=" + base::JoinStrings(ids, ","));
  env.push_back(std::string(kBurstHolding) + "=" + holding);
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  auto daemon = platform::Spawn(
      {.path = self,
       .argv = {self, "--gtest_filter=BurstDaemonHelper.DispatchesABurstWhoseLastStartHangs"},
       .env = env});
  ASSERT_TRUE(daemon.has_value()) << daemon.error().message();
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(holding); }, 60s));

  // Every run of the burst ends at once, while its last start hangs.
  testutil::WriteFileOrDie(gate, "");
  ASSERT_TRUE(Eventually(
      [&] {
        for (size_t i = 0; i < burst.size(); ++i) {
          if (!std::filesystem::exists(dir_.Join(fmt::format("ended-{}", i)))) return false;
        }
        return true;
      },
      60s));
  // Recorded soon after; under the fault, never while the burst hangs.
  auto ended_rows = [&] {
    int ended = 0;
    for (const store::Job& job : burst) {
      auto runs = engine_.store().ListRunsForJob(job.ID, -1);
      if (runs && runs->size() == 1 && runs->front().Status != "running") ++ended;
    }
    return ended == static_cast<int>(burst.size());
  };
  EXPECT_TRUE(Eventually(ended_rows, 30s)) << "the ended runs were not recorded";
  daemon->SignalGroup(SIGKILL);
  ASSERT_TRUE(daemon->Wait().has_value());

  // The next daemon settles what was left running.
  scheduler::ReconcileReport report;
  ASSERT_TRUE(
      engine_.dispatcher().ReconcileRunning(base::Context::Background().WithTimeout(30s), &report));
  for (const store::Job& job : burst) {
    SCOPED_TRACE(job.Name);
    auto runs = engine_.store().ListRunsForJob(job.ID, -1);
    ASSERT_TRUE(runs.has_value());
    ASSERT_EQ(runs->size(), 1u);
    const store::Run& run = runs->front();
    EXPECT_EQ(run.Status, "failed");
    EXPECT_EQ(run.ExitCode, 3);
    EXPECT_TRUE(run.PID.has_value());
    EXPECT_TRUE(run.FinishedAt.has_value());
  }
}

}  // namespace
}  // namespace vellicor::executor
