/*
 * Supervises one worker thread per registered organisation, each of which loops through claim,
 * check, dispatch and submit until its context ends. The workers share the identity store, the
 * dispatcher, one mutex and the kept results. The mutex and the results live on the supervising
 * call's stack, so that call joins every worker before it returns. Cancelling a context is what
 * ends a worker, and it also cuts its sleeps short.
 */
#include "internal/actions/poller.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/runnerid/runnerid.h"

namespace vellicor::actions {
namespace {

// The line break keeps pairs apart: without it, "ab" with "c" and "a" with "bc" would share a key.
std::string RecentKey(const std::string& slug, const std::string& id) { return slug + '\n' + id; }

size_t ResultBytes(const Result& r) {
  size_t n = r.Status.size() + r.ResultJSON.size();
  if (r.Err) {
    n += r.Err->Code.size() + r.Err->Message.size();
    for (const std::string& d : r.Err->Details) n += d.size();
  }
  return n;
}

}  // namespace

// Expires first, so a result past its time is not found. The pointer is good only until the entry
// is dropped, which a later Find or Add may do.
const Result* RecentResults::Find(const std::string& slug, const std::string& id) {
  Expire();
  auto it = by_key_.find(RecentKey(slug, id));
  return it == by_key_.end() ? nullptr : &it->second.result;
}

void RecentResults::Add(const std::string& slug, const std::string& id, const Result& result) {
  Expire();
  std::string key = RecentKey(slug, id);
  // The first result stays, and so does its age: a repeat does not extend its time.
  if (by_key_.contains(key)) return;
  const size_t bytes = key.size() + ResultBytes(result);
  // Has to come before the loop, which would otherwise empty the whole store for a result that can
  // never fit.
  if (bytes > kActionReplayBytes) return;
  while (!order_.empty() &&
         (order_.size() >= kActionReplayCapacity || bytes_ + bytes > kActionReplayBytes)) {
    Drop();
  }
  // Map iterators survive the insertion and removal of other entries, so the queue can hold them
  // to record the order of arrival.
  order_.push_back(
      by_key_.emplace(std::move(key), Entry{std::chrono::steady_clock::now(), bytes, result})
          .first);
  bytes_ += bytes;
}

// Requires a kept entry. The size is read before the erase, which invalidates the iterator.
void RecentResults::Drop() {
  bytes_ -= order_.front()->second.bytes;
  by_key_.erase(order_.front());
  order_.pop_front();
}

// Entries are queued in order of age, so the first one still young enough ends the search.
void RecentResults::Expire() {
  const auto now = std::chrono::steady_clock::now();
  while (!order_.empty() && now - order_.front()->second.at > kActionReplayWindow) Drop();
}

namespace {

// Waits d of `clock`, or until ctx ends.
void SleepCtx(const base::Context& ctx, base::Clock& clock, base::Duration d) {
  // The caller may pass a negative wait, when a claim took longer than the interval.
  if (d <= base::Duration::zero() || ctx.Done()) return;
  std::stop_source stop;
  base::DoneRegistration done = ctx.OnDone([&stop] { stop.request_stop(); });
  clock.SleepUntil(clock.Now() + d, stop.get_token());
}

void PollOrgActions(const base::Context& ctx, runnerid::Store& identity, Handler& dispatcher,
                    std::mutex& dispatch_mu, RecentResults& recent, const std::string& slug,
                    base::Duration interval, base::Clock& clock) {
  int64_t failures = 0;
  while (!ctx.Done()) {
    const base::Time start = clock.Now();
    // The limit of 70 s is well above the long poll's 25 s, so an empty poll can end with an
    // answer and not a timeout.
    const base::Context claim_ctx = ctx.WithTimeout(kClaimTimeout);
    auto claimed = identity.ClaimNextTypedActionWait(claim_ctx, slug, kActionLongPollWait);
    claim_ctx.Cancel();
    if (!claimed) {
      // A claim that failed because the worker is being stopped is neither logged nor counted.
      if (ctx.Done()) return;
      base::Logf("executor: claim next typed action ({}): {}", slug, claimed.error());
      ++failures;
      SleepCtx(ctx, clock, ActionPollBackoff(interval, failures));
      continue;
    }
    failures = 0;
    // With an interval of 750 ms, an empty claim that took 200 ms is followed by a sleep of 550
    // ms, and one held for 25 s by none. After an action the next claim follows at once.
    if (!claimed->has_value()) {
      // Claims start one interval apart, counted from the start of this one.
      SleepCtx(ctx, clock, interval - (clock.Now() - start));
      continue;
    }
    const runnerid::TypedAction& ta = **claimed;
    // The id becomes a segment of the result's path: "..", or a slash once
    // decoded, would send the answer elsewhere at the back end.
    if (!runnerid::SafePathSegment(ta.id)) {
      base::Logf("executor: typed action ({}/{}) skipped: its id is not a safe path segment", slug,
                 base::Quote(ta.id));
      continue;
    }
    std::optional<Result> result;
    {
      std::lock_guard<std::mutex> lock(dispatch_mu);
      // Waiting for the lock may have taken long: an organisation removed
      // meanwhile, or a daemon shutting down, must not have the action
      // carried out.
      if (!ctx.Done() && identity.Get(slug).has_value()) {
        const bool changes = Dispatcher::ChangesState(ta.action_type);
        if (const Result* first = changes ? recent.Find(slug, ta.id) : nullptr) {
          base::Logf("executor: typed action ({}/{}) delivered again: answered with its result",
                     slug, ta.id);
          // Copied while the lock is held, since another worker's Add may drop the entry
          // afterwards.
          result = *first;
        } else {
          result =
              dispatcher.Dispatch(Action{ta.id, ta.correlation_id, ta.action_type, ta.payload});
          // Kept before the submission and whether the action succeeded or failed, so a repeat
          // after a lost answer gets the same result.
          if (changes) recent.Add(slug, ta.id, *result);
        }
      }
    }
    if (!result) {
      base::Logf(
          "executor: typed action ({}/{}) not carried out: the organisation's worker stopped", slug,
          ta.id);
      continue;
    }
    const base::Context submit_ctx = ctx.WithTimeout(kSubmitTimeout);
    // Sent outside the lock, so a slow upload does not hold up other organisations' actions.
    auto st =
        identity.SubmitTypedActionResult(submit_ctx, slug, ta.id, ToTypedActionResult(*result));
    submit_ctx.Cancel();
    if (!st)
      base::Logf("executor: submit typed action result ({}/{}): {}", slug, ta.id, st.error());
  }
}

}  // namespace

base::Duration ActionPollBackoff(base::Duration interval, int64_t failures) {
  base::Duration d = interval;
  // From 750 ms the delays are 0.75, 1.5, 3, 6, 12 and 24 s, then 30 s, cut from 48. Doubling
  // stops at the limit, so a long row of failures cannot overflow.
  for (int64_t i = 1; i < failures && d < kMaxActionPollBackoff; ++i) d *= 2;
  return std::min(d, kMaxActionPollBackoff);
}

runnerid::TypedActionResult ToTypedActionResult(const Result& r) {
  runnerid::TypedActionResult out;
  out.status = r.Status;
  // These fields hold JSON text, so a missing value is the word null and not an empty string.
  out.result = r.ResultJSON.empty() ? "null" : r.ResultJSON;
  out.error = r.Err ? ErrorJSON(*r.Err) : "null";
  return out;
}

}  // namespace vellicor::actions

