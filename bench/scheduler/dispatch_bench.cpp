// The dispatcher and the executor on the real disk:
//   - Dispatch of a `true` job until its process runs (the executor's
//     Start has returned), p50 and p99 over 1,000 runs one after another,
//     split into the part before the start (the gate and the run row, whose
//     fsync is timed apart by a bare CreateRun of the same kind) and the
//     start itself (log, pipe, spawn);
//   - 1,000 runs of an "allow" job dispatched at once, all finished and
//     recorded: runs per second;
//   - Stop of a job whose children ignore SIGTERM, with a grace of 1 s: the
//     time until the group is verified empty;
//   - a fire storm: 1,000 jobs due at the same second, fired by the real
//     scheduling clock: the time from that second until the last process
//     runs, beside its floors on this machine: 1,000 bare posix_spawns of
//     the same command from one thread, and spread over one thread per
//     core;
//   - a burst of 500 runs dispatched together that end as soon as they
//     start: the lag from each process's end to its recorded finish time;
//   - 20 interval jobs at 1 s on the system clock for 20 s: how far the
//     spacing of each job's process starts strays from 1 s; and the same
//     for 20 commands a bare loop starts each second, the machine's floor.
// Each runs twice: with the open-file limit as the process found it, and
// raised from 1,024 as the daemon raises it (children then start through
// the path that restores the original limit before the exec).
//
// The database lives in $VELLICOR_BENCH_DIR, else /var/tmp: /tmp is often a
// tmpfs, where fsync costs nothing and the figures would lie.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/bench.h"
#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/executor/runner.h"
#include "internal/platform/process.h"
#include "internal/platform/spawn.h"
#include "internal/runlog/runlog.h"
#include "internal/scheduler/clock.h"
#include "internal/scheduler/dispatcher.h"
#include "internal/store/store.h"

extern char** environ;

namespace vellicor::scheduler {
namespace {

using Clock = std::chrono::steady_clock;

using bench::Ms;
using bench::Percentile;

// The executor, with the moments each run's start begins (its row is
// written then) and ends (its process runs: the bench's jobs are plain
// commands, which the runner starts in Start).
class TimedRunner : public Executor, public ProcessController {
 public:
  struct Times {
    Clock::time_point entered, started;
    std::string job_id;
  };
  ExecResult Execute(const base::Context& ctx, const store::Job& job, const std::string& token,
                     const OnStartFn& on_start) override {
    return Start(ctx, job, token, on_start, nullptr)();
  }
  Rest Start(const base::Context& ctx, const store::Job& job, const std::string& token,
             OnStartFn on_start, OnEndFn on_end) override {
    const auto entered = Clock::now();
    Rest rest = runner_.Start(ctx, job, token, std::move(on_start), std::move(on_end));
    const auto started = Clock::now();
    std::lock_guard<std::mutex> lock(mu_);
    times_.push_back({entered, started, job.ID});
    return rest;
  }
  base::Result<store::ProcessInspection> InspectProcess(const store::Run& run) override {
    return runner_.InspectProcess(run);
  }
  base::Status StopProcess(const base::Context& ctx, const store::Job& job,
                           const store::Run& run) override {
    return runner_.StopProcess(ctx, job, run);
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mu_);
    return times_.size();
  }
  std::vector<Times> TakeTimes() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::move(times_);
  }

 private:
  executor::Runner runner_{nullptr};
  std::mutex mu_;
  std::vector<Times> times_;
};

