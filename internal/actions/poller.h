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
// claim was retried): the results of recent actions are kept, by
// organisation and action id, and a repeat is answered with the first
// result instead of being carried out twice. An action whose id cannot
// stand as one path segment of its result's URL is skipped with a log line.
#pragma once

#include <chrono>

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
// How long, and for how many actions at most, a result is kept to answer a
// repeated delivery: well beyond the back end's retries of one action.
inline constexpr std::chrono::steady_clock::duration kActionReplayWindow = std::chrono::hours(1);
inline constexpr size_t kActionReplayCapacity = 4096;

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
