// In-process costs of the loopback API: the request pipeline (CORS, guard,
// route table) and the job list answer with 100 jobs from a real store,
// without sockets.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include "bench/api/fixture.h"
#include "bench/common/bench.h"
#include "internal/api/server.h"
#include "internal/apidto/dto.h"
#include "internal/executor/runner.h"
#include "internal/scheduler/clock.h"
#include "internal/scheduler/dispatcher.h"
#include "internal/store/store.h"

namespace vellicor::bench {
namespace {

// Times whole requests through the API server's Handle, and the store's job listing alone, over
// one shared set of objects. The first benchmark to run builds that set: a database of 100 jobs
// and 1000 runs, then store, runner, dispatcher, clock and server, each made from the ones before
// it. Later benchmarks reuse it, so they all read the same rows.
struct World {
  World() {
    // As the daemon's main sets them.
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    // Both limits are process-wide, so they come before the large allocations: blocks under 4 MiB
    // come from the heap, and up to 16 MiB free at its top is kept.
    mallopt(M_TRIM_THRESHOLD, 16 << 20);
    FillDatabase(dir.Join("vellicor.db"), 100, 1000);
    st = *store::Open(dir.Join("vellicor.db"));
    runner = std::make_unique<executor::Runner>(nullptr);
    dispatcher = std::make_unique<scheduler::Dispatcher>(*st, *runner);
    clock = std::make_unique<scheduler::Clock>(*st, *dispatcher);
    server = std::make_unique<api::Server>(st.get(), dispatcher.get(), clock.get(), nullptr);
  }
  api::Request Get(std::string target) {
    api::Request r;
    r.method = "GET";
    r.target = target;
    // Without a '?', find gives npos and the whole target is the path; "/api/jobs?x=1" would give
    // "/api/jobs".
    r.path = target.substr(0, target.find('?'));
    r.headers = {{"Host", "127.0.0.1:7654"}, {"User-Agent", "bench"}, {"Accept", "*/*"}};
    return r;
  }
  // The world lives as long as the process; its folder stays behind.
  testutil::TempDir dir{"/tmp", "vellicor-api-bench"};
  std::shared_ptr<store::Store> st;
  std::unique_ptr<executor::Runner> runner;
  std::unique_ptr<scheduler::Dispatcher> dispatcher;
  std::unique_ptr<scheduler::Clock> clock;
  std::unique_ptr<api::Server> server;
};

World& TheWorld() {
  // Built on first use, before the caller's timed loop starts, and kept when the library calls a
  // benchmark again with more iterations.
  static World* w = new World();
  return *w;
}

void BM_Health(benchmark::State& state) {
  World& w = TheWorld();
  for (auto _ : state) {
    api::Request r = w.Get("/api/health");
    benchmark::DoNotOptimize(w.server->Handle(r));
  }
}
BENCHMARK(BM_Health);

void BM_ListJobs100(benchmark::State& state) {
  World& w = TheWorld();
  size_t bytes = 0;
  for (auto _ : state) {
    api::Request r = w.Get("/api/jobs");
    api::Response res = w.server->Handle(r);
    bytes = res.body.size();
    benchmark::DoNotOptimize(res);
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ListJobs100);

void BM_StoreListJobs100(benchmark::State& state) {
  // Skips the request and Handle, so the gap to BM_ListJobs100 is what the API layer adds.
  World& w = TheWorld();
  for (auto _ : state) benchmark::DoNotOptimize(w.st->ListJobs());
}
BENCHMARK(BM_StoreListJobs100);

void BM_ListRuns100(benchmark::State& state) {
  World& w = TheWorld();
  for (auto _ : state) {
    api::Request r = w.Get("/api/runs");
    benchmark::DoNotOptimize(w.server->Handle(r));
  }
}
BENCHMARK(BM_ListRuns100);

}  // namespace
}  // namespace vellicor::bench

BENCHMARK_MAIN();
