// Borderless tables: no frame, no line under the header, no lines between
// rows or columns. Each cell is rendered with the style that a callback
// gives for its position, and each column is as wide as its widest rendered
// cell; cells are padded with spaces to that width. Spacing between columns
// comes from the cell styles' padding.
//
// A cell may hold several lines; its row is then as tall as its tallest
// cell. Cell text is used as given: callers pass plain text.
//
// Not thread-safe; a table is built and rendered by one thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/termstyle/style.h"

namespace vellicor::termstyle {

class Table {
 public:
  // The style of the cell at (row, column); row -1 is the header row, data
  // rows count from 0, columns from 0.
  using StyleFunc = std::function<Style(int row, int col)>;

  explicit Table(StyleFunc style) : style_(std::move(style)) {}

  // Sets the header row; without one the table has no header line at all.
  Table& Headers(std::vector<std::string> cells);
  Table& Row(std::vector<std::string> cells);

  size_t rows() const { return rows_.size(); }

  // The table as lines joined by "\n" (no trailing newline); empty when it
  // has neither header nor rows.
  std::string Render(Profile p) const;

 private:
  StyleFunc style_;
  std::vector<std::string> headers_;
  std::vector<std::vector<std::string>> rows_;
};

}  // namespace vellicor::termstyle
