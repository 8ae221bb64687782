#include "internal/scheduler/clock.h"

#include <algorithm>
#include <tuple>

#include "internal/base/jobvalues.h"
#include "internal/base/log.h"
#include "internal/base/text.h"

namespace vellicor::scheduler {

using base::Logf;
using base::Quote;
using base::Time;

namespace {

// std's heap functions build a max-heap; this order puts the earliest first.
struct LaterFirst {
  template <typename P>
  bool operator()(const P& a, const P& b) const {
    return a->next > b->next;
  }
};

}  // namespace

Clock::Clock(store::Store& store, Dispatcher& dispatcher, base::Clock& time)
    : store_(store), dispatcher_(dispatcher), time_(time) {}

Clock::~Clock() {
  Stop();
  // Gated fires may still be asking their calendar (each within its
  // deadline); passes handed over are fired.
  tasks_.JoinAll();
}

void Clock::SetBusinessDayChecker(BusinessDayChecker* checker) { calendar_ = checker; }

void Clock::SetDependencyReadiness(DependencyReadiness rule) { ready_ = std::move(rule); }

base::Status Clock::Start() {
  VL_ASSIGN_OR_RETURN(auto jobs, store_.EnabledJobs());
  for (const store::Job& job : jobs) {
    Register(job);
    const bool launch = job.RunOnStartup || (job.Kind == base::kKindService &&
                                             job.RestartPolicy == base::kRestartAlways);
    if (!launch) continue;
    if (job.DependsOnJobID && !job.DependsOnJobID->empty()) {
      StartAfter(job);
    } else {
      dispatcher_.Dispatch(job, kTriggerScheduler);
    }
  }
  timer_ = std::jthread([this] { Run(stop_.get_token()); });
  return {};
}

void Clock::Stop() {
  std::call_once(stop_once_, [this] {
    stop_.request_stop();
    tasks_.RequestStop();  // the dependency waits
    if (timer_.joinable()) timer_.join();
    // The pass handed over last is fired before Stop returns, as when the
    // timer fired it itself.
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return !draining_; });
  });
}

void Clock::Register(const store::Job& job) {
  // The old entry goes first, so a job whose new schedule fails to build
  // ends up unscheduled.
  Unregister(job.ID);
  auto trig = BuildTrigger(job.ScheduleType, job.ScheduleConfig);
  if (!trig) {
    Logf("scheduler: job {} not scheduled: {}", Quote(job.Name), trig.error());
    return;
  }
  if (*trig == nullptr) return;
  auto gate = ParseGate(job.ScheduleType, job.ScheduleConfig);
  if (!gate) {
    Logf("scheduler: job {} not scheduled: {}", Quote(job.Name), gate.error());
    return;
  }
  const Time now = time_.Now();
  const Time next = (*trig)->Next(now);
  // An entry that is not later than now would fire again at once, without
  // end.
  if (next <= now) {
    Logf("scheduler: job {} not scheduled: its schedule has no fire time after {}", Quote(job.Name),
         base::FormatRFC3339(now));
    return;
  }
  auto entry = std::make_shared<Entry>(Entry{job.ID, job.Name, *trig, std::move(*gate), next});
  std::lock_guard<std::mutex> lock(mu_);
  // A concurrent Register may have inserted meanwhile; the last one wins.
  if (auto it = by_job_id_.find(job.ID); it != by_job_id_.end()) RemoveLocked(it->second);
  by_job_id_[job.ID] = entry;
  PushLocked(std::move(entry));
  wake_ = true;
  cv_.notify_all();
}

void Clock::Unregister(const std::string& job_id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = by_job_id_.find(job_id);
  if (it == by_job_id_.end()) return;
  EntryPtr entry = std::move(it->second);
  by_job_id_.erase(it);
  RemoveLocked(entry);
}

std::vector<Upcoming> Clock::Upcoming(int limit) const {
  std::vector<scheduler::Upcoming> out;
  {
    std::lock_guard<std::mutex> lock(mu_);
    out.reserve(heap_.size());
    for (const EntryPtr& e : heap_) out.push_back({e->job_id, e->job_name, e->next});
  }
  std::sort(out.begin(), out.end(), [](const scheduler::Upcoming& a, const scheduler::Upcoming& b) {
    return a.NextRunAt < b.NextRunAt;
  });
  if (limit > 0 && static_cast<size_t>(limit) <= out.size()) out.resize(limit);
  return out;
}

void Clock::PushLocked(EntryPtr entry) {
  heap_.push_back(std::move(entry));
  std::push_heap(heap_.begin(), heap_.end(), LaterFirst{});
}

void Clock::RemoveLocked(const EntryPtr& entry) {
  auto it = std::find(heap_.begin(), heap_.end(), entry);
  if (it == heap_.end()) return;  // being fired right now
  *it = std::move(heap_.back());
  heap_.pop_back();
  std::make_heap(heap_.begin(), heap_.end(), LaterFirst{});
}

