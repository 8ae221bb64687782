// The interactive shell: the start-up panel, then the line editor with the
// client's completer, history and keys (F5 status, F6 job table, Right
// accepts the first suggestion at the end of the line) until the user
// quits. Every entered line goes to the dispatcher.
//
// The history file `cli_history` holds one entered line per line, oldest
// first, appended to and never rewritten. Its lines may carry URLs and
// commands with credentials: it is created 0600, and a copy that others
// can read is narrowed to 0600 at start.
//
// A termination signal while a command runs restores the terminal and ends
// the client with status 1, as it does at the prompt; an interrupt stays
// ignored there.
//
// Runs on the main thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/cli/session.h"
#include "prompt/input.h"
#include "prompt/output.h"

namespace vellicor::cli {

inline constexpr std::string_view kHistoryFile = "cli_history";

// Where the terminal is, for tests: the readers of the prompt and of the
// screens, and the prompt's writer. Empty members mean the controlling
// terminal and standard output.
struct ShellTerminal {
  std::function<std::unique_ptr<tarvilo::prompt::Reader>()> readers;
  std::unique_ptr<tarvilo::prompt::Writer> writer;
};

// Runs the shell; returns the exit status (0 after the user quit, 1 when
// the terminal could not be put in raw mode).
int RunInteractive(Session& s, ShellTerminal term = {});

// The start-up panel, from quiet probes of the daemon.
std::string BuildStartupStatus(Session& s);

// The history file of the configuration folder; empty without one.
std::string HistoryFilePath();
// The entered lines of the file (blank ones left out), oldest first; none
// when it cannot be read. Narrows the file's mode to 0600.
std::vector<std::string> LoadHistory(const std::string& path);
// Appends one line; failures are ignored. A line holding a line feed (a
// multi-line paste) is left out: the file holds one entered line a line.
void AppendHistory(const std::string& path, std::string_view line);

}  // namespace vellicor::cli
