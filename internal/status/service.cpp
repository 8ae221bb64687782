/*
 * Answers status requests by collecting stored rows and the engine's in-memory view, then passing
 * both to Derive, which builds each record. List works from a shared snapshot of the jobs and
 * their runs, reread when the store's data version differs, while Get queries the store for one
 * job; both use the same derivation. Small adapters put the dispatcher, clock and monitor behind
 * the interfaces the service holds, and a null pointer stands for an absent source. The With
 * setters change members without a lock, so they belong before the first request.
 */
#include <algorithm>

#include "internal/status/internal.h"

namespace vellicor::status {

namespace {

class DispatcherSupervisor final : public Supervisor {
 public:
  explicit DispatcherSupervisor(scheduler::Dispatcher& d) : d_(d) {}
  std::optional<scheduler::ActiveRunInfo> ActiveRun(const std::string& job_id,
                                                    const std::string& run_id) const override {
    return d_.ActiveRun(job_id, run_id);
  }
  scheduler::RunLiveness InspectRun(const store::Run& run) override { return d_.InspectRun(&run); }

 private:
  scheduler::Dispatcher& d_;
};

class ClockSchedule final : public ScheduleSource {
 public:
  explicit ClockSchedule(const scheduler::Clock& c) : c_(c) {}
  std::vector<scheduler::Upcoming> Upcoming(int limit) const override { return c_.Upcoming(limit); }

 private:
  const scheduler::Clock& c_;
};

class MonitorHealth final : public HealthSource {
 public:
  explicit MonitorHealth(const health::Monitor& m) : m_(m) {}
  std::optional<health::Snapshot> Snapshot(const std::string& job_id) const override {
    return m_.Snapshot(job_id);
  }

