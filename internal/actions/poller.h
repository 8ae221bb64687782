// The relay action poller: for every organisation the machine is registered
// with, one worker long-polls the cloud back end for the next typed action,
// hands it to the relay dispatcher and sends the result back. A supervisor
// keeps the workers in line with the registered organisations.
//
// Claims and submissions run in parallel per organisation; dispatching is
// serialised over all of them by one lock. A worker that obtains the lock
// checks again that it should still act: an action of an organisation
// removed meanwhile, or claimed as the daemon shuts down, is not carried
// out.
//
// The back end may deliver an action again (its answer was lost, or the
// claim was retried). An action that changes something must not act twice:
// its result is kept, by organisation and action id, and a repeat is
// answered with that first result. A read is simply carried out again, so
// nothing of it is kept: its answers can be large, and a back end that polls
// them would otherwise fill the daemon's memory. An action whose id cannot
// stand as one path segment of its result's URL is skipped with a log line.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <string>

#include "internal/actions/actions.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/time.h"
#include "internal/runnerid/runnerid.h"

namespace vellicor::actions {

inline constexpr base::Duration kDefaultActionPollInterval = std::chrono::milliseconds(750);
inline constexpr base::Duration kMinActionPollInterval = std::chrono::milliseconds(100);
inline constexpr base::Duration kActionLongPollWait = std::chrono::seconds(25);
inline constexpr base::Duration kClaimTimeout = std::chrono::seconds(70);
inline constexpr base::Duration kSubmitTimeout = std::chrono::seconds(45);
inline constexpr base::Duration kMaxActionPollBackoff = std::chrono::seconds(30);
// How long, for how many actions and in how many bytes at most, results are
// kept to answer repeated deliveries: well beyond the back end's retries of
// one action, and small beside what the daemon needs to supervise its jobs.
inline constexpr std::chrono::steady_clock::duration kActionReplayWindow = std::chrono::hours(1);
inline constexpr size_t kActionReplayCapacity = 4096;
inline constexpr size_t kActionReplayBytes = size_t{4} << 20;

// The results kept to answer repeats, by organisation and action id, oldest
// first. Entries older than kActionReplayWindow are dropped; beyond
// kActionReplayCapacity entries or kActionReplayBytes, the oldest go first.
// Not thread-safe: the poller guards it with its dispatch lock.
class RecentResults {
 public:
  // nullptr when none is kept.
  const Result* Find(const std::string& slug, const std::string& id);
  // Keeps the result unless one is kept under the key already. One larger
  // than the whole byte budget is not kept, and drops nothing.
  void Add(const std::string& slug, const std::string& id, const Result& result);
  size_t Size() const { return order_.size(); }
  // The bytes of the texts held: keys, results and error records.
  size_t Bytes() const { return bytes_; }

 private:
  struct Entry {
    std::chrono::steady_clock::time_point at;  // monotonic: a clock set back keeps nothing longer
    size_t bytes;
    Result result;
  };
  using Map = std::map<std::string, Entry>;
  void Drop();
  void Expire();

  Map by_key_;
  std::deque<Map::iterator> order_;
  size_t bytes_ = 0;
};

struct PollOptions {
  // How often the supervisor matches its workers to the identities.
  base::Duration org_sync_interval = std::chrono::seconds(5);
  // Times the waits; tests pass a fake.
  base::Clock* clock = &base::SystemClock::Get();
};

// The delay after `failures` consecutive failed claims: interval doubled
// failures - 1 times, at most kMaxActionPollBackoff.
base::Duration ActionPollBackoff(base::Duration interval, int64_t failures);

// The result as the back end takes it: "result" the result's JSON or null,
// "error" the error record or null.
runnerid::TypedActionResult ToTypedActionResult(const Result& r);

// Runs until ctx ends; then cancels every worker and waits for them.
// REQUIRES: interval > 0.
void PollAndDispatchActions(const base::Context& ctx, runnerid::Store& identity,
                            Handler& dispatcher, base::Duration interval, PollOptions options = {});

}  // namespace vellicor::actions
