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

// Runs grouped by job id.
template <typename Rows>
std::unordered_map<std::string, std::vector<store::Run>> ByJob(Rows&& rows) {
  std::unordered_map<std::string, std::vector<store::Run>> out;
  for (store::Run& run : rows) out[run.JobID].push_back(std::move(run));
  return out;
}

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

base::Result<ListResponse> Service::List() const {
  const base::Time now = now_();
  auto jobs = store_.ListJobs();
  if (!jobs) return base::Unexpected(jobs.error());
  ListResponse doc;
  doc.ObservedAt = now;
  doc.Agent = agent_;
  if (static_cast<int64_t>(jobs->size()) > max_jobs_) {
    jobs->resize(static_cast<size_t>(max_jobs_));
    doc.Truncated = true;
  }
  const NextRuns next = NextRunTable();
  // Three statements for all jobs, not three per job: the unfinished rows,
  // and the newest finished and skipped row of every job.
  auto open = store_.OpenRuns();
  if (!open) return base::Unexpected(open.error());
  auto terminal = store_.LatestRunOfEveryJob(store::Store::LatestOf::kTerminal);
  if (!terminal) return base::Unexpected(terminal.error());
  auto skipped = store_.LatestRunOfEveryJob(store::Store::LatestOf::kSkipped);
  if (!skipped) return base::Unexpected(skipped.error());
  auto open_by_job = ByJob(std::move(*open));
  auto terminal_by_job = ByJob(std::move(*terminal));
  auto skipped_by_job = ByJob(std::move(*skipped));

  doc.Jobs.reserve(jobs->size());
  for (const store::Job& job : *jobs) {
    JobRuns runs;
    if (auto it = open_by_job.find(job.ID); it != open_by_job.end())
      runs.open = std::move(it->second);
    if (auto it = terminal_by_job.find(job.ID); it != terminal_by_job.end()) {
      runs.terminal = std::move(it->second.front());
    }
    if (auto it = skipped_by_job.find(job.ID); it != skipped_by_job.end()) {
      runs.skipped = std::move(it->second.front());
    }
    doc.Jobs.push_back(Derive(job, now, next, runs));
  }
  return doc;
}

base::Result<SingleResponse> Service::Get(const std::string& job_id) const {
  const base::Time now = now_();
  auto job = store_.GetJob(job_id);
  if (!job) {
    if (job.error().Is(store::ErrNotFound)) return base::Unexpected(ErrJobNotFound);
    return base::Unexpected(job.error());
  }
  JobRuns runs;
  auto open = store_.BlockingRunsForJob(job_id);
  if (!open) return base::Unexpected(open.error());
  runs.open = std::move(*open);
  auto terminal = store_.LatestTerminalRunForJob(job_id);
  if (!terminal) return base::Unexpected(terminal.error());
  runs.terminal = std::move(*terminal);
  auto skipped = store_.LatestRunForJobWithStatus(job_id, store::kStatusSkipped);
  if (!skipped) return base::Unexpected(skipped.error());
  runs.skipped = std::move(*skipped);
  SingleResponse doc;
  doc.ObservedAt = now;
  doc.Agent = agent_;
  doc.Status = Derive(*job, now, NextRunTable(), runs);
  return doc;
}

}  // namespace vellicor::status
