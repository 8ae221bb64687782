/*
 * Converts instants and durations to and from civil fields and text. An instant is held as Unix
 * seconds plus nanoseconds from 0 to 999,999,999 that count forward, also before 1970. Formatting
 * goes through Breakdown to a Civil and then DateTime; parsing runs a Scanner over the text, fills
 * a Civil and turns it back into an instant with the offset subtracted. Much of the arithmetic
 * saturates at the largest or smallest value when it would overflow. Durations have their own
 * formatter and parser, built on integer nanoseconds.
 */
#include "internal/base/time.h"

#include <time.h>

#include <limits>

#include "internal/base/text.h"

namespace vellicor::base {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// Shifts by the offset first, then splits into days and seconds of the day. The division must
// round down: one second before 1970 is day -1 with remainder 86399, so 23:59:59, where plain C++
// division would give day 0 and a remainder of -1.
Civil Breakdown(int64_t sec, int32_t nsec, int offset) {
  Civil c;
  const int64_t local = sec + offset;
  const int64_t days = FloorDiv(local, 86400);
  const int64_t rem = local - days * 86400;
  CivilFromDays(days, &c.year, &c.month, &c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem % 3600 / 60);
  c.second = static_cast<int>(rem % 60);
  c.nanosecond = nsec;
  c.weekday = WeekdayOf(days);
  c.offset_seconds = offset;
  return c;
}

// Writes v as exactly `width` digits (v < 10^width).
void AppendDigits(std::string& out, int64_t v, int width) {
  // Limits width to 20. Digits are filled from the right, so a short value gets leading zeros: 7
  // at width 2 is "07". v must not be negative.
  char buf[20];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out.append(buf, static_cast<size_t>(width));
}

// ".5", ".000000001", or nothing for a whole second.
void AppendFraction(std::string& out, int32_t nsec) {
  // Zero must leave here, as it would stay divisible by ten in the loop below. For 20,000,000 the
  // loop drops seven zeros, leaving 2 at width 2, so ".02".
  if (nsec == 0) return;
  int width = 9;
  while (nsec % 10 == 0) {
    nsec /= 10;
    --width;
  }
  out += '.';
  AppendDigits(out, nsec, width);
}

// Times are formatted for every run row and every record of the API, so
// this is written out by hand rather than through a format string.
std::string DateTime(const Civil& c, char sep) {
  std::string out;
  out.reserve(40);
  if (c.year >= 0 && c.year <= 9999) {
    AppendDigits(out, c.year, 4);
  } else {
    // Here four is a minimum width, so year 12345 keeps its five digits and a negative year its
    // sign.
    out += fmt::format("{:04d}", c.year);
  }
  out += '-';
  AppendDigits(out, c.month, 2);
  out += '-';
  AppendDigits(out, c.day, 2);
  out += sep;
  AppendDigits(out, c.hour, 2);
  out += ':';
  AppendDigits(out, c.minute, 2);
  out += ':';
  AppendDigits(out, c.second, 2);
  AppendFraction(out, c.nanosecond);
  return out;
}

// A cursor over the text being parsed. Digits, Char and AnyOf consume input only when they
// succeed, so a caller can try one form after another at the same place; Fraction may already have
// taken the point when it fails. The text is viewed, not copied.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  bool Digits(int n, int64_t* out) {
    if (s_.size() < static_cast<size_t>(n)) return false;
    int64_t v = 0;
    for (int i = 0; i < n; ++i) {
      if (s_[i] < '0' || s_[i] > '9') return false;
      v = v * 10 + (s_[i] - '0');
    }
    s_.remove_prefix(n);
    *out = v;
    return true;
  }
  bool Char(char c) {
    if (s_.empty() || s_[0] != c) return false;
    s_.remove_prefix(1);
    return true;
  }
  bool AnyOf(std::string_view set, char* out) {
    if (s_.empty() || set.find(s_[0]) == std::string_view::npos) return false;
    *out = s_[0];
    s_.remove_prefix(1);
    return true;
  }
  // Fraction digits after a point, as nanoseconds; more than nine digits are
  // accepted and truncated.
  bool Fraction(int32_t* nsec) {
    // The fraction is optional: without a point this succeeds and leaves *nsec as it was.
    if (!Char('.') && !Char(',')) return true;
    int64_t v = 0;
    int n = 0;
    while (!s_.empty() && s_[0] >= '0' && s_[0] <= '9') {
      // Further digits are counted and consumed but not added, so v stays below 10^9 and fits an
      // int32_t.
      if (n < 9) v = v * 10 + (s_[0] - '0');
      ++n;
      s_.remove_prefix(1);
    }
    if (n == 0) return false;
    // Scales up to nanoseconds: ".5" has v = 5 and n = 1, and eight multiplications give
    // 500,000,000.
    for (int i = n; i < 9; ++i) v *= 10;
    *nsec = static_cast<int32_t>(v);
    return true;
  }
  std::string_view rest() const { return s_; }
  bool done() const { return s_.empty(); }
  void Skip(size_t n) { s_.remove_prefix(n); }

 private:
  std::string_view s_;
};

