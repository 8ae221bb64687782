// Ending runs on request: Stop, Restart, WaitIdle and Shutdown.
//
// A stop marks the run in memory first (so that its own thread records the
// stop's status and the restart policy leaves it alone), then proves the
// process the run's own before the process controller may signal it. Rows
// whose process cannot be proven are made "orphaned" for the user to
// resolve; no signal is ever sent on a guess.
#include <map>
#include <thread>

#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/scheduler/dispatcher.h"
#include "internal/scheduler/dispatcher_state.h"

namespace vellicor::scheduler {

namespace {

base::Error RunError(const std::string& run_id, const base::Error& cause) {
  return cause.Wrap(fmt::format("run {}", run_id));
}

}  // namespace

std::map<std::string, Dispatcher::StopMark> Dispatcher::MarkStopping(const std::string& job_id,
                                                                     std::string_view status) {
  std::shared_ptr<JobState> state = StateFor(job_id);
  std::map<std::string, StopMark> marks;
  std::lock_guard<std::mutex> lock(state->mu);
  // Every run held here, also one whose row is still being written: the
  // start then sees the mark and never runs it.
  for (auto& [run_id, run] : state->active) {
    run.stop_status = std::string(status);
    StopMark& mark = marks[run_id];
    mark.process = run.process;
    if (!run.process) {
      // Aborts an HTTP request in flight, or kills a command's process
      // group before its process was reported.
      run.ctx.Cancel();
      mark.canceled_before_start = true;
    }
  }
  state->queued.reset();
  return marks;
}

base::Status Dispatcher::Stop(const base::Context& ctx, const std::string& job_id,
                              std::string_view terminal_status) {
  VL_ASSIGN_OR_RETURN(auto job, store_.GetJob(job_id));

  // A stop is the user's word: it beats a restart that is waiting and one
  // that a run ending right now would schedule, and it forgets the back-off.
  {
    std::shared_ptr<JobState> state = StateFor(job_id);
    std::lock_guard<std::mutex> lock(state->mu);
    ++state->stops;
    state->next_restart_delay = kRestartDelayMin;
  }
  CancelPendingRestart(job_id);

  // Marked before the rows are read: a row written after this belongs to a
  // run that was already marked, or to a start that came after this stop.
  const std::map<std::string, StopMark> marks = MarkStopping(job_id, terminal_status);
  auto rows = store_.ActiveRunsForJob(job_id);
  if (!rows) return base::Unexpected(rows.error());
  if (rows->empty()) {
    // Runs held here whose rows are not written yet were cancelled above:
    // they never start, and their rows are written as stopped.
    for (const auto& [run_id, mark] : marks) {
      if (mark.canceled_before_start) return {};
    }
    return StopOrphans(ctx, job, terminal_status);
  }

  std::vector<base::Error> errors;
  for (store::Run row : *rows) {
    auto mark = marks.find(row.ID);
    if (mark == marks.end()) {
      // Started after this stop began: not this stop's to end.
      if (Holds(row)) continue;
    } else if (mark->second.canceled_before_start) {
      auto finished = store_.FinishActiveRun(row.ID, terminal_status, std::nullopt);
      if (!finished) {
        errors.push_back(
            finished.error().Wrap(fmt::format("run {}: cancel pending start", row.ID)));
      }
      continue;
    } else if (!row.HasPID() && mark->second.process) {
      row.PID = mark->second.process->PID;
      row.ProcessIdentity = mark->second.process->Identity;
    }
    if (controller_ == nullptr) {
      if (!row.HasPID()) {
        (void)store_.MarkRunOrphaned(row.ID);
        errors.push_back(ErrOwnershipUnverified.Wrap(
            fmt::format("run {} has no durable process identity", row.ID)));
      } else {
        errors.push_back(RunError(row.ID, ErrProcessControlUnavailable));
      }
      continue;
    }
    if (!row.HasPID()) {
      // Nobody here holds it and its process was never recorded: its token
      // finds the process, or proves there is none.
      auto found = controller_->FindRunProcess(row);
      if (!found) {
        (void)store_.MarkRunOrphaned(row.ID);
        errors.push_back(ErrOwnershipUnverified.Wrap(fmt::format(
            "run {} has no durable process identity ({})", row.ID, found.error().message())));
        continue;
      }
      if (*found) {
        row.PID = (*found)->PID;
        row.ProcessIdentity = (*found)->Identity;
      }
    }
    if (row.HasPID()) {
      auto inspection = controller_->InspectProcess(row);
      if (!inspection) {
        (void)store_.MarkRunOrphaned(row.ID);
        errors.push_back(inspection.error().Wrap(fmt::format("run {}: inspect", row.ID)));
        continue;
      }
      if (inspection->Alive && !inspection->Owned) {
        (void)store_.MarkRunOrphaned(row.ID);
        errors.push_back(RunError(row.ID, ErrOwnershipUnverified));
        continue;
      }
      if (inspection->Alive) {
        if (auto st = controller_->StopProcess(ctx, job, row); !st) {
          errors.push_back(st.error().Wrap(fmt::format("run {}: stop", row.ID)));
          continue;
        }
      }
    }
    auto finished = store_.FinishActiveRun(row.ID, terminal_status, std::nullopt);
    if (!finished) {
      errors.push_back(finished.error().Wrap(fmt::format("run {}: record stop", row.ID)));
    }
  }
  return base::JoinErrors(errors);
}

base::Status Dispatcher::StopOrphans(const base::Context& ctx, const store::Job& job,
                                     std::string_view terminal_status) {
  VL_ASSIGN_OR_RETURN(auto rows, store_.OrphanedRunsForJob(job.ID));
  std::vector<base::Error> errors;
  bool unverified = false;
  // Whether a live process was ended here: then this was a stop, and its
  // callers say so. Settling a row whose process was already gone ends
  // nothing, so that alone is still a stop of nothing.
  bool ended = false;
  for (const store::Run& row : rows) {
    switch (InspectRun(&row)) {
      case RunLivenessDead: {
        auto resolved = store_.ResolveRun(row.ID, terminal_status);
        if (!resolved && !resolved.error().Is(store::ErrNotFound)) {
          errors.push_back(
              resolved.error().Wrap(fmt::format("run {}: settle dead orphan", row.ID)));
        }
        break;
      }
      case RunLivenessLiveOwned: {
        if (controller_ == nullptr) {
          errors.push_back(RunError(row.ID, ErrProcessControlUnavailable));
          break;
        }
        if (auto st = controller_->StopProcess(ctx, job, row); !st) {
          errors.push_back(st.error().Wrap(fmt::format("run {}: stop", row.ID)));
          break;
        }
        // The process is gone from here on, whether or not the row follows.
        ended = true;
        auto resolved = store_.ResolveRun(row.ID, terminal_status);
        if (!resolved) {
          errors.push_back(resolved.error().Wrap(fmt::format("run {}: record stop", row.ID)));
        }
        break;
      }
      default:
        unverified = true;
        break;
    }
  }
  if (!errors.empty()) return base::JoinErrors(errors);
  if (unverified) return base::Unexpected(ErrOwnershipUnverified);
  if (ended) return {};
  return base::Unexpected(ErrNotRunning);
}

base::Result<DispatchResult> Dispatcher::Restart(const base::Context& ctx, const store::Job& job) {
  if (auto st = Stop(ctx, job.ID, store::kStatusStopped); !st && !st.error().Is(ErrNotRunning)) {
    return base::Unexpected(st.error());
  }
  VL_RETURN_IF_ERROR(WaitIdle(ctx, job.ID));
  return Dispatch(job, kTriggerAPI);
}

base::Status Dispatcher::WaitIdle(const base::Context& ctx, const std::string& job_id) {
  std::shared_ptr<JobState> state = StateFor(job_id);
  const bool idle = base::WaitUntil(ctx, state->mu, state->changed,
                                    [&] { return state->active.empty() && state->pending == 0; });
  if (!idle) return ctx.Err();
  return {};
}

base::Status Dispatcher::Shutdown(const base::Context& ctx) {
  std::vector<std::string> job_ids;
  {
    std::lock_guard<std::mutex> lock(mu_);
    shutting_down_ = true;
    for (auto& [id, state] : states_) {
      std::lock_guard<std::mutex> job_lock(state->mu);
      if (!state->active.empty()) job_ids.push_back(id);
    }
  }
  restarts_->CancelAll();

  std::mutex errors_mu;
  std::vector<base::Error> errors;
  auto stop_one = [&](const std::string& job_id) {
    auto st = Stop(ctx, job_id, store::kStatusInterrupted);
    if (!st && !st.error().Is(ErrNotRunning)) {
      std::lock_guard<std::mutex> lock(errors_mu);
      errors.push_back(st.error());
    }
  };
  std::vector<std::thread> threads;
  for (const std::string& job_id : job_ids) {
    try {
      threads.emplace_back(stop_one, job_id);
    } catch (const std::system_error& e) {
      base::Logf("scheduler: shutdown: no thread for job {} ({}); stopping it in line", job_id,
                 e.what());
      stop_one(job_id);
    }
  }
  for (std::thread& t : threads) t.join();
  return base::JoinErrors(errors);
}

}  // namespace vellicor::scheduler
