// Allowed actions: what may be done to a job now, whether this daemon
// implements it, why it is refused and what it would do. The job-action
// executor refuses whatever this list does not enable.
#include <fmt/format.h>

#include "internal/base/jobvalues.h"
#include "internal/status/internal.h"

namespace vellicor::status::internal {

namespace {

// Holds references to the arguments of ValidActions and must not outlive that call. An empty
// launch_reason or stop_reason means nothing blocks that kind of action; the functions below test
// these before the state of the run.
struct Ctx {
  const store::Job& j;
  const JobStatus& js;
  const Facts& f;
  std::string launch_reason;
  std::string stop_reason;

  bool running() const { return js.CurrentRun.has_value(); }
  // The current run's lifecycle, "unknown" read as running; empty without one.
  std::string run_life() const {
    // Derive overwrites the lifecycle with "unknown" as soon as one row is unverified, even beside
    // a healthy current run. Without this mapping such a run would match neither "running" nor
    // "stopping".
    if (!js.CurrentRun) return "";
    return js.Lifecycle.State == "unknown" ? "running" : js.Lifecycle.State;
  }
  std::string first_blocker() const {
    return js.Blockers.empty() ? "" : js.Blockers.front().Message;
  }
};

// The two flags are enabled and implemented: a refusal here is for an action the daemon has but
// will not perform now.
Action Refused(std::string name, std::string reason, std::string effect = "") {
  return Action{std::move(name), false, true, std::move(reason), std::move(effect)};
}
Action Allowed(std::string name, std::string effect) {
  return Action{std::move(name), true, true, "", std::move(effect)};
}

// Adds what a stop means beyond the base text. The note on a second stop appears only for
// duplicates that include both a running and an orphaned instance.
std::string StopEffect(const Ctx& c, std::string base) {
  if (c.f.duplicate) {
    base += "; stops every running instance";
    if (c.f.orphan_after_stop) base += ", then a second stop is needed for the orphaned leftover";
  }
  if (c.f.unverified) base += "; unverified runs are left untouched";
  return base;
}

void BatchActions(const Ctx& c, std::vector<Action>& out) {
  const store::Job& j = c.j;
  // An unguarded job may overlap itself, so run_now stays allowed while a run is in progress.
  const bool guarded = j.Singleton || j.OverlapPolicy != base::kOverlapAllow;
  const std::string run_effect = "starts one run now; schedule and desired state are unchanged";
  if (!c.launch_reason.empty()) {
    out.push_back(Refused("run_now", c.launch_reason, run_effect));
  } else if (c.running() && guarded && j.OverlapPolicy == base::kOverlapQueue) {
    // Reached only when launch_reason is empty, so a blocked job cannot queue a run either.
    out.push_back(Allowed("run_now", "queues one follow-up run after the current one"));
  } else if (c.running() && guarded) {
    out.push_back(Refused("run_now",
                          fmt::format("already running (overlap_policy={})", j.OverlapPolicy),
                          run_effect));
  } else {
    out.push_back(Allowed("run_now", run_effect));
  }

  // The count is given only where several runs are permitted. With duplicates StopEffect adds its
  // own clause about every instance, and naming the number here would say it twice.
  const std::string stop_base =
      c.f.instances >= 2 && !c.f.duplicate
          ? fmt::format("stops all {} runs in progress; the schedule is unchanged", c.f.instances)
          : "stops the run in progress; the schedule is unchanged";
  if (!c.stop_reason.empty()) {
    out.push_back(Refused("stop_run", c.stop_reason));
  } else if (c.run_life() == "stopping") {
    out.push_back(Refused("stop_run", "a stop is already in progress"));
  } else if (c.running() && j.TriggerType == base::kTriggerHTTP) {
    // Must come before the owned_active test: an HTTP run has no process, so its ownership can
    // read "not_applicable" and owned_active be false, and it would end up as "no run in
    // progress".
    out.push_back(
        Allowed("stop_run", "cancels the HTTP request in progress; the schedule is unchanged"));
  } else if (c.running() && c.f.owned_active) {
    out.push_back(Allowed("stop_run", StopEffect(c, stop_base)));
  } else {
    out.push_back(Refused("stop_run", "no run in progress"));
  }

  const std::string enable_effect = "sets desired state to enabled so the schedule fires";
  const std::string disable_effect =
      "sets desired state to disabled; does not stop a run in progress";
  // Both schedule actions are listed in each case, so a caller finds the reason for the one it
  // cannot use. At most one of them is enabled.
  if (j.ScheduleType == base::kScheduleManual) {
    out.push_back(Refused("enable_schedule", "manual job: no schedule", enable_effect));
    out.push_back(Refused("disable_schedule", "manual job: no schedule", disable_effect));
  } else if (j.Enabled) {
    out.push_back(Refused("enable_schedule", "schedule already enabled", enable_effect));
    out.push_back(Allowed("disable_schedule", disable_effect));
  } else {
    out.push_back(Allowed("enable_schedule", enable_effect));
    out.push_back(Refused("disable_schedule", "schedule already disabled", disable_effect));
  }
}

void ServiceActions(const Ctx& c, std::vector<Action>& out) {
  const std::string life = c.run_life();
  const std::string start_effect = "sets desired state to enabled and starts the service";
  // A single running service skips the launch block: with one good run and one unverified row the
  // answer is "already running", which says more than the blocker would.
  if (!c.launch_reason.empty() && (!c.running() || c.f.duplicate)) {
    out.push_back(Refused("start_service", c.launch_reason, start_effect));
  } else if (life == "stopping") {
    out.push_back(Refused("start_service", "a stop is in progress", start_effect));
  } else if (c.running()) {
    out.push_back(Refused("start_service", "already running", start_effect));
  } else {
    out.push_back(Allowed("start_service", start_effect));
  }

  if (!c.stop_reason.empty()) {
    out.push_back(Refused("stop_service", c.stop_reason));
  } else if (life == "stopping") {
    out.push_back(Refused("stop_service", "a stop is already in progress"));
  } else if (c.running() && c.f.owned_active) {
    out.push_back(Allowed("stop_service",
                          StopEffect(c, "sets desired state to disabled and stops the process")));
  } else if (!c.running() && c.j.Enabled) {
    // Nothing is running, yet the stop is useful: it turns off the desired state, which would
    // otherwise still ask for the service.
    out.push_back(
        Allowed("stop_service", "sets desired state to disabled (the service is not running)"));
  } else {
    out.push_back(Refused("stop_service", "already stopped and disabled"));
  }

  const std::string restart_effect = "stops and relaunches the process; desired state is unchanged";
  // Stricter than stop: an unverified row refuses the restart even when the current process is
  // owned, because the relaunch could end up beside a process that may still be alive.
  if (c.f.unverified) {
    out.push_back(Refused("restart_service", "blocked: " + c.first_blocker(), restart_effect));
  } else if (c.f.duplicate) {
    out.push_back(
        Refused("restart_service",
                "blocked: " + DuplicateMessage(c.f.instances) + "; stop the service first",
                restart_effect));
  } else if (life == "running" && c.f.owned_active) {
    out.push_back(Allowed("restart_service", restart_effect));
  } else if (life == "stopping" || life == "starting") {
    out.push_back(Refused("restart_service", "the service is " + life, restart_effect));
  } else {
    out.push_back(Refused("restart_service", "not running", restart_effect));
  }
}

}  // namespace

// Works out the two blocking reasons once, lets the job's kind choose the main actions, then
// appends those that only unsettled rows call for.
std::vector<Action> ValidActions(const store::Job& job, const JobStatus& js, const Facts& f) {
  const bool guarded =
      job.Singleton || job.Kind == base::kKindService || job.OverlapPolicy != base::kOverlapAllow;
  Ctx c{job, js, f, "", ""};
  if (f.duplicate) {
    c.launch_reason = "blocked: " + DuplicateMessage(f.instances);
  } else if (f.launch_blocked && guarded) {
    c.launch_reason = "blocked: " + c.first_blocker();
  }
  // Stopping is blocked only if there is no owned run at all. With one owned and one unverified
  // run the stop is allowed and StopEffect says the latter is left alone.
  if (f.unverified && !f.owned_active) {
    c.stop_reason = "blocked: no verified process to stop; " + c.first_blocker();
  }
  std::vector<Action> out;
  if (job.Kind == base::kKindService) {
    ServiceActions(c, out);
  } else {
    BatchActions(c, out);
  }
  if (f.launch_blocked || f.unverified || f.dead_unsettled) {
    Action resolve{"resolve", false, true, "",
                   "clears ledger rows whose process is proven dead; never touches a process"};
    // All or nothing: one dead row alone can be resolved, but one dead and one unverified row
    // together cannot.
    resolve.Enabled = !f.launch_blocked && !f.unverified;
    if (!resolve.Enabled) {
      resolve.Reason =
          "a run's process is not proven dead; it cannot be cleared by a ledger-only action";
    }
    out.push_back(std::move(resolve));
  }
  // Listed as neither enabled nor implemented, so a caller can show that they exist without
  // offering them.
  if (f.unverified) {
    for (const char* name : {"inspect", "terminate_external", "acknowledge_external"}) {
      out.push_back(Action{name, false, false, "not implemented by this agent", ""});
    }
  }
  return out;
}

}  // namespace vellicor::status::internal
