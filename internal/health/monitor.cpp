/*
 * Watches running service jobs that have a health check and keeps the latest verdict on each in
 * memory. Run calls Poll on every tick; Poll refreshes the watched list when the job generation
 * changes, looks up active runs and passes them to Schedule. Heartbeat files are judged there on
 * the polling thread, while HTTP probes run as background tasks that report through Record. Job
 * states sit in jobs_ behind mu_ and are shared by pointer, so a late result counts only if the
 * map still holds the same object. The tasks use the monitor itself and must be joined before it
 * is destroyed.
 */
#include "internal/health/monitor.h"

#include <errno.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "internal/base/files.h"
#include "internal/base/jobvalues.h"
#include "internal/base/log.h"
#include "internal/httpclient/httpclient.h"

namespace vellicor::health {

using base::Duration;
using base::Logf;
using base::Time;

namespace {

// A probe never reads more of an answer than this, so a misbehaving
// endpoint cannot hold it.
constexpr size_t kMaxProbeBody = 64 * 1024;

// Truncates, so 119.9 s reads as 119. This serves the message text only; thresholds are compared
// with the full duration.
int64_t WholeSeconds(Duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace

// Turns a failed request into a fixed phrase for the snapshot. Time-outs are tested first, then
// the transport's own kind, then the errno: a kOther error carrying ECONNRESET still becomes
// "connection reset".
std::string Classify(const base::Error& err, int64_t timeout_s) {
  if (httpclient::IsTimeout(err) || err.Is(base::ErrDeadlineExceeded)) {
    return fmt::format("no response within {}s", timeout_s);
  }
  int os_errno = 0;
  httpclient::ErrorKind kind = httpclient::ErrorKind::kOther;
  if (const auto* te = err.As<httpclient::TransportError>()) {
    kind = te->kind;
    os_errno = te->os_errno;
  }
  // Looks for an errno elsewhere in the error only when the transport error gave none.
  if (os_errno == 0) os_errno = base::ErrnoOf(err);
  switch (kind) {
    case httpclient::ErrorKind::kRefused:
      return "connection refused";
    case httpclient::ErrorKind::kReset:
      return "connection reset";
    case httpclient::ErrorKind::kEmptyReply:
    case httpclient::ErrorKind::kPartialBody:
      return "connection closed without a response";
    case httpclient::ErrorKind::kTLS:
      return "TLS error";
    default:
      break;
  }
  switch (os_errno) {
    case ECONNREFUSED:
      return "connection refused";
    case ECONNRESET:
    case EPIPE:
      return "connection reset";
    case ETIMEDOUT:
      return fmt::format("no response within {}s", timeout_s);
    default:
      return "request failed";
  }
}

ProbeResult HTTPProbe(const base::Context& ctx, const Config& cfg) {
  httpclient::Request req;
  req.method = "GET";
  // The URL as accepted: a space in its path is sent escaped, as the check
  // read it.
  req.url = EscapeTail(cfg.URL).value_or(cfg.URL);
  req.headers.Set("User-Agent", "vellicor-health/1");
  // A redirect is judged by its own code; every probe opens a connection of
  // its own; the probe context's time-out is the only one.
  req.policy.timeout = std::nullopt;
  req.policy.max_redirects = 0;
  req.policy.reuse_connections = false;
  req.policy.max_body_bytes = kMaxProbeBody;
  req.policy.discard_body = true;
  if (!httpclient::Client::Validate(req)) return {false, "invalid request"};
  auto resp = httpclient::DefaultClient().Do(ctx, req);
  if (!resp) return {false, Classify(resp.error(), cfg.TimeoutS)};
  const int status = resp->status;
  if (std::find(cfg.ExpectStatus.begin(), cfg.ExpectStatus.end(), status) !=
      cfg.ExpectStatus.end()) {
    return {true, fmt::format("HTTP {}", status)};
  }
  // With ExpectStatus {200, 204}, a 302 gives "HTTP 302 (expected 200 or 204)".
  return {false, fmt::format("HTTP {} (expected {})", status, fmt::join(cfg.ExpectStatus, " or "))};
}

base::Result<Time> StatModTime(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0)
    return base::Unexpected(base::PosixError("stat " + path, errno));
  // Nanoseconds matter because HeartbeatState compares with the run's start: for a start at 100.2
  // s, a write at 100.7 s cut to 100 would look older than the run.
  return Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

// A file that is missing, unreadable to stat or last written before this run is aged from the
// run's start, so a leftover beat does not count and a new run gets the full stale time. With
// limits 120 and 300, a file still unwritten after 130 s gives degraded.
std::pair<std::string, std::string> HeartbeatState(const Config& cfg, Time run_start, Time now,
                                                   const StatFunc& stat) {
  // Needed because a first file of age 0 is not greater than the initial worst_age and would
  // otherwise not be taken.
  bool have = false;
  Duration worst_age{0};
  std::string worst_name;
  bool worst_fresh = false;
  for (const std::string& path : cfg.Paths) {
    Duration age = now - run_start;
    bool fresh = false;
    if (auto mtime = stat(path); mtime && *mtime >= run_start) {
      age = now - *mtime;
      fresh = true;
    }
    // A modification time ahead of the clock counts as just written.
    if (age < Duration::zero()) age = Duration::zero();
    // The oldest file decides; on equal ages the earlier path stays.
    if (!have || age > worst_age) {
      have = true;
      worst_age = age;
      worst_name = base::BaseName(path);
      worst_fresh = fresh;
    }
  }
  const int64_t secs = WholeSeconds(worst_age);
  const std::string what = worst_fresh
                               ? fmt::format("{} {}s old", worst_name, secs)
                               : fmt::format("no {} written since start ({}s)", worst_name, secs);
  // The dead limit is tested first, since an age beyond it is also beyond the stale limit. Both
  // limits are inclusive: exactly 300 s is dead at 300.
  if (worst_age >= std::chrono::seconds(cfg.DeadAfterS)) {
    return {std::string(kStateUnhealthy), fmt::format("{}; dead after {}s", what, cfg.DeadAfterS)};
  }
  if (worst_age >= std::chrono::seconds(cfg.StaleAfterS)) {
    return {std::string(kStateDegraded), fmt::format("{}; stale after {}s", what, cfg.StaleAfterS)};
  }
  // Within the limits but not yet written in this run, so there is no evidence for healthy.
  if (!worst_fresh) return {std::string(kStateUnknown), what};
  if (cfg.Paths.size() == 1) return {std::string(kStateHealthy), "heartbeat " + what};
  return {std::string(kStateHealthy),
          fmt::format("{} heartbeats, oldest {}", cfg.Paths.size(), what)};
}

Monitor::Monitor(Source& src, const base::Clock& clock)
    : src_(src), clock_(clock), probe_(HTTPProbe), stat_(StatModTime) {}

// Probe tasks hold a plain this pointer, so they must end before the members go.
Monitor::~Monitor() { WaitProbes(); }

void Monitor::Run(const base::Context& ctx) {
  for (;;) {
    const bool listed = Poll(ctx);
    // Nothing to watch: an idle daemon then does no work at all until a job
    // changes. After a failed listing the tick goes on, to list again.
    if (listed && watched_.empty()) {
      // Poll returned true, so watched_generation_ is set. Passing the generation the empty list
      // was read at, not a fresh one, keeps a change made since then noticeable.
      if (!src_.WaitJobsChanged(ctx, *watched_generation_)) break;
      continue;
    }
    if (ctx.WaitFor(std::chrono::duration_cast<base::Context::Clock::duration>(kTick))) break;
  }
  WaitProbes();
}

// Must not be called with mu_ held: a finishing probe takes it in Record, and the join would wait
// forever.
void Monitor::WaitProbes() { probes_.JoinAll(); }

std::optional<Snapshot> Monitor::Snapshot(const std::string& job_id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = jobs_.find(job_id);
  if (it == jobs_.end()) return std::nullopt;
  return it->second->snap;
}

bool Monitor::Poll(const base::Context& ctx) {
  // The generation is read before the listing, so that a change made while
  // the list is read is listed again at the next tick.
  const uint64_t generation = src_.JobsGeneration();
  // Empty before the first successful listing, which makes this comparison true.
  if (watched_generation_ != generation) {
    auto jobs = src_.ListJobs(std::nullopt);
    if (!jobs) {
      Logf("health: list jobs: {}", jobs.error());
      // The old list, generation and verdicts stay in place, and the next Poll lists again.
      return false;
    }
    watched_.clear();
    for (store::Job& job : *jobs) {
      // Disabled jobs count too: a service that still runs stays watched.
      if (job.Kind != base::kKindService || job.TriggerType != base::kTriggerCommand ||
          !job.HealthCheck) {
        continue;
      }
      auto cfg = Parse(*job.HealthCheck);
      if (!cfg) continue;
      watched_.push_back(Watched{std::move(job.ID), std::move(job.Name),
                                 std::move(*job.HealthCheck), std::move(*cfg)});
    }
    watched_generation_ = generation;
  }
  std::set<std::string> keep;
  for (const Watched& w : watched_) {
    auto run = src_.ActiveRunForJob(w.id);
    if (!run) {
      Logf("health: active run for {}: {}", w.name, run.error());
      keep.insert(w.id);  // keep the last verdict
      continue;
    }
    // No active run: the job stays out of keep, so its state is erased below and Snapshot returns
    // nullopt.
    if (!*run) continue;
    keep.insert(w.id);
    Schedule(ctx, w.id, w.text, w.cfg, **run);
  }
  // Taken only after the loop, because Schedule locks the same non-recursive mutex. A probe still
  // running keeps its erased state alive through its own pointer.
  std::lock_guard<std::mutex> lock(mu_);
  std::erase_if(jobs_, [&](const auto& kv) { return !keep.contains(kv.first); });
  return true;
}

// Reads ever_healthy, so the caller holds mu_. The minimum keeps a configured interval that is
// shorter than the start cadence. Heartbeat checks have StartPeriodS 0 and so normally get their
// plain interval.
Duration Monitor::NextProbeIn(const Config& cfg, const JobState& state, Time now) const {
  const Duration interval = std::chrono::seconds(cfg.IntervalS);
  if (!state.ever_healthy && now < state.run_started.Add(std::chrono::seconds(cfg.StartPeriodS))) {
    return std::min<Duration>(kStartProbeEvery, interval);
  }
  return interval;
}

void Monitor::Schedule(const base::Context& ctx, const std::string& job_id, const std::string& text,
                       const Config& cfg, const store::Run& run) {
  const Time now = clock_.Now();
  StatePtr state;
  {
    std::lock_guard<std::mutex> lock(mu_);
    StatePtr& slot = jobs_[job_id];
    // A new run or an edited check gets a new object instead of a reset one, so a probe still in
    // flight for the old one cannot write into it.
    if (!slot || slot->run_id != run.ID || slot->cfg != text) {
      slot = std::make_shared<JobState>();
      slot->run_id = run.ID;
      slot->run_started = run.StartedAt;
      slot->cfg = text;
      slot->snap = health::Snapshot{run.ID, std::string(kStateUnknown), now,
                                    "no health check has completed yet", std::nullopt};
      // Due at once, so the first check starts within this same call.
      slot->next_due = now;
    }
    if (slot->in_flight || now < slot->next_due) return;
    // Counted from the start of the check, so a slow probe does not stretch the interval.
    slot->next_due = now.Add(NextProbeIn(cfg, *slot, now));
    state = slot;
    if (cfg.Type == kTypeHTTP) slot->in_flight = true;
  }

  if (cfg.Type == kTypeHeartbeatFile) {
    // The file status lookups run outside the lock; the verdict is applied
    // only when the state is still the job's.
    auto [verdict, detail] = HeartbeatState(cfg, state->run_started, now, stat_);
    std::lock_guard<std::mutex> lock(mu_);
    auto it = jobs_.find(job_id);
    if (it == jobs_.end() || it->second != state) return;
    // Compared before State is overwritten, so Since moves only when the state changes.
    if (verdict != state->snap.State) state->snap.Since = now;
    state->snap.State = std::move(verdict);
    state->snap.Detail = std::move(detail);
    state->snap.CheckedAt = now;
    return;
  }

  // Everything but this is captured by value: the references passed in point into watched_, which
  // a later Poll may clear while the probe runs.
  auto started = probes_.Start([this, ctx, job_id, state, cfg](std::stop_token) {
    const base::Context probe_ctx =
        ctx.WithTimeout(std::chrono::duration_cast<base::Context::Clock::duration>(
            std::chrono::seconds(cfg.TimeoutS)));
    const ProbeResult result = probe_(probe_ctx, cfg);
    probe_ctx.Cancel();
    Record(job_id, state, cfg, result.passed, result.detail);
  });
  if (!started) {
    Logf("health: probe {}: {}", job_id, started.error());
    std::lock_guard<std::mutex> lock(mu_);
    // No Record call will follow to clear the flag; left set, it would make Schedule return early
    // for this state from then on.
    state->in_flight = false;  // the next tick tries again
  }
}

// Applies one probe result. With thresholds of 3 failures and 1 pass, failures after the start
// period give degraded, degraded, unhealthy, and a single pass then gives healthy.
void Monitor::Record(const std::string& job_id, const StatePtr& state, const Config& cfg, bool ok,
                     const std::string& detail) {
  const Time now = clock_.Now();
  std::lock_guard<std::mutex> lock(mu_);
  state->in_flight = false;
  // The run or the check changed, or the job was dropped, while the probe
  // ran: the result belongs to nobody.
  auto it = jobs_.find(job_id);
  if (it == jobs_.end() || it->second != state) return;
  health::Snapshot& snap = state->snap;
  auto set_state = [&](std::string_view s) {
    if (snap.State != s) snap.Since = now;
    snap.State = std::string(s);
  };
  snap.CheckedAt = now;
  if (ok) {
    state->fails = 0;
    ++state->passes;
    // The state stays as it was until enough passes follow one another; a job that needs 2 remains
    // degraded after the first.
    if (state->passes < cfg.SuccessThreshold) {
      snap.Detail =
          fmt::format("{} ({} of {} passes needed)", detail, state->passes, cfg.SuccessThreshold);
      return;
    }
    if (!state->ever_healthy) {
      // Leave the quick start-period cadence at once.
      state->next_due = now.Add(std::chrono::seconds(cfg.IntervalS));
    }
    state->ever_healthy = true;
    set_state(kStateHealthy);
    snap.Detail = detail;
    return;
  }
  state->passes = 0;
  // Failures here are not counted towards the threshold. Once the job has been healthy, the start
  // period no longer shields it.
  if (!state->ever_healthy &&
      now < state->run_started.Add(std::chrono::seconds(cfg.StartPeriodS))) {
    set_state(kStateUnknown);
    snap.Detail = "starting: " + detail;
    return;
  }
  ++state->fails;
  if (state->fails < cfg.FailureThreshold) {
    set_state(kStateDegraded);
    snap.Detail = fmt::format("{} ({} of {} failures before unhealthy)", detail, state->fails,
                              cfg.FailureThreshold);
    return;
  }
  set_state(kStateUnhealthy);
  snap.Detail = fmt::format("{} ({} consecutive failures)", detail, state->fails);
}

}  // namespace vellicor::health
