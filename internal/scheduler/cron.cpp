#include "internal/scheduler/cron.h"

#include <date/tz.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/text.h"

namespace vellicor::scheduler {
namespace {

using base::CivilFromDays;
using base::DaysFromCivil;
using base::DaysIn;
using base::Error;
using base::Errorf;
using base::FloorDiv;
using base::IsLeap;
using base::Result;
using base::Status;
using base::Time;
using base::Unexpected;
using base::WeekdayOf;

// date-tz counts years in 16 bits; instants are kept well inside that.
constexpr int64_t kMinUnix = Time::kZeroUnix - 366LL * 86400;  // late in year 0
constexpr char kZoneDir[] = "/usr/share/zoneinfo/";

constexpr int64_t kMaxUnix = DaysFromCivil(29999, 1, 1) * 86400;

// ---------------------------------------------------------------------------
// The rule at the end of a TZif file ("EST5EDT,M3.2.0,M11.1.0"): the zone's
// offsets after the last transition the file lists. Only rules with daylight
// saving time are kept; a fixed offset needs no rule.

struct RuleDate {
  char kind = 'M';  // 'J': day 1-365 without Feb 29; 'N': day 0-365; 'M': month.week.weekday
  int day = 0;
  int month = 0;
  int week = 0;
  int weekday = 0;
  int32_t time = 7200;  // seconds after local midnight; may be negative or past 24h
};

class PosixRule {
 public:
  static std::optional<PosixRule> Parse(std::string_view s) {
    PosixRule r;
    size_t i = 0;
    int32_t std_west;
    if (!Name(s, i) || !Offset(s, i, &std_west)) return std::nullopt;
    r.std_east_ = -std_west;
    if (i == s.size()) return std::nullopt;  // no summer time
    if (!Name(s, i)) return std::nullopt;
    r.dst_east_ = r.std_east_ + 3600;
    if (i < s.size() && s[i] != ',') {
      int32_t dst_west;
      if (!Offset(s, i, &dst_west)) return std::nullopt;
      r.dst_east_ = -dst_west;
    }
    if (i == s.size()) {
      // The rule POSIX leaves to the implementation; tzcode's default.
      r.start_ = RuleDate{'M', 0, 3, 2, 0, 7200};
      r.end_ = RuleDate{'M', 0, 11, 1, 0, 7200};
      return r;
    }
    if (s[i++] != ',' || !Date(s, i, &r.start_) || i >= s.size() || s[i++] != ',' ||
        !Date(s, i, &r.end_) || i != s.size()) {
      return std::nullopt;
    }
    return r;
  }

  CronZone::Period PeriodAt(int64_t t) const {
    struct Event {
      int64_t at;
      bool dst;
    };
    const int64_t year = YearOf(t);
    std::array<Event, 6> events;
    size_t n = 0;
    for (int64_t y = year - 1; y <= year + 1; ++y) {
      events[n++] = {Day(end_, y) * 86400 + end_.time - dst_east_, false};
      events[n++] = {Day(start_, y) * 86400 + start_.time - std_east_, true};
    }
    // Ends sort before starts at the same instant, so a rule that keeps
    // summer time all year never shows a gap of standard time.
    std::stable_sort(events.begin(), events.end(),
                     [](const Event& a, const Event& b) { return a.at < b.at; });
    CronZone::Period p{events[0].at, std::numeric_limits<int64_t>::max(), std_east_};
    for (const Event& e : events) {
      if (e.at <= t) {
        p.begin = e.at;
        p.offset = e.dst ? dst_east_ : std_east_;
      } else {
        p.end = e.at;
        break;
      }
    }
    return p;
  }

 private:
  // Civil (UTC) year of a Unix time.
  static int64_t YearOf(int64_t t) {
    int64_t year;
    int month, day;
    CivilFromDays(FloorDiv(t, 86400), &year, &month, &day);
    return year;
  }

