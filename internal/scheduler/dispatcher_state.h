// The dispatcher's in-memory records, shared by its implementation files
// (dispatcher.cpp, stop.cpp, reconcile.cpp). Not for use outside them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/thread_annotations.h"
#include "internal/scheduler/dispatcher.h"
#include "internal/store/store.h"

namespace vellicor::scheduler {

// One run that this daemon started and has not finished yet.
struct Dispatcher::ActiveRunState {
  std::string run_id;
  // Empty until a stop is requested; then the terminal status it asked for.
  std::string stop_status;
  // The run's context; cancelling it ends a run whose process was not
  // reported yet, or aborts its HTTP request.
  base::Context ctx = base::Context::Background();
  // Absent until the executor reports the process.
  std::optional<store::ProcessInfo> process;
  // The job's stop count when the run started: a stop since then means the
  // restart policy must not bring the job back.
  uint64_t stops_at_start = 0;
};

// Everything the dispatcher knows about one job. Created on first use and
// kept for the daemon's life.
struct Dispatcher::JobState {
  std::mutex mu;
  std::map<std::string, ActiveRunState> active GUARDED_BY(mu);
  // Starts reserved by Dispatch (or a queued follow-up) whose run is not in
  // `active` yet.
  int64_t pending GUARDED_BY(mu) = 0;
  // The trigger text of the one queued follow-up run.
  std::optional<std::string> queued GUARDED_BY(mu);
  // Counts Stop calls, so that a run ending while a stop came in is not
  // restarted.
  uint64_t stops GUARDED_BY(mu) = 0;
  // The delay the next restart by the restart policy waits.
  base::Duration next_restart_delay GUARDED_BY(mu) = kRestartDelayMin;
  // Notified whenever `active` or `pending` change (WaitIdle).
  std::condition_variable_any changed;
};

// The restart timers of services: one thread, one due time per job.
class Dispatcher::RestartTimer {
 public:
  // `fire` runs on the timer's thread for each job whose time came.
  RestartTimer(base::Clock& clock, std::function<void(const std::string&)> fire);
  ~RestartTimer();  // stops the thread; pending restarts are dropped

  // (Re)arms the job's timer for `due`.
  void Schedule(const std::string& job_id, base::Time due);
  // Returns whether a restart was pending.
  bool Cancel(const std::string& job_id);
  void CancelAll();
  bool Pending(const std::string& job_id) const;
  // Switches clocks. REQUIRES: nothing scheduled yet.
  void SetClock(base::Clock& clock);

 private:
  void Loop(std::stop_token stop);

  base::Clock* clock_;
  std::function<void(const std::string&)> fire_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<std::string, base::Time> due_ GUARDED_BY(mu_);
  bool changed_ GUARDED_BY(mu_) = false;
  std::jthread thread_;  // last: started after everything it reads
};

bool IsOverlapGuarded(const store::Job& job);

}  // namespace vellicor::scheduler