// The date, a separator from `seps`, the time of day and an optional
// fraction; validates the ranges.
bool ScanDateTime(Scanner& sc, std::string_view seps, Civil* c) {
  int64_t y, mo, d, h, mi, s;
  char sep;
  // The || chain runs left to right, so its order is the layout of the text, and the first
  // mismatch ends the scan.
  if (!sc.Digits(4, &y) || !sc.Char('-') || !sc.Digits(2, &mo) || !sc.Char('-') ||
      !sc.Digits(2, &d) || !sc.AnyOf(seps, &sep) || !sc.Digits(2, &h) || !sc.Char(':') ||
      !sc.Digits(2, &mi) || !sc.Char(':') || !sc.Digits(2, &s) || !sc.Fraction(&c->nanosecond)) {
    return false;
  }
  // The month is checked before DaysIn uses it. Digits cannot yield a negative number, so the time
  // fields need only upper bounds. A leap second, written as 60, is refused.
  if (mo < 1 || mo > 12 || d < 1 || d > DaysIn(y, static_cast<int>(mo)) || h > 23 || mi > 59 ||
      s > 59) {
    return false;
  }
  c->year = y;
  c->month = static_cast<int>(mo);
  c->day = static_cast<int>(d);
  c->hour = static_cast<int>(h);
  c->minute = static_cast<int>(mi);
  c->second = static_cast<int>(s);
  return true;
}

// "+hh:mm", "-hhmm" and the like; `colon` says whether the colon is required.
bool ScanOffset(Scanner& sc, bool colon, int* offset) {
  char sign;
  int64_t h, m;
  if (!sc.AnyOf("+-", &sign) || !sc.Digits(2, &h)) return false;
  if (colon && !sc.Char(':')) return false;
  // The colon is optional here, so the result is ignored on purpose.
  if (!colon) sc.Char(':');
  // "-05:30" gives -(5 * 3600 + 30 * 60) = -19800 seconds.
  if (!sc.Digits(2, &m) || h > 23 || m > 59) return false;
  *offset = static_cast<int>((h * 3600 + m * 60) * (sign == '-' ? -1 : 1));
  return true;
}

// Reads the fields as if they were UTC, then takes the offset away: 12:00 at +02:00 is 10:00 UTC.
Time FromCivilOffset(const Civil& c, int offset) {
  return Time::FromCivilUTC(c.year, c.month, c.day, c.hour, c.minute, c.second, c.nanosecond)
      .Add(SecondsToDuration(-offset));
}

}  // namespace

Time Time::FromUnix(int64_t seconds, int64_t nanoseconds) {
  Time t;
  // Moves whole seconds out of the nanoseconds, rounding down, so what is left is never negative:
  // -1 ns carries -1 second and leaves 999,999,999. The sign of the carry also tells which end an
  // overflow ran past.
  int64_t carry = FloorDiv(nanoseconds, kNanosPerSecond);
  int64_t sec;
  if (__builtin_add_overflow(seconds, carry, &sec)) return carry > 0 ? Max() : Min();
  t.sec_ = sec;
  t.nsec_ = static_cast<int32_t>(nanoseconds - carry * kNanosPerSecond);
  return t;
}

Time Time::FromSys(std::chrono::system_clock::time_point tp) {
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  // The whole count goes in as nanoseconds, and FromUnix splits it into seconds and the rest.
  return FromUnix(0, ns);
}

