/*
 * Cleans, styles and writes the client's messages, and lays out its panels and tables. Plain text
 * passes through Clean and then a style; the message routines send the result on through Line,
 * while the panel routines return it for the caller to write. CellTable gathers cleaned cells, Fit
 * shortens them in place, and Render draws whatever is held at that moment, so Fit belongs after
 * the last Row.
 */
#include "internal/cli/console.h"

#include <algorithm>

#include "internal/cli/text.h"

namespace vellicor::cli {

using termstyle::Style;

namespace {

// Cleaning on entry means that Fit measures the same text that Render later draws.
std::vector<std::string> CleanCells(const std::vector<std::string>& cells) {
  std::vector<std::string> clean;
  clean.reserve(cells.size());
  for (const auto& c : cells) clean.push_back(Clean(c));
  return clean;
}

}  // namespace

CellTable& CellTable::Headers(const std::vector<std::string>& cells) {
  headers_ = CleanCells(cells);
  return *this;
}

CellTable& CellTable::Row(const std::vector<std::string>& cells) {
  rows_.push_back(CleanCells(cells));
  return *this;
}

CellTable& CellTable::Fit(int width, const std::vector<int>& free, int min_cells) {
  if (width <= 0) return *this;
  // Measured as rendered, so that the cells' padding counts as it is.
  int excess = termstyle::BlockWidth(Render()) - width;
  if (excess <= 0) return *this;
  // Rows may have fewer cells than the headers, and a caller may name a column that is not there;
  // both give null and are passed over.
  auto cell = [](std::vector<std::string>& row, int col) -> std::string* {
    return col >= 0 && static_cast<size_t>(col) < row.size() ? &row[static_cast<size_t>(col)]
                                                             : nullptr;
  };
  // The width each free column is to keep; 0 once emptied.
  std::vector<std::pair<int, int>> keep;  // column, cells
  for (int col : free) {
    int widest = 0;
    if (std::string* h = cell(headers_, col)) widest = termstyle::VisibleWidth(*h);
    for (auto& row : rows_) {
      if (std::string* c = cell(row, col)) widest = std::max(widest, termstyle::VisibleWidth(*c));
    }
    keep.emplace_back(col, widest);
  }
  // Takes one cell at a time from the widest column, the first one on a tie. With widths 10 and 8
  // and an excess of 6, the first goes down to 8, then both shrink in turn to 6.
  while (excess > 0) {
    auto widest = std::max_element(
        keep.begin(), keep.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    // No column left to cut. Without this stop the loop would go on below a width of 0.
    if (widest == keep.end() || widest->second == 0) break;
    --widest->second;
    --excess;
    if (widest->second < min_cells) {
      // Emptying gives back the remaining cells as well: with min_cells at 4, a column cut from 4
      // to 3 frees those 3 too. The excess may fall below 0, which ends the loop.
      excess -= widest->second;
      widest->second = 0;
    }
  }
  auto cut = [&](std::vector<std::string>& row, int col, int cells) {
    if (std::string* c = cell(row, col)) *c = cells == 0 ? "" : Truncate(*c, cells);
  };
  for (const auto& [col, cells] : keep) {
    cut(headers_, col, cells);
    for (auto& row : rows_) cut(row, col, cells);
  }
  return *this;
}

std::string CellTable::Render() const {
  termstyle::Table t(style_);
  if (!headers_.empty()) t.Headers(headers_);
  for (const auto& row : rows_) t.Row(row);
  return t.Render(profile_);
}

int Console::PanelWidth() const {
  const int columns = output_.columns();
  // 80 columns leave 76 for the body. A terminal of 4 columns or fewer gives 1, since 0 already
  // means that there is no limit.
  return columns > 0 ? std::max(columns - 4, 1) : 0;
}

void Console::Line(std::string_view text) {
  std::string s(text);
  s += '\n';
  output_.Write(s);
}

std::string Console::Paint(const Style& style, std::string_view text) const {
  // Cleaning has to come before styling; the other way round it would replace the style's own
  // escape sequences.
  return style.Render(Clean(text), profile());
}

std::string Console::Paint(termstyle::Color fg, std::string_view text) const {
  return Paint(Style().Foreground(fg), text);
}

std::string Console::Plain(std::string_view text) { return Clean(text); }

void Console::PrintErr(std::string_view message) {
  // Set before the quiet check, so that a kept-back error counts as well.
  had_error_ = true;
  if (quiet_) {
    // Kept without style or cleaning, and a later error replaces it.
    quiet_error_.assign(message);
    return;
  }
  Line(Paint(palette_.error_style(), message));
}

void Console::PrintWarn(std::string_view message) { Line(Paint(palette_.warn(), message)); }

void Console::PrintDim(std::string_view message) { Line(Paint(palette_.dim(), message)); }

void Console::PrintSuccess(std::string_view message) {
  Line(Paint(palette_.success_style(), message));
}

std::string Console::Panel(std::string_view title, std::string_view body) const {
  return termstyle::Panel(Clean(title), body, palette_.title(), palette_.panel_border(), profile());
}

std::string Console::KVPanel(std::string_view title, const std::vector<KeyValue>& rows) const {
  const Style label = Style().Foreground(palette_.info()).Width(kLabelWidth);
  std::string body;
  for (size_t i = 0; i < rows.size(); ++i) {
    // The line feed goes between rows only, so the box gets no empty last line.
    if (i > 0) body += '\n';
    body += label.Render(Clean(rows[i].label), profile());
    const Style value = rows[i].color ? Style().Foreground(*rows[i].color) : palette_.white();
    body += value.Render(Clean(rows[i].value), profile());
  }
  return Panel(title, body);
}

Style Console::HeaderCellStyle() const {
  return Style().Bold().Foreground(palette_.info()).PaddingRight(1);
}

Style Console::PlainCellStyle(termstyle::Color c) const {
  return Style().Foreground(c).PaddingRight(1);
}

}  // namespace vellicor::cli
