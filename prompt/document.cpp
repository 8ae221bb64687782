/*
 * Answers questions about a fixed text and cursor by slicing and scanning the UTF-8 string. The
 * constructor turns the rune cursor into a byte offset once; TextBeforeCursor and TextAfterCursor
 * cut there, and the current-line, word and cluster queries build on those two views. Bytes serve
 * for slicing, runes for positions and display cells for columns, so values of one kind must be
 * converted before they meet another. Cursor moves are returned as rune offsets relative to the
 * cursor, not as new positions.
 */
#include "prompt/document.h"

#include <algorithm>

namespace tarvilo::prompt {

using strings::GetWidth;
using strings::GraphemeCountInString;
using strings::RuneCountInString;
using strings::RuneIndexNthColumn;
using strings::RuneIndexNthGrapheme;
using strings::RuneOffset;

Document::Document(std::string text, RuneNumber cursor, Key last_key)
    : text_(std::move(text)), cursor_position_(cursor), last_key_(last_key) {
  // Has to use text_, since the parameter has been moved from by now.
  cursor_byte_ = RuneOffset(text_, cursor_position_);
}

ByteNumber Document::ByteOffsetOf(RuneNumber index) const { return RuneOffset(text_, index); }

std::string_view Document::TextBeforeCursor() const {
  return std::string_view(text_).substr(0, static_cast<std::size_t>(cursor_byte_));
}

std::string_view Document::TextAfterCursor() const {
  return std::string_view(text_).substr(static_cast<std::size_t>(cursor_byte_));
}

// A closing line feed adds an empty last line: "a\n" gives "a" and "". LineCount follows the same
// rule without building the list.
std::vector<std::string_view> Document::Lines() const {
  std::vector<std::string_view> lines;
  std::string_view rest = text_;
  for (;;) {
    auto lf = rest.find('\n');
    if (lf == std::string_view::npos) {
      lines.push_back(rest);
      return lines;
    }
    lines.push_back(rest.substr(0, lf));
    rest.remove_prefix(lf + 1);
  }
}

int Document::LineCount() const {
  return static_cast<int>(std::count(text_.begin(), text_.end(), '\n')) + 1;
}

std::string_view Document::CurrentLineBeforeCursor() const {
  std::string_view before = TextBeforeCursor();
  auto lf = before.rfind('\n');
  return lf == std::string_view::npos ? before : before.substr(lf + 1);
}

std::string_view Document::CurrentLineAfterCursor() const {
  std::string_view after = TextAfterCursor();
  // Without a line feed find returns npos, and substr then takes everything that is left.
  return after.substr(0, after.find('\n'));
}

std::string_view Document::CurrentLine() const {
  std::string_view before = CurrentLineBeforeCursor();
  std::string_view after = CurrentLineAfterCursor();
  // The two halves meet at the cursor, so the line is one contiguous part of the text.
  return std::string_view(before.data(), before.size() + after.size());
}

// Counts the line feeds before `index` for the row and takes the rune behind the last one as the
// start. In "ab\ncd", index 4 gives row 1 and start 3. A line feed at `index` itself is not
// counted, so it belongs to the line it ends.
void Document::FindLineStart(RuneNumber index, int* row, RuneNumber* start) const {
  const std::string_view head =
      std::string_view(text_).substr(0, static_cast<std::size_t>(ByteOffsetOf(index)));
  *row = static_cast<int>(std::count(head.begin(), head.end(), '\n'));
  auto lf = head.rfind('\n');
  *start = lf == std::string_view::npos ? 0 : RuneCountInString(head.substr(0, lf + 1));
}

int Document::CursorPositionRow() const {
  std::string_view before = TextBeforeCursor();
  return static_cast<int>(std::count(before.begin(), before.end(), '\n'));
}

Width Document::CursorPositionCol() const { return GetWidth(CurrentLineBeforeCursor()); }

int Document::TextEndPositionRow() const {
  const RuneNumber count = RuneCountInString(text_);
  if (count == 0) return 0;
  int row = 0;
  RuneNumber start = 0;
  // Asks for the last rune, not the place behind it: "a\n" gives row 0 although Lines has two
  // entries.
  FindLineStart(count - 1, &row, &start);
  return row;
}

Position Document::DisplayCursorPosition(Width columns) const {
  return PositionAtEndOfString(TextBeforeCursor(), columns);
}

RuneNumber Document::GetCursorLeftPosition(GraphemeNumber count) const {
  // The opposite direction gets a positive count, so the two methods do not call each other back
  // and forth.
  if (count < 0) return GetCursorRightPosition(-count);
  if (cursor_position_ == 0) return 0;
  std::string_view before = TextBeforeCursor();
  const GraphemeNumber clusters = GraphemeCountInString(before);
  // Clusters are counted from the left: with 5 before the cursor and a count of 2, the target lies
  // behind the first 3.
  const RuneNumber target = count >= clusters ? 0 : RuneIndexNthGrapheme(before, clusters - count);
  return target - cursor_position_;
}

RuneNumber Document::GetCursorRightPosition(GraphemeNumber count) const {
  if (count < 0) return GetCursorLeftPosition(-count);
  std::string_view after = TextAfterCursor();
  if (after.empty()) return 0;
  // The view starts at the cursor, so an index in it already is the offset.
  return RuneIndexNthGrapheme(after, count);
}

RuneNumber Document::GetCursorLeftPositionRunes(RuneNumber count) const {
  if (count < 0) return GetCursorRightPositionRunes(-count);
  // Clamps the target before subtracting: cursor 3 and count 5 give 0 - 3 = -3.
  return std::max<RuneNumber>(cursor_position_ - count, 0) - cursor_position_;
}

RuneNumber Document::GetCursorRightPositionRunes(RuneNumber count) const {
  if (count < 0) return GetCursorLeftPositionRunes(-count);
  return std::min(cursor_position_ + count, RuneCountInString(text_)) - cursor_position_;
}

RuneNumber Document::GetCursorUpPosition(int count, Width preferred_column) const {
  if (preferred_column == -1) preferred_column = CursorPositionCol();
  // Moving up from the top line stays on it, and a given preferred_column still applies there.
  const int row = std::max(CursorPositionRow() - count, 0);
  return TranslateRowColToIndex(row, preferred_column) - cursor_position_;
}

RuneNumber Document::GetCursorDownPosition(int count, Width preferred_column) const {
  if (preferred_column == -1) preferred_column = CursorPositionCol();
  // The row may lie past the end here; TranslateRowColToIndex brings it back to the last line.
  const int row = CursorPositionRow() + count;
  return TranslateRowColToIndex(row, preferred_column) - cursor_position_;
}

RuneNumber Document::TranslateRowColToIndex(int row, Width column) const {
  const std::vector<std::string_view> lines = Lines();
  row = std::clamp(row, 0, static_cast<int>(lines.size()) - 1);
  RuneNumber start = 0;
  // The 1 stands for the line feed that Lines leaves out: in "ab\ncd\nef" row 2 starts at 3 + 3 =
  // 6.
  for (int i = 0; i < row; ++i) start += RuneCountInString(lines[i]) + 1;
  const RuneNumber index = start + RuneIndexNthColumn(lines[row], column);
  return std::clamp<RuneNumber>(index, 0, RuneCountInString(text_));
}

// Does not skip trailing blanks: for "ab " the result is 3, the cursor itself, so the word is
// empty. Tabs do not separate words.
ByteNumber Document::FindStartOfPreviousWord() const {
  std::string_view before = TextBeforeCursor();
  auto i = before.find_last_of(" \n");
  return i == std::string_view::npos ? 0 : static_cast<ByteNumber>(i + 1);
}

// Steps back over trailing spaces, then to the space before the word: "ab cd  " gives 3. Line
// feeds do not separate here, so "a\nb" gives 0. With nothing but spaces the result is 0 as well.
ByteNumber Document::FindStartOfPreviousWordWithSpace() const {
  std::string_view before = TextBeforeCursor();
  const ByteNumber end = strings::LastIndexNotByte(before, ' ');
  if (end == -1) return 0;
  auto i = before.rfind(' ', static_cast<std::size_t>(end));
  return i == std::string_view::npos ? 0 : static_cast<ByteNumber>(i + 1);
}

// Compares whole decoded runes, so a separator may take several bytes and never matches part of
// another character. The scan runs forward and the last hit wins: "a/b,c" with "/," gives 4.
ByteNumber Document::FindStartOfPreviousWordUntilSeparator(std::string_view separators) const {
  if (separators.empty()) return FindStartOfPreviousWord();
  std::string_view before = TextBeforeCursor();
  auto is_separator = [&](char32_t r) {
    for (std::size_t i = 0; i < separators.size();) {
      std::size_t size = 0;
      if (strings::DecodeRune(separators.substr(i), &size) == r) return true;
      i += size;
    }
    return false;
  };
  ByteNumber result = 0;
  for (std::size_t i = 0; i < before.size();) {
    std::size_t size = 0;
    char32_t r = strings::DecodeRune(before.substr(i), &size);
    i += size;
    if (is_separator(r)) result = static_cast<ByteNumber>(i);
  }
  return result;
}

std::string_view Document::GetWordBeforeCursorWithSpace() const {
  return TextBeforeCursor().substr(static_cast<std::size_t>(FindStartOfPreviousWordWithSpace()));
}

std::string_view Document::GetWordBeforeCursorUntilSeparator(std::string_view separators) const {
  return TextBeforeCursor().substr(
      static_cast<std::size_t>(FindStartOfPreviousWordUntilSeparator(separators)));
}

RuneNumber Document::FindRuneNumberUntilStartOfPreviousWord() const {
  return RuneCountInString(GetWordBeforeCursorWithSpace());
}

RuneNumber Document::FindRuneNumberUntilEndOfCurrentWord() const {
  std::string_view after = TextAfterCursor();
  RuneNumber count = 0;
  std::size_t i = 0;
  for (; i < after.size() && after[i] == ' '; ++i) ++count;
  // Only a space ends the word, so a line feed counts as part of it: " ab\nc d" gives 1 + 4 = 5.
  while (i < after.size() && after[i] != ' ') {
    std::size_t size = 0;
    strings::DecodeRune(after.substr(i), &size);
    i += size;
    ++count;
  }
  return count;
}

RuneNumber Document::FindStartOfFirstWordOfLine() const {
  std::string_view line = CurrentLineBeforeCursor();
  std::size_t i = 0;
  while (i < line.size()) {
    std::size_t size = 0;
    char32_t r = strings::DecodeRune(line.substr(i), &size);
    if (!strings::IsSpace(r)) break;
    i += size;
  }
  const RuneNumber word = RuneCountInString(line.substr(i));
  // With the cursor behind "  abc" this is 3. With it right behind the two spaces no word part is
  // left, so it is 2, and a repeated move goes on to the line's start.
  return word > 0 ? word : RuneCountInString(line);
}

}  // namespace tarvilo::prompt
