// Run rows on the real disk: the latency of creating and finishing one run
// (p50, p99) and the fsyncs each costs, and one page of 50 runs of a job
// with a million runs.
//
// The database lives in $VELLICOR_BENCH_DIR, else the current folder: /tmp
// is often a tmpfs, where fsync costs nothing and the figures would lie.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/common/bench.h"
#include "internal/base/time.h"
#include "internal/store/sqlite.h"
#include "internal/store/store.h"

// Every fsync and fdatasync of the process, SQLite's included: these
// definitions take precedence over the C library's for the shared SQLite
// library too.
namespace {
std::atomic<int64_t> g_syncs{0};
}

extern "C" int fsync(int fd) {
  static auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
  g_syncs.fetch_add(1, std::memory_order_relaxed);
  return real(fd);
}

extern "C" int fdatasync(int fd) {
  static auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fdatasync"));
  g_syncs.fetch_add(1, std::memory_order_relaxed);
  return real(fd);
}

namespace vellicor::store {
namespace {

constexpr long kTmpfsMagic = 0x01021994;

// The bench folder on the disk the figures are about, with a warning where
// that disk is a tmpfs.
class StoreDir : public testutil::TempDir {
 public:
  StoreDir() : TempDir(bench::DiskDir(), "store-bench") {
    struct statfs fs;
    if (statfs(path().c_str(), &fs) == 0 && fs.f_type == kTmpfsMagic) {
      fprintf(stderr, "warning: %s is on tmpfs; fsync figures mean nothing there\n",
              path().c_str());
    }
  }
};

Job MustCreateJob(Store& s, const std::string& name) {
  Job j;
  j.Name = name;
  j.TriggerType = "command";
  j.Command = "true";
  j.ScheduleType = "manual";
  j.Enabled = true;
  if (!s.CreateJob(j)) abort();
  return j;
}

void SetPercentiles(benchmark::State& state, const std::vector<double>& micros) {
  if (micros.empty()) return;
  state.counters["p50_us"] = bench::Percentile(micros, 0.50);
  state.counters["p99_us"] = bench::Percentile(micros, 0.99);
}

// One CreateRun ("running") and one FinishActiveRun, as the dispatcher does
// for every run: two committed writes.
void BM_CreateAndFinishRun(benchmark::State& state) {
  StoreDir dir;
  auto s = bench::Must(Open(dir.Join("vellicor.db")), "open");
  Job j = MustCreateJob(*s, "bench");
  std::vector<double> micros;
  const int64_t syncs_before = g_syncs.load();
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    Run r;
    r.JobID = j.ID;
    r.Status = "running";
    r.TriggeredBy = "scheduler";
    if (!s->CreateRun(r)) abort();
    auto done = s->FinishActiveRun(r.ID, "success", 0);
    if (!done || !*done) abort();
    micros.push_back(bench::Us(std::chrono::steady_clock::now() - t0));
  }
  const double ops = static_cast<double>(state.iterations());
  state.counters["fsyncs_per_run"] = static_cast<double>(g_syncs.load() - syncs_before) / ops;
  state.counters["fsyncs_per_write"] =
      static_cast<double>(g_syncs.load() - syncs_before) / (2 * ops);
  SetPercentiles(state, micros);
}
BENCHMARK(BM_CreateAndFinishRun)->Unit(benchmark::kMicrosecond)->Iterations(2000);

// One page of 50 (plus one, as the status service asks) of a job with
// 1,000,000 runs, from the top and from a cursor in the middle.
void BM_PageOfJobWithMillionRuns(benchmark::State& state) {
  static StoreDir* dir = new StoreDir();  // built once for both arguments
  static const std::string path = dir->Join("million.db");
  static std::string job_id;
  static std::string middle;
  if (job_id.empty()) {
    auto s = bench::Must(Open(path), "open");
    job_id = MustCreateJob(*s, "busy").ID;
    Job other = MustCreateJob(*s, "other");
    if (!s->Close()) abort();
    // Bulk insert in one transaction; the store's own CreateRun would sync
    // a million times.
    auto conn = sqlite::Connection::Open(path);
    if (!conn) abort();
    auto& c = **conn;
    if (!c.Exec("PRAGMA synchronous = OFF; BEGIN")) abort();
    const base::Time t0 = base::Time::FromCivilUTC(2024, 1, 1, 0, 0, 0);
    for (int i = 0; i < 1100000; ++i) {
      auto q = c.Prepare(
          "INSERT INTO runs (id, job_id, status, exit_code, owner_token, started_at, "
          "finished_at, triggered_by) VALUES (?1, ?2, 'success', 0, ?3, ?4, ?4, 'scheduler')");
      if (!q) abort();
      const std::string id = fmt::format("run-{:07d}", i);
      // Every tenth run belongs to another job; a few share a start time.
      (*q)->BindText(1, id);
      (*q)->BindText(2, i % 11 == 10 ? other.ID : job_id);
      (*q)->BindText(3, id);
      (*q)->BindText(4, base::FormatStoreTime(t0 + std::chrono::milliseconds(250) * (i / 2)));
      if (!(*q)->Run()) abort();
      if (i == 550000) middle = id;
    }
    if (!c.Exec("COMMIT")) abort();
    if (!c.Close()) abort();
  }
  auto s = bench::Must(Open(path), "open");
  const std::string cursor = state.range(0) == 0 ? "" : middle;
  std::vector<double> micros;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto page = s->ListRunsForJobPage(job_id, cursor, 51);
    if (!page || page->size() != 51) abort();
    benchmark::DoNotOptimize(page);
    micros.push_back(bench::Us(std::chrono::steady_clock::now() - t0));
  }
  SetPercentiles(state, micros);
}
BENCHMARK(BM_PageOfJobWithMillionRuns)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("cursor")
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vellicor::store

BENCHMARK_MAIN();
