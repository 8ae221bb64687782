// Status derivation: one job and its unfinished run rows in, its status
// record out. The runs table says which runs have not finished; the
// dispatcher says which of them this daemon supervises and whether each
// run's recorded process still lives. From these: which runs are active,
// which cannot be verified, which block new launches, which are dead but
// not settled, and whether the job has more live instances than it permits.
#include <fmt/format.h>

#include "internal/base/jobvalues.h"
#include "internal/health/config.h"
#include "internal/status/internal.h"

namespace vellicor::status {

namespace {

using scheduler::RunLiveness;

// One unfinished row with what is known about it. run points into the caller's JobRuns, so a
// RowClass must not outlive Derive; info holds defaults unless the dispatcher knew the run.
struct RowClass {
  const store::Run* run;
  RunLiveness liveness;
  bool in_memory;
  scheduler::ActiveRunInfo info;
};

std::string LivenessText(RunLiveness l) { return std::string(scheduler::String(l)); }

// Returns outcome and reason. A status outside the known set gives "unknown" instead of an error,
// so one odd row does not cost the whole job its status.
std::pair<std::string, std::string> MapTerminal(std::string_view status) {
  if (status == store::kStatusSuccess) return {"succeeded", "exit_code"};
  if (status == store::kStatusFailed) return {"failed", "exit_code"};
  if (status == store::kStatusStopped) return {"cancelled", "operator_stop"};
  if (status == store::kStatusKilled) return {"cancelled", "operator_resolved"};
  if (status == store::kStatusInterrupted) return {"cancelled", "interrupted"};
  return {"unknown", "unrecognized_status"};
}

RunSummary Summary(const store::Run& run, std::string outcome, std::string reason) {
  return RunSummary{run.ID,         run.Status,    std::move(outcome), std::move(reason),
                    run.ExitCode,   run.StartedAt, run.FinishedAt,     DurationSeconds(run),
                    run.TriggeredBy};
}

std::string BlockerMessage(const RowClass& row) {
  switch (row.liveness) {
    // Reached only for orphaned rows, since Derive does not count another live, owned run as a
    // blocker.
    case scheduler::RunLivenessLiveOwned:
      return "an earlier run's process is still alive and verified as this job's; stop it before "
             "launching again";
    case scheduler::RunLivenessLiveUnowned:
      if (row.in_memory) {
        return "this daemon is supervising this run, but its recorded PID now belongs to a live "
               "process whose identity does not match; it cannot be stopped or cleared safely";
      }
      return "the recorded PID belongs to a live process whose identity does not match this run; "
             "it cannot be cleared or stopped safely";
    default:
      // Without a PID there was nothing to inspect; with one, the inspection gave no clear answer.
      if (row.run->PID) {
        return "this run's process could not be inspected, so it cannot be proven finished";
      }
      return "this run never recorded a process identity, so it cannot be proven finished";
  }
}

// The exact opposite of "guarded" in ValidActions. Change the two together, or a job could be
// called a duplicate and still be offered another launch.
bool ConcurrencyPermitted(const store::Job& job) {
  return !job.Singleton && job.Kind != base::kKindService &&
         job.OverlapPolicy == base::kOverlapAllow;
}

// The lifecycle and ownership of the job's current run.
std::pair<Dimension, Dimension> ActiveState(const store::Job& job, const RowClass& row) {
  Dimension own = row.in_memory ? Dimension{"vellicor", std::nullopt, "dispatcher_memory", ""}
                                : Dimension{"vellicor", std::nullopt, "process_identity",
                                            "not supervised by this daemon instance"};
  // Comes first so that a stop in progress shows for HTTP jobs too, and before the process itself
  // has exited.
  if (row.in_memory && row.info.Stopping) {
    return {{"stopping", std::nullopt, "dispatcher_memory", ""}, own};
  }
  if (job.TriggerType == base::kTriggerHTTP) {
    return {{"running", std::nullopt, "dispatcher_memory", "HTTP request in flight"},
            {"not_applicable", std::nullopt, "job_config", "HTTP-trigger jobs have no process"}};
  }
  // The run is supervised, but neither the dispatcher nor its row has a process yet, so there is
  // nothing whose liveness could be judged.
  if (row.in_memory && !row.info.ProcessRecorded && !row.run->PID) {
    return {{"starting", std::nullopt, "dispatcher_memory", ""}, own};
  }
  if (row.liveness == scheduler::RunLivenessLiveOwned) {
    own.Source = "process_identity";
    return {{"running", std::nullopt, "process_identity", ""}, own};
  }
  // Only supervised runs get here, because Derive files other dead rows apart. The process is gone
  // but the dispatcher has not yet written the result, so the run is neither running nor exited.
  if (row.liveness == scheduler::RunLivenessDead) {
    return {{"stopping", std::nullopt, "process_identity",
             "process has exited; run is being finalized"},
            own};
  }
  // What remains is a supervised run whose check was inconclusive. The dispatcher's word is enough
  // to call it running, and the detail says what the check returned.
  return {{"running", std::nullopt, "dispatcher_memory",
           "process liveness check did not succeed (" + LivenessText(row.liveness) + ")"},
          own};
}

}  // namespace

namespace internal {
std::string DuplicateMessage(int64_t instances) {
  return fmt::format("{} instances are active for a job that does not permit concurrent runs",
                     instances);
}
}  // namespace internal

// Asks first what the configuration alone can answer, then what needs a running service. An
// invalid check is therefore reported even while the service is down.
Dimension Service::HealthDimension(const store::Job& job,
                                   const std::optional<CurrentRun>& current) const {
  if (job.Kind != base::kKindService || job.TriggerType != base::kTriggerCommand) {
    return {"not_applicable", std::nullopt, "job_config", ""};
  }
  if (!job.HealthCheck) {
    return {"unsupported", std::nullopt, "job_config",
            "no health check is configured for this service"};
  }
  if (auto parsed = health::Parse(*job.HealthCheck); !parsed) {
    return {"unknown", std::nullopt, "job_config",
            "health check configuration is invalid: " + parsed.error().message()};
  }
  if (!current) return {"unknown", std::nullopt, "health_check", "the service is not running"};
  if (!health_) {
    return {"unknown", std::nullopt, "health_check",
            "health checks are not running in this daemon instance"};
  }
  // The snapshot is kept per job, so after a restart it may still describe the previous run. The
  // run id must match, or an old "healthy" would be shown for a new process.
  if (auto snap = health_->Snapshot(job.ID); snap && snap->RunID == current->RunID) {
    return {snap->State, snap->Since, "health_check", snap->Detail};
  }
  return {"unknown", std::nullopt, "health_check", "no health check has completed yet"};
}

// The steps depend on each other: rows are classified first, then come the last run, blockers,
// current run, lifecycle and ownership, and finally the actions and the presentation, which read
// what was filled in before.
JobStatus Service::Derive(const store::Job& job, base::Time now, const NextRuns& next,
                          const JobRuns& runs) const {
  JobStatus js;
  js.ObservedAt = now;
  js.Job = JobInfo{job.ID,          job.Name,          job.Kind,
                   job.TriggerType, job.ScheduleType,  job.Enabled,
                   job.Windowed,    job.RunOnStartup,  job.OverlapPolicy,
                   job.Singleton,   job.RestartPolicy, job.StopGraceSeconds};

  // Classify the unfinished rows; the first matching rule places each.
  std::vector<RowClass> active, unverified, blockers, dead;
  for (const store::Run& run : runs.open) {
    RowClass row{&run, scheduler::RunLivenessUnknown, false, {}};
    std::optional<scheduler::ActiveRunInfo> found;
    // Without a supervisor each row keeps liveness "unknown" and falls through to the last rule:
    // unverified and blocking. Not knowing counts against a launch, not for it.
    if (sup_) {
      if (run.Status == store::kStatusRunning) found = sup_->ActiveRun(job.ID, run.ID);
      if (found) row.info = *found;
      row.liveness = sup_->InspectRun(run);
    }
    // Tested before the dispatcher's own claim: even a supervised run is unverified once its PID
    // belongs to some other process, since a stop could hit the wrong one.
    if (row.liveness == scheduler::RunLivenessLiveUnowned) {
      row.in_memory = found.has_value();
      unverified.push_back(row);
      blockers.push_back(row);
    } else if (found) {
      row.in_memory = true;
      active.push_back(row);
    } else if (row.liveness == scheduler::RunLivenessDead) {
      dead.push_back(row);
    } else if (row.liveness == scheduler::RunLivenessLiveOwned) {
      active.push_back(row);
      // A live orphan is active and a blocker at once: it is this job's process and can be
      // stopped, but no new launch may join it.
      if (run.Status == store::kStatusOrphaned) blockers.push_back(row);
    } else {
      unverified.push_back(row);
      blockers.push_back(row);
    }
  }
  js.ActiveRunCount = static_cast<int64_t>(active.size());
  std::vector<RowClass> instances;
  // A supervised run whose process has exited still counts as active but not as an instance. One
  // live run and one being finalised give ActiveRunCount 2 and instances 1, so no duplicate is
  // reported.
  for (const RowClass& row : active) {
    if (row.liveness != scheduler::RunLivenessDead) instances.push_back(row);
  }
  internal::Facts f;
  f.instances = static_cast<int64_t>(instances.size());
  f.duplicate = instances.size() >= 2 && !ConcurrencyPermitted(job);

  // The newest finished run, or a newer dead row that is not settled yet.
  if (runs.terminal) {
    auto [outcome, reason] = MapTerminal(runs.terminal->Status);
    js.LastRun = Summary(*runs.terminal, outcome, reason);
  }
  for (const RowClass& row : dead) {
    // Each later row is compared with the newest one chosen so far, so the order of the rows does
    // not matter. On equal start times the run already chosen stays.
    if (js.LastRun && row.run->StartedAt <= js.LastRun->StartedAt) continue;
    js.LastRun = Summary(*row.run, "unknown",
                         row.run->Status == store::kStatusOrphaned ? "orphaned_process_gone"
                                                                   : "process_exited_unrecorded");
  }
  if (js.LastRun) {
    js.Outcome = status::Outcome{js.LastRun->Outcome, js.LastRun->OutcomeReason, js.LastRun->Status,
                                 js.LastRun->ExitCode, js.LastRun->RunID};
  }
  if (runs.skipped) {
    js.LastDispatchSkip =
        DispatchEvent{runs.skipped->ID, runs.skipped->StartedAt, runs.skipped->TriggeredBy};
  }

  for (const RowClass& row : blockers) {
    js.Blockers.push_back(
        {row.run->ID, row.run->Status, LivenessText(row.liveness), BlockerMessage(row)});
  }
  if (f.duplicate) {
    const std::string message = internal::DuplicateMessage(f.instances);
    // With duplicates each live instance becomes a blocker, except those listed above for a reason
    // of their own, such as an orphan; a second entry would name the same run twice.
    for (const RowClass& row : instances) {
      bool listed = false;
      for (const Blocker& b : js.Blockers) listed = listed || b.RunID == row.run->ID;
      if (!listed) {
        js.Blockers.push_back({row.run->ID, row.run->Status, LivenessText(row.liveness), message});
      }
    }
  }

  if (!active.empty()) {
    // With several active rows the first in the order of runs.open stands for the job.
    const RowClass& row = active.front();
    std::tie(js.Lifecycle, js.Ownership) = ActiveState(job, row);
    js.Lifecycle.Since = row.run->StartedAt;
    CurrentRun cur;
    cur.RunID = row.run->ID;
    cur.Status = row.run->Status;
    cur.StartedAt = row.run->StartedAt;
    cur.TriggeredBy = row.run->TriggeredBy;
    // The difference is in nanoseconds and is cut to whole seconds: 2900000000 gives 2.
    cur.UptimeS = (now - row.run->StartedAt).count() / 1000000000;
    if (job.TriggerType == base::kTriggerCommand) {
      cur.Root = Root{row.run->PID, row.run->ProcessIdentity && !row.run->ProcessIdentity->empty(),
                      LivenessText(row.liveness)};
    }
    js.CurrentRun = std::move(cur);
  }
  // Replaces the lifecycle and ownership set above but leaves CurrentRun in place. A job can
  // therefore have a current run and the state "unknown", which run_life in the actions code
  // allows for.
  if (!unverified.empty()) {
    js.Lifecycle = {
        "unknown", std::nullopt, "ledger",
        fmt::format("{} unresolved run(s) whose process is not proven dead", unverified.size())};
    js.Ownership = {"unknown", std::nullopt, "process_identity",
                    LivenessText(unverified.front().liveness)};
  } else if (active.empty()) {
    // LastRun may also be a dead row that is not settled, so "exited" does not imply that a result
    // was recorded.
    if (js.LastRun) {
      js.Lifecycle = {"exited", js.LastRun->FinishedAt, "ledger", ""};
    } else {
      js.Lifecycle = {"idle", std::nullopt, "ledger", "no runs recorded"};
    }
    js.Ownership = {"not_applicable", std::nullopt, "ledger", "no active process"};
  }
  js.Health = HealthDimension(job, js.CurrentRun);
  js.Schedule = internal::ScheduleBlock(job, now, next);

  f.unverified = !unverified.empty();
  f.launch_blocked = !blockers.empty();
  f.dead_unsettled = !dead.empty();
  // Reads the final ownership, so it must stay below the block that settles it. A lone HTTP run
  // that is not being stopped has "not_applicable" there and does not count as owned.
  f.owned_active = !active.empty() && js.Ownership.State != "not_applicable";
  // Looks at live instances only: a running and an orphaned one together mean that one stop will
  // not clear both.
  bool running = false, orphaned = false;
  for (const RowClass& row : instances) {
    running = running || row.run->Status == store::kStatusRunning;
    orphaned = orphaned || row.run->Status == store::kStatusOrphaned;
  }
  f.orphan_after_stop = running && orphaned;

  // Reads the lifecycle, current run and blockers from js, so these must be complete by now.
  js.ValidActions = internal::ValidActions(job, js, f);
  js.Presentation = internal::Present(job, js, f);
  return js;
}

}  // namespace vellicor::status
