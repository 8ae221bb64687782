// The scheduling clock: decides when interval and cron jobs fire.
//
// `Clock` keeps one entry per scheduled job in a min-heap ordered by the
// next fire time, waits on an absolute wall-clock deadline until the
// earliest entry is due (a wait that ends on time after a suspend or a
// change of the system time), fires due entries through the run dispatcher
// and re-arms them from their trigger. A fire more than a minute late is
// skipped, not made up. At start it launches the jobs that run with the
// daemon, through the start-up dependency wait when they name a service they
// depend on. Fires of business-day gated jobs are decided on tasks of their
// own, as are dependency waits, so neither holds up other fires.
//
// Threads: one timer thread, which only takes the due entries off the heap
// and hands them, all of one pass together, to a dispatch task: a dispatch
// (the rows' write, the starts) never delays the timer, and the fires of
// one second reach the dispatcher as one batch, whose rows share one
// commit. The dispatch task re-arms the entries once their fires are
// handed over. Register, Unregister and Upcoming may be called from any
// thread at any time, also before Start. The clock's lock guards the heap,
// the map and the hand-over queue only; it is never held while reading the
// store, dispatching or waiting.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/task_group.h"
#include "internal/base/thread_annotations.h"
#include "internal/base/time.h"
#include "internal/scheduler/businessday.h"
#include "internal/scheduler/dispatcher.h"
#include "internal/scheduler/schedule.h"
#include "internal/store/store.h"

namespace vellicor::scheduler {

// Whether a job is ready for its dependants to start.
struct Readiness {
  bool ready = false;
  std::string reason;  // why not, shown in log lines; empty when ready
  friend bool operator==(const Readiness&, const Readiness&) = default;
};

// Tells whether the job with that id is ready for its dependants to start.
// Called from several threads.
using DependencyReadiness = std::function<Readiness(const std::string& job_id)>;

// One coming fire, for status documents, the API and the jobs snapshot.
struct Upcoming {
  std::string JobID;
  std::string JobName;   // the name when the job was registered
  base::Time NextRunAt;  // UTC
};

class Clock {
 public:
  // A fire later than this is skipped; exactly this late still fires.
  static constexpr base::Duration kMisfireGrace = std::chrono::seconds(60);
  // The longest wait of the timer thread when nothing is scheduled.
  static constexpr base::Duration kIdleWait = std::chrono::hours(1);
  // The start-up dependency wait: checks every kStartAfterPoll, gives up
  // after kStartAfterTimeout.
  static constexpr base::Duration kStartAfterPoll = std::chrono::seconds(2);
  static constexpr base::Duration kStartAfterTimeout = std::chrono::seconds(600);

  // No entries, no hooks. `time` is the source of the current time and of
  // waits. REQUIRES: store, dispatcher and time outlive the clock.
  Clock(store::Store& store, Dispatcher& dispatcher, base::Clock& time = base::SystemClock::Get());
  // Stops the clock and waits for its timer thread, dependency waits and
  // gated fires (each of those ends within its 20 s calendar deadline).
  ~Clock();
  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;

  // Hooks, set before Start. Without a checker every gated date counts as
  // unknown; without a readiness rule a job with a dependency starts at
  // once. REQUIRES: checker outlives the clock.
  void SetBusinessDayChecker(BusinessDayChecker* checker);
  void SetDependencyReadiness(DependencyReadiness rule);

  // Registers every enabled job, launches the start-up jobs (run on start-up,
  // or a service restarted "always"), then starts the timer thread. The
  // store's error when the enabled jobs cannot be listed (nothing is then
  // registered). REQUIRES: called once.
  [[nodiscard]] base::Status Start();
  // Ends the timer thread (waiting for a fire pass in progress) and every
  // dependency wait; gated fires already under way go on. Entries stay but
  // never fire again. Later calls do nothing. REQUIRES: not called from a
  // dispatch the clock made.
  void Stop();

  // Schedules the job from its current schedule, dropping any entry it had
  // first. The enabled flag is not looked at. A schedule that does not build,
  // or that has no fire time after now, leaves the job unscheduled (logged).
  void Register(const store::Job& job);
  // Removes the job's entry; nothing when it has none.
  void Unregister(const std::string& job_id);
  // Entries by next fire time, earliest first; the first `limit` when limit
  // is above 0 and at most their number, else all. An entry being fired is
  // absent until re-armed.
  std::vector<scheduler::Upcoming> Upcoming(int limit) const;

 private:
  struct Entry {
    std::string job_id;
    std::string job_name;
    std::shared_ptr<const Trigger> trig;
    std::optional<BusinessDayGate> gate;
    base::Time next;
  };
  using EntryPtr = std::shared_ptr<Entry>;

  // One fire of a pass: the entry (off the heap until re-armed) and the
  // time it was due.
  struct Due {
    EntryPtr entry;
    base::Time fire_at;
  };
  struct Pass {
    base::Time now;  // the one reading of the time for the whole pass
    std::vector<Due> due;
  };

  void Run(std::stop_token stop);
  // Takes the due entries off the heap and hands them to the dispatch task.
  void FireDue();
  // The dispatch task: fires the passes handed over, oldest first.
  void DrainPasses();
  void FirePass(const Pass& pass);
  void GatedDispatch(BusinessDayGate gate, store::Job job, base::Time fire_at);
  void StartAfter(const store::Job& job);
  void WaitForDependency(const store::Job& job, const std::string& dep_id, std::stop_token stop);
  void RemoveLocked(const EntryPtr& entry) REQUIRES(mu_);
  void PushLocked(EntryPtr entry) REQUIRES(mu_);
  // Runs fn on a thread of its own that Stop (for waits) and the destructor
  // end and join.
  void Spawn(std::function<void(std::stop_token)> fn);

  store::Store& store_;
  Dispatcher& dispatcher_;
  base::Clock& time_;
  BusinessDayChecker* calendar_ = nullptr;  // set before Start, then only read
  DependencyReadiness ready_;               // likewise

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<EntryPtr> heap_ GUARDED_BY(mu_);  // min-heap on next
  std::unordered_map<std::string, EntryPtr> by_job_id_ GUARDED_BY(mu_);
  bool wake_ GUARDED_BY(mu_) = false;  // the timer thread must recompute its wait

  std::deque<Pass> passes_ GUARDED_BY(mu_);  // handed over, not fired yet
  bool draining_ GUARDED_BY(mu_) = false;    // the dispatch task is under way

  std::stop_source stop_;
  std::once_flag stop_once_;  // Stop's work happens once; later callers wait for it
  std::jthread timer_;

  // The dispatch task, gated fires and dependency waits. Last: joined
  // before anything they use goes. A thread lingers for the next second's
  // fires.
  base::TaskGroup tasks_{std::chrono::seconds(5)};
};

}  // namespace vellicor::scheduler