  static int64_t Day(const RuleDate& d, int64_t y) {
    const int64_t jan1 = DaysFromCivil(y, 1, 1);
    switch (d.kind) {
      case 'J':
        return jan1 + d.day - 1 + (IsLeap(y) && d.day >= 60 ? 1 : 0);
      case 'N':
        return jan1 + d.day;
      default: {
        const int64_t first = DaysFromCivil(y, d.month, 1);
        int64_t day = first + (d.weekday - WeekdayOf(first) + 7) % 7 + (d.week - 1) * 7;
        while (day >= first + DaysIn(y, d.month)) day -= 7;
        return day;
      }
    }
  }

  static bool Name(std::string_view s, size_t& i) {
    const size_t start = i;
    if (i < s.size() && s[i] == '<') {
      const size_t close = s.find('>', i);
      if (close == std::string_view::npos || close == i + 1) return false;
      i = close + 1;
      return true;
    }
    while (i < s.size() && ((s[i] >= 'A' && s[i] <= 'Z') || (s[i] >= 'a' && s[i] <= 'z'))) ++i;
    return i - start >= 3;
  }

  static bool Number(std::string_view s, size_t& i, int max_digits, int* v) {
    const size_t start = i;
    *v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < size_t(max_digits)) {
      *v = *v * 10 + (s[i++] - '0');
    }
    return i > start;
  }

  // [+-]hh[:mm[:ss]], hours up to 167.
  static bool Offset(std::string_view s, size_t& i, int32_t* out) {
    int sign = 1;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) sign = s[i++] == '-' ? -1 : 1;
    int h, m = 0, sec = 0;
    if (!Number(s, i, 3, &h) || h > 167) return false;
    if (i < s.size() && s[i] == ':') {
      ++i;
      if (!Number(s, i, 2, &m) || m > 59) return false;
      if (i < s.size() && s[i] == ':') {
        ++i;
        if (!Number(s, i, 2, &sec) || sec > 59) return false;
      }
    }
    *out = sign * (h * 3600 + m * 60 + sec);
    return true;
  }

  static bool Date(std::string_view s, size_t& i, RuleDate* d) {
    if (i >= s.size()) return false;
    if (s[i] == 'J') {
      ++i;
      d->kind = 'J';
      if (!Number(s, i, 3, &d->day) || d->day < 1 || d->day > 365) return false;
    } else if (s[i] == 'M') {
      ++i;
      d->kind = 'M';
      if (!Number(s, i, 2, &d->month) || d->month < 1 || d->month > 12) return false;
      if (i >= s.size() || s[i++] != '.') return false;
      if (!Number(s, i, 1, &d->week) || d->week < 1 || d->week > 5) return false;
      if (i >= s.size() || s[i++] != '.') return false;
      if (!Number(s, i, 1, &d->weekday) || d->weekday > 6) return false;
    } else {
      d->kind = 'N';
      if (!Number(s, i, 3, &d->day) || d->day > 365) return false;
    }
    d->time = 7200;
    if (i < s.size() && s[i] == '/') {
      ++i;
      if (!Offset(s, i, &d->time)) return false;
    }
    return true;
  }

  int32_t std_east_ = 0;
  int32_t dst_east_ = 0;
  RuleDate start_;
  RuleDate end_;
};

// The rule text at the end of a version 2+ TZif file: the last line,
// between two newlines. Missing or unreadable: none.
std::optional<PosixRule> ReadRule(const std::string& zone_name) {
  auto data = base::ReadFileLimited(kZoneDir + zone_name, 1 << 20);
  if (!data) return std::nullopt;
  const std::string& s = *data;
  if (s.size() < 6 || s.compare(0, 4, "TZif") != 0 || s[4] < '2' || s.back() != '\n') {
    return std::nullopt;
  }
  const size_t nl = s.rfind('\n', s.size() - 2);
  if (nl == std::string::npos) return std::nullopt;
  return PosixRule::Parse(std::string_view(s).substr(nl + 1, s.size() - nl - 2));
}

}  // namespace

// ---------------------------------------------------------------------------

struct CronZone::Data {
  const date::time_zone* tz = nullptr;  // null for UTC
  std::optional<PosixRule> rule;
  int64_t rule_from = std::numeric_limits<int64_t>::max();  // the last listed transition
};

