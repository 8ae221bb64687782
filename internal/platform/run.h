// Short-lived helper programs run to their end: the clipboard tools, the
// URL opener when its outcome matters, a program's version query, a
// dialog. Each one starts through Spawn, gets its input on a pipe, may have
// its standard output collected, and is killed (its whole process group)
// when it outlives its time limit.
//
// Thread-safe: every call has its own child and pipes.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/platform/spawn.h"

namespace vellicor::platform {

struct RunResult {
  ExitStatus status;
  std::string output;  // standard output, when collected
};

struct RunOptions {
  // Written to the child's standard input, which is then closed; nullopt
  // gives it /dev/null.
  std::optional<std::string_view> input{};
  // Collect standard output (else it goes to /dev/null, as does standard
  // error).
  bool capture_output = false;
  // At most this much output is kept; more is read and dropped.
  size_t max_output = 64 << 10;
  // The child's group is killed when it has not ended by then.
  std::chrono::milliseconds limit = std::chrono::seconds(10);
};

// Runs `spawn` to its end. An error when it cannot start or was killed for
// its time limit ("timed out after 10s"); its exit status otherwise, for the
// caller to judge.
base::Result<RunResult> RunToEnd(const SpawnOptions& spawn, const RunOptions& options);

// The status as a failure text: nullopt for exit 0, else "exit status N" or
// "killed by signal N".
std::optional<std::string> FailureText(const ExitStatus& status);

// The first executable file named `name` in the folders of PATH; empty when
// there is none.
std::string FindInPath(std::string_view name);

}  // namespace vellicor::platform
