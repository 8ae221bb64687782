// The run dispatcher: the one gate through which runs of jobs start, stop
// and are settled.
//
// `Dispatcher` applies the overlap and singleton rules, settles prior runs
// whose process is proven dead, writes the run row (the rows of a burst of
// starts in one transaction), starts the run through the `Executor` (a
// burst's starts spread over about one thread per core), records the run's
// process as soon as it exists and its end as soon as the executor reports
// it (the process rows and the end rows of the runs reported meanwhile in
// one transaction, on the dispatcher's recording thread), starts a queued
// follow-up and applies the restart policy of services (with a back-off for
// services that keep crashing). Runs whose rest the executor does not wait
// for itself (HTTP requests, runs that fetch secrets first) run on threads
// of their own (owned and joined; a thread that ended waits a while for
// the next run). It owns the in-memory table of the runs this daemon
// supervises; the run rows in the store are the durable record. It also
// judges whether the process of any run row still lives (`InspectRun`),
// stops runs (`Stop`, `Restart`, `Shutdown`) and settles the rows an
// earlier daemon left running (`ReconcileRunning`).
//
// It never signals a process itself: the `ProcessController` proves
// ownership and stops process trees.
//
// Thread-safe: every public method may be called from any thread. Locks:
// the dispatcher's own mutex, then a job's mutex, never the other way
// round; neither is held across store, process or network work. The
// recording queue's mutex is taken alone.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/task_group.h"
#include "internal/base/thread_annotations.h"
#include "internal/base/time.h"
#include "internal/store/store.h"

namespace vellicor::scheduler {

// Errors of stopping, recognised by identity also when wrapped.
inline const base::Error ErrNotRunning{"job is not currently running"};
inline const base::Error ErrOwnershipUnverified{
    "process ownership could not be verified; no process was terminated"};
inline const base::Error ErrProcessControlUnavailable{"process control is unavailable"};
// Reserved for callers that need a run's PID; no dispatcher operation
// returns it.
inline const base::Error ErrNoTrackablePID{"no trackable PID for the current run"};

// Answers of Dispatch.
inline constexpr std::string_view kDispatchTriggered = "triggered";
inline constexpr std::string_view kDispatchQueued = "queued";
inline constexpr std::string_view kDispatchSkipped = "skipped";

// Trigger origins passed to Dispatch: the store's `triggered_by` values.
using store::kTriggerAPI;
using store::kTriggerScheduler;
using store::kTriggerSupervisor;

// Messages of Dispatch that callers and tests compare.
inline constexpr std::string_view kMsgShuttingDown = "Scheduler is shutting down";
inline constexpr std::string_view kMsgOverlapPrevented =
    "Job was running and overlap_policy prevented a new run";
inline constexpr std::string_view kMsgQueued =
    "Job is already running; one follow-up run was queued";
inline constexpr std::string_view kMsgBlockerLiveOwned =
    "A live process for this job is still running; not launching a duplicate";
inline constexpr std::string_view kMsgBlockerLiveUnowned =
    "A process matching this job's last run is still alive but its ownership cannot be "
    "verified; not launching a duplicate";
inline constexpr std::string_view kMsgBlockerUnknown =
    "A prior run for this job could not be verified as finished; resolve it (POST "
    "/api/runs/{id}/resolve) or retry once its process exits";

// The outcome of one Dispatch; callers build their answers from it.
struct DispatchResult {
  std::string Status;   // "triggered", "queued" or "skipped"
  std::string RunID;    // the new run's id when triggered
  std::string Message;  // the reason when queued or skipped; empty when triggered

  friend bool operator==(const DispatchResult&, const DispatchResult&) = default;
};

// What the dispatcher holds in memory about a run it supervises.
struct ActiveRunInfo {
  bool ProcessRecorded = false;  // the executor reported the run's process
  bool Stopping = false;         // a stop was requested for the run
};

// The verdict on a run's process.
enum RunLiveness : int64_t {
  RunLivenessUnknown = 0,
  RunLivenessDead = 1,
  RunLivenessLiveOwned = 2,
  RunLivenessLiveUnowned = 3,
};
// "unknown", "dead", "live-owned", "live-unowned"; "unknown" for any other value.
std::string_view String(RunLiveness liveness);

// What ReconcileRunning did with the rows an earlier daemon left running.
struct ReconcileReport {
  int64_t Interrupted = 0;  // finished as "interrupted"
  int64_t Orphaned = 0;     // marked "orphaned"
};

// How one Execute ended. exit_code 0 without error is success; -1 when the
// run has no exit status (it did not start, ended by a signal, or its
// request failed).
struct ExecResult {
  int64_t ExitCode = -1;
  std::optional<base::Error> Err;
};

// Called at most once per run, right after its process started (never for
// HTTP jobs): on the thread that started it.
using OnStartFn = std::function<void(const store::ProcessInfo&)>;
// Called once when a run that the executor waits for itself is over.
using OnEndFn = std::move_only_function<void(ExecResult)>;

// Runs one run of a job. Implemented by executor::Runner.
class Executor {
 public:
  // What is left of a run that Start began: called once, on a thread of
  // the caller; returns when the run is over.
  using Rest = std::move_only_function<ExecResult()>;