CronZone::CronZone(std::unique_ptr<Data> data, std::string name)
    : data_(std::move(data)), name_(std::move(name)) {}
CronZone::~CronZone() = default;

std::shared_ptr<const CronZone> CronZone::UTC() {
  static const std::shared_ptr<const CronZone> utc(new CronZone(std::make_unique<Data>(), "UTC"));
  return utc;
}

Result<std::shared_ptr<const CronZone>> CronZone::Load(std::string_view name) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<const CronZone>, std::less<>> loaded;
  if (name == "UTC") return UTC();
  {
    std::lock_guard<std::mutex> lock(mu);
    if (auto it = loaded.find(name); it != loaded.end()) return it->second;
  }
  auto data = std::make_unique<Data>();
  try {
    data->tz = date::locate_zone(name);
    // The period that reaches into the far future starts at the file's last
    // transition; past it the zone's own rule applies.
    const auto far = data->tz->get_info(date::sys_seconds(std::chrono::seconds(kMaxUnix)));
    data->rule_from = far.begin.time_since_epoch().count();
  } catch (const std::exception& e) {
    return Unexpected(Error(e.what()));
  }
  // The database named the zone, so the name is a path inside its folder.
  data->rule = ReadRule(std::string(name));
  std::shared_ptr<const CronZone> zone(new CronZone(std::move(data), std::string(name)));
  std::lock_guard<std::mutex> lock(mu);
  return loaded.emplace(std::string(name), std::move(zone)).first->second;
}

CronZone::Period CronZone::PeriodAt(int64_t unix) const {
  constexpr int64_t kForever = std::numeric_limits<int64_t>::max();
  if (data_->tz == nullptr) return {std::numeric_limits<int64_t>::min(), kForever, 0};
  const int64_t t = std::clamp(unix, kMinUnix, kMaxUnix);
  if (data_->rule && t >= data_->rule_from) {
    Period p = data_->rule->PeriodAt(t);
    p.begin = std::max(p.begin, data_->rule_from);
    return p;
  }
  const auto info = data_->tz->get_info(date::sys_seconds(std::chrono::seconds(t)));
  Period p{info.begin.time_since_epoch().count(), info.end.time_since_epoch().count(),
           static_cast<int32_t>(info.offset.count())};
  if (p.begin <= kMinUnix) p.begin = std::numeric_limits<int64_t>::min();
  if (p.end >= kMaxUnix) p.end = kForever;
  if (data_->rule && p.end > data_->rule_from) p.end = data_->rule_from;
  return p;
}

bool CronZone::IsRepeatedLocalTime(Time t) const {
  const Period here = PeriodAt(t.Unix());
  if (here.begin == std::numeric_limits<int64_t>::min()) return false;
  // Read the local time back, resolving a doubled one to its earlier
  // occurrence: only the period before this one can hold it.
  const Period before = PeriodAt(here.begin - 1);
  const int64_t local = t.Unix() + here.offset;
  const int64_t earlier = local - before.offset;
  return earlier >= before.begin && earlier < here.begin;
}

// ---------------------------------------------------------------------------
// Parsing

