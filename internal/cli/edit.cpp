// /edit <name> <field> <value>: one field of one job, changed through the
// daemon's patch route.
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/cli/commands.h"
#include "internal/cli/text.h"

namespace vellicor::cli {
namespace {

namespace json = base::json;

// Each is sent under the JSON key of the same name.
constexpr std::array<std::string_view, 11> kEditableFields = {
    "name",        "description",    "command",         "http_url",
    "http_method", "schedule_type",  "schedule_config", "overlap_policy",
    "windowed",    "run_on_startup", "secrets_org_slug"};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Trailing blanks are left alone, so an edited value keeps the ones typed after it.
std::string_view TrimBlanksLeft(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  return s;
}

// The boolean spellings accepted everywhere in the system (VELLICOR_*
// switches too): 1/0, t/f and true/false in three letter cases.
std::optional<bool> ParseBoolWord(std::string_view v) {
  // The match is exact: "tRUE" or "yes" gives nullopt, which CmdEdit reports as an invalid
  // boolean.
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

}  // namespace

std::span<const std::string_view> EditableFields() { return kEditableFields; }

std::string EditFieldHelp() {
  std::vector<std::string> names(kEditableFields.begin(), kEditableFields.end());
  // Sorts a copy for display; the table itself keeps its order.
  std::sort(names.begin(), names.end());
  return base::JoinStrings(names, ", ");
}

// Splits into job word, field and the rest: "nightly report" command echo a  b gives the value
// "echo a  b", inner blanks kept. A missing part or an unclosed quote gives nullopt.
std::optional<EditArgs> SplitEditArgs(std::string_view rest) {
  rest = TrimBlanksLeft(rest);
  if (rest.empty()) return std::nullopt;
  EditArgs out;
  if (rest.front() == '"' || rest.front() == '\'') {
    const char quote = rest.front();
    // There is no escape character: the next quote of the same kind ends the name, and the other
    // kind is ordinary text inside it.
    const size_t close = rest.find(quote, 1);
    if (close == std::string_view::npos) return std::nullopt;
    out.fragment = std::string(rest.substr(1, close - 1));
    rest = TrimBlanksLeft(rest.substr(close + 1));
  } else {
    const size_t end = rest.find_first_of(" \t");
    if (end == std::string_view::npos) return std::nullopt;
    out.fragment = std::string(rest.substr(0, end));
    rest = TrimBlanksLeft(rest.substr(end));
  }
  const size_t field_end = rest.find_first_of(" \t");
  if (field_end == std::string_view::npos) return std::nullopt;
  out.field = std::string(rest.substr(0, field_end));
  // The value runs to the end of the line, so a command with blanks needs no quotes, and quotes
  // typed in it are kept.
  out.value = std::string(TrimBlanksLeft(rest.substr(field_end)));
  if (out.value.empty()) return std::nullopt;
  return out;
}

// The counterpart of the quoted branch in SplitEditArgs, which stops at the first matching quote.
// A name is therefore wrapped in the kind it does not hold: it's goes into double quotes.
std::optional<std::string> QuoteEditJobWord(std::string_view name) {
  const bool dq = name.find('"') != std::string_view::npos;
  if (dq && name.find('\'') != std::string_view::npos) return std::nullopt;
  const char quote = dq ? '\'' : '"';
  return quote + std::string(name) + quote;
}

void CmdEdit(Session& s, std::string_view rest) {
  Console& out = s.out;
  // Must come before the split, which would refuse a lone word as incomplete. "help" followed by a
  // field and a value is still read as a job name.
  if (base::TrimSpace(rest) == "help") {
    out.Line(out.Panel("Editable fields", Console::Plain(EditFieldHelp())));
    return;
  }
  auto args = SplitEditArgs(rest);
  if (!args) {
    out.PrintErr("Usage: /edit <job-name> <field> <value>  (or /edit help for field list)");
    return;
  }
  // Field names are compared exactly, so "Name" is refused before the job is looked up.
  if (std::find(kEditableFields.begin(), kEditableFields.end(), args->field) ==
      kEditableFields.end()) {
    out.PrintErr(fmt::format("Unknown field {}. Known fields: {}", base::Quote(args->field),
                             EditFieldHelp()));
    return;
  }
  auto job = ResolveJob(s, args->fragment);
  if (!job) return;

  // Written with the raw writer so that a JSON value reaches the daemon as
  // typed (compacted), not re-encoded.
  json::Writer patch;
  // The branches below must write one value for this key before EndObject; an early return drops
  // the unfinished patch.
  patch.BeginObject().Key(args->field);
  if (args->field == "windowed" || args->field == "run_on_startup") {
    auto b = ParseBoolWord(args->value);
    if (!b) {
      out.PrintErr(
          fmt::format("Invalid boolean for {}: {} (use true/false)", args->field, args->value));
      return;
    }
    patch.Bool(*b);
  } else if (args->field == "schedule_config") {
    // Parsing is just the check: the result is thrown away and the typed text goes into the body.
    if (auto v = json::Parse(args->value); !v) {
      out.PrintErr(fmt::format("Invalid JSON for {}: {}", args->field, v.error().message()));
      return;
    }
    patch.Raw(args->value);
  } else {
    // The other fields go out as JSON strings even when they look like numbers: description 5
    // sends {"description":"5"}.
    patch.String(args->value);
  }
  patch.EndObject();
  auto updated = s.api.PatchJob(job->ID, patch.Take());
  if (!updated) return;
  // The name is taken from the answer, so a rename is confirmed under the new name.
  out.Line(out.Paint(s.palette.success_style(), "Updated: ") + Console::Plain(updated->Name) +
           Console::Plain("  (" + args->field + ")"));
}

}  // namespace vellicor::cli