  virtual ~Executor() = default;
  // Returns only when the run is over. `ctx` carries the run id
  // (runlog::WithRunID); cancelling it ends a run whose process has not been
  // reported through `on_start` yet (and aborts an HTTP request).
  virtual ExecResult Execute(const base::Context& ctx, const store::Job& job,
                             const std::string& owner_token, const OnStartFn& on_start) = 0;
  // Execute in two halves: the start, on the calling thread, as far as it
  // is quick and waits on nothing outside the machine (a command's process
  // is then running and reported), and the rest. The rest comes back in
  // one of two ways: as a Rest for the caller to run (`on_end` is then
  // dropped uncalled), or, when an empty Rest is returned, through
  // `on_end`, which the executor calls once, on a thread of its own, as
  // soon as the run is over (possibly before Start returns). By default
  // all of the run is left to the Rest.
  virtual Rest Start(const base::Context& ctx, const store::Job& job,
                     const std::string& owner_token, OnStartFn on_start, OnEndFn on_end) {
    (void)on_end;
    return [this, ctx, job, owner_token, on_start = std::move(on_start)] {
      return Execute(ctx, job, owner_token, on_start);
    };
  }
};

// Inspects and stops run processes. Implemented by executor::Runner.
class ProcessController {
 public:
  virtual ~ProcessController() = default;
  // Changes nothing. alive: a process with the run's PID exists and is not
  // proven to be another process; owned: it is provably the run's own. An
  // error when it cannot tell.
  virtual base::Result<store::ProcessInspection> InspectProcess(const store::Run& run) = 0;
  // Ends the run's process tree when it is alive and owned, within the job's
  // stop grace (at once when `ctx` ends). Success once the process is gone;
  // refuses a process it cannot prove its own.
  virtual base::Status StopProcess(const base::Context& ctx, const store::Job& job,
                                   const store::Run& run) = 0;
  // The process of a run whose process was never recorded (no PID): every
  // run's process carries the run's owner token in its environment, so a
  // live process that carries it is provably the run's own. nullopt when no
  // process carries it (the run's process is gone); an error when that
  // cannot be told. This default can never tell.
  virtual base::Result<std::optional<store::ProcessInfo>> FindRunProcess(const store::Run& run);
};

class Dispatcher {
 public:
  // Host boot times this close before a run's start still count as "before".
  static constexpr base::Duration kBootMargin = std::chrono::seconds(60);
  // Restart delays of services: the first restart waits kRestartDelayMin;
  // each consecutive run shorter than kRestartShortRun doubles the delay up
  // to kRestartDelayMax; a run of kRestartStableRun or more resets it.
  static constexpr base::Duration kRestartDelayMin = std::chrono::seconds(1);
  static constexpr base::Duration kRestartDelayMax = std::chrono::seconds(60);
  static constexpr base::Duration kRestartShortRun = std::chrono::seconds(10);
  static constexpr base::Duration kRestartStableRun = std::chrono::seconds(60);

  // `executor` also serves as the process controller when it implements
  // ProcessController. Both must outlive the dispatcher, as must `store`.
  Dispatcher(store::Store& store, Executor& executor);
  // With an explicit process controller; nullptr means none.
  Dispatcher(store::Store& store, Executor& executor, ProcessController* controller);
  // Cancels pending restarts and every run still under way, waits until
  // their ends are recorded, and joins the run threads.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // The clock of the restart timers and of skipped rows' times.
  // REQUIRES: called before the first Dispatch; `clock` outlives this.
  void SetClock(base::Clock& clock);
  // When the host booted (UTC). REQUIRES: called at start, before
  // ReconcileRunning and the first Dispatch. Never called: no run counts as
  // started before boot.
  void SetBootTime(base::Time boot_time);