struct Fixture {
  explicit Fixture(bool raised, bool logs = true) {
    base::SetLogToStderr(false);
    if (raised && !platform::ChildOpenFileLimit()) {
      // Start from a desktop's usual 1,024 so that there is something to
      // raise, also where the soft limit already equals the hard one.
      rlimit rl{};
      getrlimit(RLIMIT_NOFILE, &rl);
      rl.rlim_cur = std::min<rlim_t>(rl.rlim_cur, 1024);
      setrlimit(RLIMIT_NOFILE, &rl);
      if (!platform::RaiseOpenFileLimit() || !platform::ChildOpenFileLimit()) abort();
    }
    auto st = store::Open(dir.path() + "/vellicor.db");
    if (!st) abort();
    db = *st;
    if (logs && !runlog::SetDir(dir.path() + "/runs")) abort();
    dispatcher = std::make_unique<Dispatcher>(*db, runner);
  }
  store::Job Job(std::string name, std::string command, std::string overlap,
                 std::optional<int> interval_s = std::nullopt) {
    store::Job job;
    job.Name = std::move(name);
    job.TriggerType = "command";
    job.Command = std::move(command);
    job.ScheduleType = "manual";
    if (interval_s) {
      job.ScheduleType = "interval";
      job.ScheduleConfig = fmt::format(R"({{"seconds": {}}})", *interval_s);
    }
    job.OverlapPolicy = std::move(overlap);
    job.Enabled = true;
    if (!db->CreateJob(job)) abort();
    return job;
  }
  void WaitIdle(const store::Job& job) {
    if (!dispatcher->WaitIdle(base::Context::Background().WithTimeout(std::chrono::minutes(5)),
                              job.ID)) {
      abort();
    }
  }

  testutil::TempDir dir{bench::DiskDir("/var/tmp"), "dispatch-bench"};
  std::shared_ptr<store::Store> db;
  TimedRunner runner;
  std::unique_ptr<Dispatcher> dispatcher;
};

// Process-wide: once raised, the limit stays raised, so the plain variant
// must run first (the registration order below).
void BM_DispatchToProcessRunning(benchmark::State& state) {
  Fixture f(state.range(0) != 0, state.range(1) != 0);
  store::Job job = f.Job("true", "true", "skip");
  constexpr int kRuns = 1000;
  std::vector<double> total, before_thread, spawn, row_write;
  for (auto _ : state) {
    for (int i = 0; i < kRuns; ++i) {
      const auto t0 = Clock::now();
      DispatchResult r = f.dispatcher->Dispatch(job, "api");
      if (r.Status != "triggered") abort();
      f.WaitIdle(job);
      auto times = f.runner.TakeTimes();
      if (times.size() != 1) abort();
      total.push_back(Ms(times[0].started - t0));
      before_thread.push_back(Ms(times[0].entered - t0));
      spawn.push_back(Ms(times[0].started - times[0].entered));
    }
  }
  // The row write alone: the same insert, fsync included.
  for (int i = 0; i < kRuns; ++i) {
    store::Run run;
    run.JobID = job.ID;
    run.Status = "running";
    run.TriggeredBy = "api";
    const auto t0 = Clock::now();
    if (!f.db->CreateRun(run)) abort();
    row_write.push_back(Ms(Clock::now() - t0));
    (void)f.db->FinishActiveRun(run.ID, "success", 0);
  }
  state.counters["p50_ms"] = Percentile(total, 0.50);
  state.counters["p99_ms"] = Percentile(total, 0.99);
  state.counters["gate_row_p50_ms"] = Percentile(before_thread, 0.50);
  state.counters["spawn_p50_ms"] = Percentile(spawn, 0.50);
  state.counters["spawn_p99_ms"] = Percentile(spawn, 0.99);
  state.counters["row_fsync_p50_ms"] = Percentile(row_write, 0.50);
  state.counters["row_fsync_p99_ms"] = Percentile(row_write, 0.99);
}

void BM_ThousandAllowRunsAtOnce(benchmark::State& state) {
  Fixture f(state.range(0) != 0);
  store::Job job = f.Job("allow", "true", "allow");
  constexpr int kRuns = 1000;
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kRuns; ++i) {
      if (f.dispatcher->Dispatch(job, "api").Status != "triggered") abort();
    }
    f.WaitIdle(job);
    seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  }
  auto runs = f.db->ListRunsForJob(job.ID, kRuns + 1);
  int finished = 0;
  for (const auto& r : *runs) finished += r.Status == "success";
  if (finished != kRuns) {
    state.SkipWithError("not every run finished with success");
    return;
  }
  state.counters["runs_per_s"] = kRuns / seconds;
  state.counters["total_s"] = seconds;
}

