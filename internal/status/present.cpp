// Presentation: one colour, a label, a short label and reasons, so that a
// card or a list row can show a job's state without reading the record.
// The first matching row of the table wins; two reasons may follow any row.
#include <fmt/format.h>

#include "internal/base/jobvalues.h"
#include "internal/status/internal.h"

namespace vellicor::status::internal {

// Reads the lifecycle, outcome, health and blockers from `js`, so those must be filled in before
// the call. It returns the result and leaves `js` as it is.
Presentation Present(const store::Job& job, const JobStatus& js, const Facts& f) {
  const std::string& life = js.Lifecycle.State;
  const bool running = life == "running" || life == "starting" || life == "stopping";
  const bool service = job.Kind == base::kKindService;
  // Stays empty when there is no outcome, which matches none of the outcome rows. The rows that
  // dereference js.Outcome are therefore reached only when it is set.
  const std::string outcome = js.Outcome ? js.Outcome->State : "";
  const std::string& health = js.Health.State;
  const std::string health_line = js.Health.Detail.empty() ? "" : "health: " + js.Health.Detail;

  Presentation p;
  // Fills in the matching row and drops empty reasons, so callers can pass health_line without
  // checking whether there is any detail.
  auto row = [&p](std::string color, std::string label, std::string short_label,
                  std::vector<std::string> reasons) {
    p.Color = std::move(color);
    p.Label = std::move(label);
    p.ShortLabel = std::move(short_label);
    for (std::string& r : reasons) {
      if (!r.empty()) p.Reasons.push_back(std::move(r));
    }
  };
  // Tested before the enabled flag, so an unverified process shows red even on a disabled job.
  if (life == "unknown") {
    std::vector<std::string> reasons;
    for (const Blocker& b : js.Blockers) reasons.push_back(b.Message);
    row("red", "Ownership unknown", "Unverified", std::move(reasons));
  } else if (f.duplicate) {
    row("red", fmt::format("Duplicate instances ({})", f.instances), "Duplicate",
        {DuplicateMessage(f.instances)});
  } else if (!job.Enabled && !running && service) {
    // The disabled rows all require that nothing is running. A disabled job with a live run goes
    // on to the rows below and gets an extra reason at the end.
    row("grey", "Stopped", "Stopped", {"desired state is disabled"});
  } else if (!job.Enabled && !running && job.ScheduleType == base::kScheduleManual) {
    row("grey", "Disabled", "Disabled", {"desired state is disabled"});
  } else if (!job.Enabled && !running) {
    row("grey", "Schedule disabled", "Sched off", {"schedule is disabled"});
  } else if (service && running && health == "unhealthy") {
    row("red", "Running, unhealthy", "Unhealthy", {"health checks are failing", health_line});
  } else if (service && !running) {
    // From here on a service is known to be running, since both the enabled and the disabled case
    // of a stopped one are used up. The degraded, unknown and unsupported rows rely on this and do
    // not test `running` again.
    row("red", "Down (expected running)", "Down", {"service is enabled but not running"});
  } else if (life == "starting") {
    row("yellow", "Starting", "Starting", {});
  } else if (life == "stopping") {
    row("yellow", "Stopping", "Stopping", {});
  } else if (running && !js.Blockers.empty()) {
    // Placed above the degraded and healthy rows, so an unresolved earlier run hides those states,
    // but an unhealthy service has already been shown red.
    row("yellow", "Running (earlier run unresolved)", "Unresolved",
        {"a verified process from an earlier run is still alive and blocks new launches"});
  } else if (service && health == "degraded") {
    row("yellow", "Running, degraded", "Degraded", {"health checks report degraded", health_line});
  } else if (service && health == "unknown") {
    row("yellow", "Running, health unknown", "Checking",
        {"health has not been established yet", health_line});
  } else if (service && health == "unsupported") {
    row("blue", "Running, health unavailable", "Running", {"service process is running"});
  } else if (service && health == "healthy" && running) {
    row("green", "Running, healthy", "Healthy", {"service is running", health_line});
  } else if (running) {
    // Takes running jobs that are no service, and services whose health state has no row of its
    // own.
    row("green", "Running", "Running", {service ? "service is running" : "run in progress"});
  } else if (outcome == "failed") {
    row("red", "Failed", "Failed", {"last run failed"});
  } else if (outcome == "succeeded") {
    row("green", "OK", "OK", {"last run succeeded"});
  } else if (outcome == "unknown") {
    row("yellow", "Last result unknown", "Unknown",
        {"last run outcome could not be determined (" + js.Outcome->Reason + ")"});
  } else if (outcome == "cancelled") {
    row("grey", "Stopped", "Stopped", {"last run was cancelled (" + js.Outcome->Reason + ")"});
  } else {
    // Also the fallback for an outcome state that none of the rows above names.
    row("grey", "Never run", "Never run", {});
  }
  if (health == "unsupported" && running) p.Reasons.push_back(js.Health.Detail);
  // A disabled job with a run in progress is shown as green "Running" with two reasons: "run in
  // progress" and then this one.
  if (!job.Enabled && running) {
    p.Reasons.push_back("desired state is disabled but a run is still active");
  }
  return p;
}

}  // namespace vellicor::status::internal
