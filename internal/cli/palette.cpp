/*
 * Keeps each theme token's parsed colour, its hex text and the styles built from the colours in
 * step. Changes reach the two arrays through Set, ResetAll or ApplyOverrides, and each ends in
 * Rebuild, because the styles don't look the colours up again. The free functions at the end tie
 * this to the preferences: they find the token, change the palette, then the theme map, and save
 * last.
 */
#include "internal/cli/palette.h"

#include <fmt/format.h>

#include "internal/base/text.h"

namespace vellicor::cli {
namespace {

std::string NormalKey(std::string_view key) { return base::ToLowerASCII(base::TrimSpace(key)); }

std::string KnownKeys() { return base::JoinStrings(Palette::TokenKeys(), ", "); }

}  // namespace

bool IsHexColor(std::string_view text) { return termstyle::ParseHex(text).has_value(); }

Palette::Palette() { ResetAll(); }

int Palette::FindToken(std::string_view key) {
  const std::string k = NormalKey(key);
  // The index found here also addresses colors_ and hex_, and the colour accessors read fixed
  // positions, so reordering kThemeTokens means renumbering those accessors too.
  for (size_t i = 0; i < kThemeTokens.size(); ++i) {
    if (kThemeTokens[i].key == k) return static_cast<int>(i);
  }
  return -1;
}

std::vector<std::string> Palette::TokenKeys() {
  std::vector<std::string> keys;
  for (const ThemeToken& t : kThemeTokens) keys.emplace_back(t.key);
  return keys;
}

std::string Palette::TokenValue(std::string_view key) const {
  const int i = FindToken(key);
  return i < 0 ? "" : hex_[static_cast<size_t>(i)];
}

void Palette::Set(int index, std::string_view hex) {
  const auto c = termstyle::ParseHex(hex);
  // A bad index, such as FindToken's -1, or text that doesn't parse changes nothing and reports
  // nothing; a caller wanting a message must check first.
  if (index < 0 || static_cast<size_t>(index) >= kThemeTokens.size() || !c) return;
  colors_[static_cast<size_t>(index)] = *c;
  hex_[static_cast<size_t>(index)] = std::string(hex);
  Rebuild();
}

void Palette::Reset(int index) {
  if (index < 0 || static_cast<size_t>(index) >= kThemeTokens.size()) return;
  Set(index, kThemeTokens[static_cast<size_t>(index)].deflt);
}

void Palette::ResetAll() {
  for (size_t i = 0; i < kThemeTokens.size(); ++i) {
    // The result is dereferenced unchecked, so each default in the table must parse. Writing the
    // arrays directly costs one Rebuild instead of one per token.
    colors_[i] = *termstyle::ParseHex(kThemeTokens[i].deflt);
    hex_[i] = std::string(kThemeTokens[i].deflt);
  }
  Rebuild();
}

void Palette::ApplyOverrides(const Preferences& prefs) {
  if (!prefs.theme) return;
  // Overrides go on top of the colours in force: a token the map doesn't name keeps its current
  // colour, not its default.
  for (const auto& [key, value] : *prefs.theme) {
    const int i = FindToken(key);
    const auto c = termstyle::ParseHex(value);
    if (i < 0 || !c) continue;
    colors_[static_cast<size_t>(i)] = *c;
    hex_[static_cast<size_t>(i)] = value;
  }
  Rebuild();
}

// The match is exact, so "Failed" gets the fallback colour, not the error one.
termstyle::Color Palette::RunStatusColor(std::string_view status) const {
  if (status == "success") return success();
  if (status == "failed") return error();
  if (status == "running") return accent();
  if (status == "skipped") return muted();
  return bright();
}

void Palette::Rebuild() {
  using termstyle::Style;
  title_ = Style().Bold().Foreground(bright());
  header_ = Style().Bold().Foreground(info());
  success_style_ = Style().Foreground(success());
  error_style_ = Style().Foreground(error());
  warn_ = Style().Foreground(accent());
  accent_style_ = Style().Foreground(accent());
  dim_ = Style().Foreground(muted());
  dim2_style_ = Style().Foreground(body());
  white_ = Style().Foreground(bright());
  panel_border_ = Style().Padding(0, 1, 0, 1).RoundedBorder(border());
}

Outcome SetThemeToken(Palette& palette, Preferences& prefs, std::string_view key,
                      std::string_view hex) {
  const std::string k = NormalKey(key);
  const int i = Palette::FindToken(k);
  if (i < 0) return {fmt::format("Unknown theme token: {}  (known: {})", k, KnownKeys()), false};
  const std::string_view h = base::TrimSpace(hex);
  // Both checks come before the first change, so refused input leaves palette and preferences as
  // they were.
  if (!IsHexColor(h))
    return {fmt::format("Invalid color: {}  (want #rrggbb, e.g. #f59e0b)", h), false};
  palette.Set(i, h);
  if (!prefs.theme) prefs.theme.emplace();
  (*prefs.theme)[k] = std::string(h);
  if (auto saved = SavePreferences(prefs); !saved) {
    // Still ok, since the colour is already in force; only the message tells of the failed save.
    return {fmt::format("Applied, but failed to save: {}", saved.error().message()), true};
  }
  return {fmt::format("Saved {} = {}.", k, h), true};
}

Outcome ResetThemeToken(Palette& palette, Preferences& prefs, std::string_view key) {
  const std::string k = NormalKey(key);
  const int i = Palette::FindToken(k);
  if (i < 0) return {fmt::format("Unknown theme token: {}", k), false};
  palette.Reset(i);
  if (prefs.theme) prefs.theme->erase(k);
  if (auto saved = SavePreferences(prefs); !saved) {
    return {fmt::format("Reset, but failed to save: {}", saved.error().message()), true};
  }
  return {fmt::format("Reset {} to {}.", k, kThemeTokens[static_cast<size_t>(i)].deflt), true};
}

base::Status ResetAllThemeTokens(Palette& palette, Preferences& prefs) {
  palette.ResetAll();
  // On an existing map this swaps in an empty one, which also drops the broken entries
  // ApplyOverrides had left there.
  prefs.theme.emplace();
  return SavePreferences(prefs);
}

}  // namespace vellicor::cli
