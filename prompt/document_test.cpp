/*
 * Checks how a text with a cursor counted in runes is split into lines, words, rows and columns,
 * and where the text ends on a screen of a given width. Short checks build a Document directly or
 * through AtEnd and compare one query at a time, while larger groups walk a table under
 * SCOPED_TRACE so that a failure shows its case. The non-ASCII texts have different byte, rune,
 * cluster and cell counts, which keeps the units from being mixed up. The last test covers
 * bisect::Right by itself on a sorted list.
 */
#include "prompt/document.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "prompt/bisect/bisect.h"

namespace tarvilo::prompt {
namespace {

const std::string kWide = "\xe4\xb8\xad";  // one character two cells wide

// A document with the cursor at the end of `text`.
Document AtEnd(const std::string& text) { return Document(text, strings::RuneCountInString(text)); }

TEST(Document, SplitsAtTheCursor) {
  // Rune 4 lies between c and d, since a, b and the line feed take 0 to 2. The line feed counts as
  // text before the cursor but is in neither half of the current line.
  Document d("ab\ncd", 4);
  EXPECT_EQ(d.TextBeforeCursor(), "ab\nc");
  EXPECT_EQ(d.TextAfterCursor(), "d");
  EXPECT_EQ(d.CurrentLineBeforeCursor(), "c");
  EXPECT_EQ(d.CurrentLineAfterCursor(), "d");
  EXPECT_EQ(d.CurrentLine(), "cd");
  EXPECT_EQ(d.Lines(), (std::vector<std::string_view>{"ab", "cd"}));
  EXPECT_EQ(d.LineCount(), 2);
  EXPECT_EQ(Document().Lines(), (std::vector<std::string_view>{""}));
}

TEST(Document, RowsAndColumns) {
  // The cursor counts runes while col counts cells: two wide characters with the cursor at 2 give
  // column 4, and e with a combining accent takes two runes but one cell.
  struct Case {
    std::string text;
    RuneNumber cursor;
    int row;
    Width col;
    int end_row;
  };
  const std::vector<Case> cases = {
      {"", 0, 0, 0, 0},
      {"ab\ncd", 5, 1, 2, 1},
      {"ab\n", 3, 1, 0, 0},    // the end row is the line of the last rune, the line feed
      {"ab\ncd", 2, 0, 2, 1},  // a cursor on a line feed belongs to the line it ends
      {kWide + kWide, 2, 0, 4, 0},
      {"e\xcc\x81x", 2, 0, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Document d(c.text, c.cursor);
    EXPECT_EQ(d.CursorPositionRow(), c.row);
    EXPECT_EQ(d.CursorPositionCol(), c.col);
    EXPECT_EQ(d.TextEndPositionRow(), c.end_row);
  }
}

TEST(Document, TranslateRowColToIndexClamps) {
  // Counted in runes, the three lines start at 0, 3 and 6. The column argument is in cells, so
  // column 2 of the middle line is already past the wide character, at rune 4.
  Document d("ab\n" + kWide + "x\nlong line", 0);
  EXPECT_EQ(d.TranslateRowColToIndex(0, 1), 1);
  EXPECT_EQ(d.TranslateRowColToIndex(1, 1), 3);  // inside the wide character: its start
  EXPECT_EQ(d.TranslateRowColToIndex(1, 2), 4);
  // A column past the end stops at the line feed, rune 5, and does not run on into the next line.
  EXPECT_EQ(d.TranslateRowColToIndex(1, 99), 5);
  EXPECT_EQ(d.TranslateRowColToIndex(-3, 1), 1);
  // Row 7 is clamped to the last row, which starts at rune 6, and 6 + 4 = 10.
  EXPECT_EQ(d.TranslateRowColToIndex(7, 4), 10);
}

TEST(Document, ClusterMovesStopAtTheEnds) {
  // The literal is split because a hex escape swallows every hex digit after it, and a and b are
  // hex digits.
  Document d(
      "e\xcc\x81"
      "ab",
      2);  // after é
  // Results are offsets in runes, not positions. One cluster to the left covers both e and its
  // accent, hence -2.
  EXPECT_EQ(d.GetCursorLeftPosition(1), -2);
  EXPECT_EQ(d.GetCursorLeftPosition(9), -2);
  EXPECT_EQ(d.GetCursorRightPosition(1), 1);
  EXPECT_EQ(d.GetCursorRightPosition(9), 2);
  EXPECT_EQ(d.GetCursorRightPosition(-1), -2);
  // The rune variants ignore clusters, so one step left from 2 lands between e and its accent.
  EXPECT_EQ(d.GetCursorLeftPositionRunes(1), -1);
  EXPECT_EQ(d.GetCursorLeftPositionRunes(9), -2);
  EXPECT_EQ(d.GetCursorRightPositionRunes(9), 2);
  EXPECT_EQ(d.GetCursorRightPositionRunes(-1), -1);
  EXPECT_EQ(Document().GetCursorLeftPosition(1), 0);
  EXPECT_EQ(Document().GetCursorRightPosition(1), 0);
}

TEST(Document, Words) {
  EXPECT_EQ(AtEnd("git commit  ").GetWordBeforeCursorWithSpace(), "commit  ");
  EXPECT_EQ(AtEnd("   ").GetWordBeforeCursorWithSpace(), "   ");
  // This one returns an index and the next a distance back from the cursor: the cursor is at 7,
  // the word starts at 3, and 7 - 3 = 4.
  EXPECT_EQ(AtEnd("ab cd  ").FindStartOfPreviousWordWithSpace(), 3);
  EXPECT_EQ(AtEnd("ab cd  ").FindRuneNumberUntilStartOfPreviousWord(), 4);
  EXPECT_EQ(AtEnd("ab cd").FindStartOfPreviousWord(), 3);
  EXPECT_EQ(AtEnd("ab\ncd").FindStartOfPreviousWord(), 3);
  EXPECT_EQ(AtEnd("ab ").FindStartOfPreviousWord(), 3);  // directly after a space: empty word
  EXPECT_EQ(AtEnd("/jobs run,na").GetWordBeforeCursorUntilSeparator(" ,"), "na");
  // The separator is two bytes long, and the word has to begin after both of them.
  EXPECT_EQ(AtEnd("a\xc2\xb7"
                  "bc")
                .GetWordBeforeCursorUntilSeparator("\xc2\xb7"),
            "bc");
  EXPECT_EQ(AtEnd("ab cd").GetWordBeforeCursorUntilSeparator(""), "cd");
  // Leading spaces are counted along with the word, 2 + 3 = 5, and the space after it is not.
  EXPECT_EQ(Document("  foo bar", 0).FindRuneNumberUntilEndOfCurrentWord(), 5);
  EXPECT_EQ(Document("foo", 3).FindRuneNumberUntilEndOfCurrentWord(), 0);
}

TEST(Document, FirstWordOfLine) {
  EXPECT_EQ(AtEnd("  ab").FindStartOfFirstWordOfLine(), 2);
  EXPECT_EQ(Document("  ab", 2).FindStartOfFirstWordOfLine(), 2);  // back to the line start
  EXPECT_EQ(Document("  ab", 0).FindStartOfFirstWordOfLine(), 0);
  // The index counts from the start of the whole text, and the tab is skipped like a space.
  EXPECT_EQ(AtEnd("xy\n\tab c").FindStartOfFirstWordOfLine(), 4);
}

TEST(Document, DisplayPositions) {
  // The end is given as column, then row, both from 0. Each case goes through the free function
  // and through a Document with its cursor at the end, and the two must agree.
  struct Case {
    const char* name;
    std::string text;
    Width columns;
    Position end;
  };
  // Ten letters on ten columns already move the end to row 1, so a line feed after them leads to
  // row 2. The flag and the joined emoji are several runes each but wrap as one unit two cells
  // wide. With 0 columns nothing wraps.
  const std::vector<Case> cases = {
      {"empty", "", 10, {0, 0}},
      {"short", "abc", 10, {3, 0}},
      {"a filled row ends on the next", std::string(10, 'a'), 10, {0, 1}},
      {"filled row then line feed", std::string(10, 'a') + "\n", 10, {0, 2}},
      {"line feeds", "ab\ncd", 10, {2, 1}},
      // A wide character that would straddle the edge starts the next row, as
      // on the terminal.
      {"wide at the edge", std::string(9, 'a') + kWide, 10, {2, 1}},
      {"wide fills the row", std::string(8, 'a') + kWide, 10, {0, 1}},
      {"flag at the edge", std::string(9, 'a') + "\xf0\x9f\x87\xaf\xf0\x9f\x87\xb5", 10, {2, 1}},
      {"zwj at the edge",
       std::string(9, 'a') + "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9",
       10,
       {2, 1}},
      {"width not known yet", std::string(30, 'a'), 0, {30, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PositionAtEndOfString(c.text, c.columns), c.end);
    EXPECT_EQ(AtEnd(c.text).DisplayCursorPosition(c.columns), c.end);
  }
}

TEST(Document, PositionAtEndOfStringLine) {
  const std::string text = std::string(25, 'a');  // rows of 10, 10, 5
  // A full row ends at column 10 of that same row here, where PositionAtEndOfString gives column 0
  // of the next.
  EXPECT_EQ(PositionAtEndOfStringLine(text, 10, 0), (Position{10, 0}));
  EXPECT_EQ(PositionAtEndOfStringLine(text, 10, 1), (Position{10, 1}));
  EXPECT_EQ(PositionAtEndOfStringLine(text, 10, 2), (Position{5, 2}));
  EXPECT_EQ(PositionAtEndOfStringLine("ab\ncd\nef", 10, 1), (Position{2, 1}));
}

TEST(Bisect, Right) {
  // The result is the number of elements not greater than the value: 3 counts itself and gives 2,
  // and 6 gives 2 as well.
  const std::vector<std::int64_t> starts = {0, 3, 7};
  EXPECT_EQ(bisect::Right(starts, -1), 0);
  EXPECT_EQ(bisect::Right(starts, 0), 1);
  EXPECT_EQ(bisect::Right(starts, 3), 2);
  EXPECT_EQ(bisect::Right(starts, 6), 2);
  EXPECT_EQ(bisect::Right(starts, 9), 3);
}

}  // namespace
}  // namespace tarvilo::prompt
