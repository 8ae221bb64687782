// Five-field cron expressions and the time zones they are matched in.
//
// `CronSchedule` is the parsed form of "minute hour day-of-month month
// day-of-week" (names of months and weekdays in any case, "*" and "?",
// lists, ranges and steps) bound to a `CronZone`; `Next` finds the next
// matching wall-clock minute by jumping field by field. `CronZone` reads the
// system's zone database through date-tz and continues a zone past the last
// transition its file lists (2037 in the usual build) with the zone's own
// daylight-saving rule, so fire times of later years keep their summer time.
//
// Thread-safe: both types are immutable once built; zones are loaded once
// per name and shared.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace vellicor::scheduler {

class CronZone {
 public:
  // A stretch of time with one offset: [begin, end) in Unix seconds.
  struct Period {
    int64_t begin = 0;
    int64_t end = 0;
    int32_t offset = 0;  // seconds east of UTC
  };

  static std::shared_ptr<const CronZone> UTC();
  // The zone with that IANA name ("UTC" included). The error text is the
  // zone database's own message.
  [[nodiscard]] static base::Result<std::shared_ptr<const CronZone>> Load(std::string_view name);

  ~CronZone();
  const std::string& name() const { return name_; }
  // The period that holds `unix`.
  Period PeriodAt(int64_t unix) const;
  // Whether `t` is the later of two instants that read as the same local
  // date and time: the second pass through an hour the clocks went back over.
  bool IsRepeatedLocalTime(base::Time t) const;

 private:
  struct Data;
  explicit CronZone(std::unique_ptr<Data> data, std::string name);
  std::unique_ptr<Data> data_;
  std::string name_;
};

class CronSchedule {
 public:
  // Parses exactly five white-space separated fields. Descriptors ("@daily")
  // and a seconds field are refused; error texts are the parser's own.
  [[nodiscard]] static base::Result<CronSchedule> Parse(std::string_view expr,
                                                        std::shared_ptr<const CronZone> zone);

  // The earliest whole local minute strictly after `from` whose fields all
  // match in the schedule's zone; local times skipped by a forward clock
  // change never match, repeated ones match at both passes. The zero time
  // when none lies before the end of the fifth year after `from`'s local year.
  base::Time Next(base::Time from) const;

  const CronZone& zone() const { return *zone_; }

 private:
  struct Cursor;
  bool DayMatches(int64_t year, int month, int day) const;
  bool Search(Cursor& c, int64_t limit_year) const;

  uint64_t minutes_ = 0;  // bit n: minute n
  uint64_t hours_ = 0;
  uint64_t days_ = 0;          // bit n: day n of the month, 1-31
  uint64_t months_ = 0;        // bit n: month n, 1-12
  uint64_t weekdays_ = 0;      // bit n: weekday n, 0 = Sunday
  bool day_star_ = false;      // day-of-month given as "*" or "?" without a step above 1
  bool weekday_star_ = false;  // the same for day of week
  std::shared_ptr<const CronZone> zone_;
};

}  // namespace vellicor::scheduler
