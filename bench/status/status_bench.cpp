// GET /v1/jobs/status over real loopback HTTP against the in-process
// server: 1,000 jobs with 100,000 finished runs, 100 of them running real
// processes, so that every list inspects 100 live process identities.
// Reports the latency of one request, p50 and p99 (goal: p99 < 20 ms).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <thread>

#include "bench/api/fixture.h"
#include "bench/common/bench.h"
#include "internal/api/client_testutil.h"
#include "internal/api/httpserver.h"
#include "internal/api/server.h"
#include "internal/executor/runner.h"
#include "internal/runlog/runlog.h"
#include "internal/scheduler/clock.h"
#include "internal/scheduler/dispatcher.h"
#include "internal/status/status.h"
#include "internal/store/store.h"

namespace vellicor::bench {
namespace {

// Builds one World on first use and lets four benchmarks read it. Three call a layer of the answer
// directly (the store queries, the derived list, its JSON) and the last sends the whole request
// through a socket, so comparing their figures shows where the time goes. Each benchmark calls
// TheWorld before its loop, which keeps the costly set-up out of the timings. All of them count on
// the processes that the set-up leaves running.
constexpr int kJobs = 1000;
constexpr int kRunning = 100;

struct World {
  World() {
    // Fixed thresholds also turn off glibc's own tuning of them. Blocks under 4 MiB then normally
    // come from the heap, and up to 16 MiB of free memory stays at its top, so large buffers are
    // reused between requests instead of being mapped and faulted in again each time.
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    mallopt(M_TRIM_THRESHOLD, 16 << 20);
    FillDatabase(dir.Join("vellicor.db"), kJobs, 100000);
    st = Must(store::Open(dir.Join("vellicor.db")), "open store");
    (void)runlog::SetDir(dir.Join("runs"));
    runner = std::make_unique<executor::Runner>(nullptr);
    dispatcher = std::make_unique<scheduler::Dispatcher>(*st, *runner);
    clock = std::make_unique<scheduler::Clock>(*st, *dispatcher);
    if (auto started = clock->Start(); !started) Die("start clock: " + started.error().message());
    auto jobs = Must(st->ListJobs(), "list jobs");
    for (int i = 0; i < kRunning; ++i) {
      store::JobPatch p;
      // The sleep must outlast the benchmarks: ten minutes after dispatch these runs end and the
      // list has fewer live processes to inspect.
      p.Command = store::TextEdit::Set("sleep 600");
      store::Job job = Must(st->UpdateJob(jobs[i].ID, p), "update job");
      dispatcher->Dispatch(job, scheduler::kTriggerAPI);
    }
    // Wait until every run has recorded its process.
    for (int tries = 0; tries < 500; ++tries) {
      // A run can be active before its PID is stored, so PIDs are counted, not rows. The wait is
      // bounded at 500 pauses of 10 ms, about 5 s plus the queries.
      auto running = Must(st->ActiveRuns(), "active runs");
      int with_pid = 0;
      for (const store::Run& r : running) with_pid += r.PID.has_value();
      if (with_pid == kRunning) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    server = std::make_unique<api::Server>(st.get(), dispatcher.get(), clock.get(), nullptr);
    auto l = Must(api::Listener::ListenAnyPort("127.0.0.1"), "listen");
    // Read the port before the next statement moves the listener into the serving thread.
    port = l.port();
    serve = std::thread(
        [this, l = std::move(l)]() mutable { (void)server->ServeListener(std::move(l)); });
  }
  // Stops the server first so that its thread can be joined, then takes the parts down against the
  // order of construction: the server holds raw pointers to the clock and dispatcher, and the
  // clock was built on the dispatcher.
  ~World() {
    (void)server->Shutdown();
    serve.join();
    (void)dispatcher->Shutdown(base::Context::Background().WithTimeout(std::chrono::seconds(30)));
    server.reset();
    clock.reset();
    dispatcher.reset();
  }
  // Declared first so that it is destroyed last, after the store whose database file lies in it.
  testutil::TempDir dir{"/tmp", "vellicor-status-bench"};
  std::shared_ptr<store::Store> st;
  std::unique_ptr<executor::Runner> runner;
  std::unique_ptr<scheduler::Dispatcher> dispatcher;
  std::unique_ptr<scheduler::Clock> clock;
  std::unique_ptr<api::Server> server;
  std::thread serve;
  int port = 0;
};

World& TheWorld() {
  static World* w = new World();  // lives as long as the process
  return *w;
}

// The parts of one answer: the documents, then their JSON.
void BM_DeriveList(benchmark::State& state) {
  World& w = TheWorld();
  status::Service svc(*w.st, status::SupervisorOf(*w.dispatcher), status::ScheduleOf(*w.clock), {});
  for (auto _ : state) benchmark::DoNotOptimize(svc.List());
}
BENCHMARK(BM_DeriveList)->Unit(benchmark::kMillisecond);

void BM_StoreReads(benchmark::State& state) {
  World& w = TheWorld();
  for (auto _ : state) {
    switch (state.range(0)) {
      case 0:
        benchmark::DoNotOptimize(w.st->ListJobs());
        break;
      case 1:
        benchmark::DoNotOptimize(w.st->OpenRuns());
        break;
      case 2:
        benchmark::DoNotOptimize(w.st->LatestRunOfEveryJob(store::Store::LatestOf::kTerminal));
        break;
      case 3:
        benchmark::DoNotOptimize(w.st->LatestRunOfEveryJob(store::Store::LatestOf::kSkipped));
        break;
    }
  }
}
// Runs as four separate benchmarks, with arguments 0 to 3 matching the cases of the switch.
BENCHMARK(BM_StoreReads)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

void BM_WriteList(benchmark::State& state) {
  World& w = TheWorld();
  status::Service svc(*w.st, status::SupervisorOf(*w.dispatcher), status::ScheduleOf(*w.clock), {});
  // Derived once outside the loop, so only the encoding is timed.
  const status::ListResponse doc = Must(svc.List(), "list");
  for (auto _ : state) benchmark::DoNotOptimize(status::ToJSON(doc));
}
BENCHMARK(BM_WriteList)->Unit(benchmark::kMillisecond);

void BM_StatusList1000Jobs100Running(benchmark::State& state) {
  World& w = TheWorld();
  // One connection serves all the requests, so the figures leave out the TCP connect.
  api::testing::Conn conn(w.port);
  const std::string request = api::testing::Req("GET", "/v1/jobs/status");
  std::vector<double> ms;
  size_t bytes = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!conn.Send(request)) state.SkipWithError("send");
    api::testing::RawResponse res = conn.Read(false, std::chrono::seconds(30));
    ms.push_back(Ms(std::chrono::steady_clock::now() - start));
    if (res.status != 200) state.SkipWithError("status");
    bytes = res.body.size();
  }
  state.counters["p50_ms"] = Percentile(ms, 0.5);
  state.counters["p99_ms"] = Percentile(ms, 0.99);
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
// A fixed 300 samples leave about three above the p99.
BENCHMARK(BM_StatusList1000Jobs100Running)->Iterations(300)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vellicor::bench

BENCHMARK_MAIN();
