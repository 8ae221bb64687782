// The dispatcher and the executor on the real disk:
//   - Dispatch of a `true` job until its process runs (the executor's
//     onStart), p50 and p99 over 1,000 runs one after another, split into
//     the part before the run's thread starts (the gate and the run row,
//     whose fsync is timed apart by a bare CreateRun of the same kind) and
//     the spawn;
//   - 1,000 runs of an "allow" job dispatched at once, all finished and
//     recorded: runs per second;
//   - Stop of a job whose children ignore SIGTERM, with a grace of 1 s: the
//     time until the group is verified empty.
// Each runs twice: with the open-file limit as the process found it, and
// raised from 1,024 as the daemon raises it (children then start through
// the path that restores the original limit before the exec).
//
// The database lives in $VELLICOR_BENCH_DIR, else /var/tmp: /tmp is often a
// tmpfs, where fsync costs nothing and the figures would lie.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "bench/common/bench.h"
#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/executor/runner.h"
#include "internal/platform/process.h"
#include "internal/platform/spawn.h"
#include "internal/runlog/runlog.h"
#include "internal/scheduler/dispatcher.h"
#include "internal/store/store.h"

namespace vellicor::scheduler {
namespace {

using Clock = std::chrono::steady_clock;

using bench::Ms;
using bench::Percentile;

// The executor, with the moments each run enters Execute and reports its
// process.
class TimedRunner : public Executor, public ProcessController {
 public:
  struct Times {
    Clock::time_point entered, started;
  };
  ExecResult Execute(const base::Context& ctx, const store::Job& job, const std::string& token,
                     const OnStartFn& on_start) override {
    const auto entered = Clock::now();
    return runner_.Execute(ctx, job, token, [&](const store::ProcessInfo& info) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        times_.push_back({entered, Clock::now()});
      }
      on_start(info);
    });
  }
  base::Result<store::ProcessInspection> InspectProcess(const store::Run& run) override {
    return runner_.InspectProcess(run);
  }
  base::Status StopProcess(const base::Context& ctx, const store::Job& job,
                           const store::Run& run) override {
    return runner_.StopProcess(ctx, job, run);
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
  store::Job Job(std::string name, std::string command, std::string overlap) {
    store::Job job;
    job.Name = std::move(name);
    job.TriggerType = "command";
    job.Command = std::move(command);
    job.ScheduleType = "manual";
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
  state.counters["gate_row_thread_p50_ms"] = Percentile(before_thread, 0.50);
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

}  // namespace
}  // namespace vellicor::scheduler

BENCHMARK_MAIN();