void BM_StopIgnoringSigterm(benchmark::State& state) {
  Fixture f(state.range(0) != 0);
  const std::string ready = f.dir.path() + "/ready";
  store::Job job =
      f.Job("stubborn",
            "trap '' TERM; rm -f " + ready + "; sleep 300 & sleep 300 & echo > " + ready + "; wait",
            "skip");
  store::JobPatch grace;
  grace.StopGraceSeconds = 1;
  job = *f.db->UpdateJob(job.ID, grace);
  std::vector<double> took;
  for (auto _ : state) {
    std::filesystem::remove(ready);
    DispatchResult r = f.dispatcher->Dispatch(job, "api");
    while (!std::filesystem::exists(ready))
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const auto run = f.db->GetRun(r.RunID);
    const auto t0 = Clock::now();
    if (!f.dispatcher->Stop(base::Context::Background(), job.ID, "stopped")) abort();
    took.push_back(Ms(Clock::now() - t0));
    auto alive = platform::ProcessGroupAlive(static_cast<pid_t>(*run->PID));
    if (!alive || *alive) {
      state.SkipWithError("the group outlived the stop");
      return;
    }
    f.WaitIdle(job);
  }
  state.counters["stop_mean_ms"] = [&] {
    double sum = 0;
    for (double t : took) sum += t;
    return sum / static_cast<double>(took.size());
  }();
  state.counters["stop_max_ms"] = *std::max_element(took.begin(), took.end());
}

// `count` bare posix_spawns of `sh -c true`, dealt out in turn to
// `threads` threads: the milliseconds until the last one returned. The
// children are reaped after the clock stops.
double BareSpawns(int count, unsigned threads) {
  const std::vector<std::string> args = {"/bin/sh", "-c", "true"};
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<pid_t> pids(static_cast<size_t>(count));
  const auto t0 = Clock::now();
  {
    std::vector<std::jthread> spawners;
    for (unsigned t = 0; t < threads; ++t) {
      spawners.emplace_back([&, t] {
        for (size_t i = t; i < pids.size(); i += threads) {
          if (posix_spawn(&pids[i], "/bin/sh", nullptr, nullptr, argv.data(), environ) != 0) {
            abort();
          }
        }
      });
    }
  }
  const double took = Ms(Clock::now() - t0);
  for (pid_t pid : pids) waitpid(pid, nullptr, 0);
  return took;
}

// 1,000 jobs due at the same second, fired by the clock: the clock's time
// jumps to that second, and the wall time runs from there until each
// process runs.
void BM_FireStorm(benchmark::State& state) {
  Fixture f(true);
  constexpr int kJobs = 1000;
  base::FakeClock time(base::Time::Now());
  f.dispatcher->SetClock(time);
  std::vector<store::Job> jobs;
  for (int i = 0; i < kJobs; ++i) {
    jobs.push_back(f.Job(fmt::format("storm-{:04d}", i), "true", "skip", 3600));
  }
  scheduler::Clock clock(*f.db, *f.dispatcher, time);
  if (!clock.Start()) abort();
  double last_ms = 0, p50_ms = 0, rows_ms = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    time.Advance(std::chrono::seconds(3600));
    while (f.runner.Count() < kJobs) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (const store::Job& job : jobs) f.WaitIdle(job);
    auto times = f.runner.TakeTimes();
    if (times.size() != kJobs) abort();
    std::vector<double> started, entered;
    for (const auto& t : times) {
      started.push_back(Ms(t.started - t0));
      entered.push_back(Ms(t.entered - t0));
    }
    last_ms = *std::max_element(started.begin(), started.end());
    p50_ms = Percentile(started, 0.5);
    // Every run thread starts only after the batch's rows are committed.
    rows_ms = *std::min_element(entered.begin(), entered.end());
  }
  clock.Stop();
  state.counters["last_process_ms"] = last_ms;
  state.counters["p50_process_ms"] = p50_ms;
  state.counters["rows_committed_ms"] = rows_ms;
  // The floors, measured right after on the same machine.
  state.counters["bare_1_thread_ms"] = BareSpawns(kJobs, 1);
  state.counters["bare_per_core_ms"] =
      BareSpawns(kJobs, std::max(1u, std::thread::hardware_concurrency()));
}

