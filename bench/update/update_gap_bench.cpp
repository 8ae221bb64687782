// The update gap with no running jobs: from the old daemon's last health
// answer to the new one's first, the whole installation in between (the
// API's check and install request, download and verification, the
// helper's swap, the new build's start and readiness). Goal: under 1 s.
#include <benchmark/benchmark.h>

#include "cmd/vellicor/update_world_testutil.h"

namespace vellicor::bench {
namespace {

void BM_UpdateGap(benchmark::State& state) {
  for (auto _ : state) {
    testing::UpdateWorld world(VELLICOR_TEST_DAEMON_BIN, VELLICOR_TEST_NEXT_BIN);
    auto ready = world.Init();
    if (ready) ready = world.StartDaemon();
    if (!ready || !world.WaitVersion("0.3.41")) {
      state.SkipWithError("the old daemon did not start");
      world.StopAll();
      return;
    }
    if (auto s = world.CheckAndInstall(); !s) {
      state.SkipWithError(s.error().message().c_str());
      world.StopAll();
      return;
    }
    const auto gap = world.MeasureGap("0.3.41", "0.3.42");
    world.StopAll();
    if (!gap) {
      state.SkipWithError("the new daemon never answered");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(*gap).count());
  }
}
BENCHMARK(BM_UpdateGap)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vellicor::bench

BENCHMARK_MAIN();
