/*
 * Lays out a grid in two passes. Render first styles each cell and splits the result into lines,
 * tracking the widest line per column and the tallest cell per row. Only then does it write,
 * because a column's width is not known until its last cell is rendered. Headers and Row just
 * store cells and return the table for chaining.
 */
#include "internal/termstyle/table.h"

#include <algorithm>

namespace vellicor::termstyle {
namespace {

// Gives at least one line: "" becomes {""} and "a\n" becomes {"a", ""}.
std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    const size_t nl = s.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(s.substr(start));
      return lines;
    }
    lines.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

}  // namespace

Table& Table::Headers(std::vector<std::string> cells) {
  headers_ = std::move(cells);
  return *this;
}

Table& Table::Row(std::vector<std::string> cells) {
  rows_.push_back(std::move(cells));
  return *this;
}

std::string Table::Render(Profile p) const {
  // Rendered cells, row by row; the header (when there is one) first.
  struct RenderedRow {
    std::vector<std::vector<std::string>> cells;  // per column, its lines
    size_t height = 1;
  };
  std::vector<RenderedRow> rendered;
  size_t columns = headers_.size();
  // The longest row counts too, so cells beyond the header's are not dropped.
  for (const auto& row : rows_) columns = std::max(columns, row.size());
  if (columns == 0) return "";

  std::vector<int> widths(columns, 0);
  auto add = [&](const std::vector<std::string>& cells, int row_index) {
    RenderedRow r;
    r.cells.resize(columns);
    for (size_t c = 0; c < columns; ++c) {
      // A missing cell is still styled as "", so its padding counts towards the width.
      const std::string text = c < cells.size() ? cells[c] : "";
      const Style style = style_ ? style_(row_index, static_cast<int>(c)) : Style();
      r.cells[c] = Lines(style.Render(text, p));
      r.height = std::max(r.height, r.cells[c].size());
      for (const auto& line : r.cells[c]) {
        widths[c] = std::max(widths[c], VisibleWidth(line));
      }
    }
    rendered.push_back(std::move(r));
  };
  if (!headers_.empty()) add(headers_, -1);
  for (size_t i = 0; i < rows_.size(); ++i) add(rows_[i], static_cast<int>(i));

  std::string out;
  bool first = true;
  for (const RenderedRow& r : rendered) {
    for (size_t line = 0; line < r.height; ++line) {
      if (!first) out += '\n';
      first = false;
      for (size_t c = 0; c < columns; ++c) {
        const std::string empty;
        // Cells shorter than the row are padded as blanks, which keeps later columns aligned.
        const std::string& cell = line < r.cells[c].size() ? r.cells[c][line] : empty;
        out += PadRight(cell, widths[c]);
      }
    }
  }
  return out;
}

}  // namespace vellicor::termstyle
