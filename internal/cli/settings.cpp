// /options and /theme: the client's preferences and colour overrides, shown
// as tables and changed one key at a time.
#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/cli/commands.h"
#include "internal/cli/text.h"

namespace vellicor::cli {

// Prints each key of kOptionKeys with its current value and description, in that order; CmdOptions
// falls back to it when no full-screen editor can open.
void PrintOptionsTable(Session& s) {
  Console& out = s.out;
  const Palette& p = s.palette;
  CellTable t = out.NewTable([&](int, int col) {
    return out.PlainCellStyle(col == 0 ? p.accent() : col == 1 ? p.bright() : p.dim2());
  });
  for (std::string_view key : kOptionKeys) {
    t.Row({std::string(key), OptionValueString(s.prefs, key), std::string(OptionDescription(key))});
  }
  out.Line(out.Panel("Options", t.Fit(out.PanelWidth(), {2}).Render()));
}

// The argument count picks the action: none opens the editor or prints the table, one shows that
// option, more set it.
void CmdOptions(Session& s, const std::vector<std::string>& args) {
  Console& out = s.out;
  if (args.empty()) {
    if (s.Interactive()) {
      s.screens->OptionsEditor(s);
    } else {
      PrintOptionsTable(s);
    }
    return;
  }
  const std::string key = ToLower(args[0]);
  if (args.size() == 1) {
    // An empty description marks a key as unknown, so a key added to kOptionKeys needs a
    // description or it can't be shown here.
    if (OptionDescription(key).empty()) {
      std::vector<std::string> known(kOptionKeys.begin(), kOptionKeys.end());
      out.PrintErr(
          fmt::format("Unknown option: {}  (known: {})", key, base::JoinStrings(known, ", ")));
      return;
    }
    out.Line(
        out.KVPanel(key, {{"value", OptionValueString(s.prefs, key), std::nullopt},
                          {"description", std::string(OptionDescription(key)), std::nullopt}}));
    return;
  }
  // All words after the key form one value: the arguments "k", "a", "b" set k to "a b". The key
  // isn't checked here; ApplyOption's Outcome decides which message is printed.
  const std::vector<std::string> words(args.begin() + 1, args.end());
  const Outcome o = ApplyOption(s.prefs, key, base::JoinStrings(words, " "));
  if (o.ok) {
    out.PrintSuccess(o.message);
  } else {
    out.PrintErr(o.message);
  }
}

void PrintThemeTable(Session& s) {
  Console& out = s.out;
  const Palette& p = s.palette;
  CellTable t = out.NewTable(
      [&](int, int col) { return out.PlainCellStyle(col == 0 ? p.accent() : p.bright()); });
  for (const ThemeToken& token : kThemeTokens) {
    t.Row({std::string(token.key), p.TokenValue(token.key)});
  }
  out.Line(out.Panel("Theme (this machine only)", t.Render()));
  out.PrintDim("Doesn't ship -- personal preview only. /theme reset [key] to undo.");
}

// Works on the palette and the preferences together: both go to each set and reset call, while
// showing a token reads the palette alone.
void CmdTheme(Session& s, const std::vector<std::string>& args) {
  Console& out = s.out;
  auto report = [&out](const Outcome& o) {
    if (o.ok) {
      out.PrintSuccess(o.message);
    } else {
      out.PrintErr(o.message);
    }
  };
  if (args.empty()) {
    if (s.Interactive()) {
      s.screens->ThemeEditor(s);
    } else {
      PrintThemeTable(s);
    }
    return;
  }
  // Matched before any token lookup, so a token named "reset" could be neither shown nor set here.
  if (ToLower(args[0]) == "reset") {
    if (args.size() == 1) {
      if (auto saved = ResetAllThemeTokens(s.palette, s.prefs); !saved) {
        // Counts as success because only the saving failed, which the message says.
        out.PrintSuccess("Reset, but failed to save: " + saved.error().message());
      } else {
        out.PrintSuccess("Reset all theme tokens to defaults.");
      }
      return;
    }
    report(ResetThemeToken(s.palette, s.prefs, ToLower(args[1])));
    return;
  }
  const std::string key = ToLower(args[0]);
  if (args.size() == 1) {
    // A negative index means no such token; checking first keeps unknown keys away from
    // TokenValue.
    if (Palette::FindToken(key) < 0) {
      out.PrintErr(fmt::format("Unknown theme token: {}  (known: {})", key,
                               base::JoinStrings(Palette::TokenKeys(), ", ")));
      return;
    }
    out.Line(out.KVPanel(key, {{"value", s.palette.TokenValue(key), std::nullopt}}));
    return;
  }
  // The key was lowercased, but the value is passed on as typed.
  report(SetThemeToken(s.palette, s.prefs, key, args[1]));
}

}  // namespace vellicor::cli
