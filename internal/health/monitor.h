// The health monitor: checks every running service job that carries a
// health check and keeps, per job, a snapshot of the latest verdict for the
// job's current run.
//
// `Monitor` polls its source once a second. The jobs are listed again only
// when the source's job generation moved: an idle daemon reads nothing but
// the active runs of the services that carry a check. HTTP checks are probed on
// threads of their own (at most one in flight per job), heartbeat files are
// judged from their modification times during the poll. A new run or an
// edited check starts a fresh snapshot at "unknown". The monitor does not
// act on its verdicts: the status service shows them and the start-up
// dependency rule waits for "healthy".
//
// Threads: Run on one thread of its own; Snapshot from any thread. The lock
// guards the per-job states and is never held during a probe, a file status
// lookup or a store read.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/task_group.h"
#include "internal/base/thread_annotations.h"
#include "internal/base/time.h"
#include "internal/health/config.h"
#include "internal/store/store.h"

namespace vellicor::health {

inline constexpr std::string_view kStateUnknown = "unknown";
inline constexpr std::string_view kStateHealthy = "healthy";
inline constexpr std::string_view kStateDegraded = "degraded";
inline constexpr std::string_view kStateUnhealthy = "unhealthy";

// The latest verdict on a job's current run.
struct Snapshot {
  std::string RunID;
  std::string State;  // "unknown", "healthy", "degraded" or "unhealthy"
  base::Time Since;   // last change of State, or the snapshot's creation
  std::string Detail;
  std::optional<base::Time> CheckedAt;  // last completed check; none before the first

  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// What the monitor reads: the job store.
class Source {
 public:
  virtual ~Source() = default;
  // The job's newest "running" run; nullopt when none.
  virtual base::Result<std::optional<store::Run>> ActiveRunForJob(std::string_view job_id) = 0;
  // Every job (nullopt) or those whose Enabled equals the flag.
  virtual base::Result<std::vector<store::Job>> ListJobs(std::optional<bool> enabled) = 0;
  // A number that changes whenever the jobs change; read before ListJobs.
  virtual uint64_t JobsGeneration() = 0;
  // Waits until JobsGeneration() differs from `seen`: true then, false when
  // ctx ended first.
  virtual bool WaitJobsChanged(const base::Context& ctx, uint64_t seen) = 0;
};

// The store as a Source. REQUIRES: the store outlives it.
class StoreSource final : public Source {
 public:
  explicit StoreSource(store::Store& store) : store_(store) {}
  base::Result<std::optional<store::Run>> ActiveRunForJob(std::string_view job_id) override {
    return store_.ActiveRunForJob(job_id);
  }
  base::Result<std::vector<store::Job>> ListJobs(std::optional<bool> enabled) override {
    return store_.ListJobs(enabled);
  }
  uint64_t JobsGeneration() override { return store_.JobsGeneration(); }
  bool WaitJobsChanged(const base::Context& ctx, uint64_t seen) override {
    return store_.WaitJobsChanged(ctx, seen);
  }

 private:
  store::Store& store_;
};

// The verdict of one HTTP check.
struct ProbeResult {
  bool passed = false;
  std::string detail;
};
using ProbeFunc = std::function<ProbeResult(const base::Context&, const Config&)>;
// The modification time of a file.
using StatFunc = std::function<base::Result<base::Time>(const std::string& path)>;

// The real probe: GET of the check's URL with the User-Agent
// "vellicor-health/1" on the shared HTTP client, following no redirect,
// on a new connection, with no time-out but the context's; at most 64 KiB of
// the body is read. Passes when the status is one of the expected codes.
ProbeResult HTTPProbe(const base::Context& ctx, const Config& cfg);

// The detail of a failed probe, from the transport error's kind and errno:
// "no response within %ds", "connection refused", "connection reset",
// "connection closed without a response", "TLS error" or "request failed".
std::string Classify(const base::Error& err, int64_t timeout_s);

// The file system's modification time of `path`.
base::Result<base::Time> StatModTime(const std::string& path);

// The verdict of a heartbeat check from the ages of its files: (state,
// detail).
std::pair<std::string, std::string> HeartbeatState(const Config& cfg, base::Time run_start,
                                                   base::Time now, const StatFunc& stat);

class Monitor {
 public:
  static constexpr base::Duration kTick = std::chrono::seconds(1);
  // The check interval while a run is in its start period and never healthy.
  static constexpr base::Duration kStartProbeEvery = std::chrono::seconds(2);

  // HTTPProbe, StatModTime and `clock` for the current time. REQUIRES: src
  // and clock outlive the monitor.
  explicit Monitor(Source& src, const base::Clock& clock = base::SystemClock::Get());
  // Waits for the probes in flight.
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // For tests. REQUIRES: called before Run or Poll.
  void SetProbe(ProbeFunc probe) { probe_ = std::move(probe); }
  void SetStat(StatFunc stat) { stat_ = std::move(stat); }

  // Polls at once and then every kTick until ctx ends, then waits for the
  // probes in flight. While no job has a check to watch, a pass changes
  // nothing until the jobs do: the next pass then waits for that change
  // instead of the tick. Called once, on a thread of its own.
  void Run(const base::Context& ctx);
  // One pass over the jobs; HTTP probes it starts run under ctx. False when
  // the jobs could not be listed.
  bool Poll(const base::Context& ctx);
  // Blocks until no probe is in flight.
  void WaitProbes();

  // A copy of the job's current snapshot; nullopt when the monitor holds no
  // state for the job.
  std::optional<health::Snapshot> Snapshot(const std::string& job_id) const;

 private:
  struct JobState {
    std::string run_id;
    base::Time run_started;
    std::string cfg;  // the stored text, to notice an edited check
    health::Snapshot snap;
    int64_t passes = 0;
    int64_t fails = 0;
    bool ever_healthy = false;
    base::Time next_due;
    bool in_flight = false;
  };
  using StatePtr = std::shared_ptr<JobState>;
  // A job with a health check, as listed at watched_generation_.
  struct Watched {
    std::string id;
    std::string name;
    std::string text;
    Config cfg;
  };

  void Schedule(const base::Context& ctx, const std::string& job_id, const std::string& text,
                const Config& cfg, const store::Run& run);
  void Record(const std::string& job_id, const StatePtr& state, const Config& cfg, bool ok,
              const std::string& detail);
  base::Duration NextProbeIn(const Config& cfg, const JobState& state, base::Time now) const;

  Source& src_;
  const base::Clock& clock_;
  ProbeFunc probe_;
  StatFunc stat_;

  // Touched by Poll only, which runs on one thread at a time.
  std::vector<Watched> watched_;
  std::optional<uint64_t> watched_generation_;  // none before the first listing

  // Also guards every JobState, which an annotation cannot name from inside.
  mutable std::mutex mu_;
  std::map<std::string, StatePtr> jobs_ GUARDED_BY(mu_);
  // The HTTP probes in flight. Last: joined before what they use goes.
  base::TaskGroup probes_;
};

}  // namespace vellicor::health
