// Starting runs: the overlap gate, the starts of a burst, run threads, the
// recording of processes and ends, the queued follow-up and the restart
// policy of services.
//
// Invariants:
//   - A job's start is reserved in `pending` from the gate's decision until
//     its run is in `active` (or the start failed), so a concurrent Dispatch
//     of a guarded job sees it busy without the job's lock being held across
//     the store write.
//   - A run is in `active` from its row's creation until its end's row was
//     written (by the recording thread; by the starting thread for a run
//     that never began); only they remove it.
//   - Every begun run owes one end: queued by the executor's report or by
//     its run thread, counted in unsettled_ until its row is written, so
//     that the destructor waits for the rows of the runs it cancels.
//   - Nothing is started once shutting_down_ is set: the flag is read under
//     mu_ before the row is written and again, with the job's lock, when the
//     run is registered, so Shutdown never misses a run it should stop.
#include "internal/scheduler/dispatcher.h"

#include <algorithm>
#include <thread>

#include "internal/base/jobvalues.h"
#include "internal/base/log.h"
#include "internal/base/random.h"
#include "internal/base/text.h"
#include "internal/runlog/runlog.h"
#include "internal/scheduler/dispatcher_state.h"

namespace vellicor::scheduler {

namespace {

DispatchResult Skipped(std::string message) {
  return {std::string(kDispatchSkipped), "", std::move(message)};
}

std::string_view BlockerMessage(RunLiveness liveness) {
  switch (liveness) {
    case RunLivenessLiveOwned:
      return kMsgBlockerLiveOwned;
    case RunLivenessLiveUnowned:
      return kMsgBlockerLiveUnowned;
    default:
      return kMsgBlockerUnknown;
  }
}

// About one starting thread per core: more would only queue at the
// processors, fewer leaves a slow start (a virtual machine's) on one.
size_t StartThreads() { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace

bool IsOverlapGuarded(const store::Job& job) {
  return job.Singleton || job.Kind == base::kKindService ||
         job.OverlapPolicy != base::kOverlapAllow;
}

std::string_view String(RunLiveness liveness) {
  switch (liveness) {
    case RunLivenessDead:
      return "dead";
    case RunLivenessLiveOwned:
      return "live-owned";
    case RunLivenessLiveUnowned:
      return "live-unowned";
    default:
      return "unknown";
  }
}

base::Result<std::optional<store::ProcessInfo>> ProcessController::FindRunProcess(
    const store::Run&) {
  return base::Unexpected(base::Error("this process controller cannot look a run's process up"));
}

// ---------------------------------------------------------------------------
// RestartTimer

Dispatcher::RestartTimer::RestartTimer(base::Clock& clock,
                                       std::function<void(const std::string&)> fire)
    : clock_(&clock), fire_(std::move(fire)), thread_([this](std::stop_token st) { Loop(st); }) {}

Dispatcher::RestartTimer::~RestartTimer() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void Dispatcher::RestartTimer::Schedule(const std::string& job_id, base::Time due) {
  std::lock_guard<std::mutex> lock(mu_);
  due_[job_id] = due;
  changed_ = true;
  cv_.notify_all();
}

bool Dispatcher::RestartTimer::Cancel(const std::string& job_id) {
  std::lock_guard<std::mutex> lock(mu_);
  const bool erased = due_.erase(job_id) > 0;
  changed_ = true;
  cv_.notify_all();
  return erased;
}

void Dispatcher::RestartTimer::CancelAll() {
  std::lock_guard<std::mutex> lock(mu_);
  due_.clear();
  changed_ = true;
  cv_.notify_all();
}

bool Dispatcher::RestartTimer::Pending(const std::string& job_id) const {
  std::lock_guard<std::mutex> lock(mu_);
  return due_.contains(job_id);
}

void Dispatcher::RestartTimer::SetClock(base::Clock& clock) {
  std::lock_guard<std::mutex> lock(mu_);
  clock_ = &clock;
  changed_ = true;
  cv_.notify_all();
}

void Dispatcher::RestartTimer::Loop(std::stop_token stop) {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop.stop_requested()) {
    changed_ = false;
    if (due_.empty()) {
      cv_.wait(lock, stop, [this] { return changed_; });
      continue;
    }
    auto next = std::min_element(due_.begin(), due_.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; });
    if (clock_->Now() < next->second) {
      clock_->WaitUntil(lock, cv_, stop, next->second, [this] { return changed_; });
      continue;
    }
    const std::string job_id = next->first;
    due_.erase(next);
    // Dispatch reads the store and may start a run: not under our lock, so
    // that Schedule and Cancel never wait for it.
    lock.unlock();
    fire_(job_id);
    lock.lock();
  }
}

// ---------------------------------------------------------------------------
// Dispatcher

Dispatcher::Dispatcher(store::Store& store, Executor& executor)
    : Dispatcher(store, executor, dynamic_cast<ProcessController*>(&executor)) {}

Dispatcher::Dispatcher(store::Store& store, Executor& executor, ProcessController* controller)
    : store_(store),
      executor_(executor),
      controller_(controller),
      clock_(&base::SystemClock::Get()),
      restarts_(std::make_unique<RestartTimer>(
          *clock_, [this](const std::string& job_id) { FireRestart(job_id); })),
      start_threads_(StartThreads()),
      starters_(std::chrono::seconds(10), start_threads_),
      recorder_([this](std::stop_token stop) { RecordLoop(stop); }) {}

Dispatcher::~Dispatcher() {
  // From here on nothing starts: not a follow-up, not a restart.
  std::vector<base::Context> runs;
  {
    std::lock_guard<std::mutex> lock(mu_);
    shutting_down_ = true;
    for (auto& [id, state] : states_) {
      std::lock_guard<std::mutex> job_lock(state->mu);
      for (auto& [run_id, run] : state->active) runs.push_back(run.ctx);
    }
  }
  restarts_->CancelAll();
  // The executor kills a run's process group when its context is cancelled,
  // so every run thread ends promptly, and every reported end soon comes.
  for (const base::Context& ctx : runs) ctx.Cancel();
  runs_.JoinAll();
  starters_.JoinAll();
  {
    std::unique_lock<std::mutex> lock(record_mu_);
    record_cv_.wait(lock, [this] { return unsettled_ == 0; });
  }
  recorder_.request_stop();
  recorder_.join();
  // Last: an end recorded above may still have armed a restart.
  restarts_.reset();
}

void Dispatcher::SetClock(base::Clock& clock) {
  clock_ = &clock;
  restarts_->SetClock(clock);
}

void Dispatcher::SetBootTime(base::Time boot_time) { boot_time_ = boot_time; }

std::shared_ptr<Dispatcher::JobState> Dispatcher::StateFor(const std::string& job_id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto& state = states_[job_id];
  if (!state) state = std::make_shared<JobState>();
  return state;
}

std::shared_ptr<Dispatcher::JobState> Dispatcher::FindState(const std::string& job_id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = states_.find(job_id);
  return it == states_.end() ? nullptr : it->second;
}

bool Dispatcher::IsShuttingDown() const {
  std::lock_guard<std::mutex> lock(mu_);
  return shutting_down_;
}

DispatchResult Dispatcher::Dispatch(const store::Job& job, std::string_view triggered_by) {
  if (IsShuttingDown()) return Skipped(std::string(kMsgShuttingDown));
  std::shared_ptr<JobState> state = StateFor(job.ID);
  Admission admission = Admit(job, triggered_by, state);
  if (admission.record_skipped) RecordSkipped(job, triggered_by);
  if (admission.refused) return std::move(*admission.refused);
  return StartRun(job, triggered_by, state);
}

std::vector<DispatchResult> Dispatcher::DispatchAll(std::span<const store::Job> jobs,
                                                    std::string_view triggered_by) {
  std::vector<DispatchResult> results(jobs.size());
  // The rows of the whole batch, written together: runs to start and
  // refusals to record.
  std::vector<store::Run> rows;
  struct Pending {
    size_t job;  // index into jobs and results
    size_t row;  // index into rows
    std::shared_ptr<JobState> state;
    PreparedRun run;
  };
  std::vector<Pending> starts;
  std::vector<size_t> skipped_rows;
  for (size_t i = 0; i < jobs.size(); ++i) {
    const store::Job& job = jobs[i];
    if (IsShuttingDown()) {
      results[i] = Skipped(std::string(kMsgShuttingDown));
      continue;
    }
    std::shared_ptr<JobState> state = StateFor(job.ID);
    Admission admission = Admit(job, triggered_by, state);
    if (admission.record_skipped) {
      skipped_rows.push_back(rows.size());
      rows.push_back(SkippedRow(job, triggered_by));
    }
    if (admission.refused) {
      results[i] = std::move(*admission.refused);
      continue;
    }
    std::optional<PreparedRun> run = PrepareRun(job, triggered_by, state);
    if (!run) {
      results[i] = Skipped(std::string(kMsgShuttingDown));
      continue;
    }
    starts.push_back(Pending{i, rows.size(), std::move(state), std::move(*run)});
    rows.push_back(starts.back().run.row);
  }
  if (rows.empty()) return results;
  const std::vector<base::Status> written = store_.CreateRuns(rows);
  for (size_t row : skipped_rows) {
    if (!written[row]) {
      base::Logf("scheduler: record skipped run for job {}: {}", rows[row].JobID,
                 written[row].error());
    }
  }
  // Dealt out in turn, so that each thread starts its share in the burst's
  // order and the burst's first starts come first on every thread.
  const size_t threads = std::min(starts.size(), start_threads_);
  auto start_share = [&](size_t share) {
    for (size_t k = share; k < starts.size(); k += threads) {
      const Pending& start = starts[k];
      results[start.job] = LaunchRun(jobs[start.job], start.run, written[start.row], start.state);
    }
  };
  std::mutex done_mu;
  std::condition_variable done_cv;
  size_t helping = 0, helped = 0;
  std::vector<size_t> left;  // shares no thread could be made for
  for (size_t share = 1; share < threads; ++share) {
    auto started = starters_.Start([&, share](std::stop_token) {
      start_share(share);
      std::lock_guard<std::mutex> lock(done_mu);
      ++helped;
      done_cv.notify_all();
    });
    if (started) {
      ++helping;
    } else {
      left.push_back(share);
    }
  }
  start_share(0);
  for (size_t share : left) start_share(share);
  std::unique_lock<std::mutex> lock(done_mu);
  done_cv.wait(lock, [&] { return helped == helping; });
  return results;
}

Dispatcher::Admission Dispatcher::Admit(const store::Job& job, std::string_view triggered_by,
                                        const std::shared_ptr<JobState>& state) {
  const bool guarded = IsOverlapGuarded(job);
  bool busy;
  {
    std::lock_guard<std::mutex> lock(state->mu);
    busy = !state->active.empty() || state->pending > 0;
  }

  // Nothing of the job runs here: rows in the store may still block it (an
  // earlier daemon's run, an orphan).
  if (!busy && guarded) {
    auto rows = store_.BlockingRunsForJob(job.ID);
    if (!rows) {
      return {Skipped("Could not verify singleton state: " + rows.error().message())};
    }
    std::vector<const store::Run*> dead;
    std::optional<RunLiveness> blocker;
    for (const store::Run& row : *rows) {
      const RunLiveness liveness = InspectRun(&row);
      if (liveness == RunLivenessDead) {
        dead.push_back(&row);
      } else if (!blocker) {
        blocker = liveness;
      }
    }
    for (const store::Run* row : dead) {
      if (row->Status == store::kStatusRunning) {
        auto finished = store_.FinishActiveRun(row->ID, store::kStatusInterrupted, std::nullopt);
        if (!finished) {
          return {Skipped("Could not clear a stale running row: " + finished.error().message())};
        }
      } else {
        auto resolved = store_.ResolveRun(row->ID, store::kStatusInterrupted);
        if (!resolved && !resolved.error().Is(store::ErrNotFound)) {
          return {Skipped("Could not clear a proven-dead orphan: " + resolved.error().message())};
        }
      }
      base::Logf("scheduler: job {} -- prior run {} ({}) is positively dead; cleared",
                 base::Quote(job.Name), row->ID, row->Status);
    }
    if (blocker) return {Skipped(std::string(BlockerMessage(*blocker))), true};
  }

  std::lock_guard<std::mutex> lock(state->mu);
  if (guarded && (!state->active.empty() || state->pending > 0)) {
    if (job.OverlapPolicy == base::kOverlapQueue && !state->queued) {
      state->queued = std::string(triggered_by);
      return {DispatchResult{std::string(kDispatchQueued), "", std::string(kMsgQueued)}};
    }
    return {Skipped(std::string(kMsgOverlapPrevented)), true};
  }
  ++state->pending;
  return {};
}

store::Run Dispatcher::SkippedRow(const store::Job& job, std::string_view triggered_by) const {
  store::Run run;
  run.JobID = job.ID;
  run.Status = std::string(store::kStatusSkipped);
  run.TriggeredBy = std::string(triggered_by);
  run.StartedAt = clock_->Now();
  run.FinishedAt = run.StartedAt;
  return run;
}

void Dispatcher::RecordSkipped(const store::Job& job, std::string_view triggered_by) {
  store::Run run = SkippedRow(job, triggered_by);
  if (auto st = store_.CreateRun(run); !st) {
    base::Logf("scheduler: record skipped run for job {}: {}", job.Name, st.error());
  }
}

DispatchResult Dispatcher::StartRun(const store::Job& job, std::string_view triggered_by,
                                    const std::shared_ptr<JobState>& state) {
  std::optional<PreparedRun> run = PrepareRun(job, triggered_by, state);
  if (!run) return Skipped(std::string(kMsgShuttingDown));
  return LaunchRun(job, *run, store_.CreateRun(run->row), state);
}

std::optional<Dispatcher::PreparedRun> Dispatcher::PrepareRun(
    const store::Job& job, std::string_view triggered_by, const std::shared_ptr<JobState>& state) {
  PreparedRun run;
  run.row.ID = base::NewUUID();
  run.row.OwnerToken = base::NewUUID();
  run.row.JobID = job.ID;
  run.row.Status = std::string(store::kStatusRunning);
  run.row.TriggeredBy = std::string(triggered_by);
  run.ctx = runlog::WithRunID(base::Context::Background(), run.row.ID).WithCancel();

  // The run is known here before its row exists, so that a stop never finds
  // a "running" row that nobody holds: a stop that comes while the row is
  // written marks the run, and the run is then recorded as stopped and
  // never started. (A row nobody held was taken for an earlier daemon's
  // and orphaned, while its process started anyway, untracked.)
  std::lock_guard<std::mutex> lock(mu_);
  std::lock_guard<std::mutex> job_lock(state->mu);
  --state->pending;
  state->changed.notify_all();
  // Shutdown has already chosen the runs it stops: this one never starts.
  if (shutting_down_) return std::nullopt;
  ActiveRunState active;
  active.run_id = run.row.ID;
  active.ctx = run.ctx;
  active.stops_at_start = state->stops;
  state->active.emplace(run.row.ID, std::move(active));
  return run;
}

DispatchResult Dispatcher::LaunchRun(const store::Job& job, const PreparedRun& run,
                                     const base::Status& created,
                                     const std::shared_ptr<JobState>& state) {
  const std::string& run_id = run.row.ID;
  std::string stopped_before_start;
  {
    std::lock_guard<std::mutex> lock(state->mu);
    auto it = state->active.find(run_id);
    if (it != state->active.end()) stopped_before_start = it->second.stop_status;
  }
  if (!created) {
    base::Logf("scheduler: create run for job {}: {}", job.Name, created.error());
    EndUnstartedRun(job, run_id, state);
    // Nothing runs without its row: a run nobody can see, stop or settle
    // would be worse than a refused start.
    return Skipped("Could not record the run: " + created.error().message());
  }
  if (!stopped_before_start.empty()) {
    (void)store_.FinishActiveRun(run_id, stopped_before_start, std::nullopt);
    base::Logf("scheduler: job {} run {} was stopped before it started", base::Quote(job.Name),
               run_id);
    EndUnstartedRun(job, run_id, state);
    return DispatchResult{std::string(kDispatchTriggered), run_id, ""};
  }

  // The process starts here, on the dispatching thread: no hand-off delays
  // it. Its end comes from the executor as soon as it happens, or, for a
  // run the executor does not wait for itself, from the run's thread.
  BegunRun begun{job, run_id, run.ctx, state, clock_->Now(), nullptr};
  {
    std::lock_guard<std::mutex> lock(record_mu_);
    ++unsettled_;
  }
  Executor::Rest rest = executor_.Start(
      run.ctx, job, run.row.OwnerToken,
      [this, state, run_id](const store::ProcessInfo& info) {
        OnProcessStarted(state, run_id, info);
      },
      [this, begun](ExecResult result) { QueueEnd(begun, std::move(result)); });
  if (!rest) return DispatchResult{std::string(kDispatchTriggered), run_id, ""};
  begun.rest = std::make_shared<Executor::Rest>(std::move(rest));
  return HandOff(begun);
}

DispatchResult Dispatcher::HandOff(const BegunRun& run) {
  auto waiting = runs_.Start([this, run](std::stop_token) { RunTask(run); });
  if (!waiting) {
    base::Logf("scheduler: run {} of job {} failed: {}", run.run_id, base::Quote(run.job.Name),
               waiting.error());
    // Nobody would wait for its process: it ends now, and the run with it.
    run.ctx.Cancel();
    (void)(*run.rest)();
    (void)store_.FinishActiveRun(run.run_id, store::kStatusFailed, -1);
    EndUnstartedRun(run.job, run.run_id, run.state);
    EndSettled(1);
    return Skipped(fmt::format("Could not start the run: {}", waiting.error().message()));
  }
  return {std::string(kDispatchTriggered), run.run_id, ""};
}

void Dispatcher::RunTask(const BegunRun& run) { QueueEnd(run, (*run.rest)()); }

void Dispatcher::QueueEnd(BegunRun run, ExecResult result) {
  const base::Time ended_at = clock_->Now();
  std::lock_guard<std::mutex> lock(record_mu_);
  ends_.push_back(EndedRun{std::move(run), std::move(result), ended_at});
  record_cv_.notify_all();
}

void Dispatcher::EndSettled(size_t count) {
  std::lock_guard<std::mutex> lock(record_mu_);
  unsettled_ -= count;
  record_cv_.notify_all();
}

void Dispatcher::RecordLoop(std::stop_token stop) {
  std::unique_lock<std::mutex> lock(record_mu_);
  while (true) {
    record_cv_.wait(lock, stop, [this] { return !processes_.empty() || !ends_.empty(); });
    if (processes_.empty() && ends_.empty()) return;  // stopped with nothing queued
    // Everything queued while the last transaction was synced goes into
    // the next one: a burst costs a few syncs, not one per run.
    std::vector<store::RunProcess> processes = std::move(processes_);
    std::vector<EndedRun> ends = std::move(ends_);
    processes_.clear();
    ends_.clear();
    lock.unlock();
    Record(processes, ends);
    lock.lock();
    unsettled_ -= ends.size();
    record_cv_.notify_all();
  }
}

void Dispatcher::Record(const std::vector<store::RunProcess>& processes,
                        std::vector<EndedRun>& ends) {
  struct Outcome {
    std::string status;
    bool stopped = false;
    uint64_t stops_at_start = 0;
  };
  std::vector<Outcome> outcomes(ends.size());
  std::vector<store::RunEnd> rows(ends.size());
  for (size_t i = 0; i < ends.size(); ++i) {
    const EndedRun& end = ends[i];
    Outcome& out = outcomes[i];
    out.status =
        end.result.Err || end.result.ExitCode != 0 ? store::kStatusFailed : store::kStatusSuccess;
    {
      std::lock_guard<std::mutex> lock(end.run.state->mu);
      auto it = end.run.state->active.find(end.run.run_id);
      if (it != end.run.state->active.end()) {
        out.stops_at_start = it->second.stops_at_start;
        if (!it->second.stop_status.empty()) {
          out.status = it->second.stop_status;
          out.stopped = true;
        }
      }
    }
    if (end.result.Err && !out.stopped) {
      base::Logf("scheduler: run {} of job {} failed: {}", end.run.run_id,
                 base::Quote(end.run.job.Name), *end.result.Err);
    }
    rows[i] = store::RunEnd{end.run.run_id, out.status, end.result.ExitCode};
  }
  // The processes first: a run's process was queued before its end could
  // be.
  const store::Store::RunRecords written = store_.RecordRuns(processes, rows);
  for (size_t i = 0; i < processes.size(); ++i) {
    // Not found: the run was finished first (a stop settled it).
    if (!written.processes[i] && !written.processes[i].error().Is(store::ErrNotFound)) {
      base::Logf("scheduler: persist process handle for run {}: {}", processes[i].RunID,
                 written.processes[i].error());
    }
  }
  const std::vector<base::Result<bool>>& finished = written.ends;
  for (size_t i = 0; i < ends.size(); ++i) {
    const EndedRun& end = ends[i];
    if (!finished[i]) {
      base::Logf("scheduler: finish run {}: {}", end.run.run_id, finished[i].error());
    } else if (*finished[i]) {
      base::Logf("job {} run {} finished: status={} exit_code={}", base::Quote(end.run.job.Name),
                 end.run.run_id, outcomes[i].status, end.result.ExitCode);
    }
  }
  for (size_t i = 0; i < ends.size(); ++i) {
    const BegunRun& run = ends[i].run;
    std::optional<std::string> follow_up = RemoveActive(run.state, run.run_id);
    run.ctx.Cancel();
    if (follow_up) {
      // The queued request already passed the gate; the restart policy does
      // not apply to a run that a follow-up replaces.
      StartRun(run.job, *follow_up, run.state);
    } else if (!outcomes[i].stopped && run.job.Kind == base::kKindService) {
      ApplyRestartPolicy(run.job, run.run_id, outcomes[i].status, ends[i].ended_at - run.started_at,
                         run.state, outcomes[i].stops_at_start);
    }
  }
}

std::optional<std::string> Dispatcher::RemoveActive(const std::shared_ptr<JobState>& state,
                                                    const std::string& run_id) {
  std::optional<std::string> follow_up;
  std::lock_guard<std::mutex> lock(state->mu);
  state->active.erase(run_id);
  if (state->active.empty() && state->queued) {
    follow_up = std::move(state->queued);
    state->queued.reset();
    ++state->pending;
  }
  state->changed.notify_all();
  return follow_up;
}

void Dispatcher::EndUnstartedRun(const store::Job& job, const std::string& run_id,
                                 const std::shared_ptr<JobState>& state) {
  // A follow-up queued behind this run is owed a start all the same.
  if (auto follow_up = RemoveActive(state, run_id)) StartRun(job, *follow_up, state);
}

void Dispatcher::OnProcessStarted(const std::shared_ptr<JobState>& state, const std::string& run_id,
                                  const store::ProcessInfo& info) {
  if (info.PID <= 0) return;
  {
    std::lock_guard<std::mutex> lock(state->mu);
    auto it = state->active.find(run_id);
    if (it != state->active.end()) it->second.process = info;
  }
  // Written with the others reported meanwhile. A run a stop settled while
  // its process was starting is not found then; the executor ends that
  // process through the cancelled context.
  std::lock_guard<std::mutex> lock(record_mu_);
  processes_.push_back(store::RunProcess{run_id, info});
  record_cv_.notify_all();
}

void Dispatcher::ApplyRestartPolicy(const store::Job& job, const std::string& run_id,
                                    const std::string& status, base::Duration ran_for,
                                    const std::shared_ptr<JobState>& state,
                                    uint64_t stops_at_start) {
  auto stored = store_.GetJob(job.ID);
  if (!stored || !stored->Enabled) return;
  const bool restart =
      stored->RestartPolicy == base::kRestartAlways ||
      (stored->RestartPolicy == base::kRestartOnFailure && status == store::kStatusFailed);
  if (!restart || IsShuttingDown()) return;

  base::Duration delay;
  {
    std::lock_guard<std::mutex> lock(state->mu);
    // A stop that came in while the run was ending wins over the policy.
    if (state->stops != stops_at_start) return;
    // A service that keeps crashing must not be restarted every second
    // forever: short runs double the delay, a stable run resets it.
    if (ran_for >= kRestartStableRun) state->next_restart_delay = kRestartDelayMin;
    delay = state->next_restart_delay;
    if (ran_for < kRestartShortRun) {
      state->next_restart_delay = std::min(state->next_restart_delay * 2, kRestartDelayMax);
    }
  }
  base::Logf("scheduler: job {} run {} ended {} after {}; restarting in {} (restart_policy {})",
             base::Quote(job.Name), run_id, status, base::FormatDuration(ran_for),
             base::FormatDuration(delay), stored->RestartPolicy);
  restarts_->Schedule(job.ID, clock_->Now() + delay);
}

void Dispatcher::FireRestart(const std::string& job_id) {
  auto job = store_.GetJob(job_id);
  if (!job || !job->Enabled) return;
  Dispatch(*job, kTriggerSupervisor);
}

void Dispatcher::CancelPendingRestart(const std::string& job_id) {
  if (restarts_->Cancel(job_id)) {
    base::Logf("scheduler: pending restart of job {} cancelled", job_id);
  }
}

bool Dispatcher::RestartPending(const std::string& job_id) const {
  return restarts_->Pending(job_id);
}

std::optional<ActiveRunInfo> Dispatcher::ActiveRun(const std::string& job_id,
                                                   const std::string& run_id) const {
  std::shared_ptr<JobState> state = FindState(job_id);
  if (!state) return std::nullopt;
  std::lock_guard<std::mutex> lock(state->mu);
  auto it = state->active.find(run_id);
  if (it == state->active.end()) return std::nullopt;
  return ActiveRunInfo{it->second.process.has_value(), !it->second.stop_status.empty()};
}

bool Dispatcher::StartedBeforeBoot(const store::Run& run) const {
  return !boot_time_.IsZero() && run.StartedAt < boot_time_ - kBootMargin;
}

bool Dispatcher::HttpRunGone(const store::Run& run) {
  if (run.HasPID()) return false;
  auto job = store_.GetJob(run.JobID);
  if (!job || job->TriggerType != base::kTriggerHTTP) return false;
  std::shared_ptr<JobState> state = FindState(run.JobID);
  if (!state) return true;
  std::lock_guard<std::mutex> lock(state->mu);
  return !state->active.contains(run.ID) && state->pending == 0;
}

bool Dispatcher::Holds(const store::Run& run) const {
  std::shared_ptr<JobState> state = FindState(run.JobID);
  if (!state) return false;
  std::lock_guard<std::mutex> lock(state->mu);
  return state->active.contains(run.ID);
}

RunLiveness Dispatcher::InspectRun(const store::Run* run) {
  if (run == nullptr) return RunLivenessUnknown;
  if (StartedBeforeBoot(*run)) return RunLivenessDead;
  if (HttpRunGone(*run)) return RunLivenessDead;
  if (controller_ == nullptr) return RunLivenessUnknown;
  if (!run->HasPID()) {
    // A run of ours whose process is not reported yet: nothing to judge.
    if (Holds(*run)) return RunLivenessUnknown;
    // Nobody here holds it (an earlier daemon died before recording the
    // process): its token tells whether a process of ours still runs it.
    // Without that, such a run could never be proven finished and would
    // block its job until the host rebooted.
    auto found = controller_->FindRunProcess(*run);
    if (!found) return RunLivenessUnknown;
    return *found ? RunLivenessLiveOwned : RunLivenessDead;
  }
  auto inspection = controller_->InspectProcess(*run);
  if (!inspection) return RunLivenessUnknown;
  if (!inspection->Alive) return RunLivenessDead;
  return inspection->Owned ? RunLivenessLiveOwned : RunLivenessLiveUnowned;
}

}  // namespace vellicor::scheduler
