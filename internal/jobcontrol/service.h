// The job-control service: the one place where jobs are created and
// changed (as validated drafts, or as the resource routes' partial
// requests), switched on and off, deleted, listed, read, validated and
// found by name, with the scheduling clock kept in step with every change.
//
// It owns no data: it combines the store, the clock, the run dispatcher
// (for pending restarts and the liveness of runs in the way) and a change
// callback. It holds no other state and no lock, so any number of
// instances may exist at once; the API builds one per request, the daemon
// one for the relay. Any thread may call any method; each operation is a
// short sequence of store calls, and the clock and the dispatcher lock
// themselves.
//
// Errors: the store's ErrNotFound and ErrNameExists pass up unchanged;
// ErrInvalid (with a ValidationError payload, rules.h) for a refused
// definition; store::ErrJobEnabled ("job is enabled") and
// store::ErrJobHasOpenRun ("job has a running or orphaned run") from
// UpdateDraft; ErrRunConflict for a run in the way of a resource-route
// change; ErrResolve (with a ResolveError payload) from Resolve.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/apidto/dto.h"
#include "internal/base/error.h"
#include "internal/jobcontrol/draft.h"
#include "internal/jobcontrol/rules.h"
#include "internal/store/store.h"

namespace vellicor::scheduler {
class Clock;
class Dispatcher;
}  // namespace vellicor::scheduler

namespace vellicor::jobcontrol {

// A run of the job stands in the way of the change; the error's own text
// says which and how to clear it.
inline const base::Error ErrRunConflict{"a run of the job is in the way"};
// No single job matches a selector.
inline const base::Error ErrResolve{"no single job matches"};
// The payload of an ErrResolve error; its text is Message.
struct ResolveError {
  std::string Message;
  bool Ambiguous = false;  // several jobs matched
};

// The first rule a resource-route create request breaks (ErrInvalid), in
// this order: name, trigger, schedule type and configuration, overlap
// policy, lifecycle values, health check, stop command.
[[nodiscard]] base::Status ValidateRequest(const apidto::JobCreateRequest& req);
// A new store job from a request that passed ValidateRequest; the store
// fills the id, the times and the defaults of what is left unset.
store::Job ToStoreJob(const apidto::JobCreateRequest& req);

class Service {
 public:
  // `clock` and `dispatcher` may be null (nothing is then scheduled, no
  // restart cancelled, and every orphaned run counts as in the way).
  // `on_change`, when set, is called on the caller's thread after every
  // successful change made through the draft operations and SetEnabled; it
  // must return quickly. REQUIRES: every pointer outlives the service.
  Service(store::Store& store, scheduler::Clock* clock, std::function<void()> on_change = {});
  Service& WithDispatcher(scheduler::Dispatcher* dispatcher);

  // Every job, by name.
  [[nodiscard]] base::Result<std::vector<store::Job>> List();
  [[nodiscard]] base::Result<store::Job> Get(const std::string& id);
  // The job whose name equals the trimmed selector without regard to case
  // (the first in name order), else the one job whose name contains it.
  // Never by id.
  [[nodiscard]] base::Result<store::Job> Resolve(std::string_view selector);

  // --- Drafts: every rule reported, bare wording. ---

  // Creates the job, disabled and not scheduled.
  [[nodiscard]] base::Result<store::Job> CreateDraft(const Draft& draft);
  // Replaces every field but the enabled flag. Refused before validation
  // while the job is enabled or has a run "running" or "orphaned"; the same
  // tests hold in the write's transaction.
  [[nodiscard]] base::Result<store::Job> UpdateDraft(const std::string& id, const Draft& draft);
  // Sets only the enabled flag; registers the job with the clock or removes
  // it (and drops a pending restart of a disabled service). Starts and
  // stops no run.
  [[nodiscard]] base::Result<store::Job> SetEnabled(const std::string& id, bool enabled);
  // The validation report of a stored job.
  [[nodiscard]] base::Result<ValidationResult> Validate(const std::string& id);
  void NotifyChange() const;

  // --- The resource routes: first broken rule, quoted wording. They do not
  // call the change callback. ---

  // Creates the job as requested (enabled unless the request says not) and
  // schedules it when enabled.
  [[nodiscard]] base::Result<store::Job> CreateJob(const apidto::JobCreateRequest& req);
  // Applies the given members. While a run is in the way only the health
  // check, run at start-up and the dependency may change.
  [[nodiscard]] base::Result<store::Job> PatchJob(const std::string& id,
                                                  const apidto::JobCreateRequest& req);
  // Deletes the job and its runs unless a run is in the way; the job is
  // off the clock afterwards, also when an enable raced the delete.
  [[nodiscard]] base::Status DeleteJob(const std::string& id);

 private:
  // Puts the job on the clock when enabled, takes it off otherwise; an
  // enabled job is registered only while it still exists and is enabled,
  // as a delete or disable that committed meanwhile decides.
  void Schedule(const store::Job& job);
  // ErrRunConflict, worded from `refusal`, when a run of the job is
  // "running", or "orphaned" with a process not proven dead.
  [[nodiscard]] base::Status NoRunInTheWay(const std::string& id, std::string_view refusal);
  [[nodiscard]] base::Status CheckDependency(const std::string& job_id, const Draft& draft);

  store::Store& store_;
  scheduler::Clock* const clock_;
  scheduler::Dispatcher* dispatcher_ = nullptr;
  const std::function<void()> on_change_;
};

}  // namespace vellicor::jobcontrol
