// Schedule configuration: the schedule types of a job, the JSON text of its
// `ScheduleConfig`, the validation every writer of jobs applies, and the
// triggers from which the scheduling clock computes fire times.
//
//   "manual"    no trigger; the configuration is ignored
//   "interval"  {"seconds": n}, 1 <= n <= 9223372036, default 60
//   "cron"      {"minute", "hour", "day", "month", "day_of_week": text or
//                whole number, default "*"; "tz": IANA name, default UTC;
//                "business_days": calendar code; "business_days_unknown":
//                "run" (default) or "skip"}
//
// Keys match without regard to case; keys a type does not know are ignored.
//
// Thread-safe: everything here is a pure function or an immutable value.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/jobvalues.h"
#include "internal/base/time.h"
#include "internal/scheduler/cron.h"

namespace vellicor::scheduler {

using base::kScheduleCron;
using base::kScheduleInterval;
using base::kScheduleManual;

// The interval of an interval schedule without "seconds".
inline constexpr int64_t kDefaultIntervalSeconds = 60;
// The longest interval whose nanoseconds fit a signed 64-bit count.
inline constexpr int64_t kMaxIntervalSeconds = 9223372036;

// Computes fire times.
class Trigger {
 public:
  virtual ~Trigger() = default;
  // The next fire time after `from`; the zero time when there is none.
  virtual base::Time Next(base::Time from) const = 0;
};

class IntervalTrigger final : public Trigger {
 public:
  explicit IntervalTrigger(base::Duration every) : every_(every) {}
  // `from` plus the period, saturating at the largest time.
  base::Time Next(base::Time from) const override { return from.Add(every_); }
  base::Duration every() const { return every_; }

 private:
  base::Duration every_;
};

class CronTrigger final : public Trigger {
 public:
  CronTrigger(CronSchedule schedule, bool fixed_hour)
      : schedule_(std::move(schedule)), fixed_hour_(fixed_hour) {}
  // The schedule's next time; a job that names its hours skips the second
  // pass through an hour that the clocks went back over.
  base::Time Next(base::Time from) const override;
  const CronSchedule& schedule() const { return schedule_; }
  // The hour field contains no "*".
  bool fixed_hour() const { return fixed_hour_; }

 private:
  CronSchedule schedule_;
  bool fixed_hour_;
};

// The business-day restriction of a cron job.
struct BusinessDayGate {
  std::string calendar;                  // upper case, 1 to 32 characters
  bool skip_unknown = false;             // "business_days_unknown" is "skip"
  std::shared_ptr<const CronZone> zone;  // the fire's date is read here
};

// BuildTrigger, then ParseGate; the first error, unchanged. Every writer of
// jobs calls it before a job is created or its schedule changed.
[[nodiscard]] base::Status ValidateSchedule(std::string_view schedule_type,
                                            const std::optional<std::string>& schedule_config);

// The trigger of a schedule; nullptr without an error for "manual".
[[nodiscard]] base::Result<std::shared_ptr<const Trigger>> BuildTrigger(
    std::string_view schedule_type, const std::optional<std::string>& schedule_config);

// The gate of a cron schedule that names a calendar; nullopt for every other
// schedule.
[[nodiscard]] base::Result<std::optional<BusinessDayGate>> ParseGate(
    std::string_view schedule_type, const std::optional<std::string>& schedule_config);

// UTC for an absent or empty name, else the IANA zone; "invalid tz %q: %w".
[[nodiscard]] base::Result<std::shared_ptr<const CronZone>> CronLocation(
    const std::optional<std::string>& tz);

// Whether `inst` is the later pass through a local time that the clocks went
// back over in `loc`.
bool IsRepeatedLocalTime(base::Time inst, const CronZone& loc);

}  // namespace vellicor::scheduler
