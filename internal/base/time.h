// Wall-clock instants and the text forms the system writes them in.
//
// `Time` holds seconds since the Unix epoch in 64 bits plus nanoseconds, so
// it spans year 1 (the never-set time, which is also the default value)
// through dates far past 2262, unlike std::chrono's nanosecond time points.
// Arithmetic saturates instead of overflowing. `Duration` is a signed count
// of nanoseconds (about +/-292 years).
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace vellicor::base {

using Duration = std::chrono::nanoseconds;

// The broken-down form of a time in some zone.
struct Civil {
  int64_t year = 1;
  int month = 1;  // 1-12
  int day = 1;    // 1-31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int32_t nanosecond = 0;
  int weekday = 1;         // 0 = Sunday
  int offset_seconds = 0;  // east of UTC
};

// Calendar arithmetic in the proleptic Gregorian calendar on day counts
// since 1970-01-01, for any year that fits, by the era arithmetic of
// H. Hinnant's calendar algorithms. Time breaks instants down with it and
// the cron search walks dates with it; inline, as that search is hot.

// a / b rounded toward negative infinity. REQUIRES: b != 0.
constexpr int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

constexpr bool IsLeap(int64_t year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// REQUIRES: 1 <= month <= 12.
constexpr int DaysIn(int64_t year, int month) {
  if (month == 2) return IsLeap(year) ? 29 : 28;
  return month == 4 || month == 6 || month == 9 || month == 11 ? 30 : 31;
}

// The day count of a date (month 1-12, day 1-31).
constexpr int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day) {
  year -= month <= 2;
  const int64_t era = FloorDiv(year, 400);
  const int64_t yoe = year - era * 400;
  const int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The date of a day count.
constexpr void CivilFromDays(int64_t days, int64_t* year, int* month, int* day) {
  days += 719468;
  const int64_t era = FloorDiv(days, 146097);
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *year = yoe + era * 400 + (*month <= 2);
}

// The weekday of a day count, 0 = Sunday (day 0 was a Thursday).
constexpr int WeekdayOf(int64_t days) {
  int64_t r = (days + 4) % 7;
  if (r < 0) r += 7;
  return static_cast<int>(r);
}

class Time {
 public:
  // Unix seconds of 0001-01-01T00:00:00Z.
  static constexpr int64_t kZeroUnix = -62135596800;

  constexpr Time() = default;
  static Time FromUnix(int64_t seconds, int64_t nanoseconds = 0);
  static Time FromSys(std::chrono::system_clock::time_point tp);
  // The UTC instant of a civil date and time (fields may be out of range; they
  // are normalised, as 31 April is 1 May).
  static Time FromCivilUTC(int64_t year, int month, int day, int hour, int minute, int second,
                           int64_t nanosecond = 0);
  // The current time of the system clock. Code that schedules work takes a
  // Clock instead, so that tests can control time.
  static Time Now();
  // The largest and smallest representable times.
  static Time Max();
  static Time Min();

  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }
  int64_t Unix() const { return sec_; }
  int32_t Nanosecond() const { return nsec_; }
  // Nanoseconds since the epoch, saturated to the int64 range.
  int64_t UnixNano() const;
  int64_t UnixMilli() const;
  std::chrono::system_clock::time_point ToSys() const;

  // Saturating arithmetic.
  Time Add(Duration d) const;
  Duration Sub(Time earlier) const;
  Time Truncate(Duration d) const;  // toward the zero time, as for whole seconds

  Civil UTC() const;
  // Broken down in the process's local zone (TZ), with its offset.
  Civil Local() const;

  friend auto operator<=>(const Time&, const Time&) = default;
  friend bool operator==(const Time&, const Time&) = default;

 private:
  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
};

inline Time operator+(Time t, Duration d) { return t.Add(d); }
inline Time operator-(Time t, Duration d) { return t.Add(-d); }
inline Duration operator-(Time a, Time b) { return a.Sub(b); }

// Saturating conversions and arithmetic of durations.
Duration SecondsToDuration(int64_t seconds);
Duration AddDurations(Duration a, Duration b);

// "2026-03-05T07:09:02.5Z": up to nine fraction digits, trailing zeros
// dropped, "Z" for UTC.
std::string FormatRFC3339(Time t);
// The same in the local zone with its offset ("+01:00", or "Z" at zero).
std::string FormatRFC3339Local(Time t);
// The same at a fixed offset east of UTC.
std::string FormatRFC3339Offset(Time t, int offset_seconds);
// Accepts "Z" or a numeric offset and any number of fraction digits.
Result<Time> ParseRFC3339(std::string_view text);

// The job database's time form: "2026-03-05 07:09:02.5 +0000 UTC". Text
// order equals time order.
std::string FormatStoreTime(Time t);
// Parses the store form; also accepts RFC 3339 and "YYYY-MM-DD HH:MM:SS"
// with optional fraction, as older writers left them.
Result<Time> ParseStoreTime(std::string_view text);

// "0s", "750ms", "1.5µs", "1m0.25s", "2h0m0s", "-3s".
std::string FormatDuration(Duration d);
// One or more decimal numbers, each with an optional fraction and a unit
// ("ns", "us", "µs", "μs", "ms", "s", "m", "h"), with an optional sign; a
// bare "0" is zero. Errors read "time: invalid duration %q" and the like.
Result<Duration> ParseDuration(std::string_view text);

// "2026/12/17 02:46:09" in local time: the prefix of every log line.
std::string FormatLogTime(Time t);

}  // namespace vellicor::base
