/*
 * Drives the full-screen commands, mostly as loops around a menu: show it, act on the chosen row,
 * clear the screen and show it again until it closes without a choice. A job change goes out as a
 * request, and the daemon's answer replaces the local record from which the rows are rebuilt.
 * Options and theme colours go through EditSetting, which reads one line from the session's
 * LineReader after the menu has returned. The job picker has no loop and changes no job; it puts
 * the start of a command into the prompt.
 */
#include "internal/cli/interactive.h"

#include <fmt/format.h>

#include <array>

#include "internal/base/jobvalues.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/cli/commands.h"
#include "internal/cli/text.h"
#include "prompt/prompt.h"

namespace vellicor::cli {
namespace {

namespace json = base::json;

// The order here is the order in which CycleJobField steps, wrapping round at both ends.
constexpr std::array<std::string_view, 3> kOverlapPolicies = {
    base::kOverlapSkip, base::kOverlapQueue, base::kOverlapAllow};

// Read afresh for each menu, so a changed max_menu_items applies to the next one opened.
int MenuRows(const Session& s) { return static_cast<int>(s.prefs.max_menu_items); }

std::vector<MenuEntry> JobEntries(const std::vector<apidto::JobDTO>& jobs) {
  std::vector<MenuEntry> entries;
  for (const auto& j : jobs) {
    // The label must stay the bare name: JobsBrowser finds the record by it, and EditPicker quotes
    // it for /edit.
    entries.push_back({j.Name, fmt::format("enabled={}  schedule={}  windowed={}", YesNo(j.Enabled),
                                           OrDash(j.ScheduleType), YesNo(j.Windowed))});
  }
  return entries;
}

// nullopt stands for a failed request as well as an empty list; callers just return. Only the
// empty list is announced here.
std::optional<std::vector<apidto::JobDTO>> JobsOrSay(Session& s) {
  auto jobs = s.api.GetJobs();
  if (!jobs) return std::nullopt;
  if (jobs->empty()) {
    s.out.PrintDim("No jobs defined.");
    return std::nullopt;
  }
  return jobs;
}

// A text field's value as the answer shows it, when it has one.
std::optional<std::string> AnswerText(const apidto::JobDTO& job, std::string_view key) {
  if (key == "command") return job.Command;
  if (key == "http_url") return job.HTTPURL;
  if (key == "http_method") return job.HTTPMethod;
  return std::nullopt;
}

// Shows "Edit <key>:" and the current value, then applies one typed line
// with `apply`; an empty line cancels and the end of input says nothing.
void EditSetting(Session& s, std::string_view key, const std::string& current,
                 std::string_view hint, const std::function<Outcome(const std::string&)>& apply,
                 std::string_view after_success = "") {
  Console& out = s.out;
  out.Line(out.Paint(s.palette.accent_style(), "Edit " + std::string(key) + ":") +
           Console::Plain("  current = " + current));
  out.PrintDim(hint);
  // Without a reader the current value is still shown, but nothing can be changed.
  if (s.input == nullptr) return;
  std::string line;
  const LineReader::Status read = s.input->Next(&line);
  if (read == LineReader::Status::kInterrupted) {
    // The terminal echoed "^C" behind whatever was typed.
    out.Write("\n");
    out.PrintDim("Cancelled.");
    return;
  }
  // Only a line ended by a line feed is applied. Text cut off by the end of the input, a line too
  // long and a read error leave the setting as it was, without a message.
  if (read != LineReader::Status::kLine) return;
  // Trimming makes "  12 " count as "12" and a line of blanks count as empty, which cancels.
  const std::string value(base::TrimSpace(line));
  if (value.empty()) {
    out.PrintDim("Cancelled.");
    return;
  }
  // The callback both checks and stores the value, and supplies the message for either result. The
  // extra note follows a success only.
  const Outcome o = apply(value);
  if (!o.ok) {
    out.PrintErr(o.message);
    return;
  }
  out.PrintSuccess(o.message);
  if (!after_success.empty()) out.PrintDim(after_success);
}

}  // namespace

std::optional<std::string> PickerInsertText(std::string_view name) {
  const std::optional<std::string> word = QuoteEditJobWord(name);
  if (!word) return std::nullopt;
  // The trailing blank ends the job word, so the field can be typed straight after it.
  return fmt::format("/edit {} ", *word);
}

// Builds the rows in display order, with those of one group next to each other. The key doubles as
// the JSON key when a row is patched, so renaming one changes the request. The kind tells which
// rows can be cycled, edited as text or only read.
std::vector<DetailField> JobDetailFields(const apidto::JobDTO& job) {
  using K = FieldKind;
  std::vector<DetailField> f;
  auto add = [&](std::string key, K kind, std::string group, std::string value) {
    // The label is a copy taken before key is moved into the row.
    std::string label = key;
    f.push_back({std::move(key), std::move(label), std::move(value), kind, std::move(group)});
  };
  add("enabled", K::kBool, "Status", std::string(YesNo(job.Enabled)));
  add("windowed", K::kBool, "Status", std::string(YesNo(job.Windowed)));
  add("run_on_startup", K::kBool, "Status", std::string(YesNo(job.RunOnStartup)));
  add("overlap_policy", K::kEnum, "Status", OrDash(job.OverlapPolicy));
  add("schedule_type", K::kReadOnly, "Schedule", OrDash(job.ScheduleType));
  add("trigger_type", K::kReadOnly, "Schedule", job.TriggerType);
  // The daemon writes null for a job without one.
  add("schedule_config", K::kReadOnly, "Schedule", job.ScheduleConfig.value_or("null"));
  // A job without one of these gets no row for it, so the positions of the rows below depend on
  // the job.
  if (job.Command) add("command", K::kText, "Execution", *job.Command);
  if (job.HTTPURL) add("http_url", K::kText, "Execution", *job.HTTPURL);
  if (job.HTTPMethod) add("http_method", K::kText, "Execution", *job.HTTPMethod);
  // Unlike the three above, a missing description still has a row, so that one can be added.
  add("description", K::kText, "Details", job.Description.value_or(""));
  add("id", K::kReadOnly, "Metadata", job.ID);
  add("created_at", K::kReadOnly, "Metadata", FormatLongTime(job.CreatedAt));
  add("updated_at", K::kReadOnly, "Metadata", FormatLongTime(job.UpdatedAt));
  return f;
}

// Works out the next value from the record, not from the row's text, which may be a dash or "yes".
// Record and row change after a successful answer only. The direction matters for the overlap
// policy alone; a flag flips either way.
bool CycleJobField(Session& s, apidto::JobDTO& job, DetailField& field, int direction) {
  std::optional<apidto::JobDTO> updated;
  if (field.key == "enabled") {
    updated = s.api.SetJobEnabled(job.ID, !job.Enabled);
    if (!updated) return false;
    field.value = YesNo(updated->Enabled);
  } else if (field.key == "windowed" || field.key == "run_on_startup") {
    const bool current = field.key == "windowed" ? job.Windowed : job.RunOnStartup;
    json::Json patch = json::Json::object();
    patch[field.key] = !current;
    updated = s.api.PatchJob(job.ID, json::Dump(patch));
    if (!updated) return false;
    field.value = YesNo(field.key == "windowed" ? updated->Windowed : updated->RunOnStartup);
  } else if (field.key == "overlap_policy") {
    // A policy outside the table counts as the first: from an empty one, +1 gives queue and -1
    // gives allow.
    int at = 0;
    for (size_t i = 0; i < kOverlapPolicies.size(); ++i) {
      if (kOverlapPolicies[i] == job.OverlapPolicy) at = static_cast<int>(i);
    }
    const int n = static_cast<int>(kOverlapPolicies.size());
    // The remainder of a negative number is negative in C++, hence the added n: from 0 with -1, -1
    // % 3 is -1, plus 3 is 2, the last policy.
    const int next = ((at + direction) % n + n) % n;
    json::Json patch = json::Json::object();
    patch["overlap_policy"] = std::string(kOverlapPolicies[static_cast<size_t>(next)]);
    updated = s.api.PatchJob(job.ID, json::Dump(patch));
    if (!updated) return false;
    field.value = OrDash(updated->OverlapPolicy);
  } else {
    // Other rows succeed without a request. Returning here matters, since updated is empty and the
    // code below dereferences it.
    return true;
  }
  // Must follow the assignments to field.value above, which still read from updated.
  job = std::move(*updated);
  return true;
}

// Sends the text as a JSON string under the row's key, then shows what the daemon answered, where
// that can be read back.
bool EditJobField(Session& s, ScreenTerminal& term, apidto::JobDTO& job, DetailField& field) {
  auto [text, saved] = term.RunTextEdit(field.label, field.value);
  // Leaving the editor without saving is not a failure: true means that no request failed, not
  // that one was sent.
  if (!saved) return true;
  json::Json patch = json::Json::object();
  patch[field.key] = text;
  auto updated = s.api.PatchJob(job.ID, json::Dump(patch));
  if (!updated) return false;
  job = std::move(*updated);
  if (field.key == "description") {
    // A null description in the answer is shown as empty text.
    field.value = job.Description.value_or("");
  } else if (field.key == "command" || field.key == "http_url" || field.key == "http_method") {
    // An answer without the field keeps the value shown before.
    if (auto v = AnswerText(job, field.key)) field.value = *v;
  } else {
    field.value = text;
  }
  return true;
}

// Fetches the jobs once and keeps working on that list, so changes made elsewhere meanwhile show
// up when the browser is opened again. Changes made here are written into the list.
void TerminalScreens::JobsBrowser(Session& s) {
  auto jobs = JobsOrSay(s);
  if (!jobs) return;
  std::string filter;
  int selection = 0;
  while (true) {
    MenuResult r = term_.RunMenu("Jobs  (type to filter, Enter=detail, Esc=close)",
                                 JobEntries(*jobs), MenuRows(s), filter, selection);
    // Carried over so that coming back from a job's fields finds the same filter and the same row.
    filter = r.filter;
    selection = r.selection;
    if (r.action != MenuAction::kChosen) return;
    auto it = std::find_if(jobs->begin(), jobs->end(),
                           [&](const apidto::JobDTO& j) { return j.Name == r.label; });
    if (it == jobs->end()) continue;
    term_.ClearScreen();
    // A reference into the list, so the answers assigned by the callbacks appear in the next menu.
    // The list must not grow or shrink while it is in use.
    apidto::JobDTO& job = *it;
    std::vector<DetailField> fields = JobDetailFields(job);
    // Every change answers with the whole job: all its rows are shown
    // afresh (updated_at moves with each change).
    term_.RunFieldDetail(
        job.Name, fields,
        [&](DetailField& f, int direction) {
          const bool ok = CycleJobField(s, job, f, direction);
          // After a failed request the rows stay as they were, in step with the unchanged record.
          if (ok) fields = JobDetailFields(job);
          return ok;
        },
        [&](DetailField& f) {
          const bool ok = EditJobField(s, term_, job, f);
          if (ok) fields = JobDetailFields(job);
          return ok;
        });
    term_.ClearScreen();
  }
}

void TerminalScreens::EditPicker(Session& s) {
  auto jobs = JobsOrSay(s);
  if (!jobs) return;
  MenuResult r = term_.RunMenu("Jobs  (type to filter, Enter=edit this job, Esc=cancel)",
                               JobEntries(*jobs), MenuRows(s), "", 0);
  // Without a prompt there is nowhere to put the text, so the choice has no effect.
  if (r.action != MenuAction::kChosen || s.repl == nullptr) return;
  auto text = PickerInsertText(r.label);
  // Inserting an unquoted or shortened name could pick a different job, so the user is asked to
  // type one.
  if (!text) {
    s.out.PrintWarn(
        "This job's name holds both kinds of quote; type /edit with a part of it "
        "instead.");
    return;
  }
  tarvilo::prompt::Prompt& p = *s.repl;
  p.Buffer().InsertTextMoveCursor(*text, p.UserInputColumns(), p.TerminalRows(), false);
}

// The filter given with the command applies to the first menu only; after a detail has been shown
// the full list comes back. The entries are built once, as nothing in the loop changes them.
void TerminalScreens::HelpList(Session& s, std::string_view filter) {
  std::vector<MenuEntry> entries;
  for (const CommandSpec& c : Commands()) {
    std::string detail =
        c.args.empty() ? std::string(c.desc) : std::string(c.args) + "  " + std::string(c.desc);
    if (!c.supported) detail += "  (not yet supported)";
    entries.push_back({std::string(c.name), std::move(detail)});
  }
  std::string initial(filter);
  while (true) {
    MenuResult r = term_.RunMenu("Commands  (type to filter, Enter=detail, Esc=close)", entries,
                                 MenuRows(s), initial, 0);
    if (r.action != MenuAction::kChosen) return;
    // As the job browser does: one screen at a time, no stack of menus.
    term_.ClearScreen();
    if (const CommandSpec* c = FindCommand(r.label)) ShowCommandDetail(s, *c);
    term_.ClearScreen();
    initial.clear();
  }
}

// The entries are rebuilt on each round, so a saved value shows at once in the next menu, which
// opens at the top again with no filter.
void TerminalScreens::OptionsEditor(Session& s) {
  while (true) {
    std::vector<MenuEntry> entries;
    for (std::string_view key : kOptionKeys) {
      entries.push_back({std::string(key), "= " + OptionValueString(s.prefs, key) + "  " +
                                               std::string(OptionDescription(key))});
    }
    MenuResult r =
        term_.RunMenu("Options  (Enter to edit, Esc to close)", entries, MenuRows(s), "", 0);
    if (r.action != MenuAction::kChosen) return;
    // One question and its answer above one menu, not a stack of menus.
    term_.ClearScreen();
    const std::string key = r.label;
    EditSetting(
        s, key, OptionValueString(s.prefs, key),
        "Type a new value and press Enter (empty cancels):",
        [&](const std::string& v) { return ApplyOption(s.prefs, key, v); },
        key == "max_menu_items"
            ? "Note: takes effect immediately for /help, /edit's picker, and /options itself; "
              "tarvilo's own completion dropdown picks it up on next launch."
            : "");
  }
}

// Follows the loop of OptionsEditor. Values are read from the palette, so a token with no stored
// preference still shows its colour; SetThemeToken gets both the palette and the preferences to
// update.
void TerminalScreens::ThemeEditor(Session& s) {
  while (true) {
    std::vector<MenuEntry> entries;
    for (const ThemeToken& token : kThemeTokens) {
      entries.push_back({std::string(token.key), "= " + s.palette.TokenValue(token.key)});
    }
    MenuResult r =
        term_.RunMenu("Theme  (Enter to edit, Esc to close)", entries, MenuRows(s), "", 0);
    if (r.action != MenuAction::kChosen) return;
    term_.ClearScreen();
    const std::string key = r.label;
    EditSetting(s, key, s.palette.TokenValue(key),
                "Type a new #rrggbb color and press Enter (empty cancels):",
                [&](const std::string& v) { return SetThemeToken(s.palette, s.prefs, key, v); });
  }
}

}  // namespace vellicor::cli
