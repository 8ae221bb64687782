/*
 * Turns text into padded, coloured and optionally boxed blocks for a terminal. A Style is built by
 * chained setters; Render then splits the text into lines, measures them with VisibleWidth, fills
 * them to one common width and wraps each row in the sequence that Open gives for the profile.
 * Panel and KeyValues join rendered pieces. The layout does not depend on the profile: under
 * Profile::kNone padding and border remain, and just the styling sequences go.
 */
#include "internal/termstyle/style.h"

#include <algorithm>

#include "prompt/strings/strings.h"

namespace vellicor::termstyle {
namespace {

namespace strings = tarvilo::prompt::strings;

// Yields at least one line: empty text gives one empty line, and a trailing newline adds another.
// The views point into the caller's text, which must outlive them.
std::vector<std::string_view> SplitLines(std::string_view s) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (true) {
    const size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(s.substr(start));
      return lines;
    }
    lines.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

std::string Repeat(std::string_view unit, int n) {
  std::string out;
  if (n <= 0) return out;
  out.reserve(unit.size() * static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

// Wraps text in an SGR sequence when there is one.
std::string Wrap(const std::string& open, std::string_view text) {
  // Without an opening sequence no reset is added either, so unstyled text stays free of escapes.
  if (open.empty() || text.empty()) return std::string(text);
  std::string out;
  out.reserve(open.size() + text.size() + kReset.size());
  out += open;
  out += text;
  out += kReset;
  return out;
}

}  // namespace

// Like the other setters, this changes a copy, so a shared base style stays as it was.
Style Style::Bold(bool on) const {
  Style s = *this;
  s.bold_ = on;
  return s;
}

Style Style::Foreground(Color c) const {
  Style s = *this;
  s.fg_ = c;
  return s;
}

Style Style::Background(Color c) const {
  Style s = *this;
  s.bg_ = c;
  return s;
}

Style Style::Width(int cells) const {
  Style s = *this;
  s.width_ = std::max(0, cells);
  return s;
}

Style Style::Padding(int top, int right, int bottom, int left) const {
  Style s = *this;
  s.pad_top_ = std::max(0, top);
  s.pad_right_ = std::max(0, right);
  s.pad_bottom_ = std::max(0, bottom);
  s.pad_left_ = std::max(0, left);
  return s;
}

Style Style::PaddingRight(int n) const {
  Style s = *this;
  s.pad_right_ = std::max(0, n);
  return s;
}

Style Style::PaddingLeft(int n) const {
  Style s = *this;
  s.pad_left_ = std::max(0, n);
  return s;
}

Style Style::RoundedBorder(Color c) const {
  Style s = *this;
  s.border_ = true;
  s.border_color_ = c;
  return s;
}

std::string Style::Open(Profile p) const {
  // Needed for bold: ColorParams is empty under this profile, but the "1" would still be added.
  if (p == Profile::kNone) return "";
  std::string params;
  auto add = [&params](std::string_view part) {
    if (part.empty()) return;
    if (!params.empty()) params += ';';
    params += part;
  };
  if (bold_) add("1");
  if (fg_) add(ColorParams(*fg_, p, /*background=*/false));
  if (bg_) add(ColorParams(*bg_, p, /*background=*/true));
  // With no parameters the sequence would be ESC [ m, which is itself a reset.
  if (params.empty()) return "";
  return "\x1b[" + params + "m";
}

std::string Style::Render(std::string_view text, Profile p) const {
  const std::vector<std::string_view> lines = SplitLines(text);
  int content = 0;
  for (std::string_view line : lines) content = std::max(content, VisibleWidth(line));
  // The width includes the padding but not the border, and it is a minimum: longer lines widen the
  // block. With width 20, side padding of 2 each and 5 cells of text, inner is 16 and total 20; a
  // border makes it 22.
  const int inner = std::max(content, width_ - pad_left_ - pad_right_);
  const int total = pad_left_ + inner + pad_right_;
  const std::string open = Open(p);

  std::vector<std::string> rows;
  rows.reserve(lines.size() + static_cast<size_t>(pad_top_ + pad_bottom_));
  for (int i = 0; i < pad_top_; ++i) rows.push_back(Wrap(open, std::string(total, ' ')));
  for (std::string_view line : lines) {
    std::string row(static_cast<size_t>(pad_left_), ' ');
    row += line;
    row.append(static_cast<size_t>(inner - VisibleWidth(line) + pad_right_), ' ');
    // Each row opens and resets on its own, so a background does not run into the border or the
    // next line.
    rows.push_back(Wrap(open, row));
  }
  for (int i = 0; i < pad_bottom_; ++i) rows.push_back(Wrap(open, std::string(total, ' ')));

  std::string out;
  if (!border_) {
    for (size_t i = 0; i < rows.size(); ++i) {
      if (i > 0) out += '\n';
      out += rows[i];
    }
    return out;
  }
  // A fresh Style gives the border its own colour without the text's bold or background.
  const std::string edge = Style().Foreground(border_color_).Open(p);
  const std::string side = Wrap(edge, "│");
  out += Wrap(edge, "╭" + Repeat("─", total) + "╮");
  for (const std::string& row : rows) {
    out += '\n';
    out += side;
    out += row;
    out += side;
  }
  out += '\n';
  out += Wrap(edge, "╰" + Repeat("─", total) + "╯");
  return out;
}

int VisibleWidth(std::string_view s) {
  int width = 0;
  size_t i = 0;
  while (i < s.size()) {
    const size_t esc = s.find('\x1b', i);
    const std::string_view plain = s.substr(i, esc == std::string_view::npos ? s.npos : esc - i);
    width += static_cast<int>(strings::GetWidth(plain));
    if (esc == std::string_view::npos) break;
    i = esc + 1;
    if (i >= s.size()) break;
    if (s[i] == '[') {  // CSI: parameters and intermediates, then one final byte
      // '[' itself lies in the final-byte range, so it must be passed before the search.
      ++i;
      while (i < s.size() && !(s[i] >= 0x40 && s[i] <= 0x7E)) ++i;
      // If the sequence is cut off, this leaves i past the end, which stops the outer loop.
      ++i;
    } else if (s[i] == ']') {  // OSC: ends at BEL or ESC backslash
      ++i;
      while (i < s.size() && s[i] != '\a' &&
             !(s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '\\'))
        ++i;
      // ESC backslash takes two bytes, BEL one.
      i += (i < s.size() && s[i] == '\x1b') ? 2 : 1;
    } else {
      ++i;
    }
  }
  return width;
}

int BlockWidth(std::string_view s) {
  int width = 0;
  for (std::string_view line : SplitLines(s)) width = std::max(width, VisibleWidth(line));
  return width;
}

std::string PadRight(std::string_view s, int cells) {
  std::string out(s);
  const int w = VisibleWidth(s);
  // Text that is already wide enough is returned whole, not cut.
  if (w < cells) out.append(static_cast<size_t>(cells - w), ' ');
  return out;
}

std::string Panel(std::string_view title, std::string_view body, const Style& title_style,
                  const Style& box_style, Profile p) {
  return title_style.Render(title, p) + "\n" + box_style.Render(body, p);
}

std::string KeyValues(const std::vector<std::pair<std::string, std::string>>& pairs,
                      const Style& label_style, const Style& value_style, Profile p) {
  std::string out;
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) out += '\n';
    // Values line up when label_style sets a width that holds the longest label and its padding.
    out += label_style.Render(pairs[i].first, p);
    out += value_style.Render(pairs[i].second, p);
  }
  return out;
}

}  // namespace vellicor::termstyle