// A burst of runs dispatched together (the fires of one second) whose
// commands end as soon as they start, each writing the time of its end as
// its last act: how long after its end each run's finish is recorded.
void BM_BurstEndToFinishedLag(benchmark::State& state) {
  Fixture f(true);
  constexpr int kJobs = 500;
  std::vector<store::Job> jobs;
  for (int i = 0; i < kJobs; ++i) {
    jobs.push_back(f.Job(fmt::format("burst-{:03d}", i),
                         fmt::format("exec date +%s%N > {}/end-{:03d}", f.dir.path(), i), "skip"));
  }
  std::vector<double> lags;
  double burst_ms = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const std::vector<DispatchResult> results = f.dispatcher->DispatchAll(jobs, "scheduler");
    burst_ms = Ms(Clock::now() - t0);
    for (const store::Job& job : jobs) f.WaitIdle(job);
    for (size_t i = 0; i < jobs.size(); ++i) {
      if (results[i].Status != "triggered") abort();
      auto run = f.db->GetRun(results[i].RunID);
      if (!run || !run->FinishedAt) abort();
      std::ifstream end(fmt::format("{}/end-{:03d}", f.dir.path(), i));
      int64_t end_ns = 0;
      if (!(end >> end_ns)) abort();
      lags.push_back(static_cast<double>(run->FinishedAt->UnixNano() - end_ns) / 1e6);
    }
  }
  state.counters["burst_starts_ms"] = burst_ms;
  state.counters["lag_p50_ms"] = Percentile(lags, 0.50);
  state.counters["lag_p99_ms"] = Percentile(lags, 0.99);
  state.counters["lag_max_ms"] = Percentile(lags, 1.0);
  // The floor under the lag: an end waits at most for the transaction
  // under way, whose sync a single row's write shows.
  std::vector<double> syncs;
  for (int i = 0; i < 100; ++i) {
    store::Run run;
    run.JobID = jobs[0].ID;
    run.Status = "skipped";
    run.TriggeredBy = "api";
    const auto t0 = Clock::now();
    if (!f.db->CreateRun(run)) abort();
    syncs.push_back(Ms(Clock::now() - t0));
  }
  state.counters["row_sync_p50_ms"] = Percentile(syncs, 0.50);
  state.counters["row_sync_p99_ms"] = Percentile(syncs, 0.99);
}

