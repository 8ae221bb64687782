// Settling, once at start, the rows an earlier daemon left "running".
//
// A new daemon has started nothing, so only a stored process identity that
// equals the live process's proves a run its own. Rows are taken newest
// first; the first rule that applies decides:
//   1. started more than a minute before the host booted  -> interrupted
//   2. an HTTP run (no PID) that nothing here holds         -> interrupted
//   3. no PID: the run's token finds its process (then on with the rules
//      below), or proves that none runs it                  -> interrupted;
//      job unreadable, no controller, no identity, or the
//      process cannot be looked up                          -> orphaned
//   4. inspection fails                                     -> orphaned
//   5. alive but not provably ours                          -> orphaned
//   6. alive and ours, stop fails                           -> orphaned
//   7. alive and ours, stopped                              -> interrupted
//   8. not alive (or the PID now names another process)     -> interrupted
// The stops of rule 6 and 7 run together once every other row is settled.
#include <algorithm>
#include <system_error>
#include <thread>

#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/scheduler/dispatcher.h"
#include "internal/scheduler/dispatcher_state.h"
#include "internal/store/sqlite.h"

namespace vellicor::scheduler {

namespace {

// Whether a listing failed in the database itself rather than on a row it
// could not read: the store's SQLite errors carry their result code.
bool IsDatabaseError(const base::Error& e) { return store::sqlite::CodeOf(e) != SQLITE_OK; }

}  // namespace

base::Result<std::vector<store::Run>> Dispatcher::ListRunningRows() {
  auto rows = store_.ActiveRuns();
  if (rows || IsDatabaseError(rows.error())) return rows;
  // One row the store cannot read (a hand-edited or damaged time) must not
  // keep the daemon from starting: list job by job and leave alone only the
  // jobs whose running rows cannot be read.
  base::Logf("scheduler: reconcile: list running runs: {} -- reading job by job", rows.error());
  auto jobs = store_.ListJobs();
  if (!jobs) return base::Unexpected(rows.error());
  std::vector<store::Run> all;
  for (const store::Job& job : *jobs) {
    auto job_rows = store_.ActiveRunsForJob(job.ID);
    if (!job_rows) {
      if (IsDatabaseError(job_rows.error())) return base::Unexpected(job_rows.error());
      base::Logf("scheduler: reconcile: skipping the running runs of job {}: {}",
                 base::Quote(job.Name), job_rows.error());
      continue;
    }
    std::move(job_rows->begin(), job_rows->end(), std::back_inserter(all));
  }
  std::stable_sort(all.begin(), all.end(), [](const store::Run& a, const store::Run& b) {
    return a.StartedAt > b.StartedAt;
  });
  return all;
}

base::Status Dispatcher::ReconcileRunning(const base::Context& ctx, ReconcileReport* report) {
  *report = ReconcileReport{};
  VL_ASSIGN_OR_RETURN(auto rows, ListRunningRows());

  auto interrupt = [&](const store::Run& row) -> base::Status {
    VL_RETURN_IF_ERROR(store_.FinishActiveRun(row.ID, store::kStatusInterrupted, std::nullopt));
    ++report->Interrupted;
    return {};
  };
  auto orphan = [&](const store::Run& row) -> base::Status {
    if (auto st = store_.MarkRunOrphaned(row.ID); !st) return st;
    ++report->Orphaned;
    return {};
  };

  // Rows whose live process is ours and must be stopped. They are stopped
  // together after the others are settled: each stop may wait for its
  // job's whole grace, and start-up (the API included) waits for the
  // longest of them rather than for their sum.
  struct ToStop {
    store::Run row;
    store::Job job;
    base::Status result;
  };
  std::vector<ToStop> stops;

  for (store::Run row : rows) {
    base::Status st;
    if (StartedBeforeBoot(row) || HttpRunGone(row)) {
      st = interrupt(row);
    } else {
      auto job = store_.GetJob(row.JobID);
      bool has_pid = row.HasPID();
      if (job && controller_ != nullptr && !has_pid) {
        // The earlier daemon died between writing the row and recording the
        // process. The run's token finds the process if one still runs it;
        // none means it is gone. Only when that cannot be told does the row
        // stay unsettled.
        auto found = controller_->FindRunProcess(row);
        if (!found || !*found) {
          if (!found) {
            base::Logf("scheduler: reconcile: run {} has no recorded process: {}", row.ID,
                       found.error());
          }
          if (auto settled = found ? interrupt(row) : orphan(row); !settled) return settled;
          continue;
        }
        // Recorded, so that the row keeps its proof should the stop fail.
        row.PID = (*found)->PID;
        row.ProcessIdentity = (*found)->Identity;
        has_pid = true;
        if (auto recorded = store_.SetRunProcess(row.ID, *row.PID, *row.ProcessIdentity);
            !recorded) {
          return recorded;
        }
      }
      const bool has_identity = row.ProcessIdentity.has_value() && !row.ProcessIdentity->empty();
      if (!job || controller_ == nullptr || !has_pid || !has_identity) {
        st = orphan(row);
      } else if (auto inspection = controller_->InspectProcess(row); !inspection) {
        st = orphan(row);
      } else if (inspection->Alive && !inspection->Owned) {
        st = orphan(row);
      } else if (inspection->Alive) {
        stops.push_back({row, *job, {}});
        continue;
      } else {
        st = interrupt(row);
      }
    }
    if (!st) return st;
  }

  // Stopped in parallel, one thread each; in line when no thread can start.
  std::vector<std::thread> threads;
  for (ToStop& s : stops) {
    auto stop = [this, &ctx, &s] { s.result = controller_->StopProcess(ctx, s.job, s.row); };
    try {
      threads.emplace_back(stop);
    } catch (const std::system_error& e) {
      base::Logf("scheduler: reconcile: no thread to stop run {} ({}); stopping it in line",
                 s.row.ID, e.what());
      stop();
    }
  }
  for (std::thread& t : threads) t.join();

  for (const ToStop& s : stops) {
    if (s.result) {
      if (auto st = interrupt(s.row); !st) return st;
      continue;
    }
    base::Logf("scheduler: reconcile: stop run {} of job {}: {}", s.row.ID, base::Quote(s.job.Name),
               s.result.error());
    if (auto orphaned = orphan(s.row); !orphaned) {
      return base::Unexpected(base::Error::Join({s.result.error(), orphaned.error()}));
    }
  }
  return {};
}

}  // namespace vellicor::scheduler