void Clock::Run(std::stop_token stop) {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop.stop_requested()) {
    const Time deadline = heap_.empty() ? time_.Now().Add(kIdleWait) : heap_.front()->next;
    const bool woken = time_.WaitUntil(lock, cv_, stop, deadline, [this] { return wake_; });
    if (stop.stop_requested()) break;
    if (woken) {
      wake_ = false;  // recompute the wait
      continue;
    }
    if (time_.Now() < deadline) continue;
    lock.unlock();
    FireDue();
    lock.lock();
  }
}

void Clock::FireDue() {
  Pass pass{time_.Now(), {}};
  {
    std::lock_guard<std::mutex> lock(mu_);
    while (!heap_.empty() && heap_.front()->next <= pass.now) {
      std::pop_heap(heap_.begin(), heap_.end(), LaterFirst{});
      EntryPtr entry = std::move(heap_.back());
      heap_.pop_back();
      const Time fire_at = entry->next;
      pass.due.push_back(Due{std::move(entry), fire_at});
    }
  }
  if (pass.due.empty()) return;
  // In the same order every time: a job due each second then starts at the
  // same point of its pass each time, which keeps its spacing even.
  std::sort(pass.due.begin(), pass.due.end(), [](const Due& a, const Due& b) {
    return std::tie(a.fire_at, a.entry->job_id) < std::tie(b.fire_at, b.entry->job_id);
  });
  {
    std::lock_guard<std::mutex> lock(mu_);
    passes_.push_back(std::move(pass));
    if (draining_) return;  // the dispatch task takes it after its current pass
    draining_ = true;
  }
  if (auto st = tasks_.Start([this](std::stop_token) { DrainPasses(); }); !st) {
    // Fired here then: the entries come back to the heap only once fired.
    Logf("scheduler: dispatch due fires on the timer thread: {}", st.error());
    DrainPasses();
  }
}

void Clock::DrainPasses() {
  for (;;) {
    Pass pass;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (passes_.empty()) {
        draining_ = false;
        cv_.notify_all();  // Stop may wait for it
        return;
      }
      pass = std::move(passes_.front());
      passes_.pop_front();
    }
    FirePass(pass);
  }
}

void Clock::FirePass(const Pass& pass) {
  const Time now = pass.now;
  std::vector<store::Job> jobs;
  std::vector<bool> gone(pass.due.size(), false);
  for (size_t i = 0; i < pass.due.size(); ++i) {
    const Entry& entry = *pass.due[i].entry;
    const base::Duration late = now - pass.due[i].fire_at;
    if (late > kMisfireGrace) {
      Logf("scheduler: job {} misfired by {}, skipping this fire", Quote(entry.job_name),
           base::FormatDuration(late));
      continue;
    }
    auto job = store_.GetJob(entry.job_id);
    if (!job) {
      if (job.error().Is(store::ErrNotFound)) {
        // Deleted while it stayed registered (a delete racing an enable):
        // nothing would ever fire it again.
        Logf("scheduler: job {} no longer exists; unscheduled", Quote(entry.job_name));
        gone[i] = true;
      } else {
        Logf("scheduler: fire job {}: {}", entry.job_id, job.error());
      }
      continue;
    }
    if (!job->Enabled) continue;
    if (entry.gate) {
      GatedDispatch(*entry.gate, std::move(*job), pass.due[i].fire_at);
      continue;
    }
    jobs.push_back(std::move(*job));
  }
  if (!jobs.empty()) dispatcher_.DispatchAll(jobs, kTriggerScheduler);

  std::vector<std::string> dropped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t i = 0; i < pass.due.size(); ++i) {
      const EntryPtr& entry = pass.due[i].entry;
      auto it = by_job_id_.find(entry->job_id);
      // Unregistered, or registered anew, while it was being fired: the
      // newer state holds.
      if (it == by_job_id_.end() || it->second != entry) continue;
      const Time next = gone[i] ? Time() : entry->trig->Next(now);
      if (next > now) {
        entry->next = next;
        PushLocked(entry);
      } else {
        by_job_id_.erase(it);
        if (!gone[i]) dropped.push_back(entry->job_name);
      }
    }
    wake_ = true;
    cv_.notify_all();
  }
  for (const std::string& name : dropped) {
    Logf("scheduler: job {} has no fire time after {}; unscheduled", Quote(name),
         base::FormatRFC3339(now));
  }
}

void Clock::GatedDispatch(BusinessDayGate gate, store::Job job, Time fire_at) {
  Spawn([this, gate = std::move(gate), job = std::move(job), fire_at](std::stop_token) {
    // Stopping the clock does not cut a check short; the deadline bounds it.
    const base::Context ctx = base::Context::Background().WithTimeout(
        std::chrono::duration_cast<base::Context::Clock::duration>(kBusinessDayCheckTimeout));
    const GateVerdict verdict = Allow(gate, ctx, calendar_, job, fire_at);
    if (!verdict.reason.empty()) Logf("scheduler: job {}: {}", Quote(job.Name), verdict.reason);
    if (verdict.allowed) dispatcher_.Dispatch(job, kTriggerScheduler);
    ctx.Cancel();
  });
}

void Clock::Spawn(std::function<void(std::stop_token)> fn) {
  if (auto st = tasks_.Start(std::move(fn)); !st) Logf("scheduler: {}", st.error());
}

}  // namespace vellicor::scheduler
