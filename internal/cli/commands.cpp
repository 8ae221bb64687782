/*
 * Turns a typed line into an action on the session. Dispatch splits the line into an Invocation
 * and looks its first word up in kCommands; the handler found there checks the arguments, picks a
 * screen or plain output, and calls a Cmd function that talks to the daemon through s.api and
 * prints through s.out. Failures are printed, not returned: a false result only means that the
 * user asked to quit. The help functions read the same table as Dispatch, and /run, /enable,
 * /disable and /kill find their job through ResolveJob.
 */
#include "internal/cli/commands.h"

#include <fmt/format.h>

#include <array>
#include <map>

#include "internal/base/text.h"
#include "internal/cli/text.h"

namespace vellicor::cli {
namespace {

using termstyle::Style;

// The handlers of the table. Each returns true (go on) except /quit.
bool HandleHelp(Session& s, const Invocation& inv) {
  CmdHelpArg(s, inv.joined);
  return true;
}

bool HandleJobs(Session& s, const Invocation&) {
  // Screens need a terminal to draw on and keys to read, so s.screens is used in these commands
  // only after Interactive() has said yes; a script gets the printed table.
  if (s.Interactive()) {
    s.screens->JobsBrowser(s);
  } else {
    CmdJobs(s);
  }
  return true;
}

bool HandleStatus(Session& s, const Invocation&) {
  CmdStatus(s);
  return true;
}

bool HandleRun(Session& s, const Invocation& inv) {
  if (inv.args.empty()) {
    s.out.PrintErr("Usage: /run <job-name>");
  } else {
    // The joined words are passed, not just the first, so a job name with blanks needs no quotes:
    // "/run nightly backup" looks for "nightly backup".
    CmdRun(s, inv.joined);
  }
  return true;
}

bool HandleHistory(Session& s, const Invocation& inv) {
  long long n = 20;
  // The default is set again after a failed parse, so that the count does not depend on what
  // ParseInt left in n.
  if (!inv.args.empty() && !ParseInt(inv.args[0], &n)) n = 20;
  CmdHistory(s, n);
  return true;
}

bool HandleRuns(Session& s, const Invocation& inv) {
  CmdRuns(s, inv.args);
  return true;
}

bool HandleVersion(Session& s, const Invocation&) {
  CmdVersion(s);
  return true;
}

bool HandleEdit(Session& s, const Invocation& inv) {
  // Without arguments the prompt offers a picker, while a script gets an error and with it exit
  // status 1.
  if (base::TrimSpace(inv.rest).empty()) {
    if (s.Interactive()) {
      s.screens->EditPicker(s);
    } else {
      s.out.PrintErr("Usage: /edit <job-name> <field> <value>  (or /edit help for field list)");
    }
    return true;
  }
  CmdEdit(s, inv.rest);
  return true;
}

bool HandleEnable(Session& s, const Invocation& inv) {
  if (inv.args.empty()) {
    s.out.PrintErr("Usage: /enable <job-name>");
  } else {
    CmdSetEnabled(s, inv.joined, true);
  }
  return true;
}

bool HandleDisable(Session& s, const Invocation& inv) {
  if (inv.args.empty()) {
    s.out.PrintErr("Usage: /disable <job-name>");
  } else {
    CmdSetEnabled(s, inv.joined, false);
  }
  return true;
}

bool HandleKill(Session& s, const Invocation& inv) {
  if (inv.args.empty()) {
    s.out.PrintErr("Usage: /kill <job-name>");
  } else {
    CmdKill(s, inv.joined);
  }
  return true;
}

bool HandleConnect(Session& s, const Invocation& inv) {
  CmdConnect(s, inv.args);
  return true;
}

bool HandleOpen(Session& s, const Invocation&) {
  CmdOpen(s);
  return true;
}

bool HandleLogin(Session& s, const Invocation&) {
  CmdLogin(s);
  return true;
}

bool HandleLogout(Session& s, const Invocation&) {
  CmdLogout(s);
  return true;
}

bool HandleOptions(Session& s, const Invocation& inv) {
  CmdOptions(s, inv.args);
  return true;
}

bool HandleTheme(Session& s, const Invocation& inv) {
  CmdTheme(s, inv.args);
  return true;
}

bool HandleUnsupported(Session& s, const Invocation& inv) {
  // One handler serves every table entry marked as unsupported, as the name comes from the typed
  // word. It warns instead of printing an error, so a script's exit status stays 0.
  s.out.PrintWarn(inv.word + " is not yet supported by this daemon.");
  return true;
}

bool HandleClear(Session& s, const Invocation&) {
  // Escape sequences mean nothing in a pipe or a file; only a terminal is
  // cleared.
  if (s.out.is_terminal()) s.out.Write("\x1b[H\x1b[2J\n");
  return true;
}

// Dispatch passes this false on to the loop that feeds it, which then stops. The aliases /exit and
// /q are caught in Dispatch itself and so do not show up in the help.
bool HandleQuit(Session&, const Invocation&) { return false; }

// The order here is the order of the help table. Names must be lower case and start with a slash:
// Dispatch compares them directly with the lower-cased word, and the lookups cut off their first
// character. The array size has to match the number of entries, since a larger one would leave
// blank entries at the end. The supported flag only changes what the help functions here print; it
// is the handler that refuses the command.
constexpr std::array<CommandSpec, 23> kCommands = {{
    {"/help", "[command]",
     "list commands, or show one command's detail -- interactive picker if no args", true,
     HandleHelp},
    {"/jobs", "", "all job definitions", true, HandleJobs},
    {"/status", "", "scheduler state and active runs", true, HandleStatus},
    {"/run", "<name>", "trigger a job by name (partial match)", true, HandleRun},
    {"/history", "[n]", "recent run history (default 20)", true, HandleHistory},
    {"/runs", "[ls [n]|resolve <id> [status]|rm <id>]",
     "list runs with ids; force a stuck run terminal (no process touched); delete a run row", true,
     HandleRuns},
    {"/version", "", "this CLI's version and build, and the daemon's", true, HandleVersion},
    {"/edit", "<name> <field> <value>", "set one field on a job -- /edit help for field list", true,
     HandleEdit},
    {"/enable", "<name>", "enable a job (partial match)", true, HandleEnable},
    {"/disable", "<name>", "disable a job (partial match)", true, HandleDisable},
    {"/kill", "<name>",
     "kill a job's currently-running process (no PID for windowed jobs' child processes -- "
     "top-level shell only)",
     true, HandleKill},
    {"/connect", "[host] [port]", "switch target daemon, or show current target if no args", true,
     HandleConnect},
    {"/open", "", "open dashboard in browser", true, HandleOpen},
    {"/login", "", "sign in to your Vellicor account (held by the daemon)", true, HandleLogin},
    {"/logout", "", "sign out", true, HandleLogout},
    {"/options", "[key] [value]",
     "CLI preferences (menu items, default host/port) -- interactive editor if no args", true,
     HandleOptions},
    {"/theme", "[key] [#hex] | reset [key]",
     "personal color overrides, local only -- interactive editor if no args", true, HandleTheme},
    {"/export", "<path>", "export jobs to a portable JSON file", false, HandleUnsupported},
    {"/import", "<path>", "import jobs from a portable JSON file", false, HandleUnsupported},
    {"/personality", "[list|use <id>|auto|refresh]", "inspect or select a Personality Pack", false,
     HandleUnsupported},
    {"/engineer", "[setup|status|forget-key|question]", "open or ask Vellicor Engineer", false,
     HandleUnsupported},
    {"/clear", "", "clear screen", true, HandleClear},
    {"/quit", "", "exit", true, HandleQuit},
}};

// Names of jobs by id, for run listings; empty when the list failed (its
// error line has been printed).
std::map<std::string, std::string> JobNames(Session& s) {
  std::map<std::string, std::string> names;
  if (auto jobs = s.api.GetJobs()) {
    // The key is the job's ID because runs refer to their job only by that.
    for (const auto& j : *jobs) names[j.ID] = j.Name;
  }
  return names;
}

std::string JobLabel(const std::map<std::string, std::string>& names, const std::string& job_id,
                     int width) {
  auto it = names.find(job_id);
  // A run whose job is not in the map is still listed, under its ID cut to 8 and then to the
  // column's width.
  return Truncate(it != names.end() ? it->second : Truncate(job_id, 8), width);
}

std::string ExitText(const std::optional<int64_t>& code) {
  // A run without an exit code gets a dash, which keeps it apart from one that exited with 0.
  return code ? fmt::format("{}", *code) : std::string(kDash);
}

}  // namespace

std::span<const CommandSpec> Commands() { return kCommands; }

bool Dispatch(Session& s, std::string_view line) {
  const std::vector<std::string_view> words = base::Fields(line);
  if (words.empty()) return true;
  Invocation inv;
  // Only the command word is lower-cased; the arguments keep their case, as they may be job names,
  // IDs or values.
  inv.word = ToLower(words[0]);
  inv.args.assign(words.begin() + 1, words.end());
  inv.joined = base::JoinStrings(inv.args, " ");
  // The rest keeps the user's spacing: /edit values may hold runs of blanks.
  std::string_view rest = line;
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  // The rest starts after the blanks that follow the first word, and is empty when no blank
  // follows it. For "/edit a  b c", with two blanks after the a, joined becomes "a b c" while rest
  // keeps both blanks.
  const size_t first_end = rest.find_first_of(" \t");
  rest = first_end == std::string_view::npos ? std::string_view() : rest.substr(first_end);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  inv.rest = std::string(rest);

  // These aliases have no table entry, so they must be tested before the search, which would
  // report them as unknown.
  if (inv.word == "/exit" || inv.word == "/q") return false;
  for (const CommandSpec& c : kCommands) {
    if (c.name == inv.word) return c.handler(s, inv);
  }
  s.out.PrintErr(fmt::format("Unknown command: {}  (type /help)", inv.word));
  // True here means that the session goes on after a mistyped command; the error above still sets
  // a script's exit status.
  return true;
}

const CommandSpec* FindCommand(std::string_view name) {
  // Blanks around the name, a leading slash and the case do not matter: " /Run " and "run" both
  // find /run. The match must be complete, and null means that there is none. The pointer refers
  // to the static table, so it stays valid.
  std::string_view n = base::TrimSpace(name);
  if (!n.empty() && n.front() == '/') n.remove_prefix(1);
  const std::string want = ToLower(n);
  for (const CommandSpec& c : kCommands) {
    if (ToLower(c.name.substr(1)) == want) return &c;
  }
  return nullptr;
}

std::vector<const CommandSpec*> MatchingCommands(std::string_view query) {
  std::string_view q = base::TrimSpace(query);
  if (!q.empty() && q.front() == '/') q.remove_prefix(1);
  const std::string want = ToLower(q);
  std::vector<const CommandSpec*> rows;
  for (const CommandSpec& c : kCommands) {
    // Only names are searched, not descriptions. An empty query matches every command, because an
    // empty string is found in any string, and "run" yields two rows, /run and /runs.
    if (ToLower(c.name.substr(1)).find(want) != std::string::npos) rows.push_back(&c);
  }
  return rows;
}

std::optional<apidto::JobDTO> ResolveJob(Session& s, std::string_view fragment) {
  auto jobs = s.api.GetJobs();
  if (!jobs) return std::nullopt;
  const std::string want = ToLower(fragment);
  // A complete name wins before partial matches are looked for; otherwise a job whose name is part
  // of another's could never be picked. With the jobs "backup" and "backup-db", "backup" finds the
  // first, while "back" is ambiguous. If two names differ only in case, the first in the list is
  // taken.
  for (const auto& j : *jobs) {
    if (ToLower(j.Name) == want) return j;
  }
  // The pointers refer to elements of the fetched list, which must stay unchanged until the match
  // is copied out. An empty fragment would match every job, so the handlers of /run, /enable,
  // /disable and /kill turn it away first.
  std::vector<const apidto::JobDTO*> matches;
  for (const auto& j : *jobs) {
    if (ToLower(j.Name).find(want) != std::string::npos) matches.push_back(&j);
  }
  if (matches.size() == 1) return *matches[0];
  if (matches.empty()) {
    s.out.PrintErr(fmt::format("No job matching: {}", fragment));
    return std::nullopt;
  }
  std::vector<std::string> names;
  for (const auto* j : matches) names.push_back(j->Name);
  s.out.PrintWarn("Ambiguous: " + base::JoinStrings(names, ", "));
  return std::nullopt;
}

void CmdStatus(Session& s) {
  auto st = s.api.GetStatus();
  if (!st) return;
  const Palette& p = s.palette;
  // This row is the default; it is replaced only when the second request succeeds and reports a
  // signed-in account. The panel itself depends on the status request alone.
  KeyValue account{"account", "not signed in (/login)", p.muted()};
  if (auto auth = s.api.GetAuthState(); auth && auth->signed_in) {
    account = {"account", auth->email, std::nullopt};
  }
  s.out.Line(
      s.out.KVPanel("Status", {
                                  {"scheduler", st->scheduler_running ? "running" : "stopped",
                                   st->scheduler_running ? p.success() : p.error()},
                                  {"active runs", fmt::format("{}", st->active_runs), std::nullopt},
                                  account,
                              }));
  // The second panel is left out when nothing is scheduled, instead of showing an empty table.
  if (!st->upcoming.empty()) s.out.Line(s.out.Panel("Upcoming", RenderUpcoming(s, st->upcoming)));
}

std::string RenderUpcoming(Session& s, const std::vector<UpcomingEntry>& upcoming) {
  const Palette& p = s.palette;
  Console& out = s.out;
  CellTable t = out.NewTable([&](int row, int col) {
    if (row < 0) return out.HeaderCellStyle();
    return out.PlainCellStyle(col == 0 ? p.bright() : p.dim2());
  });
  t.Headers({"Job", "Next run"});
  for (const auto& e : upcoming) {
    // An entry without a job name is listed under its job ID.
    t.Row(
        {Truncate(e.job_name.empty() ? e.job_id : e.job_name, 40), FormatShortTime(e.next_run_at)});
  }
  // Fit is given the column that may shrink when the table is too wide for the panel: here the job
  // name, so that the times stay whole.
  return t.Fit(out.PanelWidth(), {0}).Render();
}

void CmdJobs(Session& s) {
  auto jobs = s.api.GetJobs();
  if (!jobs) return;
  if (jobs->empty()) {
    s.out.PrintDim("No jobs defined.");
    return;
  }
  const Palette& p = s.palette;
  Console& out = s.out;
  const std::vector<apidto::JobDTO>& list = *jobs;
  // The callback styles each cell by row and column. Header cells come with a negative row, so
  // that test must stay ahead of the list access. The callback holds references to the list and
  // the palette, so the table has to be rendered while they are alive, as happens at the end of
  // this function.
  CellTable t = out.NewTable([&](int row, int col) {
    if (row < 0) return out.HeaderCellStyle();
    const apidto::JobDTO& j = list[static_cast<size_t>(row)];
    // The numbers follow the order of the headers below: 1 is Enabled, 3 Startup, 4 Windowed.
    // Moving a column means changing the headers, the rows and these cases together.
    switch (col) {
      case 0:
        return out.PlainCellStyle(p.bright());
      case 1:
        return out.PlainCellStyle(j.Enabled ? p.success() : p.dim2());
      case 3:
        return out.PlainCellStyle(j.RunOnStartup ? p.info() : p.dim2());
      case 4:
        return out.PlainCellStyle(j.Windowed ? p.info() : p.dim2());
      default:
        return out.PlainCellStyle(p.dim2());
    }
  });
  t.Headers({"Name", "Enabled", "Schedule", "Startup", "Windowed", "Overlap"});
  for (const auto& j : list) {
    t.Row({Truncate(j.Name, 40), std::string(YesNo(j.Enabled)), OrDash(j.ScheduleType),
           std::string(YesNo(j.RunOnStartup)), std::string(YesNo(j.Windowed)),
           OrDash(j.OverlapPolicy)});
  }
  out.Line(out.Panel(fmt::format("Jobs ({})", list.size()), t.Fit(out.PanelWidth(), {0}).Render()));
}

void CmdRun(Session& s, std::string_view fragment) {
  auto job = ResolveJob(s, fragment);
  if (!job) return;
  // The daemon gets the ID, while the messages show the job's full name, so that the user sees
  // which job a partial name has picked.
  auto r = s.api.TriggerJob(job->ID);
  if (!r) return;
  Console& out = s.out;
  const Palette& p = s.palette;
  if (r->status == "triggered") {
    out.Line(out.Paint(p.success_style(), "Triggered: ") + Console::Plain(job->Name) +
             Console::Plain("  run_id=" + r->run_id));
  } else if (r->status == "queued") {
    out.Line(out.Paint(p.accent_style(), "Queued: ") + Console::Plain(job->Name));
  } else if (r->status == "skipped") {
    // The daemon says why (a run still going, a run to resolve, shutting
    // down...): each reason asks the user for something else.
    out.PrintDim("Skipped: " + job->Name + " (" + r->message + ")");
  } else {
    // A status not known here is printed as the daemon sent it, so that no answer passes in
    // silence.
    out.Line(out.Paint(p.dim2_style(), r->status + ": ") + Console::Plain(job->Name));
  }
}

void CmdSetEnabled(Session& s, std::string_view fragment, bool enabled) {
  auto job = ResolveJob(s, fragment);
  if (!job) return;
  auto updated = s.api.SetJobEnabled(job->ID, enabled);
  if (!updated) return;
  const Palette& p = s.palette;
  // The wording follows the job as the daemon returned it, not the flag that was asked for.
  const std::string lead = updated->Enabled ? s.out.Paint(p.success_style(), "Enabled: ")
                                            : s.out.Paint(p.dim(), "Disabled: ");
  s.out.Line(lead + Console::Plain(updated->Name));
}

void CmdKill(Session& s, std::string_view fragment) {
  auto job = ResolveJob(s, fragment);
  if (!job) return;
  // The daemon answers once the process is gone: after the job's grace
  // period at most, and the forced kill after it.
  const auto deadline =
      std::chrono::seconds(std::max<int64_t>(job->StopGraceSeconds, 0)) + kKillExtraTime;
  // The request needs its own deadline because the answer takes as long as the job takes to stop.
  // A grace of 10 seconds gives 10 seconds plus kKillExtraTime; a negative grace counts as 0.
  if (!s.api.KillJob(job->ID, deadline)) return;
  s.out.Line(s.out.Paint(s.palette.accent_style(), "Killed: ") + Console::Plain(job->Name));
}

void CmdHistory(Session& s, int64_t n) {
  auto runs = s.api.GetRuns(n);
  if (!runs) return;
  if (runs->empty()) {
    s.out.PrintDim("No run history.");
    return;
  }
  // The names cost a second request, so they are fetched only once there are runs to show. If that
  // request fails, the map is empty and the table appears with shortened job IDs.
  const auto names = JobNames(s);
  const Palette& p = s.palette;
  Console& out = s.out;
  const std::vector<apidto::RunDTO>& list = *runs;
  CellTable t = out.NewTable([&](int row, int col) {
    if (row < 0) return out.HeaderCellStyle();
    switch (col) {
      case 1:
        return out.PlainCellStyle(p.bright());
      case 2:
        return out.PlainCellStyle(p.RunStatusColor(list[static_cast<size_t>(row)].Status));
      case 3:
        return out.PlainCellStyle(p.dim2());
      default:
        return out.PlainCellStyle(p.muted());
    }
  });
  t.Headers({"Started", "Job", "Status", "Exit", "Triggered"});
  for (const auto& r : list) {
    t.Row({FormatShortTime(r.StartedAt), JobLabel(names, r.JobID, 40), r.Status,
           ExitText(r.ExitCode), OrDash(r.TriggeredBy)});
  }
  // The title counts the runs received, not those asked for: with three runs on record, "/history
  // 20" is headed "Last 3 runs". The job column is the one that gives way to fit the panel.
  out.Line(
      out.Panel(fmt::format("Last {} runs", list.size()), t.Fit(out.PanelWidth(), {1}).Render()));
}

void CmdRuns(Session& s, const std::vector<std::string>& args) {
  // The first argument selects the subcommand in any case, and none means ls. A bare number is not
  // a count: "/runs 5" ends in the usage error, and "/runs ls 5" is the form that works.
  const std::string sub = args.empty() ? "ls" : ToLower(args[0]);
  Console& out = s.out;
  const Palette& p = s.palette;
  if (sub == "ls") {
    long long n = 30;
    // The size is tested first, so args[1] is read only when it exists; a count that does not
    // parse becomes 30 again.
    if (args.size() < 2 || !ParseInt(args[1], &n)) n = 30;
    auto runs = s.api.GetRuns(n);
    if (!runs) return;
    if (runs->empty()) {
      out.PrintDim("No runs.");
      return;
    }
    const auto names = JobNames(s);
    const std::vector<apidto::RunDTO>& list = *runs;
    CellTable t = out.NewTable([&](int row, int col) {
      if (row < 0) return out.HeaderCellStyle();
      if (col == 2) {
        return out.PlainCellStyle(p.RunStatusColor(list[static_cast<size_t>(row)].Status));
      }
      return out.PlainCellStyle(p.muted());
    });
    t.Headers({"ID", "Job", "Status", "Started", "Finished"});
    for (const auto& r : list) {
      t.Row({r.ID, JobLabel(names, r.JobID, 32), r.Status, FormatShortTime(r.StartedAt),
             r.FinishedAt ? FormatShortTime(*r.FinishedAt) : std::string(kDash)});
    }
    // The run's ID stays whole: /runs rm and resolve take it.
    out.Line(
        out.Panel(fmt::format("Last {} runs", list.size()), t.Fit(out.PanelWidth(), {1}).Render()));
  } else if (sub == "rm") {
    if (args.size() < 2) {
      out.PrintErr("Usage: /runs rm <run-id>");
      return;
    }
    // The ID is sent as typed, without the partial matching that job names get.
    if (!s.api.DeleteRun(args[1])) return;
    out.Line(out.Paint(p.success_style(), "Deleted run ") + Console::Plain(args[1]));
  } else if (sub == "resolve") {
    if (args.size() < 2) {
      out.PrintErr("Usage: /runs resolve <run-id> [interrupted|failed|killed|stopped]");
      return;
    }
    // The status is optional and its word is not checked here. The line printed below shows the
    // status of the run that came back, not the word typed.
    auto run = s.api.ResolveRun(args[1], args.size() > 2 ? std::string_view(args[2]) : "");
    if (!run) return;
    out.Line(out.Paint(p.success_style(), "Resolved ") + Console::Plain(args[1]) + " -> " +
             Console::Plain(run->Status) + out.Paint(p.muted(), "  (no process was touched)"));
  } else {
    out.PrintErr("Usage: /runs [ls [n] | resolve <id> [status] | rm <id>]");
  }
}

void CmdConnect(Session& s, const std::vector<std::string>& args) {
  Console& out = s.out;
  if (args.empty()) {
    out.Line(
        out.KVPanel("Connected to", {{"host", s.api.host(), std::nullopt},
                                     {"port", fmt::format("{}", s.api.port()), std::nullopt}}));
    return;
  }
  // With a host alone the current port is kept. The port is parsed before SetTarget is called, so
  // a bad one, as in "/connect localhost abc", leaves the old target in place.
  int64_t port = s.api.port();
  if (args.size() > 1) {
    long long n = 0;
    if (!ParseInt(args[1], &n)) {
      out.PrintErr("Invalid port: " + args[1]);
      return;
    }
    port = n;
  }
  s.api.SetTarget(args[0], port);
  out.Line(out.Paint(s.palette.success_style(), "Target set: ") + Console::Plain(s.api.base_url()));
  // This only probes the new target: if the request fails, the target stays set.
  if (auto st = s.api.GetStatus()) {
    out.PrintDim(std::string("Reachable -- scheduler ") +
                 (st->scheduler_running ? "running" : "stopped"));
  }
}

void CmdOpen(Session& s) {
  const std::string url = s.api.base_url() + "/";
  if (auto started = s.open_url(url); !started) {
    s.out.PrintWarn("Could not open a browser: " + started.error().message());
  }
  s.out.PrintDim("Opening " + url);
}

std::string ShortCommitOf(std::string_view revision) {
  return std::string(revision.substr(0, std::min<size_t>(7, revision.size())));
}

std::string BuildFingerprintOf(std::string_view revision, bool dirty,
                               std::string_view commit_time) {
  // No revision means that the build recorded none, so the time and the dirty mark are dropped
  // too.
  if (revision.empty()) return "dev build";
  std::string time(commit_time);
  // The commit time is shown in UTC whatever offset the build recorded.
  if (auto t = base::ParseRFC3339(commit_time)) time = base::FormatRFC3339(*t);
  // Sixteen characters of the time reach from the year to the minutes (YYYY-MM-DDTHH:MM). With
  // revision 0123456789 and local changes the text starts "0123456+dirty". A time that does not
  // parse is cut the same way, as it was given.
  return fmt::format("{}{}  {}", ShortCommitOf(revision), dirty ? "+dirty" : "",
                     time.substr(0, std::min<size_t>(16, time.size())));
}

void CmdVersion(Session& s) {
  Console& out = s.out;
  const Palette& p = s.palette;
  std::string version(kClientVersion);
  if (version.empty()) version = "dev";
  out.Line(out.Paint(p.accent_style(), "CLI:    ") +
           Console::Plain(fmt::format("{}  ·  {}", version, BuildFingerprint())));
  std::optional<std::string> daemon;
  {
    // A daemon that does not answer is a normal result here, shown as "not connected" below, so
    // the request's own error line is held back. The block ends the silence before anything else
    // is printed.
    QuietScope quiet(out);
    daemon = s.api.GetHealth();
  }
  if (daemon) {
    std::string v = *daemon;
    // A version that starts with a digit gets a "v", so "1.4.0" is shown as "v1.4.0"; other text,
    // such as "dev", is left alone. The test for empty text protects the access to v[0].
    if (!v.empty() && v[0] >= '0' && v[0] <= '9') v = "v" + v;
    out.Line(out.Paint(p.accent_style(), "Daemon: ") +
             Console::Plain(fmt::format("{}  ·  {}:{}", v, s.api.host(), s.api.port())));
  } else {
    out.Line(out.Paint(p.accent_style(), "Daemon: ") +
             Console::Plain(fmt::format("not connected  ·  {}:{}", s.api.host(), s.api.port())));
  }
}

void CmdHelpArg(Session& s, std::string_view text) {
  const std::string_view query = base::TrimSpace(text);
  if (query.empty()) {
    if (s.Interactive()) {
      s.screens->HelpList(s, "");
    } else {
      std::vector<const CommandSpec*> all;
      for (const CommandSpec& c : kCommands) all.push_back(&c);
      CmdHelpTable(s, all);
    }
    return;
  }
  const auto rows = MatchingCommands(query);
  // Exactly one match goes straight to its detail: "/help kill" does, while "/help run" also
  // matches /runs and gives a list. No match at all also takes the branches below, where the table
  // function prints a message of its own.
  if (rows.size() == 1) {
    ShowCommandDetail(s, *rows[0]);
  } else if (s.Interactive()) {
    s.screens->HelpList(s, text);
  } else {
    CmdHelpTable(s, rows);
  }
}

void CmdHelpTable(Session& s, const std::vector<const CommandSpec*>& rows) {
  Console& out = s.out;
  if (rows.empty()) {
    out.PrintDim("No commands match.");
    return;
  }
  const Palette& p = s.palette;
  // This table sets no headers, so the callback can ignore the row.
  CellTable t = out.NewTable([&](int, int col) {
    return out.PlainCellStyle(col == 0 ? p.accent() : col == 1 ? p.muted() : p.body());
  });
  for (const CommandSpec* c : rows) {
    std::string desc(c->desc);
    if (!c->supported) desc += "  (not yet supported by this daemon)";
    t.Row({std::string(c->name), std::string(c->args), desc});
  }
  // The names and their arguments stay whole: they are what is typed.
  out.Line(out.Panel("Commands", t.Fit(out.PanelWidth(), {2}).Render()));
}

void ShowCommandDetail(Session& s, const CommandSpec& c) {
  s.out.Line(s.out.KVPanel(c.name, {{"args", OrDash(c.args), std::nullopt},
                                    {"description", std::string(c.desc), std::nullopt},
                                    {"supported", std::string(YesNo(c.supported)), std::nullopt}}));
  // Waiting for a key makes sense only at the prompt; in a script it would hold up the commands
  // that follow.
  if (s.Interactive()) {
    s.out.PrintDim("Press any key to go back...");
    s.screens->WaitForKey();
  }
}

}  // namespace vellicor::cli
