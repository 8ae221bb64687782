// The client's entry: its command line, the choice between usage text,
// non-interactive mode (commands from -c or piped standard input) and the
// interactive prompt, and the exit status.
//
// Called once from main on the main thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/cli/session.h"

namespace vellicor::cli {

// Exit statuses.
inline constexpr int kExitOK = 0;
inline constexpr int kExitError = 1;  // an error line was printed

struct CLIArgs {
  std::vector<std::string> commands;  // -c / --cmd values, in order
  bool help = false;
};

// Reads the arguments after the program name. Host and port flags are
// skipped with their values (the API client reads them); anything else
// unknown is ignored.
CLIArgs ParseCLIArgs(const std::vector<std::string>& args);

// Whether a descriptor is a pipe or a file rather than a terminal (false
// when its status cannot be read).
bool IsPiped(int fd);

// The usage text of --help.
std::string_view UsageText();

// Runs the commands, or else the lines of `s.input`, through the
// dispatcher until one asks to quit. Returns the exit status: 1 when an
// error line was printed (or a line was too long), else 0.
int RunNonInteractive(Session& s, const std::vector<std::string>& commands);

// The whole client: arguments (after the program name), standard streams,
// exit status.
int Main(const std::vector<std::string>& args);

}  // namespace vellicor::cli
