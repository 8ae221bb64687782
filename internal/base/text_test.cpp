/*
 * Checks the text helpers against literal inputs, mostly in tables whose loop prints the failing
 * input. The cases lean on the edges: invalid and truncated UTF-8, controls, embedded NULs and the
 * limits of int64_t. Non-ASCII text is spelled as hex escapes, so the exact bytes are visible.
 */
#include "internal/base/text.h"

#include <gtest/gtest.h>

namespace vellicor::base {
namespace {

TEST(Quote, Table) {
  struct Case {
    // Held as std::string because one case has a NUL inside; built from a plain literal it would
    // end there, hence the explicit length of 5.
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nnext\ttab\rcr", R"("line\nnext\ttab\rcr")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x07\x1b[31m\x7f", R"("\x07\x1b[31m\x7f")"},
      {"caf\xc3\xa9 \xe2\x80\x94 \xe6\x97\xa5\xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x80\x94 \xe6\x97\xa5\xf0\x9f\x98\x80\""},
      {"bad\xff\xfe", R"("bad\xff\xfe")"},
      {"trunc\xe2\x80", R"("trunc\xe2\x80")"},
      {"\xc2\x85", R"("\u0085")"},      // C1 control
      {"\xc2\xa0", R"("\u00a0")"},      // no-break space is not printable
      {"\xe2\x80\x8b", R"("\u200b")"},  // zero-width space (format)
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(EscapeMarkup, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"plain caf\xc3\xa9", "plain caf\xc3\xa9"},
      {"a&b", "a&amp;b"},
      {"&amp;", "&amp;amp;"},  // escaped twice, not taken as a reference
      {"<script>", "&lt;script&gt;"},
      {R"(x" onclick='y')", "x&#34; onclick=&#39;y&#39;"},
      {"tab\tlf\ncr\r", "tab&#x9;lf&#xA;cr&#xD;"},
      {std::string("nul\0x", 5), std::string("nul\0x", 5)},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeMarkup(c.in), c.want) << c.in;
}

TEST(SanitizeForTerminal, ReplacesControlsKeepsUTF8) {
  // Only the escape byte is replaced; the rest of the sequence stays as harmless-looking plain
  // text.
  EXPECT_EQ(SanitizeForTerminal("job\x1b[2Jname"), "job?[2Jname");
  // The literal is broken up because a hex escape takes in every hex digit that follows, and "b"
  // and "c" are hex digits.
  EXPECT_EQ(SanitizeForTerminal("a\x7f"
                                "b\xc2\x9b"
                                "c"),
            "a?b?c");
  // The dash contains the bytes 80 and 94, which lie in the C1 range; it survives because the
  // check is made on decoded runes, not on bytes.
  EXPECT_EQ(SanitizeForTerminal("\xff ok \xe2\x80\x94"), "? ok \xe2\x80\x94");
  EXPECT_EQ(SanitizeForTerminal("tab\tnl\n"), "tab?nl?");
}

TEST(UTF8, DecodeAndSanitize) {
  EXPECT_TRUE(ValidUTF8("h\xc3\xa9llo"));
  EXPECT_FALSE(ValidUTF8("\xc0\x80"));          // overlong
  EXPECT_FALSE(ValidUTF8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(ValidUTF8("\xf4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_TRUE(ValidUTF8("\xef\xbf\xbd"));       // a real U+FFFD is valid
  EXPECT_EQ(SanitizeUTF8("a\xffz"), "a\xef\xbf\xbdz");
  // Four bytes would hold the first dash and one byte of the second, so the cut falls back to
  // three.
  EXPECT_EQ(TruncateUTF8("\xe2\x80\x94\xe2\x80\x94", 4), "\xe2\x80\x94");
}

TEST(Strings, Helpers) {
  EXPECT_EQ(TrimSpace("  a b \n"), "a b");
  EXPECT_TRUE(EqualFold("Backup", "bACKUP"));
  EXPECT_FALSE(EqualFold("backup", "backups"));
  // Adjacent separators keep the empty piece between them, unlike Fields, which skips runs.
  EXPECT_EQ(Split("a,,b", ','), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(JoinStrings({"a", "b"}, ", "), "a, b");
}

// The table includes both ends of the int64_t range and the first value past the upper one.
// Doubled signs, surrounding spaces and trailing characters must all be refused, not partly read.
TEST(ParseInt, OneSignAndDigits) {
  const struct {
    const char* text;
    std::optional<int64_t> want;
  } cases[] = {
      {"7654", 7654},
      {"+5", 5},
      {"-5", -5},
      {"0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"+-5", std::nullopt},
      {"-+5", std::nullopt},
      {"++5", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"5x", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseInt(c.text), c.want) << c.text;
}

TEST(Strings, FieldsSplitAtRunsOfWhiteSpace) {
  // The views point into a string literal, which lives for the whole program, so comparing them
  // after the call is fine.
  EXPECT_EQ(Fields("  /run \t nightly  backup "),
            (std::vector<std::string_view>{"/run", "nightly", "backup"}));
  EXPECT_TRUE(Fields(" \t ").empty());
}

}  // namespace
}  // namespace vellicor::base
