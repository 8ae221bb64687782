// Where text lands on the screen.
//
// The editor has one layout rule, and the buffer, the cursor and the renderer
// all follow it, so the cursor always stands where the text is drawn:
//   - clusters are placed left to right, each as wide as strings::GetWidth
//     says;
//   - a line feed starts the next row;
//   - a cluster that does not fit in what is left of a row starts the next
//     row (terminals move a wide character that would straddle the edge to
//     the next line, and so does the editor);
//   - a row that is filled exactly ends there: the position after it is the
//     start of the next row.
// Positions count from (0, 0) at the start of the input area; the prefix is
// not included.
#pragma once

#include <string_view>

#include "prompt/strings/strings.h"

namespace tarvilo::prompt {

using strings::ByteNumber;
using strings::GraphemeNumber;
using strings::RuneNumber;
using strings::Width;

struct Position {
  Width X = 0;  // display column
  Width Y = 0;  // display row

  friend bool operator==(const Position&, const Position&) = default;
};

// Steps a position over text by the layout rule. `columns` <= 0 means the
// width is not known yet: nothing wraps then.
class LayoutCursor {
 public:
  explicit LayoutCursor(Width columns) : columns_(columns) {}

  // Moves over one cluster; returns true when it started a new row before
  // the cluster (a wrap or a filled row), so that a caller that draws knows
  // to break the line there. A line feed always moves to the next row and
  // returns true.
  bool Advance(const strings::Cluster& c);

  // Places up to n one-cell clusters (a run of plain text) on the current
  // row, starting the next row first when the current one is filled; returns
  // how many were placed and sets *new_row when a row was started.
  Width PlaceRun(Width n, bool* new_row);

  // Where the next cluster would go.
  Position position() const;
  // Row and column reached, without the wrap of a filled row applied.
  Width row() const { return row_; }
  Width column() const { return column_; }
  // The last row was filled exactly and the next cluster starts a new row.
  bool filled() const { return filled_; }

 private:
  Width columns_;
  Width row_ = 0;
  Width column_ = 0;
  bool filled_ = false;
};

// The position just behind `text` drawn with rows of `columns` cells.
Position PositionAtEndOfString(std::string_view text, Width columns);

// The position at the end of display row `line` of `text`: where drawing
// stops when `line` is the last row that fits on the screen. A row that is
// filled exactly ends at column `columns`.
Position PositionAtEndOfStringLine(std::string_view text, Width columns, Width line);

}  // namespace tarvilo::prompt
