// Poster rendering per pack, from the shipped template and its longest
// quote (the worst fit): p50 and p99 of whole renders, decode to encode.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/common/bench.h"
#include "internal/base/text.h"
#include "internal/poster/poster.h"
#include "internal/theme/theme.h"

namespace vellicor::poster {
namespace {

// Renders the longest quote of one built-in theme into its template, over and over, and reports
// percentiles from its own clock readings. Files are read before the timed loop, so disk access
// stays out of the samples.
std::string Asset(const std::string& id, const std::string& name) {
  return testutil::ReadFileOrEmpty(std::string(VELLICOR_THEME_ASSETS) + "/" + id + "/" + name);
}

void BM_Render(benchmark::State& state) {
  const theme::Theme t = theme::Builtins().at(static_cast<size_t>(state.range(0)));
  const std::string tpl = Asset(t.ID, "template.png");
  std::string longest;
  for (const std::string& q : base::Split(Asset(t.ID, "quotes.txt"), '\n')) {
    // Length is in bytes, not characters; on a tie the earlier quote stays.
    if (q.size() > longest.size()) longest = q;
  }
  const Region region{t.QuoteRegion.X, t.QuoteRegion.Y, t.QuoteRegion.Width, t.QuoteRegion.Height};
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto png = bench::Must(Render(tpl, longest, region), "render");
    ms.push_back(bench::Ms(std::chrono::steady_clock::now() - start));
    benchmark::DoNotOptimize(png);
  }
  state.SetLabel(t.ID);
  state.counters["p50_ms"] = bench::Percentile(ms, 0.5);
  // With 100 samples the index is floor(0.99 * 99) = 98, the second largest, so one outlier does
  // not set p99.
  state.counters["p99_ms"] = bench::Percentile(ms, 0.99);
}
// The arguments 0 to 3 index the built-in themes.
BENCHMARK(BM_Render)->DenseRange(0, 3)->Iterations(100)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vellicor::poster

BENCHMARK_MAIN();
