// The Bloomberg helper script and reference lookups.
//
// All talk with the terminal goes through bbg_helper.py, which the daemon
// carries in its executable and installs in the configuration folder at
// start. A lookup is one short run of it under the machine's Python:
// `lookup --security S --field F --host H --port P`, which prints one JSON
// line. Streams are service jobs that run its `stream` sub-command
// (stream.h).
//
// Thread-safe: lookups may run at the same time, each with its own child.
// RunLookup is replaced only by tests, before any lookup runs.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/time.h"

namespace vellicor::bloomberg {

// A lookup's limit, and how long its output may still drain after a kill.
inline constexpr base::Duration kLookupTimeout = std::chrono::seconds(20);
inline constexpr base::Duration kLookupWaitDelay = std::chrono::seconds(2);

// The helper's bytes as this build carries them.
std::string_view HelperScript();

// Installs the helper as bloomberg/bbg_helper.py of the configuration
// folder (folder 0755, file 0644) unless the file there is already a file
// of this user's, mode 0644, holding exactly these bytes; returns its path.
// The folder is held to what the daemon's start requires of it
// (base/ownership.h): a link in its place, another owner or a shared
// folder are refused, write access for group and others is removed (and
// logged). Errors: "bloomberg: create helper dir: ...",
// "bloomberg: write helper: ...", "bloomberg: install helper: ..." (the
// rename).
base::Result<std::string> EnsureHelper(const std::string& config_dir);

// Before a command runs that names the helper (a stream job's, whoever
// wrote it): EnsureHelper again, so that the run gets this build's bytes
// whatever became of the file since the daemon started. Any other command
// passes untouched.
base::Status RefreshHelperFor(const std::string& config_dir, std::string_view command);

// The interpreter that runs the helper and the arguments placed before the
// script (none here).
struct PythonCommand {
  std::string Path;
  std::vector<std::string> ExtraArgs;
};
// VELLICOR_PYTHON, trimmed, as one path (never split at spaces); else
// "python3", found through PATH.
PythonCommand ResolvePython();

// What a successful lookup answers, as the helper reported it.
struct LookupResult {
  std::string Security;
  std::string Field;
  base::json::Json Value;  // any JSON value
  std::string AsOf;
};
// {"security", "field", "value", "as_of"}.
std::string ToJSON(const LookupResult& r);

// The last line of text that is not blank, trimmed; empty when none.
std::string lastNonEmptyLine(std::string_view text);

// Runs the helper's lookup directly (no shell) with empty input, the host
// and port of SettingsFromEnv, under ctx limited to kLookupTimeout; at the
// limit or on cancellation its process group is killed and its output
// drains for at most kLookupWaitDelay. A helper that answers "ok" false
// gives an error whose text is exactly its "error".
base::Result<LookupResult> runLookup(const base::Context& ctx, const std::string& helper_path,
                                     const std::string& security, const std::string& field);

using LookupFunc = std::function<base::Result<LookupResult>(
    const base::Context& ctx, const std::string& helper_path, const std::string& security,
    const std::string& field)>;
// What callers run lookups through; runLookup unless a test replaced it.
extern LookupFunc RunLookup;

}  // namespace vellicor::bloomberg
