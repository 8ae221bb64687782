/*
 * Checks the parser's refusal texts, steps that overrun their field, zone loading and the search
 * for the next fire time. The search is compared with a slow second implementation: BruteNext
 * walks forward minute by minute, reads each instant through date-tz and tests it with FieldHas
 * and Unrestricted, none of which use CronSchedule or CronZone. A change to the meaning of an
 * expression therefore has to be made on both sides. The draws come from a fixed seed, so a
 * failing combination turns up again on the next run.
 */
#include "internal/scheduler/cron.h"

#include <date/tz.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "internal/base/text.h"
#include "internal/scheduler/schedule.h"

namespace vellicor::scheduler {
namespace {

using base::Time;

TEST(CronSchedule, ParserRefusals) {
  const struct {
    const char* expr;
    const char* want;
  } cases[] = {
      {"* * * *", "expected exactly 5 fields, found 4: \"* * * *\""},
      {"0 * * * * *", "expected exactly 5 fields, found 6: \"0 * * * * *\""},
      {"@hourly", "descriptors such as \"@hourly\" are not accepted"},
      {"60 * * * *", "end of range (60) above maximum (59) in \"60\""},
      {"* 24 * * *", "end of range (24) above maximum (23) in \"24\""},
      {"* * 0 * *", "beginning of range (0) below minimum (1) in \"0\""},
      {"* * * 13 *", "end of range (13) above maximum (12) in \"13\""},
      {"* * * * 7", "end of range (7) above maximum (6) in \"7\""},
      {"* 5-3 * * *", "beginning of range (5) beyond end of range (3) in \"5-3\""},
      {"*/0 * * * *", "step must be a positive number in \"*/0\""},
      {"* * * FOO *", "invalid value \"FOO\" in \"FOO\""},
      {"* * * * MONDAY", "invalid value \"MONDAY\" in \"MONDAY\""},
      {"* * * JAN-MON *", "invalid value \"MON\" in \"JAN-MON\""},
      {"1,,2 * * * *", "invalid value \"\" in \"\""},
      {"1-2-3 * * * *", "too many hyphens in \"1-2-3\""},
      {"*/2/3 * * * *", "too many slashes in \"*/2/3\""},
      {"*-5 * * * *", "a range cannot start with * in \"*-5\""},
      {"+5 * * * *", "invalid value \"+5\" in \"+5\""},
      {"99999999999 * * * *", "invalid value \"99999999999\" in \"99999999999\""},
  };
  for (const auto& c : cases) {
    // Only the syntax matters here, so the zone may be null; a schedule built this way must not be
    // asked for zone(), which dereferences it.
    auto s = CronSchedule::Parse(c.expr, nullptr);
    ASSERT_FALSE(s.has_value()) << c.expr;
    EXPECT_EQ(s.error().message(), c.want) << c.expr;
  }
  // A date that never comes, such as 30 February, is still valid syntax, and weekday and month
  // names are accepted in any case.
  for (const char* ok : {"0 9 * * MON-FRI", " 0\t9 * * mon-fri ", "*/5 * * * *", "? ? ? ? ?",
                         "0 0 30 2 *", "59 23 31 12 6", "0-59/59 */23 1/30 DEC sun,SAT"}) {
    EXPECT_TRUE(CronSchedule::Parse(ok, nullptr).has_value()) << ok;
  }
}

// A step of any size is allowed; past the field's span only the start is
// left.
TEST(CronSchedule, StepsBeyondTheFieldKeepOnlyTheStart) {
  auto utc = CronZone::Load("UTC");
  ASSERT_TRUE(utc.has_value());
  const Time from = base::ParseRFC3339("2026-06-15T12:00:30Z").value();
  struct Case {
    const char* expr;
    const char* want;
  } cases[] = {
      {"5/2147483647 * * * *", "2026-06-15T12:05:00Z"},
      {"10-20/2147483645 * * * *", "2026-06-15T12:10:00Z"},
      {"*/99999999999999999999 * * * *", "2026-06-15T13:00:00Z"},
      {"0 */60 * * *", "2026-06-16T00:00:00Z"},
  };
  // The first step is the largest signed 32-bit integer, so adding it to 5 overflows that type,
  // and the third does not fit 64 bits either. Only the start remains in each case: minute 0 alone
  // gives 13:00, hour 0 alone gives the next midnight.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expr);
    auto sched = CronSchedule::Parse(c.expr, *utc);
    ASSERT_TRUE(sched.has_value()) << sched.error().message();
    EXPECT_EQ(base::FormatRFC3339(CronTrigger(*sched, false).Next(from)), c.want);
  }
}

TEST(CronZone, UnknownNamesAreRefused) {
  for (const char* name : {"Nowhere/Town", "Local", "", "America/New_York/..", "utc"}) {
    EXPECT_FALSE(CronZone::Load(name).has_value()) << name;
  }
  auto utc = CronZone::Load("UTC");
  ASSERT_TRUE(utc.has_value());
  EXPECT_EQ((*utc)->PeriodAt(0).offset, 0);
}

// An independent reading of the small vocabulary the property test draws
// from: membership of one value in a field text.
bool FieldHas(std::string_view field, int v, int min, int max) {
  static const char* kDays[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};
  // Weekday names are tried only when the field's maximum is 6; elsewhere a name would reach
  // std::stoi, which throws, so month names must stay out of the drawn vocabulary.
  auto num = [&](std::string_view s) {
    for (int i = 0; i < 7 && max == 6; ++i) {
      if (base::EqualFold(s, kDays[i])) return i;
    }
    return std::stoi(std::string(s));
  };
  for (const std::string& item : base::Split(field, ',')) {
    std::string_view it = item;
    int step = 1;
    if (auto slash = it.find('/'); slash != std::string_view::npos) {
      step = std::stoi(std::string(it.substr(slash + 1)));
      it = it.substr(0, slash);
    }
    int lo, hi;
    if (it == "*" || it == "?") {
      lo = min;
      hi = max;
    } else if (auto dash = it.find('-'); dash != std::string_view::npos) {
      lo = num(it.substr(0, dash));
      hi = num(it.substr(dash + 1));
    } else {
      lo = num(it);
      hi = step > 1 ? max : lo;
    }
    if (v >= lo && v <= hi && (v - lo) % step == 0) return true;
  }
  return false;
}

bool Unrestricted(std::string_view field) {
  for (const std::string& item : base::Split(field, ',')) {
    if (item == "*" || item == "?" || item == "*/1") return true;
  }
  return false;
}

// The first whole minute after `from` that matches, found by walking every
// instant minute by minute and reading it in the zone through date-tz; the
// zero time when none lies within `window`.
Time BruteNext(const std::vector<std::string>& f, const date::time_zone* tz, bool fixed_hour,
               Time from, int64_t window_minutes) {
  // Rounding down and adding a minute makes the start strictly later than `from`: 23:59:30 gives
  // 00:00:00, and 06:10:00 gives 06:11:00. Because real instants are walked, a local time skipped
  // by a clock change never appears and a repeated one appears twice.
  int64_t t = (from.Unix() / 60) * 60 + 60;
  for (int64_t i = 0; i < window_minutes; ++i, t += 60) {
    const auto sys = date::sys_seconds(std::chrono::seconds(t));
    const auto local = tz->to_local(sys);
    const auto day = date::floor<date::days>(local);
    const date::year_month_day ymd(day);
    const date::hh_mm_ss hms(local - day);
    const int wd = static_cast<int>(date::weekday(day).c_encoding());
    const bool dom = FieldHas(f[2], static_cast<int>(unsigned(ymd.day())), 1, 31);
    const bool dow = FieldHas(f[4], wd, 0, 6);
    // With a wildcard in either day field both must match, which leaves the decision to the other
    // field; with two restricted fields one match is enough. "13" with "MON-FRI" thus matches
    // Saturday 13 June 2026 through the day of the month.
    const bool day_ok = Unrestricted(f[2]) || Unrestricted(f[4]) ? dom && dow : dom || dow;
    if (!FieldHas(f[0], static_cast<int>(hms.minutes().count()), 0, 59) ||
        !FieldHas(f[1], static_cast<int>(hms.hours().count()), 0, 23) || !day_ok ||
        !FieldHas(f[3], static_cast<int>(unsigned(ymd.month())), 1, 12)) {
      continue;
    }
    if (fixed_hour) {
      // An ambiguous local time has two offsets, the second being the one after the change. In New
      // York on 1 November 2026, 05:30Z and 06:30Z both read 01:30; the latter has the second
      // offset, -5 h, and is passed over for a fixed hour.
      const auto li = tz->get_info(date::local_seconds(local.time_since_epoch()));
      if (li.result == date::local_info::ambiguous &&
          tz->get_info(sys).offset == li.second.offset) {
        continue;  // the second pass through a repeated hour
      }
    }
    return Time::FromUnix(t);
  }
  return Time();
}

TEST(CronSchedule, NextAgreesWithMinuteByMinuteWalk) {
  const std::vector<const char*> minutes = {"*", "*/15", "0", "30", "0,45", "5-10", "59"};
  const std::vector<const char*> hours = {"*", "1", "2", "1-3", "*/6", "0,12", "?", "23"};
  const std::vector<const char*> days = {"*", "1", "13", "*/10", "15-20", "?", "31"};
  const std::vector<const char*> months = {"*", "*", "*", "3,11", "*/2", "4", "10-12", "3-4"};
  const std::vector<const char*> weekdays = {"*", "0", "MON-FRI", "6", "?", "sun,wed"};
  const std::vector<const char*> zones = {
      "UTC",          "America/New_York",    "Australia/Sydney", "Europe/Dublin",
      "Asia/Kolkata", "Australia/Lord_Howe", "America/St_Johns", "Europe/London"};
  // Instants near the changes of 2026 and ordinary days.
  const std::vector<const char*> froms = {
      "2026-03-08T06:10:00Z", "2026-11-01T05:10:00Z", "2026-03-29T00:30:00Z",
      "2026-10-25T00:40:00Z", "2026-04-04T15:00:00Z", "2026-10-03T15:30:00Z",
      "2026-04-04T14:45:00Z", "2026-10-03T15:15:00Z", "2026-06-15T12:00:00Z",
      "2026-12-31T23:59:30Z", "2026-02-28T23:00:00Z"};
  std::mt19937 rng(20260308);
  auto pick = [&](const std::vector<const char*>& v) { return v[rng() % v.size()]; };
  constexpr int64_t kWindow = 3 * 24 * 60;
  int compared = 0;
  for (int i = 0; i < 1000; ++i) {
    const std::vector<std::string> f = {pick(minutes), pick(hours), pick(days), pick(months),
                                        pick(weekdays)};
    const char* zone_name = pick(zones);
    const char* from_text = pick(froms);
    const std::string expr = f[0] + " " + f[1] + " " + f[2] + " " + f[3] + " " + f[4];
    SCOPED_TRACE(expr + " in " + zone_name + " after " + from_text);
    auto zone = CronZone::Load(zone_name);
    ASSERT_TRUE(zone.has_value());
    auto sched = CronSchedule::Parse(expr, *zone);
    ASSERT_TRUE(sched.has_value()) << sched.error().message();
    const bool fixed = f[1].find('*') == std::string::npos;
    const CronTrigger trig(*sched, fixed);
    const Time from = base::ParseRFC3339(from_text).value();
    const Time got = trig.Next(from);
    const Time want = BruteNext(f, date::locate_zone(zone_name), fixed, from, kWindow);
    if (want.IsZero()) {
      // Nothing within the window: ours must lie beyond it.
      EXPECT_TRUE(got.IsZero() || got.Sub(from) > std::chrono::minutes(kWindow - 1))
          << base::FormatRFC3339(got);
    } else {
      EXPECT_EQ(base::FormatRFC3339(got), base::FormatRFC3339(want));
      ++compared;
    }
  }
  // Makes sure that enough draws reached the exact comparison; those without a match in three days
  // check only that Next lies far enough away.
  EXPECT_GT(compared, 300);
}

}  // namespace
}  // namespace vellicor::scheduler
