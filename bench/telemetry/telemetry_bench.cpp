// The jobs snapshot of 1,000 jobs over 1,000,000 runs: what one publication
// reads before it posts (every job's newest run, the clock's next fires,
// the stream jobs) and the payload it encodes. Goal: under 50 ms.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench/common/bench.h"
#include "internal/executor/runner.h"
#include "internal/scheduler/clock.h"
#include "internal/scheduler/dispatcher.h"
#include "internal/store/sqlite.h"
#include "internal/store/store.h"
#include "internal/telemetry/telemetry.h"

namespace vellicor::telemetry {
namespace {

// Builds a database in two stages, jobs through the store and runs through a raw SQLite
// connection, then reopens it and times reading and encoding together as one publication. Each
// stage closes its connection before the next opens the same file. The clock is handed the jobs
// but not started.
constexpr int kJobs = 1000;
constexpr int kRuns = 1000000;

void BM_SnapshotOfThousandJobs(benchmark::State& state) {
  testutil::TempDir dir(bench::DiskDir(), "telemetry-bench");
  const std::string path = dir.Join("snapshot.db");
  std::vector<std::string> ids;
  {
    auto s = bench::Must(store::Open(path), "open");
    for (int i = 0; i < kJobs; ++i) {
      store::Job j;
      j.Name = fmt::format("job-{:04d}", i);
      j.TriggerType = "command";
      j.Command = "true";
      // Every fourth job runs on an interval, so the clock has entries.
      j.ScheduleType = i % 4 == 0 ? "interval" : "manual";
      // True for 0, 4, up to 996, so 250 jobs get an hourly interval and 750 stay manual.
      if (i % 4 == 0) j.ScheduleConfig = R"({"seconds":3600})";
      j.Enabled = true;
      if (!s->CreateJob(j)) abort();
      ids.push_back(j.ID);
    }
    if (!s->Close()) abort();
  }
  {
    // Bulk insert in one transaction; the store's own CreateRun would sync
    // a million times.
    auto conn = bench::Must(store::sqlite::Connection::Open(path), "open raw");
    if (!conn->Exec("PRAGMA synchronous = OFF; BEGIN")) abort();
    {
      // Prepared once for all the rows, in a scope of its own so that the statement is gone before
      // the commit and close. ?1 serves as both id and owner token, ?3 as both start and finish.
      auto q = bench::Must(
          conn->Prepare("INSERT INTO runs (id, job_id, status, exit_code, owner_token, started_at, "
                        "finished_at, triggered_by) VALUES (?1, ?2, 'success', 0, ?1, ?3, ?3, "
                        "'scheduler')"),
          "prepare");
      const base::Time t0 = base::Time::FromCivilUTC(2024, 1, 1, 0, 0, 0);
      for (int i = 0; i < kRuns; ++i) {
        q->BindText(1, fmt::format("run-{:07d}", i));
        // Deals the runs out in turn, 1,000 to each job: run 1,234 goes to job 234, whose newest
        // is run 999,234. Starts lie one second apart, so no two runs tie for newest.
        q->BindText(2, ids[i % kJobs]);
        q->BindText(3, base::FormatStoreTime(t0 + std::chrono::seconds(i)));
        if (!q->Run()) abort();
        // SQLite rejects new bindings on a statement that has been stepped and not reset.
        q->Reset();
      }
    }
    if (!conn->Exec("COMMIT")) abort();
    if (!conn->Close()) abort();
  }
  auto st = bench::Must(store::Open(path), "open");
  executor::Runner runner(nullptr);
  scheduler::Dispatcher dispatcher(*st, runner);
  scheduler::Clock clock(*st, dispatcher);
  for (auto& j : bench::Must(st->ListJobs(), "list")) clock.Register(j);

  std::vector<double> millis;
  size_t bytes = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto jobs = bench::Must(BuildJobsSnapshot(*st, clock), "snapshot");
    auto streams = bench::Must(BuildBloombergStreams(*st), "streams");
    const std::string body =
        EncodePayload("r1", "runner", base::Time::Now(), jobs, std::nullopt, streams);
    bytes = body.size();
    benchmark::DoNotOptimize(body);
    millis.push_back(bench::Ms(std::chrono::steady_clock::now() - start));
  }
  state.counters["p50_ms"] = bench::Percentile(millis, 0.5);
  // The 1 asks for the slowest sample; 50 iterations are too few for a p99 that differs much from
  // it.
  state.counters["max_ms"] = bench::Percentile(millis, 1);
  state.counters["payload_bytes"] = static_cast<double>(bytes);
  (void)st->Close();
}
BENCHMARK(BM_SnapshotOfThousandJobs)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace
}  // namespace vellicor::telemetry

BENCHMARK_MAIN();