 private:
  const health::Monitor& m_;
};

}  // namespace

std::vector<std::string> ExecutableActions() {
  return {"run_now", "stop_run", "start_service", "stop_service", "restart_service"};
}

std::unique_ptr<Supervisor> SupervisorOf(scheduler::Dispatcher& dispatcher) {
  return std::make_unique<DispatcherSupervisor>(dispatcher);
}
std::unique_ptr<ScheduleSource> ScheduleOf(const scheduler::Clock& clock) {
  return std::make_unique<ClockSchedule>(clock);
}
std::unique_ptr<HealthSource> HealthOf(const health::Monitor& monitor) {
  return std::make_unique<MonitorHealth>(monitor);
}

Service::Service(store::Store& store, std::unique_ptr<Supervisor> sup,
                 std::unique_ptr<ScheduleSource> schedule, status::Agent agent)
    : store_(store),
      sup_(std::move(sup)),
      schedule_(std::move(schedule)),
      agent_(std::move(agent)),
      now_([] { return base::Time::Now(); }) {}

std::unique_ptr<Service> Service::New(store::Store& store, scheduler::Dispatcher* dispatcher,
                                      const scheduler::Clock* clock, status::Agent agent) {
  // A missing dispatcher or clock stays a null source rather than becoming an adapter, because
  // NextRunTable tests the pointer itself.
  return std::make_unique<Service>(store, dispatcher ? SupervisorOf(*dispatcher) : nullptr,
                                   clock ? ScheduleOf(*clock) : nullptr, std::move(agent));
}

Service& Service::WithHealth(std::unique_ptr<HealthSource> health) {
  health_ = std::move(health);
  return *this;
}

Service& Service::WithNow(std::function<base::Time()> now) {
  now_ = std::move(now);
  return *this;
}

Service& Service::WithMaxJobs(int64_t max_jobs) {
  max_jobs_ = max_jobs;
  return *this;
}

Service::NextRuns Service::NextRunTable() const {
  NextRuns table;
  if (!schedule_) return table;
  for (const scheduler::Upcoming& u : schedule_->Upcoming(0)) table[u.JobID] = u.NextRunAt;
  return table;
}

base::Result<std::shared_ptr<const Service::Ledger>> Service::ReadLedger() const {
  // The version is read before the rows: a change that commits during the
  // reads moves it on, and the next list reads afresh.
  VL_ASSIGN_OR_RETURN(auto version, store_.DataVersion());
  {
    // The lock covers just the comparison and the pointer copy. The caller's shared pointer keeps
    // its snapshot alive even if another thread replaces ledger_ meanwhile.
    std::lock_guard<std::mutex> lock(ledger_mu_);
    if (ledger_ && ledger_->version == version) return ledger_;
  }
  auto ledger = std::make_shared<Ledger>();
  ledger->version = version;
  // An error in this or a later read returns before ledger_ is assigned, so a half-filled snapshot
  // is never published.
  VL_ASSIGN_OR_RETURN(auto jobs, store_.ListJobs());
  ledger->jobs = std::move(jobs);
  // Three statements for all jobs, not three per job: the unfinished rows,
  // and the newest finished and skipped row of every job.
  VL_ASSIGN_OR_RETURN(auto open, store_.OpenRuns());
  VL_ASSIGN_OR_RETURN(auto terminal, store_.LatestRunOfEveryJob(store::Store::LatestOf::kTerminal));
  VL_ASSIGN_OR_RETURN(auto skipped, store_.LatestRunOfEveryJob(store::Store::LatestOf::kSkipped));
  // A job without rows gets no map entry, so List must handle a failed lookup.
  for (store::Run& run : open) ledger->runs[run.JobID].open.push_back(std::move(run));
  for (store::Run& run : terminal) ledger->runs[run.JobID].terminal = std::move(run);
  for (store::Run& run : skipped) ledger->runs[run.JobID].skipped = std::move(run);
  // Two threads may both have read and now publish in turn. If the older version lands last, the
  // next comparison fails and the rows are read again.
  std::lock_guard<std::mutex> lock(ledger_mu_);
  ledger_ = ledger;
  return std::shared_ptr<const Ledger>(std::move(ledger));
}

base::Result<ListResponse> Service::List() const {
  // One instant serves the whole list, so its records are dated alike.
  const base::Time now = now_();
  VL_ASSIGN_OR_RETURN(auto ledger, ReadLedger());
  const std::vector<store::Job>& jobs = ledger->jobs;
  ListResponse doc;
  doc.ObservedAt = now;
  doc.Agent = agent_;
  // Clamping comes before the cast: -1 would otherwise become a huge size and lift the limit, but
  // here it gives an empty list. With 3 jobs and a limit of 2, count is 2 and Truncated is true.
  const size_t count = std::min(jobs.size(), static_cast<size_t>(std::max<int64_t>(max_jobs_, 0)));
  doc.Truncated = count < jobs.size();
  const NextRuns next = NextRunTable();
  static const JobRuns kNoRuns;
  doc.Jobs.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const store::Job& job = jobs[i];
    auto it = ledger->runs.find(job.ID);
    doc.Jobs.push_back(Derive(job, now, next, it == ledger->runs.end() ? kNoRuns : it->second));
  }
  return doc;
}

base::Result<SingleResponse> Service::Get(const std::string& job_id) const {
  const base::Time now = now_();
  // Handled by hand because the store's not-found error must become ErrJobNotFound, which callers
  // compare by identity; other store errors pass through.
  auto job = store_.GetJob(job_id);
  if (!job) {
    if (job.error().Is(store::ErrNotFound)) return base::Unexpected(ErrJobNotFound);
    return base::Unexpected(job.error());
  }
  JobRuns runs;
  VL_ASSIGN_OR_RETURN(auto open, store_.BlockingRunsForJob(job_id));
  runs.open = std::move(open);
  VL_ASSIGN_OR_RETURN(auto terminal, store_.LatestTerminalRunForJob(job_id));
  runs.terminal = std::move(terminal);
  VL_ASSIGN_OR_RETURN(auto skipped,
                      store_.LatestRunForJobWithStatus(job_id, store::kStatusSkipped));
  runs.skipped = std::move(skipped);
  SingleResponse doc;
  doc.ObservedAt = now;
  doc.Agent = agent_;
  doc.Status = Derive(*job, now, NextRunTable(), runs);
  return doc;
}

}  // namespace vellicor::status