namespace {

struct FieldRange {
  int min;
  int max;
  const char* const* names;  // three-letter names for min..max, or null
};

constexpr const char* kMonthNames[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                       "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr const char* kWeekdayNames[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

constexpr FieldRange kMinute{0, 59, nullptr};
constexpr FieldRange kHour{0, 23, nullptr};
constexpr FieldRange kDay{1, 31, nullptr};
constexpr FieldRange kMonth{1, 12, kMonthNames};
constexpr FieldRange kWeekday{0, 6, kWeekdayNames};

bool AllDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Result<int> ParseValue(std::string_view text, const FieldRange& range, std::string_view item) {
  if (range.names != nullptr) {
    for (int i = 0; i <= range.max - range.min; ++i) {
      if (base::EqualFold(text, range.names[i])) return range.min + i;
    }
  }
  int v = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (!AllDigits(text) || ec != std::errc() || ptr != text.data() + text.size()) {
    return Unexpected(Errorf("invalid value {} in {}", base::Quote(text), base::Quote(item)));
  }
  return v;
}

struct ParsedField {
  uint64_t bits = 0;
  bool star = false;  // an item "*" or "?" without a step above 1
};

Status ParseItem(std::string_view item, const FieldRange& range, ParsedField& out) {
  const auto slash = base::Split(item, '/');
  if (slash.size() > 2) return Unexpected(Errorf("too many slashes in {}", base::Quote(item)));
  const auto dash = base::Split(slash[0], '-');
  if (dash.size() > 2) return Unexpected(Errorf("too many hyphens in {}", base::Quote(item)));
  int start, end, step = 1;
  bool star = false;
  if (dash[0] == "*" || dash[0] == "?") {
    if (dash.size() > 1) {
      return Unexpected(Errorf("a range cannot start with {} in {}", dash[0], base::Quote(item)));
    }
    start = range.min;
    end = range.max;
    star = true;
  } else {
    VL_ASSIGN_OR_RETURN(auto lo, ParseValue(dash[0], range, item));
    start = end = lo;
    if (dash.size() == 2) {
      VL_ASSIGN_OR_RETURN(auto hi, ParseValue(dash[1], range, item));
      end = hi;
    }
  }
  if (slash.size() == 2) {
    // Any positive step is allowed; one beyond the field's span only keeps
    // the start, so a huge one (even one too large for an int) is cut to a
    // size the loop below can add.
    auto s = ParseValue(slash[1], FieldRange{0, 0, nullptr}, item);
    if (!s && !AllDigits(slash[1])) return Unexpected(s.error());
    step = s ? std::min(*s, 64) : 64;
    if (step == 0)
      return Unexpected(Errorf("step must be a positive number in {}", base::Quote(item)));
    // "5/15" runs from 5 to the end of the field.
    if (!star && dash.size() == 1) end = range.max;
  }
  if (start < range.min) {
    return Unexpected(Errorf("beginning of range ({}) below minimum ({}) in {}", start, range.min,
                             base::Quote(item)));
  }
  if (end > range.max) {
    return Unexpected(
        Errorf("end of range ({}) above maximum ({}) in {}", end, range.max, base::Quote(item)));
  }
  if (start > end) {
    return Unexpected(Errorf("beginning of range ({}) beyond end of range ({}) in {}", start, end,
                             base::Quote(item)));
  }
  for (int v = start; v <= end; v += step) out.bits |= uint64_t{1} << v;
  if (star && step == 1) out.star = true;
  return {};
}

Result<ParsedField> ParseField(std::string_view field, const FieldRange& range) {
  ParsedField out;
  for (const std::string& item : base::Split(field, ',')) {
    VL_RETURN_IF_ERROR(ParseItem(item, range, out));
  }
  return out;
}

int NextBit(uint64_t mask, int from, int max) {
  if (from > max) return -1;
  const uint64_t rest = mask >> from;
  if (rest == 0) return -1;
  const int b = from + std::countr_zero(rest);
  return b <= max ? b : -1;
}

}  // namespace

Result<CronSchedule> CronSchedule::Parse(std::string_view expr,
                                         std::shared_ptr<const CronZone> zone) {
  if (!expr.empty() && expr[0] == '@') {
    return Unexpected(Errorf("descriptors such as {} are not accepted", base::Quote(expr)));
  }
  const auto fields = base::Fields(expr);
  if (fields.size() != 5) {
    return Unexpected(
        Errorf("expected exactly 5 fields, found {}: {}", fields.size(), base::Quote(expr)));
  }
  CronSchedule s;
  const FieldRange* ranges[] = {&kMinute, &kHour, &kDay, &kMonth, &kWeekday};
  ParsedField parsed[5];
  for (int i = 0; i < 5; ++i) {
    VL_ASSIGN_OR_RETURN(auto f, ParseField(fields[i], *ranges[i]));
    parsed[i] = f;
  }
  s.minutes_ = parsed[0].bits;
  s.hours_ = parsed[1].bits;
  s.days_ = parsed[2].bits;
  s.months_ = parsed[3].bits;
  s.weekdays_ = parsed[4].bits;
  s.day_star_ = parsed[2].star;
  s.weekday_star_ = parsed[4].star;
  s.zone_ = zone ? std::move(zone) : CronZone::UTC();
  return s;
}

// ---------------------------------------------------------------------------
// Next

struct CronSchedule::Cursor {
  int64_t year;
  int month;
  int day;
  int hour;
  int minute;

