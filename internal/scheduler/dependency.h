// Start-up dependencies: a job that starts together with the daemon may
// name a service it depends on; it then waits (Clock::StartAfter, every 2 s,
// at most 10 minutes) until that service runs and, when the service has a
// health check, reports healthy. Scheduled fires and manual starts never
// wait.
//
// This header holds the rule every writer of jobs applies to a dependency
// before storing it, and the daemon's readiness rule that it gives the
// clock with SetDependencyReadiness.
//
// Thread-safe: plain functions over the store and the health monitor.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"
#include "internal/health/monitor.h"
#include "internal/scheduler/clock.h"
#include "internal/store/store.h"

namespace vellicor::scheduler {

// Refuses a self-dependency, an unknown job, a dependency that is not a
// service, and a chain of dependencies that leads back to `job_id` (empty
// for a job not yet created). Other store errors are returned unchanged.
[[nodiscard]] base::Status ValidateDependency(store::Store& store, std::string_view job_id,
                                              std::string_view dep_id);

// Whether the job `job_id` is ready for its dependants: it has a "running"
// run and, when it has a health check, the monitor's snapshot of that run
// is "healthy". When not ready, the reason names the job. Changes nothing.
Readiness DependencyReady(store::Store& store, const health::Monitor& monitor,
                          const std::string& job_id);

// DependencyReady bound to the store and the monitor. REQUIRES: both outlive
// the returned rule.
DependencyReadiness NewDependencyReadiness(store::Store& store, const health::Monitor& monitor);

}  // namespace vellicor::scheduler