  // Starts a run of `job` (the record as given; Enabled is not looked at)
  // unless the overlap or singleton rules refuse it. Never fails: refusals
  // are answers.
  DispatchResult Dispatch(const store::Job& job, std::string_view triggered_by);
  // Dispatch of several jobs due together (the fires of one second): the
  // same rules and answers, one answer per job in order, but the rows of
  // every start and refusal are written in one transaction, so that a
  // burst of runs costs one sync of the store, not one per run. A run
  // starts only once its row is committed; when the transaction fails none
  // of them starts. The starts are dealt out in turn to about one thread
  // per core (this one among them), each starting its share in the
  // burst's order; returns once every start was made.
  std::vector<DispatchResult> DispatchAll(std::span<const store::Job> jobs,
                                          std::string_view triggered_by);

  // Writes a "skipped" row for a refused start; failures are logged. For the
  // start-up dependency wait.
  void RecordSkipped(const store::Job& job, std::string_view triggered_by);

  // The in-memory record of a run of this daemon; nullopt when it holds none.
  std::optional<ActiveRunInfo> ActiveRun(const std::string& job_id,
                                         const std::string& run_id) const;

  // Whether the process of a run row still lives. `run` may be null
  // (RunLivenessUnknown).
  RunLiveness InspectRun(const store::Run* run);

  // Ends every running run of the job and records `terminal_status`
  // ("stopped" or "interrupted"); with nothing running, settles the job's
  // orphaned rows. ErrNotRunning when nothing was running: no row running and
  // no orphan's live process ended (orphans proven dead are still settled);
  // ErrOwnershipUnverified when an orphan is left that no one can prove;
  // ErrNotFound of the store for an unknown job; per-run errors joined, one
  // per line.
  base::Status Stop(const base::Context& ctx, const std::string& job_id,
                    std::string_view terminal_status);

  // Stop with "stopped", wait until idle, then Dispatch with "api". A stop
  // error other than ErrNotRunning, or the context ending, is returned and
  // nothing is dispatched.
  base::Result<DispatchResult> Restart(const base::Context& ctx, const store::Job& job);

  // Returns when the dispatcher holds no run and no reservation of the job;
  // the context's error when it ends first.
  base::Status WaitIdle(const base::Context& ctx, const std::string& job_id);

  // Refuses every later Dispatch, cancels pending restarts and stops every
  // job with active runs in parallel with "interrupted". Returns the joined
  // stop errors other than ErrNotRunning. Does not wait for run threads.
  base::Status Shutdown(const base::Context& ctx);

  // Drops a pending restart of the job's service, if any (the job was
  // disabled).
  void CancelPendingRestart(const std::string& job_id);
  // Whether a restart of the job is waiting for its timer. For tests and
  // status.
  bool RestartPending(const std::string& job_id) const;

  // Settles, once at start, every "running" row an earlier daemon left:
  // proven gone or stopped rows become "interrupted", unprovable ones
  // "orphaned". `*report` holds what was counted, also on error. An error
  // (listing, or a row that could not be written) must end the daemon's
  // start. REQUIRES: nothing dispatched yet.
  base::Status ReconcileRunning(const base::Context& ctx, ReconcileReport* report);

 private:
  struct ActiveRunState;
  struct JobState;
  class RestartTimer;
  // A run whose row is about to be written: registered in `active`, not
  // started.
  struct PreparedRun {
    store::Run row;
    base::Context ctx = base::Context::Background();
  };
  // What the gate of Dispatch decided.
  struct Admission {
    std::optional<DispatchResult> refused;  // nullopt: reserved in `pending`
    bool record_skipped = false;            // the refusal writes a "skipped" row
  };

