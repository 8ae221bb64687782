// The client's colour palette: ten named theme tokens with built-in
// defaults, the user's overrides of them (kept in the preferences' "theme"
// map) and every style derived from them.
//
// Every change rebuilds the derived styles at once, so the next line
// printed uses the new colours. The line editor's own colours are not part
// of the palette.
//
// Not thread-safe: used on the client's one command thread.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "internal/cli/config.h"
#include "internal/termstyle/style.h"

namespace vellicor::cli {

// One theme token: its key and built-in default.
struct ThemeToken {
  std::string_view key;
  std::string_view deflt;  // "#rrggbb"
};

// The ten tokens, in the order of every listing.
inline constexpr std::array<ThemeToken, 10> kThemeTokens = {{
    {"border", "#333333"},
    {"accent", "#f59e0b"},
    {"success", "#4ade80"},
    {"error", "#f87171"},
    {"info", "#5588aa"},
    {"text-bright", "#f0f0f0"},
    {"text-body", "#d4d4d4"},
    {"text-muted", "#888888"},
    {"dim-2", "#666666"},
    {"selected-bg", "#3a2a10"},
}};

// Whether text is exactly "#" and six hexadecimal digits.
bool IsHexColor(std::string_view text);

class Palette {
 public:
  // The defaults of every token.
  Palette();

  // Index of the token with the key, after trimming and lower-casing; -1
  // when there is none.
  static int FindToken(std::string_view key);
  // Keys in table order.
  static std::vector<std::string> TokenKeys();

  // The hex text in force for a key (trimmed and lower-cased first): the
  // default, or the override as typed; empty for an unknown key.
  std::string TokenValue(std::string_view key) const;

  // Puts a colour in force for the token at `index`, remembering `hex` as
  // typed. REQUIRES: IsHexColor(hex).
  void Set(int index, std::string_view hex);
  // Puts a token's default back.
  void Reset(int index);
  void ResetAll();
  // Applies the valid overrides of a preferences theme map (entries naming
  // no token or holding no colour are skipped and left in the map).
  void ApplyOverrides(const Preferences& prefs);

  // Colours, by token.
  termstyle::Color border() const { return colors_[0]; }
  termstyle::Color accent() const { return colors_[1]; }
  termstyle::Color success() const { return colors_[2]; }
  termstyle::Color error() const { return colors_[3]; }
  termstyle::Color info() const { return colors_[4]; }
  termstyle::Color bright() const { return colors_[5]; }
  termstyle::Color body() const { return colors_[6]; }
  termstyle::Color muted() const { return colors_[7]; }
  termstyle::Color dim2() const { return colors_[8]; }
  termstyle::Color selected_bg() const { return colors_[9]; }

  // The colour of a run status in run listings: success, failed, running
  // and skipped have their own; any other status is text-bright.
  termstyle::Color RunStatusColor(std::string_view status) const;

  // Derived styles, rebuilt on every change.
  const termstyle::Style& title() const { return title_; }
  const termstyle::Style& header() const { return header_; }
  const termstyle::Style& success_style() const { return success_style_; }
  const termstyle::Style& error_style() const { return error_style_; }
  const termstyle::Style& warn() const { return warn_; }
  const termstyle::Style& accent_style() const { return accent_style_; }
  const termstyle::Style& dim() const { return dim_; }
  const termstyle::Style& dim2_style() const { return dim2_style_; }
  const termstyle::Style& white() const { return white_; }
  const termstyle::Style& panel_border() const { return panel_border_; }

 private:
  void Rebuild();

  std::array<termstyle::Color, kThemeTokens.size()> colors_;
  std::array<std::string, kThemeTokens.size()> hex_;
  termstyle::Style title_, header_, success_style_, error_style_, warn_, accent_style_, dim_,
      dim2_style_, white_, panel_border_;
};

// The /theme operations on the palette and the stored overrides. Each saves
// the preferences; a failed save keeps the change in force.
Outcome SetThemeToken(Palette& palette, Preferences& prefs, std::string_view key,
                      std::string_view hex);
Outcome ResetThemeToken(Palette& palette, Preferences& prefs, std::string_view key);
base::Status ResetAllThemeTokens(Palette& palette, Preferences& prefs);

}  // namespace vellicor::cli
