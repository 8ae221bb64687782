// The process-wide logger: no levels; each line starts with the local date
// and time ("2026/12/17 02:46:09 ") followed by the caller's text, which by
// convention begins with a component prefix ("vellicor: ", "api: ").
//
// Lines go to standard error and, once SetLogFile is called, to that file
// too. Thread-safe; a line is written with one write call per sink.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/thread_annotations.h"
#include "internal/base/time.h"

namespace vellicor::base {

void LogLine(std::string_view text);

template <typename... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

// Appends every line to `path` (created 0600) in addition to standard error.
// With `rotate_above` > 0, a file that has grown above that many bytes
// becomes `path + ".1"` (replacing an older one) before the next line, which
// starts a new file: a daemon that runs for months keeps two files of about
// that size. No line is lost or split across the two.
// An empty path stops the writing to a file.
Status SetLogFile(const std::string& path, int64_t rotate_above = 0);
// Stops writing to standard error (tests and the launcher).
void SetLogToStderr(bool on);

// Every line is also given to `hook` (whole, without the trailing newline);
// pass nullptr to remove it. For tests that assert on log lines.
void SetLogHook(std::function<void(const std::string&)> hook);

// Keeps a line that outside events can repeat without bound (connections
// refused to another user, a shortage of descriptors) from growing the log
// without bound: the first is written, then at most one per `period`, each
// followed by how many were left out since the one before, as in
// "... (and 5211 more like it since 2026/12/17 10:02:11)". A count left out
// after the last line written appears with the next one. Thread-safe.
class LogSummary {
 public:
  static constexpr Duration kDefaultPeriod = std::chrono::minutes(1);
  explicit LogSummary(Duration period = kDefaultPeriod, const Clock& clock = SystemClock::Get());

  // Writes `text` unless a line was written less than a period ago; then
  // only counts it. Returns whether it was written.
  bool Log(std::string_view text);

  template <typename... Args>
  bool Logf(fmt::format_string<Args...> format, Args&&... args) {
    return Log(fmt::format(format, std::forward<Args>(args)...));
  }

 private:
  const Duration period_;
  const Clock& clock_;
  std::mutex mu_;
  bool written_ GUARDED_BY(mu_) = false;
  Time last_ GUARDED_BY(mu_);             // when the last line was written
  int64_t left_out_ GUARDED_BY(mu_) = 0;  // counted since then
};

// Renames `path` to `path + ".1"` when it is larger than `max_bytes`.
void RotateLogFile(const std::string& path, int64_t max_bytes);

}  // namespace vellicor::base
