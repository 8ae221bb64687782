/*
 * Checks the text-measuring functions against hand-counted byte sequences. The shared table kTexts
 * drives three tests (forward counts, cluster iteration and backward rune offsets), so a new row
 * must hold for all of them. The other tests carry small inputs of their own, chosen for limits
 * such as a negative index, an empty text or a wide character at the edge. Texts are spelled as
 * escaped UTF-8 bytes so that malformed sequences can be written the same way as valid ones.
 */
#include "prompt/strings/strings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvilo::prompt::strings {
namespace {

struct TextCase {
  const char* name;
  // Built from a C string literal, so a NUL byte inside the text would cut the row short.
  std::string text;
  RuneNumber runes;
  GraphemeNumber clusters;
  Width width;
};

// Each row is one kind of text that terminals draw differently from a naive
// byte or rune count.
const std::vector<TextCase> kTexts = {
    {"empty", "", 0, 0, 0},
    {"ascii", "hello", 5, 5, 5},
    {"cjk wide", "\xe4\xb8\xad\xe6\x96\x87", 2, 2, 4},
    {"fullwidth latin", "\xef\xbc\xa1", 1, 1, 2},
    {"combining acute", "e\xcc\x81", 2, 1, 1},
    {"two combining marks", "a\xcc\x81\xcc\xa3", 3, 1, 1},
    {"hangul jamo syllable", "\xe1\x84\x80\xe1\x85\xa1", 2, 1, 2},
    {"emoji", "\xf0\x9f\x98\x80", 1, 1, 2},
    {"skin tone modifier", "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd", 2, 1, 2},
    {"zwj family", "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7", 5, 1,
     2},
    {"flag", "\xf0\x9f\x87\xaf\xf0\x9f\x87\xb5", 2, 1, 2},
    {"two flags", "\xf0\x9f\x87\xaf\xf0\x9f\x87\xb5\xf0\x9f\x87\xab\xf0\x9f\x87\xb7", 4, 2, 4},
    {"lone regional indicator", "\xf0\x9f\x87\xaf", 1, 1, 1},
    {"heart with emoji selector", "\xe2\x9d\xa4\xef\xb8\x8f", 2, 1, 2},
    {"keycap", "1\xef\xb8\x8f\xe2\x83\xa3", 3, 1, 2},
    {"tag sequence flag",
     "\xf0\x9f\x8f\xb4\xf3\xa0\x81\xa7\xf3\xa0\x81\xa2\xf3\xa0\x81\xb3\xf3\xa0\x81\xa3\xf3\xa0"
     "\x81\xb4\xf3\xa0\x81\xbf",
     7, 1, 2},
    {"control characters", "\x01\x1b\x7f", 3, 3, 0},
    {"c1 control", "\xc2\x9b", 1, 1, 0},
    {"line feed", "a\nb", 3, 3, 2},
    {"crlf is one cluster", "\r\n", 2, 1, 0},
    {"tab", "\t", 1, 1, 0},
    {"invalid bytes", "a\xff\xfe", 3, 3, 3},
    {"truncated sequence", "\xe4\xb8", 2, 2, 2},
    {"mixed",
     "a\xe4\xb8\xad"
     "e\xcc\x81\xf0\x9f\x98\x80",
     5, 4, 6},
};

// The "mixed" row shows how the three counts part: a, a wide character, e plus an accent, and an
// emoji make 5 runes, 4 clusters and 1 + 2 + 1 + 2 = 6 cells.
TEST(Strings, CountsAndWidths) {
  for (const TextCase& c : kTexts) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RuneCountInString(c.text), c.runes);
    EXPECT_EQ(GraphemeCountInString(c.text), c.clusters);
    EXPECT_EQ(GetWidth(c.text), c.width);
  }
}

// Walks with GraphemeIterator alone, without the ASCII run shortcut that GraphemeCountInString and
// GetWidth take, so both routes have to give the table's numbers.
TEST(Strings, ClustersCoverTheTextExactly) {
  for (const TextCase& c : kTexts) {
    SCOPED_TRACE(c.name);
    GraphemeIterator it(c.text);
    ByteNumber next = 0;
    RuneNumber runes = 0;
    Width width = 0;
    for (Cluster cl; it.Next(&cl);) {
      EXPECT_EQ(cl.offset, next);
      // ClusterWidth works the width out again from the cluster's bytes, rune by rune, while the
      // iterator may have used its fast path for simple characters.
      EXPECT_EQ(ClusterWidth(std::string_view(c.text).substr(cl.offset, cl.size)), cl.width);
      next += cl.size;
      runes += cl.runes;
      width += cl.width;
    }
    // Equal offsets alone would not notice a walk that stops early; the end position does.
    EXPECT_EQ(next, static_cast<ByteNumber>(c.text.size()));
    EXPECT_EQ(runes, c.runes);
    EXPECT_EQ(width, c.width);
  }
}

// The text splits into a, CR LF, b and LF. CR LF counts as one line end, hence four flags and not
// five.
TEST(Strings, LineFeedClusters) {
  GraphemeIterator it("a\r\nb\n");
  std::vector<bool> line_feeds;
  for (Cluster c; it.Next(&c);) line_feeds.push_back(c.line_feed);
  EXPECT_EQ(line_feeds, (std::vector<bool>{false, true, false, true}));
}

// The accent U+0301 has no width of its own, while 0x1B and 0x9B are C0 and C1 controls, which are
// forced to 0 before utf8proc is asked.
TEST(Strings, RuneWidth) {
  EXPECT_EQ(GetRuneWidth('a'), 1);
  EXPECT_EQ(GetRuneWidth(0x4E2D), 2);
  EXPECT_EQ(GetRuneWidth(0x0301), 0);
  EXPECT_EQ(GetRuneWidth(0x1B), 0);
  EXPECT_EQ(GetRuneWidth(0x9B), 0);
}

