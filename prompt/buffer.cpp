/*
 * Edits a UTF-8 text held as bytes while the cursor counts runes, so each edit first turns rune
 * positions into byte offsets. Insertions go through Splice and deletions before the cursor
 * through DeleteBefore; both end in SetText, which brings the first visible row up to date and
 * forgets the preferred column. Operations that move the cursor horizontally then work both out
 * again. Questions about lines and columns go to the cached Document, which is refreshed when text
 * or cursor differ from it.
 */
#include "prompt/buffer.h"

#include <algorithm>

#include "prompt/debug/debug.h"

namespace tarvilo::prompt {

using strings::RuneCountInString;
using strings::RuneOffset;

const Document& Buffer::Document() {
  // The integer comparison comes first, so a moved cursor settles the matter without comparing the
  // texts.
  if (!cache_valid_ || cache_.cursor_position_ != cursor_position_ || cache_.text_ != text_) {
    // Rebuilt in place: assigning keeps the storage, so steady typing does
    // not allocate.
    cache_.text_.assign(text_);
    cache_.cursor_position_ = cursor_position_;
    cache_.cursor_byte_ = RuneOffset(cache_.text_, cursor_position_);
    cache_valid_ = true;
  }
  // Set outside the rebuild because a new key alone does not make the cache stale.
  cache_.last_key_ = last_key_stroke_;
  return cache_;
}

Position Buffer::DisplayCursorPosition(Width columns) {
  return Document().DisplayCursorPosition(columns);
}

void Buffer::InsertTextMoveCursor(std::string_view text, Width columns, int rows, bool overwrite) {
  const std::size_t end = Splice(text, columns, rows, overwrite);
  // Counted in the text as it now stands: bytes of a broken character can
  // join their neighbours into one rune.
  cursor_position_ = RuneCountInString(std::string_view(text_).substr(0, end));
  // Splice ran SetText with the old cursor, so the first row has to be worked out again for the
  // new one, and the preferred column that SetText cleared has to be set.
  RecalculateStartLine(columns, rows);
  UpdatePreferredColumn();
}

void Buffer::InsertText(std::string_view text, Width columns, int rows, bool overwrite) {
  (void)Splice(text, columns, rows, overwrite);
}

// Leaves cursor_position_ alone; InsertTextMoveCursor derives the new cursor from the returned
// offset, while InsertText drops it.
std::size_t Buffer::Splice(std::string_view text, Width columns, int rows, bool overwrite) {
  const auto at = static_cast<std::size_t>(RuneOffset(text_, cursor_position_));
  std::size_t replaced = 0;
  if (overwrite) {
    // One rune overwritten per rune inserted, never past the end of the line.
    std::string_view rest = std::string_view(text_).substr(at);
    // Without a line feed find gives npos, and substr then keeps the whole rest.
    rest = rest.substr(0, rest.find('\n'));
    // With the cursor after "aXY" in "aXYdef", inserting seven runes replaces just the three bytes
    // of "def"; the other four runes lengthen the line.
    replaced = static_cast<std::size_t>(RuneOffset(rest, RuneCountInString(text)));
  }
  text_.replace(at, replaced, text);
  SetText(std::string_view(text_), columns, rows);
  return at + text.size();
}

void Buffer::NewLine(Width columns, int rows, bool copy_margin) {
  if (!copy_margin) {
    InsertTextMoveCursor("\n", columns, rows, false);
    return;
  }
  // The margin is that of the whole line, even with the cursor in its middle: "  ab" yields "\n
  // ". It is copied into a string of its own before the insertion changes the buffer.
  std::string_view line = Document().CurrentLine();
  std::size_t k = 0;
  while (k < line.size() && (line[k] == ' ' || line[k] == '\t')) ++k;
  std::string text = "\n";
  text.append(line.substr(0, k));
  InsertTextMoveCursor(text, columns, rows, false);
}

// The offset is signed and relative to the cursor. Callers work it out from the document before
// the cursor changes here.
bool Buffer::MoveCursor(RuneNumber offset, Width columns, int rows) {
  cursor_position_ += offset;
  UpdatePreferredColumn();
  return RecalculateStartLine(columns, rows);
}

bool Buffer::CursorLeft(GraphemeNumber count, Width columns, int rows) {
  return MoveCursor(Document().GetCursorLeftPosition(count), columns, rows);
}

bool Buffer::CursorRight(GraphemeNumber count, Width columns, int rows) {
  return MoveCursor(Document().GetCursorRightPosition(count), columns, rows);
}

bool Buffer::CursorLeftRunes(RuneNumber count, Width columns, int rows) {
  return MoveCursor(Document().GetCursorLeftPositionRunes(count), columns, rows);
}

bool Buffer::CursorRightRunes(RuneNumber count, Width columns, int rows) {
  return MoveCursor(Document().GetCursorRightPositionRunes(count), columns, rows);
}

bool Buffer::CursorUp(int count, Width columns, int rows) {
  // Does not use MoveCursor, which would overwrite the preferred column. Passing through a short
  // line therefore keeps the aim: from column 5 to column 2 on "gh", then back to 5 on a longer
  // line.
  cursor_position_ += Document().GetCursorUpPosition(count, preferred_column_);
  return RecalculateStartLine(columns, rows);
}

bool Buffer::CursorDown(int count, Width columns, int rows) {
  cursor_position_ += Document().GetCursorDownPosition(count, preferred_column_);
  return RecalculateStartLine(columns, rows);
}

// Removes the runes from `first` up to the cursor. REQUIRES: 0 <= first <= cursor, which both
// callers ensure by clamping at 0 and returning early on counts of 0 or less.
std::string Buffer::DeleteBefore(RuneNumber first, Width columns, int rows) {
  const auto from = static_cast<std::size_t>(RuneOffset(text_, first));
  const auto to = static_cast<std::size_t>(RuneOffset(text_, cursor_position_));
  std::string deleted = text_.substr(from, to - from);
  text_.erase(from, to - from);
  // Moved before SetText, which asserts that the text has at least as many runes as the cursor
  // position.
  cursor_position_ = first;
  SetText(std::string_view(text_), columns, rows);
  RecalculateStartLine(columns, rows);
  UpdatePreferredColumn();
  return deleted;
}

std::string Buffer::DeleteBeforeCursor(GraphemeNumber count, Width columns, int rows) {
  debug::Assert(count >= 0, "count should be positive");
  if (cursor_position_ <= 0 || count <= 0) return {};
  std::string_view before = Document().TextBeforeCursor();
  const GraphemeNumber clusters = strings::GraphemeCountInString(before);
  // Counting from the front turns "the last count clusters" into a rune index. "e" with a
  // combining accent is one cluster, so a count of 1 gives index 0 and both runes go; a count
  // beyond the clusters is clamped to 0.
  const RuneNumber first =
      std::max<RuneNumber>(strings::RuneIndexNthGrapheme(before, clusters - count), 0);
  return DeleteBefore(first, columns, rows);
}

std::string Buffer::DeleteBeforeCursorRunes(RuneNumber count, Width columns, int rows) {
  debug::Assert(count >= 0, "count should be positive");
  if (cursor_position_ <= 0 || count <= 0) return {};
  return DeleteBefore(std::max<RuneNumber>(cursor_position_ - count, 0), columns, rows);
}

std::string Buffer::Delete(GraphemeNumber count, Width columns, int rows) {
  const std::string_view after = Document().TextAfterCursor();
  if (after.empty()) return {};
  // Clusters become runes here, so a combining mark is deleted along with its base.
  return DeleteRunes(strings::RuneIndexNthGrapheme(after, count), columns, rows);
}

std::string Buffer::DeleteRunes(RuneNumber count, Width columns, int rows) {
  const auto at = static_cast<std::size_t>(RuneOffset(text_, cursor_position_));
  // The cursor stays put, as the text behind it closes the gap; at the end of the text there is
  // nothing to take.
  if (at >= text_.size() || count <= 0) return {};
  const std::string_view after = std::string_view(text_).substr(at);
  const auto size = static_cast<std::size_t>(RuneOffset(after, count));
  std::string deleted = text_.substr(at, size);
  text_.erase(at, size);
  SetText(std::string_view(text_), columns, rows);
  return deleted;
}

void Buffer::SetText(std::string_view text, Width columns, int rows) {
  debug::Assert(RuneCountInString(text) >= cursor_position_,
                "length of input should be shorter than cursor position");
  // Splice and the deletions pass a view of text_ itself, already edited; the same address and
  // size mean there is nothing to copy.
  if (text.data() != text_.data() || text.size() != text_.size()) text_.assign(text);
  RecalculateStartLine(columns, rows);
  preferred_column_ = -1;
}

void Buffer::SetDocument(const prompt::Document& doc, Width columns, int rows) {
  // Copied first: `doc` may be this buffer's own cached document.
  prompt::Document copy = doc;
  // Set ahead of SetText so that its assertion measures the new text against the new cursor.
  cursor_position_ = std::max<RuneNumber>(copy.CursorPosition(), 0);
  SetText(copy.Text(), columns, rows);
  cache_ = std::move(copy);
  cache_valid_ = true;
  RecalculateStartLine(columns, rows);
  preferred_column_ = -1;
}

bool Buffer::RecalculateStartLine(Width columns, int rows) {
  // Until the terminal's size is known there is nothing to keep visible; a
  // start row computed from a height of 0 would hide the whole input.
  if (columns <= 0 || rows <= 0) return false;
  const int before = start_line_;
  // Rows are display rows, so wrapped lines count. With 3 rows, first row 0 and the cursor on row
  // 4, 4 > 0 + 3 - 1 and the first row becomes 4 - 3 + 1 = 2, which puts the cursor on the last
  // visible row. A cursor above the window becomes the first row itself.
  const auto y = static_cast<int>(DisplayCursorPosition(columns).Y);
  if (y > start_line_ + rows - 1) {
    start_line_ = y - rows + 1;
  } else if (y < start_line_) {
    start_line_ = y;
  }
  start_line_ = std::max(start_line_, 0);
  return start_line_ != before;
}

void Buffer::UpdatePreferredColumn() { preferred_column_ = Document().CursorPositionCol(); }

}  // namespace tarvilo::prompt
