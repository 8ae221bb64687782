// The words a job's fields take: stored in the database, sent in the API's
// records and compared by every package that reads a job. One spelling
// each, here.
#pragma once

namespace vellicor::base {

// trigger_type: what a run does.
inline constexpr char kTriggerCommand[] = "command";
inline constexpr char kTriggerHTTP[] = "http";

// schedule_type: what starts a run besides a person.
inline constexpr char kScheduleManual[] = "manual";
inline constexpr char kScheduleInterval[] = "interval";
inline constexpr char kScheduleCron[] = "cron";

// overlap_policy: what a start does while a run is open.
inline constexpr char kOverlapSkip[] = "skip";
inline constexpr char kOverlapQueue[] = "queue";
inline constexpr char kOverlapAllow[] = "allow";

// kind: a batch job runs to its end; a service job is kept running.
inline constexpr char kKindBatch[] = "batch";
inline constexpr char kKindService[] = "service";

// restart_policy: when a service's ended process is started again.
inline constexpr char kRestartNever[] = "never";
inline constexpr char kRestartOnFailure[] = "on-failure";
inline constexpr char kRestartAlways[] = "always";

}  // namespace vellicor::base
