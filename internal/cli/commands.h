// The command table and the one dispatcher through which every command line
// runs, typed at the prompt, given with -c or piped in; the job and run
// commands, /connect, /open, /version and /help.
//
// The table is one static list of {name, args, description, supported,
// handler}: help, completion and dispatch all read it, so a command exists
// in one place. Handlers print their own output and errors and keep no state
// between calls.
//
// Not thread-safe: commands run one at a time on the client's command
// thread.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/apidto/dto.h"
#include "internal/cli/session.h"

namespace vellicor::cli {

// The client's own version.
inline constexpr std::string_view kClientVersion = "v0.3.41";

// What /kill waits beyond the job's stop grace period.
inline constexpr std::chrono::seconds kKillExtraTime{15};

// One command line, split for the handler.
struct Invocation {
  std::string word;               // the command word, lower-cased
  std::vector<std::string> args;  // the other words
  std::string joined;             // args joined with single spaces
  std::string rest;               // the line after the command word, leading blanks removed
};

// Runs a command; false asks the caller to quit.
using Handler = bool (*)(Session& s, const Invocation& inv);

struct CommandSpec {
  std::string_view name;  // with the leading slash
  std::string_view args;  // empty when the command takes none
  std::string_view desc;
  bool supported;
  Handler handler;
};

// Every command, in the order of help lists and of completion.
std::span<const CommandSpec> Commands();

// Runs one command line; false means quit ("/quit", "/exit", "/q").
bool Dispatch(Session& s, std::string_view line);

// The row whose name (slash and case aside) equals the trimmed name.
const CommandSpec* FindCommand(std::string_view name);
// The rows whose name without its slash contains the query (all for an
// empty query), in table order.
std::vector<const CommandSpec*> MatchingCommands(std::string_view query);

// The job a fragment names: the first whose name equals it without regard to
// case, else the only one whose name contains it. Prints "No job matching: "
// (an error) or "Ambiguous: " (a warning) otherwise.
std::optional<apidto::JobDTO> ResolveJob(Session& s, std::string_view fragment);

// The short revision of this build ("" without one) and its fingerprint
// ("abc1234+dirty  2026-12-02T15:39", or "dev build").
std::string ShortCommit();
std::string BuildFingerprint();
// The same from given build values, for tests.
std::string ShortCommitOf(std::string_view revision);
std::string BuildFingerprintOf(std::string_view revision, bool dirty, std::string_view commit_time);

// The commands, for the interactive shell's key bindings and tests.
void CmdStatus(Session& s);
void CmdJobs(Session& s);
void CmdRun(Session& s, std::string_view fragment);
void CmdSetEnabled(Session& s, std::string_view fragment, bool enabled);
void CmdKill(Session& s, std::string_view fragment);
void CmdHistory(Session& s, int64_t n);
void CmdRuns(Session& s, const std::vector<std::string>& args);
void CmdConnect(Session& s, const std::vector<std::string>& args);
void CmdOpen(Session& s);
void CmdVersion(Session& s);
void CmdHelpArg(Session& s, std::string_view text);
void CmdHelpTable(Session& s, const std::vector<const CommandSpec*>& rows);
void ShowCommandDetail(Session& s, const CommandSpec& c);
// The table of upcoming fires shown by /status.
std::string RenderUpcoming(Session& s, const std::vector<UpcomingEntry>& upcoming);

// /edit with arguments, and its parts.
void CmdEdit(Session& s, std::string_view rest);
struct EditArgs {
  std::string fragment;
  std::string field;
  std::string value;
};
std::optional<EditArgs> SplitEditArgs(std::string_view rest);
// A job name quoted so that SplitEditArgs reads it back whole as the job
// word: in double quotes, or in single quotes when it holds a double one.
// nullopt when it holds both kinds of quote: no quoting can carry it.
std::optional<std::string> QuoteEditJobWord(std::string_view name);
// The editable fields of /edit.
std::span<const std::string_view> EditableFields();
// The field names in byte order joined with ", ".
std::string EditFieldHelp();

// /login and /logout, and the questions they ask on standard input.
void CmdLogin(Session& s);
void CmdLogout(Session& s);
// Prints the prompt and reads one line, trimmed; empty when the input
// ends or fails before a line feed; nullopt when an interrupt cancelled
// the question (the cursor is then on a fresh line).
std::optional<std::string> PromptLine(Session& s, std::string_view prompt);
// The same without echo when standard input is a terminal.
std::optional<std::string> PromptPassword(Session& s, std::string_view prompt);

// /options and /theme with their words.
void CmdOptions(Session& s, const std::vector<std::string>& args);
void CmdTheme(Session& s, const std::vector<std::string>& args);
void PrintOptionsTable(Session& s);
void PrintThemeTable(Session& s);

}  // namespace vellicor::cli