// Interval jobs at 1 s on the real clock: the spacing of each job's
// process starts, as its distance from 1 s.
void BM_IntervalSpacing(benchmark::State& state) {
  Fixture f(true);
  constexpr int kJobs = 20;
  std::vector<store::Job> jobs;
  for (int i = 0; i < kJobs; ++i) {
    jobs.push_back(f.Job(fmt::format("tick-{:02d}", i), "true", "skip", 1));
  }
  // Of the process starts, and of the moments their rows were committed
  // (the start begins then): what the start itself adds, and what the
  // sync of the rows does.
  std::vector<double> strays, commit_strays;
  for (auto _ : state) {
    scheduler::Clock clock(*f.db, *f.dispatcher);
    if (!clock.Start()) abort();
    std::this_thread::sleep_for(std::chrono::seconds(20));
    clock.Stop();
    for (const store::Job& job : jobs) f.WaitIdle(job);
    std::map<std::string, std::vector<Clock::time_point>> starts, committed;
    for (const auto& t : f.runner.TakeTimes()) {
      starts[t.job_id].push_back(t.started);
      committed[t.job_id].push_back(t.entered);
    }
    const auto add_strays = [](auto& by_job, std::vector<double>& out) {
      for (auto& [id, list] : by_job) {
        std::sort(list.begin(), list.end());
        for (size_t i = 1; i < list.size(); ++i) {
          out.push_back(std::abs(Ms(list[i] - list[i - 1]) - 1000.0));
        }
      }
    };
    add_strays(starts, strays);
    add_strays(committed, commit_strays);
  }
  // The rows' start times, stamped as the fires reach the dispatcher: the
  // spacing the run history shows, without the sync's own jitter.
  std::vector<double> row_strays;
  for (const store::Job& job : jobs) {
    auto runs = f.db->ListRunsForJob(job.ID, -1);
    if (!runs) abort();
    std::vector<base::Time> at;
    for (const store::Run& r : *runs) at.push_back(r.StartedAt);
    std::sort(at.begin(), at.end());
    for (size_t i = 1; i < at.size(); ++i) {
      row_strays.push_back(std::abs(Ms(at[i] - at[i - 1]) - 1000.0));
    }
  }
  state.counters["row_stray_p50_ms"] = Percentile(row_strays, 0.50);
  state.counters["row_stray_p99_ms"] = Percentile(row_strays, 0.99);
  state.counters["spacings"] = static_cast<double>(strays.size());
  state.counters["stray_p50_ms"] = Percentile(strays, 0.50);
  state.counters["stray_p99_ms"] = Percentile(strays, 0.99);
  state.counters["stray_max_ms"] = *std::max_element(strays.begin(), strays.end());
  state.counters["committed_stray_p50_ms"] = Percentile(commit_strays, 0.50);
  state.counters["committed_stray_p99_ms"] = Percentile(commit_strays, 0.99);
}

// The floor of the spacing above on this machine: the same 20 commands,
// started by a bare loop with posix_spawn each second in the same order,
// with no daemon, rows or logs. What strays here is the processors'
// sharing among the processes themselves.
void BM_DirectSpawnSpacing(benchmark::State& state) {
  constexpr int kJobs = 20;
  const std::vector<std::string> args = {"/bin/sh", "-c", "true"};
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<double> strays;
  for (auto _ : state) {
    std::vector<std::vector<Clock::time_point>> starts(kJobs);
    auto second = Clock::now();
    std::vector<pid_t> children;
    for (int s = 0; s < 20; ++s) {
      second += std::chrono::seconds(1);
      std::this_thread::sleep_until(second);
      for (pid_t pid : children) waitpid(pid, nullptr, 0);
      children.clear();
      for (int j = 0; j < kJobs; ++j) {
        pid_t pid;
        if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv.data(), environ) != 0) abort();
        starts[j].push_back(Clock::now());
        children.push_back(pid);
      }
    }
    for (pid_t pid : children) waitpid(pid, nullptr, 0);
    for (const auto& list : starts) {
      for (size_t i = 1; i < list.size(); ++i) {
        strays.push_back(std::abs(Ms(list[i] - list[i - 1]) - 1000.0));
      }
    }
  }
  state.counters["spacings"] = static_cast<double>(strays.size());
  state.counters["stray_p50_ms"] = Percentile(strays, 0.50);
  state.counters["stray_p99_ms"] = Percentile(strays, 0.99);
  state.counters["stray_max_ms"] = *std::max_element(strays.begin(), strays.end());
}

// Args: open-file limit raised; run output logs on (each Open prunes the
// log folder, which holds up to 500 files).
BENCHMARK(BM_DispatchToProcessRunning)
    ->Args({0, 1})
    ->Args({0, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThousandAllowRunsAtOnce)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StopIgnoringSigterm)->Arg(0)->Iterations(3)->Unit(benchmark::kMillisecond);
// Arg(1): the open-file limit raised as in the daemon.
BENCHMARK(BM_DispatchToProcessRunning)->Args({1, 1})->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThousandAllowRunsAtOnce)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StopIgnoringSigterm)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FireStorm)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BurstEndToFinishedLag)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IntervalSpacing)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DirectSpawnSpacing)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vellicor::scheduler

BENCHMARK_MAIN();
