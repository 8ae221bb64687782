// Helpers the benchmarks share: where their files go, the percentiles and
// units of their counters, and a stop on a failed set-up step. Their own
// folders (testutil::TempDir), free ports and loopback connections come
// from the tests' helpers, which this target links.
#pragma once

#include <stdlib.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/files.h"
#include "internal/testutil/testutil.h"

namespace vellicor::bench {

// $VELLICOR_BENCH_DIR when set, else `fallback`: where a bench keeps the
// files whose writes it measures. /tmp is often a tmpfs, where fsync costs
// nothing and the figures would lie.
inline std::string DiskDir(const char* fallback = ".") {
  const char* dir = getenv("VELLICOR_BENCH_DIR");
  return dir && *dir ? dir : fallback;
}

// The sample at quantile q (0 to 1): the floor(q * (n - 1))-th smallest,
// so that 1 gives the largest; 0 without samples.
inline double Percentile(std::vector<double> samples, double q) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[static_cast<size_t>(q * static_cast<double>(samples.size() - 1))];
}

// A duration in milliseconds or microseconds, fractions kept.
template <typename Rep, typename Period>
double Ms(std::chrono::duration<Rep, Period> d) {
  return std::chrono::duration<double, std::milli>(d).count();
}
template <typename Rep, typename Period>
double Us(std::chrono::duration<Rep, Period> d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// The value of a set-up step, or "<what>: <error>" on standard error and an
// abort.
template <typename T>
T Must(base::Result<T> result, std::string_view what) {
  if (!result) {
    fprintf(stderr, "%.*s: %s\n", static_cast<int>(what.size()), what.data(),
            result.error().message().c_str());
    abort();
  }
  return std::move(*result);
}

// A field of /proc/PID/status in KiB ("VmRSS", "RssAnon", ...); -1 when
// it cannot be read.
inline int64_t StatusKiB(pid_t pid, const std::string& field) {
  auto status = base::ReadFile(fmt::format("/proc/{}/status", pid));
  if (!status) return -1;
  const size_t at = status->find(field + ":");
  if (at == std::string::npos) return -1;
  return std::atoll(status->c_str() + at + field.size() + 1);
}

}  // namespace vellicor::bench
