/*
 * Turns the argument list into an exit status. Main loads the preferences, parses the command
 * line, then prints the usage text or builds one Session and gives it to the non-interactive
 * runner or the interactive prompt. In non-interactive mode each entry, from -c or from a line of
 * standard input, passes through RunEntry to Dispatch, and a false result ends the run. Failures
 * are not returned by the commands: the session's console notes that an error was printed, and the
 * status is read from it at the end.
 */
#include "internal/cli/app.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/cli/commands.h"
#include "internal/cli/shell.h"

namespace vellicor::cli {
namespace {

constexpr std::string_view kUsage =
    R"(vellicor-cli - a terminal client of the Vellicor daemon

USAGE:
  vellicor-cli                          start the interactive prompt (the default)
  vellicor-cli -c "/jobs"               run one command, print its output and exit
  vellicor-cli -c "/run backup" -c "/history 5"
                                        run several commands in order, then exit
  printf '/status\n/jobs\n' | vellicor-cli
                                        read commands from standard input, then exit
  vellicor-cli --help                   print this message

NON-INTERACTIVE MODE:
  When -c is given, or standard input is not a terminal, the commands run in
  order against the local daemon and the program exits: with status 0 when
  every command succeeded and 1 when any of them printed an error. It never
  starts the prompt, so it is safe to use from scripts, and it offers the same
  commands as the prompt (see /help).

INTERACTIVE MODE:
  Suggestions appear while you type, also for most commands' arguments, such as
  job names and the field names of /edit. /help, /edit without arguments and
  /options open one shared list: Up and Down move, typing filters, Enter
  selects, Esc or Ctrl+C backs out. /options keeps the client's preferences
  (the number of list rows, the default host and port) in its preferences
  file; it also takes a key and a value, non-interactively too.
  The client does not update itself; the daemon updates itself separately,
  from its tray.

FLAGS:
  --host HOST, --host=HOST, -host HOST, -host=HOST
        the daemon's host (default 127.0.0.1). The daemon listens only on the
        loopback interface, so another machine's daemon is reachable only
        through a forwarded port, such as an SSH local port-forward. The hosted
        web application is a different system; this client does not reach it.
  --port PORT, --port=PORT, -port PORT, -port=PORT
        the daemon's port (default 7654); it must match the port the target
        actually listens on (for a tunnel, its local end).
  -c COMMAND, --cmd COMMAND, -c=COMMAND, --cmd=COMMAND
        run COMMAND (repeatable)
  -h, -help, --help
        print this message

ENVIRONMENT VARIABLES:
  VELLICOR_HOST   the same as --host; the flag takes precedence
  VELLICOR_PORT   the same as --port; the flag takes precedence
)";

// Runs one entry; false when it asked to quit.
bool RunEntry(Session& s, std::string_view entry) {
  const std::string_view trimmed = base::TrimSpace(entry);
  // A blank entry does nothing and lets the run go on, so empty lines in a script are harmless.
  if (trimmed.empty()) return true;
  return Dispatch(s, trimmed);
}

// Feeds the lines of standard input to the dispatcher as they arrive, so
// that a command piped in runs before the next one is written.
void RunLines(Session& s) {
  std::string line;
  while (true) {
    // After kLast the loop asks once more and relies on the reader to report the end then.
    switch (s.input->Next(&line)) {
      case LineReader::Status::kLine:
      case LineReader::Status::kLast:
        if (!RunEntry(s, line)) return;
        break;
      case LineReader::Status::kEnd:
      case LineReader::Status::kInterrupted:  // not asked for here
        return;
      case LineReader::Status::kTooLong:
        // Reading ends here rather than at the next line, so later commands do not run; the
        // printed error makes the status 1.
        s.out.PrintErr("Input line too long (over 64 KiB); stopped reading.");
        return;
      case LineReader::Status::kError:
        s.out.PrintErr("Could not read standard input: " + s.input->error());
        return;
    }
  }
}

}  // namespace

CLIArgs ParseCLIArgs(const std::vector<std::string>& args) {
  CLIArgs out;
  for (size_t i = 0; i < args.size(); ++i) {
    // An option with a separate value moves the index itself, so the value is never taken for an
    // option, even when it looks like one.
    const std::string& a = args[i];
    if (a == "--help" || a == "-help" || a == "-h") {
      out.help = true;
    } else if (a == "-c" || a == "--cmd") {
      // A trailing -c without a value adds nothing, whereas "-c=" adds an empty command, which
      // still keeps the runner from reading standard input.
      if (i + 1 < args.size()) out.commands.push_back(args[++i]);
    } else if (base::HasPrefix(a, "-c=")) {
      out.commands.push_back(a.substr(3));
    } else if (base::HasPrefix(a, "--cmd=")) {
      out.commands.push_back(a.substr(6));
    } else if (a == "--host" || a == "-host" || a == "--port" || a == "-port") {
      ++i;  // its value belongs to the API client
    }
  }
  return out;
}

bool IsPiped(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  // Pipes, regular files and sockets all count as piped.
  return !S_ISCHR(st.st_mode);
}

std::string_view UsageText() { return kUsage; }

int RunNonInteractive(Session& s, const std::vector<std::string>& commands) {
  // The reader in s.input must be set when the list is empty, as RunLines uses it unchecked.
  if (!commands.empty()) {
    for (const std::string& c : commands) {
      if (!RunEntry(s, c)) break;
    }
  } else {
    RunLines(s);
  }
  // Warnings leave the status at 0: "/export a" prints one and still succeeds.
  return s.out.had_error() ? kExitError : kExitOK;
}

int Main(const std::vector<std::string>& args) {
  // The preferences (with the colour overrides) come first: nothing may be
  // printed in the default colours before them.
  Preferences prefs = LoadPreferences();
  const CLIArgs cli = ParseCLIArgs(args);
  termstyle::Output output = termstyle::Output::ForFd(STDOUT_FILENO);
  // Help wins over commands: with -c "/jobs" --help nothing is run.
  if (cli.help) {
    output.Write(UsageText());
    return kExitOK;
  }
  const EnvLookup env = ProcessEnv();
  // The resolvers get the raw arguments, since ParseCLIArgs keeps no host or port. They also read
  // prefs, so they must run before it is moved into the session.
  std::string host = ResolveHost(args, env, prefs);
  const int64_t port = ResolvePort(args, env, prefs);
  Session session(std::move(output), std::move(prefs), std::move(host), port);
  LineReader input(STDIN_FILENO);
  // The session only borrows the reader, which lives until Main returns.
  session.input = &input;
  // Commands from -c take precedence over piped input.
  if (!cli.commands.empty() || IsPiped(STDIN_FILENO)) {
    return RunNonInteractive(session, cli.commands);
  }
  return RunInteractive(session);
}

}  // namespace vellicor::cli
