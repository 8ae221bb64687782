/*
 * Holds the checks on a job's dependency and the wait of a dependant at start-up.
 * ValidateDependency follows the stored chain to keep a job from depending on itself through
 * others. StartAfter puts the wait on a thread of its own, where WaitForDependency polls the
 * readiness rule until it can dispatch, gives up at the deadline or is stopped.
 * NewDependencyReadiness supplies such a rule, which reads the store and the health monitor afresh
 * at each check.
 */
#include "internal/scheduler/dependency.h"

#include <fmt/format.h>

#include <set>

#include "internal/base/jobvalues.h"
#include "internal/base/log.h"
#include "internal/base/text.h"

namespace vellicor::scheduler {

using base::Logf;
using base::Quote;
using base::Time;

void Clock::StartAfter(const store::Job& job) {
  if (!ready_) {
    dispatcher_.Dispatch(job, kTriggerScheduler);
    return;
  }
  // The thread gets copies of the job and the id because the wait outlasts this call; the id must
  // be set, as the optional is read unchecked.
  Spawn([this, job, dep = *job.DependsOnJobID](std::stop_token stop) {
    WaitForDependency(job, dep, stop);
  });
}

void Clock::WaitForDependency(const store::Job& job, const std::string& dep_id,
                              std::stop_token stop) {
  // The name in every line is the one read at start.
  const std::string name = Quote(job.Name);
  Time tick = time_.Now();
  const Time deadline = tick.Add(kStartAfterTimeout);
  std::string waited;
  for (;;) {
    // Readiness is read before the deadline is looked at, so a dependency that becomes ready late
    // still starts the job at the last check.
    const Readiness dep = ready_(dep_id);
    if (dep.ready) {
      // The job may have been edited during the wait, so the stored version is dispatched, not the
      // copy.
      auto fresh = store_.GetJob(job.ID);
      if (!fresh || !fresh->Enabled) {
        Logf(
            "scheduler: job {} not started: it was disabled or removed while waiting for its "
            "dependency",
            name);
        return;
      }
      if (!waited.empty()) Logf("scheduler: job {}: dependency ready, starting", name);
      dispatcher_.Dispatch(*fresh, kTriggerScheduler);
      return;
    }
    // `waited` stays empty until the first failed check, which limits this line to one per wait
    // even if the reason changes.
    if (waited.empty()) Logf("scheduler: job {} waits to start: {}", name, dep.reason);
    if (time_.Now() > deadline) {
      Logf(
          "scheduler: job {} not started: dependency not ready after {} ({}); start it by hand "
          "once it is",
          name, base::FormatDuration(kStartAfterTimeout), dep.reason);
      dispatcher_.RecordSkipped(job, kTriggerScheduler);
      return;
    }
    waited = dep.reason;
    // Ticks keep their 2 s grid; after a stall (a suspended machine) the
    // next check comes at once instead of catching up tick by tick.
    const Time now = time_.Now();
    tick = tick.Add(kStartAfterPoll);
    if (tick < now) tick = now;
    if (!time_.SleepUntil(tick, stop)) return;  // the clock stopped
  }
}

base::Status ValidateDependency(store::Store& store, std::string_view job_id,
                                std::string_view dep_id) {
  if (dep_id.empty()) return {};
  if (dep_id == job_id) {
    return base::Unexpected(base::Error("depends_on_job_id: a job cannot depend on itself"));
  }
  auto dep = store.GetJob(dep_id);
  if (!dep) {
    if (dep.error().Is(store::ErrNotFound)) {
      return base::Unexpected(
          dep.error().WrapAs(fmt::format("depends_on_job_id: no job with id {}", Quote(dep_id))));
    }
    return base::Unexpected(dep.error());
  }
  if (dep->Kind != base::kKindService) {
    return base::Unexpected(
        base::Errorf("depends_on_job_id: {} is a {} job; only a service can be started after",
                     Quote(dep->Name), dep->Kind));
  }
  // Each step adds a new id or leaves the loop, so the walk ends even on stored loops. With s3
  // depending on s2 and s2 on s1, giving s1 the dependency s3 reaches s2, then s1, and is refused.
  std::set<std::string, std::less<>> seen{std::string(dep_id)};
  store::Job current = *dep;
  while (current.DependsOnJobID && !current.DependsOnJobID->empty()) {
    const std::string next = *current.DependsOnJobID;
    if (!job_id.empty() && next == job_id) {
      return base::Unexpected(base::Errorf(
          "depends_on_job_id: {} already depends on this job (directly or through others)",
          Quote(dep->Name)));
    }
    // A loop that does not pass through this job is not this job's concern.
    if (seen.contains(next)) break;
    seen.insert(next);
    auto got = store.GetJob(next);
    if (!got) break;
    current = std::move(*got);
  }
  return {};
}

Readiness DependencyReady(store::Store& store, const health::Monitor& monitor,
                          const std::string& job_id) {
  auto job = store.GetJob(job_id);
  if (!job) return {false, fmt::format("dependency {} not found", job_id)};
  auto run = store.ActiveRunForJob(job_id);
  if (!run || !*run || (*run)->Status != store::kStatusRunning) {
    return {false, job->Name + " is not running"};
  }
  if (!job->HealthCheck) return {true, ""};
  auto snap = monitor.Snapshot(job_id);
  // A snapshot left from an earlier run says nothing about this one, so the run ids must agree
  // before its state counts.
  if (!snap || snap->RunID != (*run)->ID) return {false, job->Name + " has no health result yet"};
  if (snap->State == health::kStateHealthy) return {true, ""};
  return {false, job->Name + " is " + snap->State};
}

DependencyReadiness NewDependencyReadiness(store::Store& store, const health::Monitor& monitor) {
  return [&store, &monitor](const std::string& job_id) {
    return DependencyReady(store, monitor, job_id);
  };
}

}  // namespace vellicor::scheduler
