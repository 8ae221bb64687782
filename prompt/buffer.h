// The text being typed, with its cursor and the two values that make
// vertical movement and scrolling behave: the preferred column and the first
// visible display row.
//
// Every operation that can change the text or the cursor takes the width of
// the input area (`columns`, the terminal width less the prefix) and the
// terminal height (`rows`), because it keeps the first visible row up to date
// so that the cursor stays on the screen. A width or height of 0 or less means
// the terminal size is not known yet; the first visible row is then left
// alone until it is.
//
// Used from the prompt's run-loop thread only.
#pragma once

#include <string>
#include <string_view>

#include "prompt/document.h"
#include "prompt/key.h"
#include "prompt/position.h"

namespace tarvilo::prompt {

class Buffer {
 public:
  // One empty text, cursor 0, first visible row 0.
  Buffer() = default;

  const std::string& Text() const { return text_; }
  RuneNumber CursorPosition() const { return cursor_position_; }
  int StartLine() const { return start_line_; }
  Width PreferredColumn() const { return preferred_column_; }
  Key LastKeyStroke() const { return last_key_stroke_; }
  void SetLastKeyStroke(Key key) { last_key_stroke_ = key; }

  // A snapshot of text and cursor. The buffer keeps it and rebuilds it in
  // place when the text or cursor changed, so the reference is valid until
  // the next change of the buffer; copy the document to keep it longer.
  const prompt::Document& Document();
  Position DisplayCursorPosition(Width columns);

  // Inserts at the cursor and moves the cursor behind the text. With
  // `overwrite`, the runes after the cursor are replaced one for one, up to
  // the end of the line, instead of being pushed right.
  void InsertTextMoveCursor(std::string_view text, Width columns, int rows, bool overwrite);
  // Inserts without moving the cursor: the text ends up after it.
  void InsertText(std::string_view text, Width columns, int rows, bool overwrite);
  // A line feed at the cursor; with `copy_margin` followed by the current
  // line's leading white space.
  void NewLine(Width columns, int rows, bool copy_margin);

  // Cursor moves; each returns whether the first visible row changed.
  bool CursorLeft(GraphemeNumber count, Width columns, int rows);
  bool CursorRight(GraphemeNumber count, Width columns, int rows);
  bool CursorLeftRunes(RuneNumber count, Width columns, int rows);
  bool CursorRightRunes(RuneNumber count, Width columns, int rows);
  bool CursorUp(int count, Width columns, int rows);
  bool CursorDown(int count, Width columns, int rows);

  // Deletions; each returns the deleted text. Counts beyond the text take
  // what is there.
  std::string DeleteBeforeCursor(GraphemeNumber count, Width columns, int rows);
  std::string DeleteBeforeCursorRunes(RuneNumber count, Width columns, int rows);
  std::string Delete(GraphemeNumber count, Width columns, int rows);
  std::string DeleteRunes(RuneNumber count, Width columns, int rows);

  // Replaces the text and keeps the cursor. REQUIRES: the new text has at
  // least as many runes as the cursor position (asserted).
  void SetText(std::string_view text, Width columns, int rows);
  // Replaces text and cursor.
  void SetDocument(const prompt::Document& doc, Width columns, int rows);

  // Keeps the cursor's row visible; returns whether the first row changed.
  bool RecalculateStartLine(Width columns, int rows);
  void ResetStartLine() { start_line_ = 0; }
  void UpdatePreferredColumn();
  void ResetPreferredColumn() { preferred_column_ = -1; }

 private:
  // InsertText's work; returns the byte offset just after the inserted text.
  std::size_t Splice(std::string_view text, Width columns, int rows, bool overwrite);
  bool MoveCursor(RuneNumber offset, Width columns, int rows);
  std::string DeleteBefore(RuneNumber first, Width columns, int rows);

  std::string text_;
  int start_line_ = 0;
  RuneNumber cursor_position_ = 0;
  prompt::Document cache_;
  bool cache_valid_ = false;
  Width preferred_column_ = -1;
  Key last_key_stroke_ = Key::NotDefined;
};

}  // namespace tarvilo::prompt
