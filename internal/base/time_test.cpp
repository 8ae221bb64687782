/*
 * Pins the text forms and the saturating arithmetic of Time and Duration, mostly as tables of
 * input and wanted output run in a loop. Formatted text is compared byte for byte, and a refused
 * duration by its exact error message. Instants are built with FromCivilUTC and Add and read back
 * through UTC, the formatters or the parsers, so a mistake in those builders shows up in several
 * tests at once. One test changes the process's time zone; the others work in UTC or at explicit
 * offsets.
 */
#include "internal/base/time.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "internal/testutil/testutil.h"

namespace vellicor::base {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Below one second a single unit carries the fraction; from one second up the value splits into
// hours, minutes and seconds, and zero parts after the first are kept, as in "2h0m0s". 60250 ms is
// one minute plus 0.25 s. INT64_MIN is here because its magnitude does not fit in an int64, so
// plain negation would overflow.
TEST(FormatDuration, Table) {
  struct Case {
    Duration d;
    std::string want;
  } cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(1500), "1.5\xc2\xb5s"},
      {milliseconds(750), "750ms"},
      {microseconds(1100), "1.1ms"},
      {seconds(1), "1s"},
      {milliseconds(1500), "1.5s"},
      {milliseconds(60250), "1m0.25s"},
      {minutes(10), "10m0s"},
      {minutes(90), "1h30m0s"},
      {hours(2), "2h0m0s"},
      {-seconds(3), "-3s"},
      {-milliseconds(1), "-1ms"},
      {nanoseconds(INT64_MAX), "2562047h47m16.854775807s"},
      {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

// The micro unit comes in two byte spellings, the micro sign (C2 B5) and the Greek mu (CE BC). The
// lowest value reaches one nanosecond further from zero than the highest, so the range check has
// to know the sign. The long 0.1h has more fraction digits than an int64 can hold and must still
// give exactly 6 minutes.
TEST(ParseDuration, Valid) {
  struct Case {
    std::string in;
    Duration want;
  } cases[] = {
      {"0", nanoseconds(0)},
      {"+0", nanoseconds(0)},
      {"-0", nanoseconds(0)},
      {"750ms", milliseconds(750)},
      {"1.5s", milliseconds(1500)},
      {"1m30s", seconds(90)},
      {"1h2m3s4ms5us6ns",
       hours(1) + minutes(2) + seconds(3) + milliseconds(4) + microseconds(5) + nanoseconds(6)},
      {"3\xc2\xb5s", microseconds(3)},
      {"3\xce\xbcs", microseconds(3)},
      {"-1.5h", -minutes(90)},
      {".5s", milliseconds(500)},
      {"1.s", seconds(1)},
      {"100ms", milliseconds(100)},
      {"9223372036854775807ns", nanoseconds(INT64_MAX)},
      {"-9223372036854775808ns", nanoseconds(INT64_MIN)},
      {"0.100000000000000000000h", minutes(6)},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(ParseDuration, Invalid) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      {"1s2", R"(time: missing unit in duration "1s2")"},
      {" 1s", R"(time: invalid duration " 1s")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

// The last check ties kZeroUnix to the calendar code: if the constant and the day count of 1
// January of year 1 disagreed, it would fail.
TEST(Time, ZeroValueIsYearOne) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(FormatRFC3339(zero), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatStoreTime(zero), "0001-01-01 00:00:00 +0000 UTC");
  EXPECT_EQ(Time::FromCivilUTC(1, 1, 1, 0, 0, 0), zero);
}

// 2400 is a leap year because 400 divides it, and it lies beyond what an int64 of nanoseconds
// since 1970 can reach.
TEST(Time, FarFutureAndSaturation) {
  const Time t = Time::FromCivilUTC(2400, 2, 29, 12, 0, 0);
  EXPECT_EQ(FormatRFC3339(t), "2400-02-29T12:00:00Z");
  // The longest interval still lands on a representable time.
  const Time later = t.Add(SecondsToDuration(9223372036));
  // 9223372036 is the largest count of whole seconds that fits in a Duration, so a wrapped sum
  // would land before t.
  EXPECT_GT(later, t);
  EXPECT_EQ(Time::Max().Add(hours(1)), Time::Max());
  EXPECT_EQ(Time::Min().Add(-hours(1)), Time::Min());
  // The distance from year 1 to Max is far more than 292 years, so the difference clamps.
  EXPECT_EQ(Time::Max().Sub(Time()), Duration::max());
  EXPECT_EQ(SecondsToDuration(INT64_MAX), Duration::max());
  EXPECT_EQ(AddDurations(Duration::max(), seconds(1)), Duration::max());
}

// The years sit on the edges of the calendar arithmetic: 1600 and 2000 are leap years while 100
// and 2100 are not, 1969 has negative Unix seconds with a positive nanosecond part, and 2262 and
// 2263 straddle the int64 nanosecond limit. January and February count as part of the previous
// year in DaysFromCivil. Day 28 exists in every month.
TEST(Time, CivilRoundTrip) {
  for (int64_t year : {1, 4, 100, 1600, 1969, 1970, 2000, 2026, 2100, 2262, 2263, 9999}) {
    for (int month : {1, 2, 3, 12}) {
      const Time t = Time::FromCivilUTC(year, month, 28, 23, 59, 58, 123);
      const Civil c = t.UTC();
      EXPECT_EQ(c.year, year);
      EXPECT_EQ(c.month, month);
      EXPECT_EQ(c.day, 28);
      EXPECT_EQ(c.hour, 23);
      EXPECT_EQ(c.second, 58);
      EXPECT_EQ(c.nanosecond, 123);
    }
  }
  EXPECT_EQ(Time::FromCivilUTC(2026, 12, 17, 0, 0, 0).UTC().weekday, 4);  // a Thursday
  EXPECT_EQ(Time::FromCivilUTC(2026, 4, 31, 0, 0, 0), Time::FromCivilUTC(2026, 5, 1, 0, 0, 0));
  // A month past 12 carries into the year in the same way.
  EXPECT_EQ(Time::FromCivilUTC(2026, 13, 1, 0, 0, 0), Time::FromCivilUTC(2027, 1, 1, 0, 0, 0));
}

// 120'000'000 ns prints as .12, since only leading zeros of the fraction matter. The offset of
// -19800 seconds is -05:30, and 07:09:02 less 5 h 30 min is 01:39:02.
TEST(RFC3339, FormatTable) {
  const Time base = Time::FromCivilUTC(2026, 3, 5, 7, 9, 2);
  struct Case {
    Time t;
    int offset;
    std::string want;
  } cases[] = {
      {base, 0, "2026-03-05T07:09:02Z"},
      {base.Add(milliseconds(500)), 0, "2026-03-05T07:09:02.5Z"},
      {base.Add(nanoseconds(1)), 0, "2026-03-05T07:09:02.000000001Z"},
      {base.Add(nanoseconds(120'000'000)), 0, "2026-03-05T07:09:02.12Z"},
      {base, 3600, "2026-03-05T08:09:02+01:00"},
      {base, -5 * 3600 - 1800, "2026-03-05T01:39:02-05:30"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatRFC3339Offset(c.t, c.offset), c.want);
}

// An empty want means the text must be refused. The parser does not normalise as FromCivilUTC
// does, so 30 February and hour 24 are errors. A tenth fraction digit is accepted but does not
// change the nanoseconds.
TEST(RFC3339, ParseTable) {
  const Time base = Time::FromCivilUTC(2026, 3, 5, 7, 9, 2);
  struct Case {
    std::string in;
    std::optional<Time> want;
  } cases[] = {
      {"2026-03-05T07:09:02Z", base},
      {"2026-03-05T07:09:02.5Z", base.Add(milliseconds(500))},
      {"2026-03-05T08:09:02+01:00", base},
      {"2026-03-05T07:09:02.1234567891Z", base.Add(nanoseconds(123456789))},
      {"0001-01-01T00:00:00Z", Time()},
      {"2026-03-05 07:09:02Z", std::nullopt},
      {"2026-02-30T00:00:00Z", std::nullopt},
      {"2026-03-05T07:09:02", std::nullopt},
      {"2026-03-05T07:09:02Zjunk", std::nullopt},
      {"2026-03-05T24:00:00Z", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseRFC3339(c.in);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.in;
      EXPECT_EQ(*got, *c.want) << c.in;
    } else {
      EXPECT_FALSE(got.has_value()) << c.in;
    }
  }
}

TEST(RFC3339, LocalUsesTheZoneOffset) {
  testutil::ScopedEnv tz("TZ", "America/New_York");
  // The C library has to reread TZ after it is set, before any local conversion. New York is four
  // hours behind UTC in July, so noon becomes 08:00.
  tzset();
  const Time t = Time::FromCivilUTC(2026, 7, 1, 12, 0, 0);
  EXPECT_EQ(FormatRFC3339Local(t), "2026-07-01T08:00:00-04:00");
  EXPECT_EQ(FormatLogTime(t), "2026/07/01 08:00:00");
}

// The text order rests on the byte after the seconds: a space (0x20) sorts before a dot (0x2E).
TEST(StoreTime, FormatParseAndTextOrder) {
  const Time whole = Time::FromCivilUTC(2026, 3, 5, 7, 9, 2);
  const Time half = whole.Add(milliseconds(500));
  EXPECT_EQ(FormatStoreTime(whole), "2026-03-05 07:09:02 +0000 UTC");
  EXPECT_EQ(FormatStoreTime(half), "2026-03-05 07:09:02.5 +0000 UTC");
  // A whole second sorts before any fraction of the same second.
  EXPECT_LT(FormatStoreTime(whole), FormatStoreTime(half));
  EXPECT_LT(FormatStoreTime(half), FormatStoreTime(whole.Add(seconds(1))));
  // Year 1 and 2300 show that the round trip does not pass through int64 nanoseconds.
  for (const Time t : {whole, half, Time(), Time::FromCivilUTC(2300, 1, 1, 0, 0, 0, 7)}) {
    auto back = ParseStoreTime(FormatStoreTime(t));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, t);
  }
  EXPECT_EQ(*ParseStoreTime("2026-03-05 07:09:02"), whole);
  EXPECT_EQ(*ParseStoreTime("2026-03-05T08:09:02+01:00"), whole);
  // Text without a zone is read as UTC; with one, the numeric offset decides the instant, so
  // 08:09:02 at +0100 is 07:09:02 UTC.
  EXPECT_EQ(*ParseStoreTime("2026-03-05 08:09:02 +0100 CET"), whole);
  EXPECT_FALSE(ParseStoreTime("yesterday").has_value());
  EXPECT_FALSE(ParseStoreTime("2026-03-05 07:09:02 +0000 UTC extra").has_value());
}

}  // namespace
}  // namespace vellicor::base
