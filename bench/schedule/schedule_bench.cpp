// The scheduling clock and its cron schedules:
//
//  - BM_Next: ns per Next for three typical expressions.
//  - BM_TimerPrecision: 100 interval jobs of 1 s, due times spread over the
//    second, on the real clock for 60 s (VELLICOR_BENCH_SECONDS to change):
//    how late the timer thread wakes against the due time (p50, p99), and
//    apart from it the time a fire pass takes (store read, dispatch with its
//    run row, re-arm) per fire.
//  - BM_TenThousandCronJobs: memory per registered cron job, the time of a
//    Register, and the clock's CPU per fire with 10,000 entries in the heap
//    (all due in the same minute; the jobs are disabled, so a fire is the
//    pop, the store read of the job and the re-arm, without a dispatch).
//
// The timer bench keeps its database in $VELLICOR_BENCH_DIR, else the
// current folder, so that a run row costs what it costs on a real disk.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/bench.h"
#include "internal/base/clock.h"
#include "internal/base/log.h"
#include "internal/base/time.h"
#include "internal/scheduler/clock.h"
#include "internal/scheduler/dispatcher.h"
#include "internal/scheduler/schedule.h"
#include "internal/store/store.h"

namespace vellicor::scheduler {
namespace {

using base::Time;
using bench::Ms;
using bench::Percentile;

const char* MemoryDir() { return std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp"; }

int64_t ThreadCPUNanos() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// The system clock, watching the only thread that waits on it: the clock's
// timer thread. A wait that ends at its deadline is a timer pop; the time
// until the next wait begins is that fire pass.
class WatchedClock final : public base::Clock {
 public:
  struct Pass {
    bool slept;      // the due time was still ahead when the wait began
    double late_ms;  // pop against the earliest due time
    double wall_ms;  // the fire pass
    double cpu_ms;   // the timer thread's CPU during the pass
  };

  Time Now() const override { return base::SystemClock::Get().Now(); }

  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                 std::stop_token stop, Time deadline, const std::function<bool()>& ready) override {
    const auto entered = std::chrono::steady_clock::now();
    const int64_t cpu = ThreadCPUNanos();
    if (popped_) {
      std::lock_guard<std::mutex> g(mu_);
      passes_.push_back({popped_slept_, popped_late_ms_, Ms(entered - popped_at_),
                         static_cast<double>(cpu - popped_cpu_) / 1e6});
      done_.notify_all();
    }
    popped_ = false;
    const bool slept = Now() < deadline;
    const bool r = base::SystemClock::Get().WaitUntil(lock, cv, stop, deadline, ready);
    const Time woke = Now();
    if (!r && woke >= deadline) {
      popped_ = true;
      popped_slept_ = slept;
      popped_late_ms_ = Ms(woke - deadline);
      popped_at_ = std::chrono::steady_clock::now();
      popped_cpu_ = ThreadCPUNanos();
    }
    return r;
  }

  std::vector<Pass> Passes() const {
    std::lock_guard<std::mutex> g(mu_);
    return passes_;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(mu_);
    passes_.clear();
  }
  bool WaitForPasses(size_t n, std::chrono::seconds timeout) {
    std::unique_lock<std::mutex> g(mu_);
    return done_.wait_for(g, timeout, [&] { return passes_.size() >= n; });
  }

 private:
  // Touched only by the timer thread.
  bool popped_ = false;
  bool popped_slept_ = false;
  double popped_late_ms_ = 0;
  std::chrono::steady_clock::time_point popped_at_;
  int64_t popped_cpu_ = 0;

  mutable std::mutex mu_;
  std::condition_variable done_;
  std::vector<Pass> passes_;
};

// Runs nothing; counts the runs it was given.
class CountingExecutor final : public Executor {
 public:
  ExecResult Execute(const base::Context&, const store::Job&, const std::string&,
                     const OnStartFn&) override {
    runs.fetch_add(1, std::memory_order_relaxed);
    return ExecResult{0, std::nullopt};
  }
  std::atomic<int64_t> runs{0};
};

void BM_Next(benchmark::State& state, const char* config) {
  auto trig = BuildTrigger("cron", std::string(config));
  if (!trig) {
    state.SkipWithError(trig.error().message().c_str());
    return;
  }
  Time from = Time::FromUnix(1777593600);  // 2026-05-01T00:00:00Z
  int64_t step = 0;
  for (auto _ : state) {
    // A different start each time, spread over a year, so that neither the
    // branch predictor nor the zone lookup sees the same case twice.
    step = (step + 7919 * 61) % (366 * 86400);
    benchmark::DoNotOptimize((*trig)->Next(from.Add(std::chrono::seconds(step))));
  }
}
BENCHMARK_CAPTURE(BM_Next, every_5_minutes_utc, R"({"minute":"*/5"})");
BENCHMARK_CAPTURE(BM_Next, weekdays_9am_new_york,
                  R"({"minute":0,"hour":9,"day_of_week":"MON-FRI","tz":"America/New_York"})");
BENCHMARK_CAPTURE(BM_Next, february_30_never, R"({"minute":0,"hour":0,"day":30,"month":2})");

void BM_TimerPrecision(benchmark::State& state) {
  const char* secs_env = getenv("VELLICOR_BENCH_SECONDS");
  const int seconds = secs_env && atoi(secs_env) > 0 ? atoi(secs_env) : 60;
  constexpr int kJobs = 100;
  base::SetLogToStderr(false);
  testutil::TempDir dir(bench::DiskDir(), "schedule-bench");
  for (auto _ : state) {
    auto st = bench::Must(store::Open(dir.Join("vellicor.db")), "open");
    CountingExecutor exec;
    Dispatcher dispatcher(*st, exec);
    WatchedClock time;
    Clock clock(*st, dispatcher, time);
    std::vector<store::Job> jobs;
    for (int i = 0; i < kJobs; ++i) {
      store::Job j;
      j.Name = "tick-" + std::to_string(i);
      j.TriggerType = "command";
      j.Command = "true";
      j.ScheduleType = "interval";
      j.ScheduleConfig = R"({"seconds":1})";
      j.Enabled = false;  // registered by hand below, spread over the second
      if (!st->CreateJob(j)) abort();
      jobs.push_back(j);
    }
    if (!clock.Start()) abort();
    for (store::Job& j : jobs) {
      store::JobPatch enable;
      enable.Enabled = true;
      if (!st->UpdateJob(j.ID, enable)) abort();
    }
    const auto spread = std::chrono::milliseconds(1000 / kJobs);
    for (const store::Job& j : jobs) {
      clock.Register(j);
      std::this_thread::sleep_for(spread);
    }
    time.Clear();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    clock.Stop();
    const auto passes = time.Passes();
    // Timer precision: pops of waits that began before their due time.
    // Pops whose due time had already passed when the previous pass ended
    // measure the backlog of dispatching, reported apart.
    std::vector<double> late, backlog, wall;
    double busy = 0;
    for (const auto& p : passes) {
      (p.slept ? late : backlog).push_back(p.late_ms);
      wall.push_back(p.wall_ms);
      busy += p.wall_ms;
    }
    const double fires = static_cast<double>(exec.runs.load());
    state.counters["pops"] = static_cast<double>(passes.size());
    state.counters["pops_after_sleep"] = static_cast<double>(late.size());
    state.counters["fires"] = fires;
    state.counters["late_p50_ms"] = Percentile(late, 0.50);
    state.counters["late_p99_ms"] = Percentile(late, 0.99);
    state.counters["late_max_ms"] = Percentile(late, 1.0);
    state.counters["backlog_p50_ms"] = Percentile(backlog, 0.50);
    state.counters["backlog_p99_ms"] = Percentile(backlog, 0.99);
    state.counters["pass_p50_ms"] = Percentile(wall, 0.50);
    state.counters["pass_p99_ms"] = Percentile(wall, 0.99);
    state.counters["dispatch_ms_per_fire"] = fires > 0 ? busy / fires : 0;
  }
}
BENCHMARK(BM_TimerPrecision)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

long ResidentKB() {
  long pages = 0, resident = 0;
  FILE* f = fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  fclose(f);
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

void BM_TenThousandCronJobs(benchmark::State& state) {
  constexpr int kJobs = 10000;
  const char* zones[] = {"UTC", "America/New_York", "Europe/London", "Asia/Tokyo"};
  base::SetLogToStderr(false);
  testutil::TempDir dir(MemoryDir(), "schedule-bench");  // the store is not what is measured here
  for (auto _ : state) {
    auto st = bench::Must(store::Open(dir.Join("vellicor.db")), "open");
    CountingExecutor exec;
    Dispatcher dispatcher(*st, exec);
    WatchedClock time;
    Clock clock(*st, dispatcher, time);
    std::vector<store::Job> jobs;
    jobs.reserve(kJobs);
    for (int i = 0; i < kJobs; ++i) {
      store::Job j;
      j.Name = "cron-" + std::to_string(i);
      j.TriggerType = "command";
      j.Command = "true";
      j.ScheduleType = "cron";
      j.ScheduleConfig = std::string(R"({"minute":"*","tz":")") + zones[i % 4] + "\"}";
      j.Enabled = false;  // fires read the job and stop there
      if (!st->CreateJob(j)) abort();
      jobs.push_back(std::move(j));
    }
    // Load each zone once before measuring, as a running daemon has.
    for (const char* z : zones) (void)CronLocation(std::string(z));

    const long rss_before = ResidentKB();
    const auto t0 = std::chrono::steady_clock::now();
    for (const store::Job& j : jobs) clock.Register(j);
    const double register_us = bench::Us(std::chrono::steady_clock::now() - t0) / kJobs;
    const long rss_after = ResidentKB();
    if (clock.Upcoming(0).size() != kJobs) abort();

    // Everything is due at the next whole minute: one pass fires them all.
    if (!clock.Start()) abort();
    if (!time.WaitForPasses(1, std::chrono::seconds(75))) abort();
    clock.Stop();
    const auto pass = time.Passes().front();
    state.counters["kb_per_job"] = static_cast<double>(rss_after - rss_before) / kJobs;
    state.counters["register_us"] = register_us;
    state.counters["fire_cpu_us"] = pass.cpu_ms * 1000 / kJobs;
    state.counters["fire_wall_us"] = pass.wall_ms * 1000 / kJobs;
    state.counters["pop_late_ms"] = pass.late_ms;
  }
}
BENCHMARK(BM_TenThousandCronJobs)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace vellicor::scheduler

BENCHMARK_MAIN();
