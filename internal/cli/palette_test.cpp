/*
 * Exercises the palette by itself and through the theme functions that also change and save the
 * preferences. Results are checked in up to three places: the palette in memory, the preferences'
 * theme map and the text of the saved file.
 */
#include "internal/cli/palette.h"

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/testutil/testutil.h"

namespace vellicor::cli {
namespace {

// Gives empty text when there is no config directory, which would satisfy a check that something
// is absent; such a check needs an assertion that the save succeeded before it.
std::string SavedFile() {
  auto dir = ConfigDir();
  return dir ? testutil::ReadFileOrEmpty(*dir + "/cli_config.json") : "";
}

TEST(Palette, DefaultsAndLookup) {
  Palette p;
  EXPECT_EQ(p.TokenValue("accent"), "#f59e0b");
  EXPECT_EQ(p.TokenValue("  Text-Bright "), "#f0f0f0");
  EXPECT_EQ(p.TokenValue("nope"), "");
  // Nine is the last of the ten positions, the one selected_bg() reads.
  EXPECT_EQ(Palette::FindToken("SELECTED-BG"), 9);
  EXPECT_EQ(Palette::TokenKeys().size(), 10u);
}

TEST(Palette, SetStoresTheKeyLowerAndTheHexAsTyped) {
  Palette p;
  Preferences prefs;
  // Both arguments are trimmed, but only the key is lower-cased, so the hex digits keep their
  // capitals in the message, the palette and the file.
  const Outcome o = SetThemeToken(p, prefs, "Accent", " #ABCDEF ");
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(o.message, "Saved accent = #ABCDEF.");
  EXPECT_EQ(p.TokenValue("accent"), "#ABCDEF");
  EXPECT_EQ(p.accent(), (termstyle::Color{0xab, 0xcd, 0xef}));
  EXPECT_NE(SavedFile().find("\"accent\": \"#ABCDEF\""), std::string::npos) << SavedFile();
}

TEST(Palette, RefusesBadInput) {
  struct Case {
    std::string key;
    std::string hex;
    std::string message;
  };
  const Case cases[] = {
      {"accent", "f59e0b", "Invalid color: f59e0b  (want #rrggbb, e.g. #f59e0b)"},
      {"accent", "#abc", "Invalid color: #abc  (want #rrggbb, e.g. #f59e0b)"},
      {"Glow", "#abcdef",
       "Unknown theme token: glow  (known: border, accent, success, error, info, text-bright, "
       "text-body, text-muted, dim-2, selected-bg)"},
  };
  // Fresh objects for each case, so the default accent and the missing theme map show that this
  // very refusal changed nothing.
  for (const Case& tc : cases) {
    Palette p;
    Preferences prefs;
    const Outcome o = SetThemeToken(p, prefs, tc.key, tc.hex);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.message, tc.message);
    EXPECT_EQ(p.TokenValue("accent"), "#f59e0b");
    EXPECT_FALSE(prefs.theme.has_value());
  }
  Palette p;
  Preferences prefs;
  // A reset of an unknown key names it without the list.
  EXPECT_EQ(ResetThemeToken(p, prefs, "glow").message, "Unknown theme token: glow");
}

TEST(Palette, ResetPutsTheDefaultBack) {
  Palette p;
  Preferences prefs;
  ASSERT_TRUE(SetThemeToken(p, prefs, "success", "#010203").ok);
  // A second override shows that resetting one token leaves the others in the map.
  ASSERT_TRUE(SetThemeToken(p, prefs, "error", "#040506").ok);
  const Outcome o = ResetThemeToken(p, prefs, "SUCCESS");
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(o.message, "Reset success to #4ade80.");
  EXPECT_EQ(p.TokenValue("success"), "#4ade80");
  EXPECT_EQ(prefs.theme->count("success"), 0u);
  EXPECT_EQ(prefs.theme->count("error"), 1u);
  ASSERT_TRUE(ResetAllThemeTokens(p, prefs).has_value());
  EXPECT_EQ(p.TokenValue("error"), "#f87171");
  // The map is now present but empty, and the saved file has no theme entry for it.
  EXPECT_EQ(SavedFile().find("theme"), std::string::npos);
}

TEST(Palette, OverridesFromTheFileSkipBrokenEntries) {
  // Of the three entries only "ACCENT" takes effect: "#12345" is a digit short and "glow" names no
  // token.
  Preferences prefs = ParsePreferences(
      R"({"theme": {"border": "#12345", "ACCENT": "#00FF00", "glow": "#000000"}})");
  Palette p;
  p.ApplyOverrides(prefs);
  EXPECT_EQ(p.TokenValue("border"), "#333333");
  EXPECT_EQ(p.TokenValue("accent"), "#00FF00");
  // Broken entries stay in the map, so saving keeps them in the file.
  EXPECT_EQ(prefs.theme->size(), 3u);
  EXPECT_NE(FormatPreferences(prefs).find("\"border\": \"#12345\""), std::string::npos);
}

TEST(Palette, StylesFollowAChange) {
  Palette p;
  Preferences prefs;
  ASSERT_TRUE(SetThemeToken(p, prefs, "success", "#010203").ok);
  // #010203 becomes 1;2;3 in the true-colour foreground sequence, which proves the style was
  // rebuilt after the change.
  EXPECT_EQ(p.success_style().Render("ok", termstyle::Profile::kTrueColor),
            "\x1b[38;2;1;2;3mok\x1b[0m");
  EXPECT_EQ(p.RunStatusColor("success"), (termstyle::Color{1, 2, 3}));
  EXPECT_EQ(p.RunStatusColor("interrupted"), p.bright());
}

}  // namespace
}  // namespace vellicor::cli
