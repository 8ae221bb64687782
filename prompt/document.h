// An immutable snapshot of the text being edited and its cursor, which
// answers every question about the text: what lies before and after the
// cursor, which line and column the cursor is on, where words start, where the
// cursor stands on the screen.
//
// Positions are runes (code points); character moves step over whole
// grapheme clusters; columns are display cells (prompt/strings/strings.h).
// Offsets of type ByteNumber index the UTF-8 bytes of TextBeforeCursor.
// Views returned by a document point into its own text and live as long as
// the document does. Documents are plain values: copy one to keep it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "prompt/key.h"
#include "prompt/position.h"

namespace tarvilo::prompt {

class Document {
 public:
  // An empty text with the cursor at 0.
  Document() = default;
  // REQUIRES: 0 <= cursor <= rune count of text.
  Document(std::string text, RuneNumber cursor, Key last_key = Key::NotDefined);

  const std::string& Text() const { return text_; }
  RuneNumber CursorPosition() const { return cursor_position_; }
  // The last key the prompt decoded before this document was handed out.
  Key LastKeyStroke() const { return last_key_; }

  std::string_view TextBeforeCursor() const;
  std::string_view TextAfterCursor() const;

  // The text split at every line feed; an empty text has one empty line.
  std::vector<std::string_view> Lines() const;
  int LineCount() const;
  std::string_view CurrentLineBeforeCursor() const;
  std::string_view CurrentLineAfterCursor() const;
  std::string_view CurrentLine() const;

  // The cursor's line (from 0). A cursor on a line feed belongs to the line
  // that the line feed ends.
  int CursorPositionRow() const;
  // Display width of the current line before the cursor.
  Width CursorPositionCol() const;
  // The line of the text's last rune; 0 for an empty text.
  int TextEndPositionRow() const;
  // Where the cursor stands with rows of `columns` cells.
  Position DisplayCursorPosition(Width columns) const;

  // Rune offsets (negative to the left) that move the cursor by `count`
  // clusters, or runes; they stop at the ends of the text.
  RuneNumber GetCursorLeftPosition(GraphemeNumber count) const;
  RuneNumber GetCursorRightPosition(GraphemeNumber count) const;
  RuneNumber GetCursorLeftPositionRunes(RuneNumber count) const;
  RuneNumber GetCursorRightPositionRunes(RuneNumber count) const;
  // Rune offsets that move the cursor `count` lines up or down, to
  // `preferred_column` (-1: the cursor's own column) or the nearest cluster.
  RuneNumber GetCursorUpPosition(int count, Width preferred_column) const;
  RuneNumber GetCursorDownPosition(int count, Width preferred_column) const;
  // Rune index of display column `column` on line `row` (both clamped).
  RuneNumber TranslateRowColToIndex(int row, Width column) const;

  // Just behind the last space or line feed before the cursor; 0 if none.
  ByteNumber FindStartOfPreviousWord() const;
  // Start of the last word before the cursor, its trailing spaces included.
  ByteNumber FindStartOfPreviousWordWithSpace() const;
  // Just behind the last character before the cursor that is among
  // `separators`; FindStartOfPreviousWord when `separators` is empty.
  ByteNumber FindStartOfPreviousWordUntilSeparator(std::string_view separators) const;
  std::string_view GetWordBeforeCursorWithSpace() const;
  std::string_view GetWordBeforeCursorUntilSeparator(std::string_view separators) const;
  // Runes in GetWordBeforeCursorWithSpace.
  RuneNumber FindRuneNumberUntilStartOfPreviousWord() const;
  // Runes from the cursor over any spaces and then over the next word, up to
  // the space that follows it.
  RuneNumber FindRuneNumberUntilEndOfCurrentWord() const;
  // Runes to move left to the current line's first word, or to the line's
  // start when the cursor is already at or before that word.
  RuneNumber FindStartOfFirstWordOfLine() const;

 private:
  friend class Buffer;

  // Rune index and byte offset of the start of the line holding rune index i.
  void FindLineStart(RuneNumber index, int* row, RuneNumber* start) const;
  ByteNumber ByteOffsetOf(RuneNumber index) const;

  std::string text_;
  RuneNumber cursor_position_ = 0;
  ByteNumber cursor_byte_ = 0;  // byte offset of the cursor, kept with it
  Key last_key_ = Key::NotDefined;
};

}  // namespace tarvilo::prompt
