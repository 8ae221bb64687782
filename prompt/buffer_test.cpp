/*
 * Exercises the buffer through its public operations, mostly on a screen of 80 by 24 and on tiny
 * ones where wrapping or scrolling matters. Tests build a text with the cursor at its end, move or
 * edit, then check text, cursor and first visible row. The cases concentrate on where bytes, runes
 * and grapheme clusters differ, on counts beyond the text, and on the column that vertical moves
 * remember.
 */
#include "prompt/buffer.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvilo::prompt {
namespace {

constexpr Width kCols = 80;
constexpr int kRows = 24;

// The cursor ends up behind the text, so tests reach an inner position by moving left from there.
Buffer WithText(const std::string& text) {
  Buffer b;
  b.InsertTextMoveCursor(text, kCols, kRows, false);
  return b;
}

TEST(Buffer, EmptyBufferChangesNothing) {
  Buffer b;
  EXPECT_FALSE(b.CursorLeft(1, kCols, kRows));
  EXPECT_FALSE(b.CursorLeftRunes(1, kCols, kRows));
  EXPECT_EQ(b.DeleteBeforeCursor(1, kCols, kRows), "");
  EXPECT_EQ(b.DeleteBeforeCursorRunes(1, kCols, kRows), "");
  EXPECT_EQ(b.Delete(1, kCols, kRows), "");
  EXPECT_EQ(b.DeleteRunes(1, kCols, kRows), "");
  EXPECT_EQ(b.Text(), "");
  EXPECT_EQ(b.CursorPosition(), 0);
}

// The text is "e" followed by U+0301, two runes in one cluster: cluster moves and deletions take
// both, while a rune move stops between them at 1.
TEST(Buffer, CombiningMarkMovesAndDeletesAsOne) {
  Buffer b = WithText("e\xcc\x81");
  b.CursorLeft(1, kCols, kRows);
  EXPECT_EQ(b.CursorPosition(), 0);

  b = WithText("e\xcc\x81");
  EXPECT_EQ(b.DeleteBeforeCursor(1, kCols, kRows), "e\xcc\x81");
  EXPECT_EQ(b.Text(), "");

  b = WithText("e\xcc\x81");
  b.CursorLeftRunes(1, kCols, kRows);
  EXPECT_EQ(b.CursorPosition(), 1);
}

TEST(Buffer, HalvesOfACharacterJoinIntoOneRune) {
  // A lone lead byte counts as one rune, so the cursor stands at 2. The next insertion completes
  // the character, leaving three runes; adding the two inserted runes to the old cursor would give
  // 4.
  Buffer b = WithText("a\xc3");
  b.InsertTextMoveCursor(
      "\xa9"
      "b",
      kCols, kRows, false);
  EXPECT_EQ(b.Text(),
            "a\xc3\xa9"
            "b");
  EXPECT_EQ(b.CursorPosition(), 3);
  EXPECT_EQ(b.DeleteBeforeCursorRunes(2, kCols, kRows),
            "\xc3\xa9"
            "b");
  EXPECT_EQ(b.Text(), "a");
}

TEST(Buffer, DeletesReturnWhatTheyRemoved) {
  Buffer b = WithText("one two");
  EXPECT_EQ(b.DeleteBeforeCursor(99, kCols, kRows), "one two");
  b = WithText("abcdef");
  // The cursor goes from 6 to 3, between "abc" and "def".
  b.CursorLeftRunes(3, kCols, kRows);
  EXPECT_EQ(b.Delete(2, kCols, kRows), "de");
  EXPECT_EQ(b.Text(), "abcf");
  EXPECT_EQ(b.CursorPosition(), 3);
  EXPECT_EQ(b.DeleteRunes(99, kCols, kRows), "f");  // clamped to what is there
  EXPECT_EQ(b.DeleteBeforeCursorRunes(2, kCols, kRows), "bc");
  EXPECT_EQ(b.Text(), "a");
  EXPECT_EQ(b.CursorPosition(), 1);
}

TEST(Buffer, VerticalMovesKeepThePreferredColumn) {
  Buffer b = WithText("abcdef\ngh\nijklmn");
  // From column 6 of the last line the cursor lands at column 6 of the first; the rune move left
  // then makes 5 the column to keep.
  b.CursorUp(2, kCols, kRows);
  // A horizontal move sets the column that vertical moves aim for.
  b.CursorLeftRunes(1, kCols, kRows);
  ASSERT_EQ(b.Document().CursorPositionCol(), 5);
  b.CursorDown(1, kCols, kRows);
  EXPECT_EQ(b.Document().CursorPositionRow(), 1);
  // "gh" has only two columns, so the cursor stops at its end, yet the next move down returns to
  // 5.
  EXPECT_EQ(b.Document().CursorPositionCol(), 2);
  b.CursorDown(1, kCols, kRows);
  EXPECT_EQ(b.Document().CursorPositionRow(), 2);
  EXPECT_EQ(b.Document().CursorPositionCol(), 5);
}

TEST(Buffer, VerticalMovesStayOnTheFirstAndLastLine) {
  Buffer b = WithText("ab\ncd");
  b.CursorUp(1, kCols, kRows);
  EXPECT_EQ(b.CursorPosition(), 2);  // behind ab
  // Already on the first line, so the cursor stays instead of jumping to the start of the text.
  b.CursorUp(1, kCols, kRows);
  EXPECT_EQ(b.CursorPosition(), 2);
  b.CursorDown(5, kCols, kRows);
  EXPECT_EQ(b.CursorPosition(), 5);
}

TEST(Buffer, StartLineFollowsTheCursor) {
  Buffer b = WithText("1\n2\n3\n4\n5");
  EXPECT_EQ(b.StartLine(), 0);  // rows 80 tall
  b = Buffer();
  // Each "x\n" adds a line, so the cursor ends on row 4 and a window of 3 rows must begin at row
  // 2.
  for (int i = 0; i < 4; ++i) b.InsertTextMoveCursor("x\n", kCols, 3, false);
  EXPECT_EQ(b.Document().CursorPositionRow(), 4);
  EXPECT_EQ(b.StartLine(), 2);
  // Row 0 lies above the window, which scrolls back, hence the true result.
  EXPECT_TRUE(b.CursorUp(4, kCols, 3));
  EXPECT_EQ(b.StartLine(), 0);
}

TEST(Buffer, WrappedRowsCountForTheStartLine) {
  Buffer b;
  // 25 cells at a width of 10 fill rows 0 and 1 and leave five on row 2; with two rows visible,
  // the first is 2 - 2 + 1 = 1.
  b.InsertTextMoveCursor(std::string(25, 'a'), 10, 2, false);
  EXPECT_EQ(b.DisplayCursorPosition(10), (Position{5, 2}));
  EXPECT_EQ(b.StartLine(), 1);
}

TEST(Buffer, UnknownSizeLeavesTheStartLineAlone) {
  Buffer b;
  // Text and cursor still change with no known size; only scrolling waits.
  b.InsertTextMoveCursor("/connect 127.0.0.1 7654", 0, 0, true);
  EXPECT_EQ(b.StartLine(), 0);
  EXPECT_EQ(b.CursorPosition(), 23);
}

TEST(Buffer, OverwriteReplacesRuneForRuneWithinTheLine) {
  Buffer b = WithText("abcdef\nxy");
  // The text has nine runes counting the line feed, so eight steps left leave the cursor at 1.
  b.CursorLeftRunes(8, kCols, kRows);  // after a
  b.InsertTextMoveCursor("XY", kCols, kRows, true);
  EXPECT_EQ(b.Text(), "aXYdef\nxy");
  b.InsertTextMoveCursor("1234567", kCols, kRows, true);
  EXPECT_EQ(b.Text(), "aXY1234567\nxy");  // never past the line feed
}

TEST(Buffer, InsertWithoutMovingLeavesTextAfterTheCursor) {
  Buffer b = WithText("ac");
  b.CursorLeft(1, kCols, kRows);
  b.InsertText("b", kCols, kRows, false);
  EXPECT_EQ(b.Text(), "abc");
  EXPECT_EQ(b.CursorPosition(), 1);
}

TEST(Buffer, NewLineCopiesTheMarginWhenAsked) {
  Buffer b = WithText("  ab");
  b.NewLine(kCols, kRows, true);
  EXPECT_EQ(b.Text(), "  ab\n  ");
  // Without the margin only the line feed is added, although the current line consists of two
  // spaces.
  b.NewLine(kCols, kRows, false);
  EXPECT_EQ(b.Text(), "  ab\n  \n");
}

TEST(Buffer, DocumentIsCachedAndCarriesTheLastKey) {
  Buffer b = WithText("ab");
  b.SetLastKeyStroke(Key::Left);
  // The pointer is used only until the insertion below, which makes the buffer rebuild the
  // document in place.
  const Document* first = &b.Document();
  EXPECT_EQ(first->LastKeyStroke(), Key::Left);
  EXPECT_EQ(first->Text(), "ab");
  b.InsertTextMoveCursor("c", kCols, kRows, false);
  EXPECT_EQ(b.Document().Text(), "abc");
  EXPECT_EQ(b.Document().CursorPosition(), 3);
}

TEST(Buffer, SetDocumentReplacesTextAndCursor) {
  Buffer b = WithText("old");
  b.SetDocument(Document("brand new", 5), kCols, kRows);
  EXPECT_EQ(b.Text(), "brand new");
  EXPECT_EQ(b.CursorPosition(), 5);
  EXPECT_EQ(b.PreferredColumn(), -1);
  // Source and target overlap here: the document passed in is the cache that SetDocument
  // overwrites, so this relies on its copy.
  b.SetDocument(b.Document(), kCols, kRows);  // its own snapshot
  EXPECT_EQ(b.Text(), "brand new");
}

TEST(Buffer, ShorterTextThanTheCursorIsAssertedAndLogged) {
  Buffer b = WithText("abc");
  // With assertions off (the default) the operation goes on.
  b.SetText("a", kCols, kRows);
  EXPECT_EQ(b.Text(), "a");
}

}  // namespace
}  // namespace tarvilo::prompt
