// The business-day gate: a cron job whose schedule names a calendar fires
// only when the fire's local date is a business day of that calendar, or
// when the calendar has no answer and the job says "run" for that case.
//
// `CachedBusinessDays` is the checker the daemon gives the clock: answers
// come from a fetch function (the cloud back end's calendar, through the
// identity store) and are kept for a TTL per calendar and date, whichever
// organisation asked. Errors and missing answers are not kept.
//
// Thread-safe: the cache's lock is held only around the map, never during a
// fetch.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/thread_annotations.h"
#include "internal/base/time.h"
#include "internal/scheduler/schedule.h"
#include "internal/store/store.h"

namespace vellicor::runnerid {
class Store;
}

namespace vellicor::scheduler {

// Whether a date is a business day of a calendar.
class BusinessDayChecker {
 public:
  virtual ~BusinessDayChecker() = default;
  // `calendar` is the upper-case code, `date` the local date as YYYY-MM-DD.
  // true or false; nullopt without an error when the calendar has no data
  // for the date.
  virtual base::Result<std::optional<bool>> BusinessDay(const base::Context& ctx,
                                                        const store::Job& job,
                                                        const std::string& calendar,
                                                        const std::string& date) = 0;
};

// The source a CachedBusinessDays asks on a miss; same contract as
// BusinessDayChecker::BusinessDay.
using BusinessDayFetch = std::function<base::Result<std::optional<bool>>(
    const base::Context& ctx, const store::Job& job, const std::string& calendar,
    const std::string& date)>;

class CachedBusinessDays final : public BusinessDayChecker {
 public:
  // The TTL the daemon uses.
  static constexpr base::Duration kDefaultTTL = std::chrono::hours(6);

  // `clock` gives the expiry times. REQUIRES: clock outlives this.
  CachedBusinessDays(BusinessDayFetch fetch, base::Duration ttl,
                     const base::Clock& clock = base::SystemClock::Get());

  // A stored answer younger than the TTL, else Fetch's result unchanged;
  // only true and false answers are stored.
  base::Result<std::optional<bool>> BusinessDay(const base::Context& ctx, const store::Job& job,
                                                const std::string& calendar,
                                                const std::string& date) override;

 private:
  struct CachedDay {
    bool ok;
    base::Time expires;
  };

  const BusinessDayFetch fetch_;
  const base::Duration ttl_;
  const base::Clock& clock_;
  std::mutex mu_;
  std::unordered_map<std::string, CachedDay> cache_ GUARDED_BY(mu_);  // "CAL|YYYY-MM-DD"
};

// How long a gated fire may spend asking the calendar.
inline constexpr base::Duration kBusinessDayCheckTimeout = std::chrono::seconds(20);

struct GateVerdict {
  bool allowed = false;
  std::string reason;  // empty only when the date is a business day
};

// Decides a gated fire at `fire_at` (read in the gate's zone). `checker` may
// be null: every date is then unknown.
GateVerdict Allow(const BusinessDayGate& gate, const base::Context& ctx,
                  BusinessDayChecker* checker, const store::Job& job, base::Time fire_at);

// The date of `t` in `zone` as YYYY-MM-DD.
std::string LocalDate(base::Time t, const CronZone& zone);

// The daemon's fetch: BusinessDay of the identity store, preferring the
// job's secrets organisation (the empty slug when it names none), under the
// caller's context; its answer unchanged. REQUIRES: identities outlives the
// returned function.
BusinessDayFetch NewBusinessDayFetch(runnerid::Store& identities);

}  // namespace vellicor::scheduler
