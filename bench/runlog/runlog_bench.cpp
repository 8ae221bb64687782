// Run-log write throughput with no secrets and with 20 registered secrets
// (absent from the output, or in one line of 50), through Log::Write into a
// real file (32 KiB writes, as a pipe delivers them), and the masking alone.
//
// The log folder lives in $VELLICOR_BENCH_DIR, else the current folder.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "bench/common/bench.h"
#include "internal/base/context.h"
#include "internal/runlog/runlog.h"

namespace vellicor::runlog {
namespace {

constexpr size_t kChunk = 32 * 1024;

// Lines of log-like text: words of letters and digits, with one of the
// secrets in `per_1000` lines of a thousand.
std::string MakeOutput(size_t bytes, const std::vector<std::string>& secrets, int per_1000) {
  std::mt19937 rng(42);
  const char* alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string out;
  while (out.size() < bytes) {
    for (int w = 0; w < 10; ++w) {
      const int len = 2 + static_cast<int>(rng() % 9);
      for (int i = 0; i < len; ++i) out += alphabet[rng() % 62];
      out += ' ';
    }
    if (!secrets.empty() && static_cast<int>(rng() % 1000) < per_1000) {
      out += secrets[rng() % secrets.size()];
    }
    out += '\n';
  }
  out.resize(bytes);
  return out;
}

std::vector<std::string> MakeSecrets(int n) {
  std::mt19937 rng(7);
  const char* alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    std::string s;
    const int len = 12 + static_cast<int>(rng() % 29);
    for (int k = 0; k < len; ++k) s += alphabet[rng() % 62];
    out.push_back(s);
  }
  return out;
}

void BM_LogWrite(benchmark::State& state) {
  testutil::TempDir dir(bench::DiskDir(), "runlog-bench");
  if (!SetDir(dir.path() + "/runs")) abort();
  const std::string run = "bench-" + std::to_string(state.range(0));
  const auto secrets = MakeSecrets(static_cast<int>(state.range(0)));
  RegisterSecrets(run, secrets);
  const std::string output =
      MakeOutput(16 * 1024 * 1024, secrets, static_cast<int>(state.range(1)));
  auto log = Open(WithRunID(base::Context::Background(), run));
  if (!log) abort();
  size_t at = 0;
  int64_t written = 0;
  for (auto _ : state) {
    if (at + kChunk > output.size()) {
      at = 0;
      // Keep the file small; the page cache, not the disk size, is measured.
      state.PauseTiming();
      if (truncate(log->path().c_str(), 0) != 0) abort();
      state.ResumeTiming();
    }
    if (!log->Write(std::string_view(output).substr(at, kChunk))) abort();
    at += kChunk;
    written += kChunk;
  }
  if (!log->Close()) abort();
  Finish(run);
  state.SetBytesProcessed(written);
}
// Output without secrets in it, and output with a secret in one line of 50.
BENCHMARK(BM_LogWrite)
    ->Args({0, 0})
    ->Args({20, 0})
    ->Args({20, 20})
    ->ArgNames({"secrets", "per_1000_lines"});

void BM_Mask(benchmark::State& state) {
  const auto secrets = MakeSecrets(static_cast<int>(state.range(0)));
  const Masker masker(secrets);
  const std::string output = MakeOutput(4 * 1024 * 1024, secrets, 20);
  std::vector<std::string_view> out;
  for (auto _ : state) {
    out.clear();
    benchmark::DoNotOptimize(masker.Mask(output, true, &out));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * output.size()));
}
BENCHMARK(BM_Mask)->Arg(1)->Arg(20)->ArgName("secrets");

}  // namespace
}  // namespace vellicor::runlog

BENCHMARK_MAIN();
