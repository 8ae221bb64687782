// Styled blocks of terminal text: bold, colours, a minimum width, padding
// and a rounded border, rendered for one colour `Profile`.
//
// A `Style` is a small value built by chaining:
//   Style().Bold().Foreground(*ParseHex("#f0f0f0")).PaddingRight(1)
// `Render` turns text into a rectangular block: every line is padded to the
// widest line (or the style's width), padding is added around it, then the
// border. Widths are display cells measured by the line editor's grapheme
// rules; escape sequences already in the text take no cells, so styled text
// can be nested inside a bordered block. Text is not wrapped: a line wider
// than the style's width keeps its length.
//
// Under Profile::kNone no escape sequence is written, only the text, the
// padding and the border characters.
//
// Values; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/termstyle/color.h"

namespace vellicor::termstyle {

class Style {
 public:
  [[nodiscard]] Style Bold(bool on = true) const;
  [[nodiscard]] Style Foreground(Color c) const;
  [[nodiscard]] Style Background(Color c) const;
  // The block is at least `cells` wide, padding included, border excluded.
  [[nodiscard]] Style Width(int cells) const;
  [[nodiscard]] Style Padding(int top, int right, int bottom, int left) const;
  [[nodiscard]] Style PaddingRight(int n) const;
  [[nodiscard]] Style PaddingLeft(int n) const;
  // A rounded border (╭─╮ │ ╰─╯) on all four sides in colour `c`.
  [[nodiscard]] Style RoundedBorder(Color c) const;

  bool bold() const { return bold_; }
  const std::optional<Color>& foreground() const { return fg_; }
  const std::optional<Color>& background() const { return bg_; }

  std::string Render(std::string_view text, Profile p) const;

 private:
  // The SGR sequence that switches this style's attributes on; empty when it
  // has none or the profile shows none.
  std::string Open(Profile p) const;

  bool bold_ = false;
  std::optional<Color> fg_;
  std::optional<Color> bg_;
  int width_ = 0;
  int pad_top_ = 0;
  int pad_right_ = 0;
  int pad_bottom_ = 0;
  int pad_left_ = 0;
  bool border_ = false;
  Color border_color_;
};

// The SGR reset written after styled text.
inline constexpr std::string_view kReset = "\x1b[0m";

// Display width in cells of text that may hold escape sequences (CSI, OSC
// and two-byte escapes take no cells).
int VisibleWidth(std::string_view s);

// The widest line of a text, in cells.
int BlockWidth(std::string_view s);

// `s` followed by spaces up to `cells` display cells (unchanged when wider).
std::string PadRight(std::string_view s, int cells);

// A title line above a block: title_style renders the title, box_style the
// body (normally a style with a border).
std::string Panel(std::string_view title, std::string_view body, const Style& title_style,
                  const Style& box_style, Profile p);

// Label-value lines: each label rendered by label_style (give it a Width to
// line the values up), directly followed by its value rendered by
// value_style; lines joined by "\n".
std::string KeyValues(const std::vector<std::pair<std::string, std::string>>& pairs,
                      const Style& label_style, const Style& value_style, Profile p);

}  // namespace vellicor::termstyle