  std::shared_ptr<JobState> StateFor(const std::string& job_id);
  std::shared_ptr<JobState> FindState(const std::string& job_id) const;
  bool IsShuttingDown() const;
  // The overlap and singleton rules; reserves the start when they let it
  // through. Writes no "skipped" row: that is left to the caller.
  Admission Admit(const store::Job& job, std::string_view triggered_by,
                  const std::shared_ptr<JobState>& state);
  // startRun: REQUIRES the caller reserved the start in state->pending.
  DispatchResult StartRun(const store::Job& job, std::string_view triggered_by,
                          const std::shared_ptr<JobState>& state);
  // The halves of StartRun around the row's write. PrepareRun ends the
  // reservation; nullopt when shutting down (nothing is started then).
  std::optional<PreparedRun> PrepareRun(const store::Job& job, std::string_view triggered_by,
                                        const std::shared_ptr<JobState>& state);
  // A run whose start the executor has made (for a command, its process
  // runs). `rest` is null when the executor reports the end itself.
  struct BegunRun {
    store::Job job;
    std::string run_id;
    base::Context ctx;
    std::shared_ptr<JobState> state;
    base::Time started_at;
    std::shared_ptr<Executor::Rest> rest;
  };
  // A run whose end was reported, waiting for its row to be finished.
  struct EndedRun {
    BegunRun run;
    ExecResult result;
    base::Time ended_at;
  };
  // The start (or the result of a run that ends before it, or of a run
  // whose end the executor reports), then the hand-off of the rest to the
  // run's thread.
  DispatchResult LaunchRun(const store::Job& job, const PreparedRun& run,
                           const base::Status& created, const std::shared_ptr<JobState>& state);
  DispatchResult HandOff(const BegunRun& run);
  store::Run SkippedRow(const store::Job& job, std::string_view triggered_by) const;
  // The run's thread: the rest of the run, then its end is queued.
  void RunTask(const BegunRun& run);
  // Queues the end of a begun run for the recording thread.
  void QueueEnd(BegunRun run, ExecResult result);
  // One end owed by a begun run was settled (the recording thread, or a
  // run whose thread could not be made).
  void EndSettled(size_t count);
  // The recording thread: writes the processes and ends queued meanwhile
  // in one transaction, until stopped with nothing queued.
  void RecordLoop(std::stop_token stop);
  // The rows of started and of ended runs, then what follows each end (its
  // follow-up or the restart policy).
  void Record(const std::vector<store::RunProcess>& processes, std::vector<EndedRun>& ends);
  // Takes the run out of `active`; when that leaves the job idle with a
  // follow-up queued, returns its trigger text, reserved in `pending`.
  std::optional<std::string> RemoveActive(const std::shared_ptr<JobState>& state,
                                          const std::string& run_id);
  // For a run that never reached its thread: RemoveActive, then the
  // follow-up's start.
  void EndUnstartedRun(const store::Job& job, const std::string& run_id,
                       const std::shared_ptr<JobState>& state);
  // Whether this dispatcher holds the run (in `active`).
  bool Holds(const store::Run& run) const;
  void OnProcessStarted(const std::shared_ptr<JobState>& state, const std::string& run_id,
                        const store::ProcessInfo& info);
  void ApplyRestartPolicy(const store::Job& job, const std::string& run_id,
                          const std::string& status, base::Duration ran_for,
                          const std::shared_ptr<JobState>& state, uint64_t stops_at_start);
  void FireRestart(const std::string& job_id);
  bool StartedBeforeBoot(const store::Run& run) const;
  bool HttpRunGone(const store::Run& run);
  // What a stop found of one run held here: its recorded process, or that
  // it was cancelled before its process was reported.
  struct StopMark {
    std::optional<store::ProcessInfo> process;
    bool canceled_before_start = false;
  };
  // markStopping for every run of the job held here, by run id.
  std::map<std::string, StopMark> MarkStopping(const std::string& job_id, std::string_view status);
  base::Status StopOrphans(const base::Context& ctx, const store::Job& job,
                           std::string_view terminal_status);
  // The "running" rows, skipping (and logging) rows the store cannot read.
  base::Result<std::vector<store::Run>> ListRunningRows();

  store::Store& store_;
  Executor& executor_;
  ProcessController* const controller_;
  base::Clock* clock_;
  base::Time boot_time_;  // zero when unknown; written once before readers run

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<JobState>> states_ GUARDED_BY(mu_);
  bool shutting_down_ GUARDED_BY(mu_) = false;

  std::unique_ptr<RestartTimer> restarts_;
  // The run threads. A few ended ones wait a while for the next run, so
  // that a run a second, or a trigger, does not wait for a thread's
  // creation.
  base::TaskGroup runs_{std::chrono::seconds(10), 4};
  // The threads that start a burst's runs beside the dispatching one; they
  // wait a while for the next burst (the next second's fires).
  const size_t start_threads_;
  base::TaskGroup starters_;

  // What the recording thread writes next.
  std::mutex record_mu_;
  std::condition_variable_any record_cv_;
  std::vector<store::RunProcess> processes_ GUARDED_BY(record_mu_);
  std::vector<EndedRun> ends_ GUARDED_BY(record_mu_);
  // Begun runs whose end is not recorded yet.
  size_t unsettled_ GUARDED_BY(record_mu_) = 0;
  std::jthread recorder_;  // last: started after everything it reads
};

}  // namespace vellicor::scheduler
