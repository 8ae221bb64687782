// The job-action executor: carries out the executable actions that a job's
// status document offers ("run_now", "stop_run", "start_service",
// "stop_service", "restart_service") for the machine-facing action route.
//
// Each action re-reads the job's status document and is refused unless the
// document enables it now; it then goes to the run dispatcher (and, for
// the service verbs, first to the desired-state setter), and its answer
// embeds the job's status as read after the action.
//
// Threads: any thread may call Execute. Actions on one job run one at a
// time, in the order their callers began to wait; actions on different jobs
// run in parallel. A caller may give up (cancel its context) while it
// waits for its turn, and nothing is done for it; once an action has
// started, the caller's cancellation no longer applies and the action runs
// to its end or its own time limit (the job's stop grace + 10 s for stops
// and restarts). The executor's own lock guards only its table of waiters
// and is never held while an action runs.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/thread_annotations.h"
#include "internal/scheduler/dispatcher.h"
#include "internal/status/status.h"
#include "internal/store/store.h"

namespace vellicor::jobaction {

inline constexpr std::string_view kSchemaActionResult = "vellicor.job_action_result/v1";

// Errors of Execute. ErrJobNotFound is the status service's own value.
inline const base::Error ErrUnknownVerb{"unknown or non-executable action"};
inline const base::Error& ErrJobNotFound = status::ErrJobNotFound;

// The payload of a refused action (nothing was changed); the error's text
// is Action + ": " + Reason. Codes "action_not_available", "action_disabled".
struct Rejected {
  std::string Code;
  std::string Action;
  std::string Reason;
};
// The payload of an action that was attempted and failed; the error's text
// is Action + ": " + the underlying error's, which it wraps. Codes
// "dispatch_skipped", "not_running", "ownership_unverified",
// "no_trackable_pid", "timed_out", "execution_error".
struct Failed {
  std::string Code;
  std::string Action;
  std::optional<base::Error> Err;           // the underlying error
  std::optional<status::JobStatus> Status;  // the job after the attempt
};

// The answer to a successful action.
struct Result {
  std::string JobID;
  std::string Action;
  std::string Outcome;  // triggered, queued, stopped, not_running, restarted
  std::string RunID;    // left out when empty
  std::string Message;  // left out when empty
  std::optional<status::JobStatus> Status;
  std::optional<std::string> StatusRefreshError;  // the failed read's text
};
// {"schema", "job_id", "action", "outcome", "run_id", "message", "status",
// "status_refresh_error": {"code": "status_refresh_failed", "detail"}}.
std::string ToJSON(const Result& result);

// What the executor reads the job's status from.
class StatusSource {
 public:
  virtual ~StatusSource() = default;
  // status::ErrJobNotFound for an unknown job.
  virtual base::Result<status::SingleResponse> Get(const std::string& job_id) const = 0;
};

// What the executor asks of the run dispatcher.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual scheduler::DispatchResult Dispatch(const store::Job& job,
                                             std::string_view triggered_by) = 0;
  virtual base::Result<scheduler::DispatchResult> Restart(const base::Context& ctx,
                                                          const store::Job& job) = 0;
  virtual base::Status Stop(const base::Context& ctx, const std::string& job_id,
                            std::string_view terminal_status) = 0;
};

// Sets a job's desired state (enabled flag, clock, jobs-changed hook).
using SetEnabled = std::function<base::Status(const std::string& job_id, bool enabled)>;

// The daemon's services as sources. REQUIRES: each outlives its adapter.
std::unique_ptr<StatusSource> StatusOf(const status::Service& service);
std::unique_ptr<Runner> RunnerOf(scheduler::Dispatcher& dispatcher);

// The executable verbs, in order; Executable compares exactly.
std::vector<std::string> Verbs();
bool Executable(std::string_view verb);

class Executor {
 public:
  // REQUIRES: store, status and runner outlive the executor.
  Executor(store::Store& store, const StatusSource& status, Runner& runner, SetEnabled set_enabled);
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // ErrUnknownVerb; ErrJobNotFound; a Rejected or Failed payload; the
  // caller's context error when it ended before the action started; store
  // and desired-state errors unchanged.
  base::Result<Result> Execute(const base::Context& ctx, const std::string& job_id,
                               std::string_view verb);

  // How many callers hold or wait for the job's turn; for tests that must
  // know a caller has queued before the next one comes.
  int64_t Callers(const std::string& job_id);

 private:
  // One caller waiting for a job's lock.
  struct Waiter {
    bool granted = false;
    bool cancelled = false;
  };
  struct Entry {
    bool held = false;
    std::deque<std::shared_ptr<Waiter>> queue;  // in arrival order
    int64_t refs = 0;                           // holder and waiters
  };
  // Takes the job's lock in arrival order; the context's error when it ends
  // first. On success the caller must call Release.
  base::Status Acquire(const base::Context& ctx, const std::string& job_id);
  void Release(const std::string& job_id);
  void UnrefLocked(const std::string& job_id) REQUIRES(mu_);

  // The verb on the fresh record; a Failed payload (without its status)
  // when the attempt failed.
  base::Result<Result> Run(store::Job job, std::string_view verb);

  store::Store& store_;
  const StatusSource& status_;
  Runner& runner_;
  const SetEnabled set_enabled_;

  std::mutex mu_;  // also guards every Waiter
  std::condition_variable cv_;
  std::map<std::string, Entry> locks_ GUARDED_BY(mu_);  // only jobs with a holder or a waiter
};

}  // namespace vellicor::jobaction