TEST(Strings, RuneIndexNthGrapheme) {
  // The literal is split because a hex escape takes in every hex digit that follows, and a and b
  // are hex digits.
  const std::string text =
      "e\xcc\x81"
      "ab";  // é (2 runes), a, b
  EXPECT_EQ(RuneIndexNthGrapheme(text, 0), 0);
  EXPECT_EQ(RuneIndexNthGrapheme(text, -1), 0);
  EXPECT_EQ(RuneIndexNthGrapheme(text, 1), 2);
  // The accented e gives 2 runes and uses up one cluster; the remaining one is taken from the
  // ASCII run "ab", giving 2 + 1 = 3.
  EXPECT_EQ(RuneIndexNthGrapheme(text, 2), 3);
  EXPECT_EQ(RuneIndexNthGrapheme(text, 9), 4);
}

// For column 1 of the wide text, the walk reaches the second cluster at column 2, sees that it has
// passed the target and returns the start of the previous cluster, 0. In the accented case the
// mark adds a rune but no cell, so column 1 is x at rune 2.
TEST(Strings, RuneIndexNthColumn) {
  const std::string wide = "\xe4\xb8\xad\xe6\x96\x87";  // two wide characters
  struct Case {
    std::string text;
    Width column;
    RuneNumber index;
  };
  const std::vector<Case> cases = {
      {wide, 0, 0}, {wide, 1, 0}, {wide, 2, 1},  {wide, 3, 2},  // inside the last: the end
      {wide, 4, 2}, {wide, 9, 2}, {"abc", 1, 1}, {"abc", 5, 3}, {"e\xcc\x81x", 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column);
    EXPECT_EQ(RuneIndexNthColumn(c.text, c.column), c.index);
  }
}

// The wide character takes 3 bytes, so the rune starts are 0, 1 and 4, and the end is 5. Index 10
// is clamped to that end.
TEST(Strings, RuneOffset) {
  const std::string text =
      "a\xe4\xb8\xad"
      "b";
  EXPECT_EQ(RuneOffset(text, 0), 0);
  EXPECT_EQ(RuneOffset(text, 1), 1);
  EXPECT_EQ(RuneOffset(text, 2), 4);
  EXPECT_EQ(RuneOffset(text, 3), 5);
  EXPECT_EQ(RuneOffset(text, 10), 5);
}

// The last n runes must start where the first runes - n end. The malformed rows matter most here,
// since walking back has to split bad bytes just as reading forwards does.
TEST(Strings, RuneOffsetFromEndAgreesWithReadingForwards) {
  for (const TextCase& c : kTexts) {
    SCOPED_TRACE(c.name);
    for (RuneNumber n = 0; n <= c.runes; ++n) {
      EXPECT_EQ(RuneOffsetFromEnd(c.text, n), RuneOffset(c.text, c.runes - n)) << n;
    }
    EXPECT_EQ(RuneOffsetFromEnd(c.text, c.runes + 1), -1);
  }
  // Stepping back from the stray byte reaches the lead byte at 0, but that decodes to 3 bytes, not
  // 4, so the stray byte counts as its own rune at 3.
  const std::string stray = "\xe4\xb8\xad\x80";  // a wide character and a stray byte
  EXPECT_EQ(RuneOffsetFromEnd(stray, 1), 3);
  EXPECT_EQ(RuneOffsetFromEnd(stray, 2), 0);
}

TEST(Strings, LastIndexNotByte) {
  EXPECT_EQ(LastIndexNotByte("ab  ", ' '), 1);
  EXPECT_EQ(LastIndexNotByte("   ", ' '), -1);
  EXPECT_EQ(LastIndexNotByte("", ' '), -1);
  EXPECT_EQ(LastIndexNotByte("abc", ' '), 2);
}

TEST(Strings, TruncateToWidthKeepsWholeClusters) {
  // Starts at a value no width can have, so the first check fails unless the call stores one.
  Width w = -1;
  EXPECT_EQ(TruncateToWidth("abcdef", 4, &w), "abcd");
  EXPECT_EQ(w, 4);
  // A wide character that would straddle the limit is left out whole.
  EXPECT_EQ(TruncateToWidth("a\xe4\xb8\xad"
                            "b",
                            2, &w),
            "a");
  EXPECT_EQ(w, 1);
  EXPECT_EQ(TruncateToWidth("e\xcc\x81"
                            "x",
                            1, &w),
            "e\xcc\x81");
  // The flag is a single cluster of 2 cells, so a limit of 1 yields nothing, not one of its two
  // indicators.
  EXPECT_EQ(TruncateToWidth("\xf0\x9f\x87\xaf\xf0\x9f\x87\xb5", 1, &w), "");
  EXPECT_EQ(w, 0);
}

TEST(Strings, WhiteSpace) {
  for (char32_t r :
       {U' ', U'\t', U'\n', U'\r', U'\v', U'\f', U'\u0085', U'\u00a0', U'\u3000', U'\u2028'}) {
    EXPECT_TRUE(IsSpace(r)) << static_cast<int>(r);
  }
  // U+200B is a format character by its Unicode category, not a separator, despite being called a
  // zero width space.
  for (char32_t r : {U'a', U'\0', U'\x1b', U'\u200b'}) EXPECT_FALSE(IsSpace(r));
}

}  // namespace
}  // namespace tarvilo::prompt::strings
