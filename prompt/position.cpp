/*
 * Computes where text lands on a grid of rows by stepping a LayoutCursor through it. A filled row
 * is only marked, and the move to the next row waits for the next cluster; position() reports that
 * move early. The two free functions feed whole strings through the cursor.
 */
#include "prompt/position.h"

#include <algorithm>

namespace tarvilo::prompt {

bool LayoutCursor::Advance(const strings::Cluster& c) {
  bool new_row = false;
  if (filled_) {
    ++row_;
    column_ = 0;
    filled_ = false;
    new_row = true;
  }
  if (c.line_feed) {
    ++row_;
    column_ = 0;
    return true;
  }
  // At column 9 of 10, a cluster of width 2 wraps. One wider than a whole row stays at column 0,
  // since wrapping would not help.
  if (columns_ > 0 && column_ > 0 && column_ + c.width > columns_) {
    ++row_;
    column_ = 0;
    new_row = true;
  }
  column_ += c.width;
  if (columns_ > 0 && column_ >= columns_) filled_ = true;
  return new_row;
}

Width LayoutCursor::PlaceRun(Width n, bool* new_row) {
  *new_row = false;
  if (filled_) {
    ++row_;
    column_ = 0;
    filled_ = false;
    *new_row = true;
  }
  // At column 7 of 10, a run of 5 places 3; the caller's next call places the other 2.
  const Width take = columns_ > 0 ? std::min(n, columns_ - column_) : n;
  column_ += take;
  if (columns_ > 0 && column_ >= columns_) filled_ = true;
  return take;
}

Position LayoutCursor::position() const {
  if (filled_) return Position{0, row_ + 1};
  return Position{column_, row_};
}

Position PositionAtEndOfString(std::string_view text, Width columns) {
  LayoutCursor cursor(columns);
  for (std::size_t pos = 0; pos < text.size();) {
    if (auto run = static_cast<Width>(strings::AsciiRunLength(text.substr(pos))); run > 0) {
      pos += static_cast<std::size_t>(run);
      bool new_row = false;
      while (run > 0) run -= cursor.PlaceRun(run, &new_row);
      continue;
    }
    strings::GraphemeIterator it(text.substr(pos));
    strings::Cluster c;
    it.Next(&c);
    cursor.Advance(c);
    pos += static_cast<std::size_t>(c.size);
  }
  return cursor.position();
}

Position PositionAtEndOfStringLine(std::string_view text, Width columns, Width line) {
  LayoutCursor cursor(columns);
  strings::GraphemeIterator it(text);
  for (strings::Cluster c; it.Next(&c);) {
    const Width row = cursor.row();
    const Width column = cursor.column();
    cursor.Advance(c);
    // A line feed after a filled row advances two rows and can skip `line`, which is then empty
    // and ends at column 0.
    if (cursor.row() > line) return Position{row == line ? column : 0, line};
  }
  if (cursor.row() == line) return Position{cursor.column(), line};
  return cursor.position();
}

}  // namespace tarvilo::prompt