Time Time::FromCivilUTC(int64_t year, int month, int day, int hour, int minute, int second,
                        int64_t nanosecond) {
  // Normalise the month into the year first; the rest is plain arithmetic.
  int64_t m0 = static_cast<int64_t>(month) - 1;
  // Month 14 has m0 = 13, which adds a year and leaves 1, February; month 0 has m0 = -1, which
  // takes a year off and leaves 11, December.
  year += FloorDiv(m0, 12);
  m0 -= FloorDiv(m0, 12) * 12;
  // Counts from the first of the month, so a day out of range rolls over: January 32 is February
  // 1.
  const int64_t days = DaysFromCivil(year, m0 + 1, 1) + (day - 1);
  const int64_t secs = days * 86400 + int64_t{hour} * 3600 + int64_t{minute} * 60 + second;
  return FromUnix(secs, nanosecond);
}

Time Time::Now() { return FromSys(std::chrono::system_clock::now()); }

Time Time::Max() {
  Time t;
  t.sec_ = std::numeric_limits<int64_t>::max();
  t.nsec_ = 999'999'999;
  return t;
}

Time Time::Min() {
  Time t;
  t.sec_ = std::numeric_limits<int64_t>::min();
  // Nanoseconds count forward, so the earliest instant has none.
  t.nsec_ = 0;
  return t;
}

int64_t Time::UnixNano() const {
  int64_t out;
  // 64 bits of nanoseconds reach only about 292 years either side of 1970; outside that the result
  // is clamped, in the direction given by the sign of the seconds.
  if (__builtin_mul_overflow(sec_, kNanosPerSecond, &out) ||
      __builtin_add_overflow(out, int64_t{nsec_}, &out)) {
    return sec_ < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return out;
}

// Since nsec_ is never negative this rounds down: one nanosecond before 1970 is -1000 + 999 = -1.
int64_t Time::UnixMilli() const { return sec_ * 1000 + nsec_ / 1'000'000; }

std::chrono::system_clock::time_point Time::ToSys() const {
  // Goes through UnixNano and so shares its clamping; the cast is needed because the system
  // clock's tick may be coarser than a nanosecond.
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(Duration(UnixNano())));
}

Time Time::Add(Duration d) const {
  const int64_t ns = d.count();
  // Division truncates toward zero, so both parts have the sign of d. Added to nsec_, the
  // remainder lies between -10^9 and 2 * 10^9, so a single carry or borrow below is enough. Adding
  // -1 ns to a whole second borrows one and leaves 999,999,999.
  const int64_t dsec = ns / kNanosPerSecond;
  int64_t dnsec = ns % kNanosPerSecond;
  int64_t sec;
  if (__builtin_add_overflow(sec_, dsec, &sec)) return dsec > 0 ? Max() : Min();
  dnsec += nsec_;
  if (dnsec >= kNanosPerSecond) {
    if (__builtin_add_overflow(sec, int64_t{1}, &sec)) return Max();
    dnsec -= kNanosPerSecond;
  } else if (dnsec < 0) {
    if (__builtin_sub_overflow(sec, int64_t{1}, &sec)) return Min();
    dnsec += kNanosPerSecond;
  }
  Time t;
  t.sec_ = sec;
  t.nsec_ = static_cast<int32_t>(dnsec);
  return t;
}

Duration Time::Sub(Time earlier) const {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Compute in 128 bits, then saturate.
  const __int128 a = static_cast<__int128>(sec_) * kNanosPerSecond + nsec_;
  const __int128 b = static_cast<__int128>(earlier.sec_) * kNanosPerSecond + earlier.nsec_;
  const __int128 diff = a - b;
  if (diff > kMax) return Duration(kMax);
  if (diff < kMin) return Duration(kMin);
  return Duration(static_cast<int64_t>(diff));
}

Time Time::Truncate(Duration d) const {
  // Also keeps a zero away from the modulo below.
  if (d.count() <= 0) return *this;
  // Measured from the zero time, as whole seconds and days are.
  const __int128 since = static_cast<__int128>(sec_ - kZeroUnix) * kNanosPerSecond + nsec_;
  // The remainder is smaller in size than d, so it fits 64 bits again. Before the zero time it is
  // negative, and the result moves forward, toward that time.
  const __int128 rem = since % d.count();
  return Add(-Duration(static_cast<int64_t>(rem)));
}

