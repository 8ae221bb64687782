// The parts of one derivation that the allowed actions, the presentation
// and the schedule block are computed from. Private to the package.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/status/status.h"

namespace vellicor::status::internal {

// What the derivation learnt of the job's unfinished runs.
struct Facts {
  bool unverified = false;         // a run whose process is not proven ours or dead
  bool launch_blocked = false;     // a run that blocks new launches
  bool dead_unsettled = false;     // a run whose process is dead but not yet settled
  bool owned_active = false;       // an active run whose ownership is not "not_applicable"
  bool duplicate = false;          // more live instances than the job permits
  int64_t instances = 0;           // active runs that are not dead
  bool orphan_after_stop = false;  // among the instances a "running" and an "orphaned" one
};

// "%d instances are active for a job that does not permit concurrent runs"
std::string DuplicateMessage(int64_t instances);

std::vector<Action> ValidActions(const store::Job& job, const JobStatus& js, const Facts& f);
Presentation Present(const store::Job& job, const JobStatus& js, const Facts& f);
Schedule ScheduleBlock(const store::Job& job, base::Time now, const Service::NextRuns& next);
// The one-line description of the job's schedule (without the business-day
// suffix). `zone_name` is the zone in force for a cron job ("UTC" when none).
std::string HumanSchedule(const store::Job& job, const std::string& zone_name, bool explicit_zone,
                          std::optional<base::Time> next, base::Time now);

}  // namespace vellicor::status::internal