namespace vellicor::actions {

void PollAndDispatchActions(const base::Context& ctx, runnerid::Store& identity,
                            Handler& dispatcher, base::Duration interval, PollOptions options) {
  base::Clock& clock = *options.clock;
  std::mutex dispatch_mu;
  RecentResults recent;  // guarded by dispatch_mu
  // Destroying a jthread joins it, but the worker does not watch the thread's stop token: ctx has
  // to be cancelled first or the join would wait on.
  struct Worker {
    base::Context ctx;
    std::jthread thread;
  };
  std::map<std::string, Worker> workers;
  // Workers of removed organisations: cancelled, joined at the end.
  std::vector<Worker> retired;
  auto sync = [&] {
    std::map<std::string, bool> present;
    for (const runnerid::Identity& id : identity.List()) {
      present[id.org_slug] = true;
      if (workers.contains(id.org_slug)) continue;
      Worker w{ctx.WithCancel(), {}};
      // The context and slug are copied because w is moved and id ends with the loop; the rest
      // outlives the threads.
      w.thread = std::jthread([&, wctx = w.ctx, slug = id.org_slug] {
        PollOrgActions(wctx, identity, dispatcher, dispatch_mu, recent, slug, interval, clock);
      });
      workers.emplace(id.org_slug, std::move(w));
    }
    for (auto it = workers.begin(); it != workers.end();) {
      if (present.contains(it->first)) {
        ++it;
        continue;
      }
      it->second.ctx.Cancel();
      // Set aside and not destroyed here, as joining could block the supervisor for a whole
      // dispatch.
      retired.push_back(std::move(it->second));
      it = workers.erase(it);
    }
  };
  std::stop_source stop;
  base::DoneRegistration done = ctx.OnDone([&stop] { stop.request_stop(); });
  // Due at once, so the first workers start without waiting for an interval.
  base::Time next = clock.Now();
  while (!ctx.Done()) {
    if (clock.Now() >= next) {
      sync();
      next = clock.Now() + options.org_sync_interval;
    }
    clock.SleepUntil(next, stop.get_token());
  }
  // All are cancelled before any is joined, so they wind down side by side.
  for (auto& [slug, w] : workers) w.ctx.Cancel();
  // jthreads join as the maps go: a dispatch in progress runs to its end.
  workers.clear();
  retired.clear();
}

}  // namespace vellicor::actions