Civil Time::UTC() const { return Breakdown(sec_, nsec_, 0); }

Civil Time::Local() const {
  const time_t t = static_cast<time_t>(sec_);
  struct tm tm;
  // localtime_r is asked only for the offset in force at this instant; Breakdown works out the
  // fields. If the conversion fails, UTC is used.
  if (localtime_r(&t, &tm) == nullptr) return UTC();
  return Breakdown(sec_, nsec_, static_cast<int>(tm.tm_gmtoff));
}

Duration SecondsToDuration(int64_t seconds) {
  int64_t ns;
  if (__builtin_mul_overflow(seconds, kNanosPerSecond, &ns)) {
    return seconds > 0 ? Duration::max() : Duration::min();
  }
  return Duration(ns);
}

Duration AddDurations(Duration a, Duration b) {
  int64_t out;
  if (__builtin_add_overflow(a.count(), b.count(), &out)) {
    // A sum can overflow only when both have the same sign, so the sign of b gives the direction.
    return b.count() > 0 ? Duration::max() : Duration::min();
  }
  return Duration(out);
}

std::string FormatRFC3339(Time t) { return FormatRFC3339Offset(t, 0); }

std::string FormatRFC3339Local(Time t) {
  Civil c = t.Local();
  return FormatRFC3339Offset(t, c.offset_seconds);
}

std::string FormatRFC3339Offset(Time t, int offset_seconds) {
  const Civil c = Breakdown(t.Unix(), t.Nanosecond(), offset_seconds);
  std::string out = DateTime(c, 'T');
  if (offset_seconds == 0) return out + "Z";
  // The sign is written separately, so the digits come from the absolute value: -19800 becomes
  // "-05:30".
  const int abs = offset_seconds < 0 ? -offset_seconds : offset_seconds;
  out += offset_seconds < 0 ? '-' : '+';
  AppendDigits(out, abs / 3600, 2);
  out += ':';
  AppendDigits(out, abs % 3600 / 60, 2);
  return out;
}

Result<Time> ParseRFC3339(std::string_view text) {
  Scanner sc(text);
  Civil c;
  int offset = 0;
  if (ScanDateTime(sc, "Tt", &c)) {
    if (sc.Char('Z') || sc.Char('z') || ScanOffset(sc, true, &offset)) {
      // Text left over after the zone is refused. With "Z" the offset is still 0.
      if (sc.done()) return FromCivilOffset(c, offset);
    }
  }
  return Unexpected(Errorf("parsing time {} as RFC 3339: invalid format", Quote(text)));
}

std::string FormatStoreTime(Time t) { return DateTime(t.UTC(), ' ') + " +0000 UTC"; }

// Accepts what FormatStoreTime writes and several looser forms. In "... +0000 UTC" the space and
// the offset without a colon are taken by the last branch, and the name after them is accepted.
Result<Time> ParseStoreTime(std::string_view text) {
  Scanner sc(text);
  Civil c;
  int offset = 0;
  if (ScanDateTime(sc, " Tt", &c)) {
    // A time without a zone is read as UTC.
    if (sc.done() || sc.Char('Z') || sc.Char('z')) {
      if (sc.done()) return FromCivilOffset(c, offset);
    } else if (ScanOffset(sc, true, &offset) && sc.done()) {
      return FromCivilOffset(c, offset);
    } else if (sc.Char(' ') && ScanOffset(sc, false, &offset)) {
      // An optional zone abbreviation follows the numeric offset.
      if (sc.done()) return FromCivilOffset(c, offset);
      // The name must be one non-empty word. It is not looked up: the numeric offset alone decides
      // the instant.
      if (sc.Char(' ') && !sc.rest().empty() && sc.rest().find(' ') == std::string_view::npos) {
        return FromCivilOffset(c, offset);
      }
    }
  }
  return Unexpected(Errorf("parsing time {}: invalid format", Quote(text)));
}

