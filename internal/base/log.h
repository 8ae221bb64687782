// The process-wide logger: no levels; each line starts with the local date
// and time ("2026/12/17 02:46:09 ") followed by the caller's text, which by
// convention begins with a component prefix ("vellicor: ", "api: ").
//
// Lines go to standard error and, once SetLogFile is called, to that file
// too. Thread-safe; a line is written with one write call per sink.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace vellicor::base {

void LogLine(std::string_view text);

template <typename... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

// Appends every line to `path` (created 0600) in addition to standard error.
Status SetLogFile(const std::string& path);
// Stops writing to standard error (tests and the launcher).
void SetLogToStderr(bool on);

// Every line is also given to `hook` (whole, without the trailing newline);
// pass nullptr to remove it. For tests that assert on log lines.
void SetLogHook(std::function<void(const std::string&)> hook);

// Renames `path` to `path + ".1"` when it is larger than `max_bytes`.
void RotateLogFile(const std::string& path, int64_t max_bytes);

}  // namespace vellicor::base
