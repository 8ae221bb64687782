/*
 * Checks the text helpers against fixed inputs, mostly at their edges: exact widths, empty text,
 * invalid bytes and numbers out of range.
 */
#include "internal/cli/text.h"

#include <gtest/gtest.h>
#include <time.h>

#include "internal/testutil/testutil.h"

namespace vellicor::cli {
namespace {

TEST(Text, TruncateCountsCodePoints) {
  const std::string forty(40, 'a');
  struct Case {
    std::string in;
    int width;
    std::string want;
  };
  // Forty characters fit a width of 40 unchanged; one more leaves 39 and the ellipsis. The
  // accented and Japanese rows would fail if bytes were counted.
  const Case cases[] = {
      {forty, 40, forty},
      {forty + "b", 40, std::string(39, 'a') + "…"},
      {"0123456789abcdef", 8, "0123456…"},
      {"ééééé", 4, "ééé…"},
      {"日本語", 3, "日本語"},
      {"", 8, ""},
  };
  for (const Case& tc : cases) EXPECT_EQ(Truncate(tc.in, tc.width), tc.want) << tc.in;
}

TEST(Text, Placeholders) {
  EXPECT_EQ(OrDash(""), "—");
  EXPECT_EQ(OrDash("cron"), "cron");
  EXPECT_EQ(YesNo(true), "yes");
  EXPECT_EQ(YesNo(false), "no");
}

TEST(Text, TimesAreLocal) {
  testutil::ScopedEnv tz("TZ", "Europe/Berlin");
  // Makes the C library take up the new TZ; Berlin is one hour ahead of UTC in December, so 14:39
  // becomes 15:39.
  tzset();
  const base::Time t = base::Time::FromCivilUTC(2026, 12, 2, 14, 39, 4);
  EXPECT_EQ(FormatShortTime(t), "12-02 15:39");
  EXPECT_EQ(FormatLongTime(t), "2026-12-02 15:39:04");
  EXPECT_EQ(FormatShortTime(base::Time()), "—");
}

TEST(Text, LowerCaseIsUnicode) {
  EXPECT_EQ(ToLower("Backup-DB"), "backup-db");
  EXPECT_EQ(ToLower("ÉTÉ Ünïcode"), "été ünïcode");
  // The literal is split because "\xffB" would be read as one hexadecimal escape.
  EXPECT_EQ(ToLower("a\xff"
                    "B"),
            "a\xff"
            "b");  // an invalid byte stays as it is
}

// U+0085 is two bytes but yields a single "?".
TEST(Text, CleanReplacesControls) { EXPECT_EQ(Clean("a\x1b[31mb\x07\x7f\u0085é"), "a?[31mb???é"); }

TEST(Text, ParseInt) {
  struct Case {
    const char* in;
    bool ok;
    long long v;
  };
  // The last row exceeds 64 bits.
  const Case cases[] = {
      {"42", true, 42}, {"-7", true, -7}, {"+7", true, 7},   {"", false, 0},
      {"4x", false, 0}, {" 4", false, 0}, {"+-4", false, 0}, {"99999999999999999999", false, 0}};
  for (const Case& tc : cases) {
    long long v = 0;
    EXPECT_EQ(ParseInt(tc.in, &v), tc.ok) << tc.in;
    if (tc.ok) {
      EXPECT_EQ(v, tc.v) << tc.in;
    }
  }
}

}  // namespace
}  // namespace vellicor::cli
