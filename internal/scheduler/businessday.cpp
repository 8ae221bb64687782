/*
 * Turns a cron fire's instant into a local date, asks a calendar about that date, and folds the
 * outcome into a verdict with a reason. Allow works with any BusinessDayChecker;
 * CachedBusinessDays is one that answers from its map and calls its fetch function on a miss. A
 * yes or no decides by itself, while a missing answer or an error leaves the choice to the gate's
 * skip_unknown.
 */
#include "internal/scheduler/businessday.h"

#include <fmt/format.h>

namespace vellicor::scheduler {

using base::Result;
using base::Time;

CachedBusinessDays::CachedBusinessDays(BusinessDayFetch fetch, base::Duration ttl,
                                       const base::Clock& clock)
    : fetch_(std::move(fetch)), ttl_(ttl), clock_(clock) {}

Result<std::optional<bool>> CachedBusinessDays::BusinessDay(const base::Context& ctx,
                                                            const store::Job& job,
                                                            const std::string& calendar,
                                                            const std::string& date) {
  // The organisation is not part of the key: a calendar's days are the same
  // for everyone who asks.
  const std::string key = calendar + "|" + date;
  // Read once, before the fetch, and used for the lookup, the sweep and the expiry: a fetch
  // lasting 20 s leaves its answer 20 s less than the TTL.
  const Time now = clock_.Now();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = cache_.find(key); it != cache_.end() && now < it->second.expires) {
      return std::optional<bool>(it->second.ok);
    }
  }
  // Not under the lock: a slow calendar service must not hold up other
  // checks. Two misses of one key both fetch; the later store wins.
  auto answer = fetch_ ? fetch_(ctx, job, calendar, date)
                       : Result<std::optional<bool>>(
                             base::Unexpected(base::Error("no calendar source configured")));
  // Past this point the answer holds a value, which the double dereference below relies on.
  if (!answer || !answer->has_value()) return answer;
  std::lock_guard<std::mutex> lock(mu_);
  // Expired entries leave the map only here, so it shrinks only when a new answer is stored.
  std::erase_if(cache_, [&](const auto& kv) { return kv.second.expires < now; });
  cache_[key] = CachedDay{**answer, now.Add(ttl_)};
  return answer;
}

std::string LocalDate(Time t, const CronZone& zone) {
  // Shifting the instant by the zone's offset lets the UTC fields read as local ones: 04:30Z on 2
  // May at -18000 s becomes 23:30 on 1 May.
  const int32_t offset = zone.PeriodAt(t.Unix()).offset;
  const base::Civil c = t.Add(base::SecondsToDuration(offset)).UTC();
  return fmt::format("{:04d}-{:02d}-{:02d}", c.year, c.month, c.day);
}

GateVerdict Allow(const BusinessDayGate& gate, const base::Context& ctx,
                  BusinessDayChecker* checker, const store::Job& job, Time fire_at) {
  const std::string date = LocalDate(fire_at, gate.zone ? *gate.zone : *CronZone::UTC());
  Result<std::optional<bool>> answer = checker ? checker->BusinessDay(ctx, job, gate.calendar, date)
                                               : Result<std::optional<bool>>(base::Unexpected(
                                                     base::Error("no calendar source configured")));
  if (answer && answer->has_value()) {
    if (**answer) return {true, ""};
    return {false, fmt::format("{} is not a {} business day", date, gate.calendar)};
  }
  // An answer without an error can only be an empty one here, so error() is read only when there
  // is one.
  std::string reason = answer ? fmt::format("Borvex has no {} data for {}", gate.calendar, date)
                              : fmt::format("could not check {} for {}: {}", gate.calendar, date,
                                            answer.error().message());
  if (gate.skip_unknown) return {false, reason + " (business_days_unknown=skip)"};
  return {true, reason + " (running anyway)"};
}

}  // namespace vellicor::scheduler