namespace {

// Writes v / 10^prec's fraction ("." and digits, trailing zeros dropped,
// nothing when zero) in front of *w; returns v / 10^prec.
uint64_t FormatFraction(char* buf, int* w, uint64_t v, int prec) {
  // Digits come out last first, and print stays false until one is not zero, which drops the
  // trailing zeros. For 1,200,000 at prec 6, five zeros are skipped, "2" and then "." are written,
  // and 1 is returned for the integer part.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[--*w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--*w] = '.';
  return v;
}

void FormatInt(char* buf, int* w, uint64_t v) {
  // The loop below writes nothing for zero, so it needs its own digit.
  if (v == 0) {
    buf[--*w] = '0';
    return;
  }
  while (v > 0) {
    buf[--*w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

std::string FormatDuration(Duration d) {
  char buf[40];
  // The text is built from the end of the buffer backwards, and w is the index of its first byte.
  // The longest result, -2562047h47m16.854775808s, takes 25 of the 40 bytes.
  int w = sizeof buf;
  const bool neg = d.count() < 0;
  // Negated as unsigned, because the most negative count has no positive counterpart in int64_t.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(d.count()) : static_cast<uint64_t>(d.count());
  if (u < static_cast<uint64_t>(kNanosPerSecond)) {
    // Below a second the largest fitting unit is used: 1.2ms, 750ns.
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      // Written backwards, so the second byte of the sign goes in before the first.
      buf[--w] = '\xb5';  // U+00B5 MICRO SIGN in UTF-8
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = FormatFraction(buf, &w, u, prec);
    FormatInt(buf, &w, u);
  } else {
    buf[--w] = 's';
    u = FormatFraction(buf, &w, u, 9);
    // Each step writes a unit letter and then its number, smallest unit first. For 5400 seconds
    // that gives 0 seconds, 30 minutes and 1 hour, read as "1h30m0s". Hours are not split into
    // days.
    FormatInt(buf, &w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      FormatInt(buf, &w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        FormatInt(buf, &w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

Result<Duration> ParseDuration(std::string_view orig) {
  auto invalid = [&] { return Unexpected(Errorf("time: invalid duration {}", Quote(orig))); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero, with or without a sign, is the one number accepted without a unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();

  // The magnitude may reach 2^63, one more than the largest positive count, so that the most
  // negative duration can be parsed; the sign is applied at the end.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  uint64_t total = 0;
  // Each pass takes a number and its unit and adds them up: "1h30m" is 3,600,000,000,000 +
  // 1,800,000,000,000 ns.
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Tested before multiplying, so that v * 10 plus a digit cannot wrap.
      if (v > (kLimit - 1) / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: digits beyond what fits are ignored.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        // Digits past the limit are still consumed, so that the unit is found after them, but
        // neither f nor scale changes.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t next = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (next > kLimit) {
          overflow = true;
          continue;
        }
        f = next;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // Refuses a lone point; "1.s" and ".5s" both pass.
    if (!pre && !post) return invalid();
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    if (u == 0) return Unexpected(Errorf("time: missing unit in duration {}", Quote(orig)));
    // The unit is everything up to the next digit or point, so in "1h 30m" it is "h " with the
    // space, which is unknown.
    const std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit;
    if (unit_text == "ns") {
      unit = 1;
    } else if (unit_text == "us" || unit_text == "\xc2\xb5s" || unit_text == "\xce\xbcs") {
      // Both ways to write the prefix are taken: the micro sign U+00B5 and the Greek letter mu,
      // U+03BC.
      unit = 1000;
    } else if (unit_text == "ms") {
      unit = 1'000'000;
    } else if (unit_text == "s") {
      unit = 1'000'000'000;
    } else if (unit_text == "m") {
      unit = 60'000'000'000;
    } else if (unit_text == "h") {
      unit = 3'600'000'000'000;
    } else {
      return Unexpected(
          Errorf("time: unknown unit {} in duration {}", Quote(unit_text), Quote(orig)));
    }
    // Checked by division, since the product itself could wrap.
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For "1.5h" f is 5 and scale is 10, so 5 * 360,000,000,000 adds 30 minutes. Anything below
      // a nanosecond is cut off.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    total += v;
    if (total > kLimit) return invalid();
  }
  // A total of 2^63 is allowed here and becomes the smallest int64_t; without the minus sign the
  // next line refuses it.
  if (neg) return Duration(static_cast<int64_t>(0 - total));
  if (total > kLimit - 1) return invalid();
  return Duration(static_cast<int64_t>(total));
}

std::string FormatLogTime(Time t) {
  // Local time in whole seconds; the fraction and the zone are left out.
  const Civil c = t.Local();
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

}  // namespace vellicor::base