  static Cursor FromLocal(int64_t local) {
    const base::Civil c = Time::FromUnix(local).UTC();
    return {c.year, c.month, c.day, c.hour, c.minute};
  }
  int64_t ToLocal() const {
    return DaysFromCivil(year, month, day) * 86400 + int64_t{hour} * 3600 + int64_t{minute} * 60;
  }
  void NextDay() {
    hour = minute = 0;
    if (++day > DaysIn(year, month)) {
      day = 1;
      if (++month > 12) {
        month = 1;
        ++year;
      }
    }
  }
};

bool CronSchedule::DayMatches(int64_t year, int month, int day) const {
  const bool dom = (days_ >> day) & 1;
  const bool dow = (weekdays_ >> WeekdayOf(DaysFromCivil(year, month, day))) & 1;
  if (day_star_ || weekday_star_) return dom && dow;
  return dom || dow;
}

// Moves c to the first local minute at or after it that matches, in plain
// calendar arithmetic; false once the year passes limit_year.
bool CronSchedule::Search(Cursor& c, int64_t limit_year) const {
  constexpr uint64_t kAllWeekdays = 0x7F;
  for (;;) {
    if (c.year > limit_year) return false;
    if (!((months_ >> c.month) & 1)) {
      const int next = NextBit(months_, c.month + 1, 12);
      if (next < 0) {
        ++c.year;
        c.month = NextBit(months_, 1, 12);
      } else {
        c.month = next;
      }
      c.day = 1;
      c.hour = c.minute = 0;
      continue;
    }
    if (!DayMatches(c.year, c.month, c.day)) {
      if (weekdays_ == kAllWeekdays && (day_star_ || weekday_star_)) {
        // Only the day of the month decides: jump to its next value.
        const int next = NextBit(days_, c.day + 1, DaysIn(c.year, c.month));
        if (next > 0) {
          c.day = next;
          c.hour = c.minute = 0;
          continue;
        }
        c.day = DaysIn(c.year, c.month);
      }
      c.NextDay();
      continue;
    }
    if (!((hours_ >> c.hour) & 1)) {
      const int next = NextBit(hours_, c.hour + 1, 23);
      if (next < 0) {
        c.NextDay();
        continue;
      }
      c.hour = next;
      c.minute = 0;
    }
    if (!((minutes_ >> c.minute) & 1)) {
      const int next = NextBit(minutes_, c.minute + 1, 59);
      if (next < 0) {
        c.minute = 0;
        if (++c.hour > 23) c.NextDay();
        continue;
      }
      c.minute = next;
    }
    return true;
  }
}

Time CronSchedule::Next(Time from) const {
  if (from.Unix() < Time::kZeroUnix || from.Unix() >= kMaxUnix - 10LL * 366 * 86400) return Time();
  const CronZone& zone = *zone_;
  CronZone::Period p = zone.PeriodAt(from.Unix());
  const int64_t from_local = from.Unix() + p.offset;
  const int64_t limit_year = Cursor::FromLocal(from_local).year + 5;
  // The first whole minute strictly after `from` (its fraction included).
  int64_t start = FloorDiv(from_local, 60) * 60 + 60;
  for (;;) {
    Cursor c = Cursor::FromLocal(start);
    if (!Search(c, limit_year)) return Time();
    const int64_t local = c.ToLocal();
    // Only local times that this period's offset reaches are real instants;
    // a later match is looked for again in the next period.
    if (p.end == std::numeric_limits<int64_t>::max() || local - p.offset < p.end) {
      return Time::FromUnix(local - p.offset);
    }
    const int64_t boundary = p.end;
    p = zone.PeriodAt(boundary);
    const int64_t boundary_local = boundary + p.offset;
    start = -FloorDiv(-boundary_local, 60) * 60;  // whole minute at or after
  }
}

}  // namespace vellicor::scheduler
