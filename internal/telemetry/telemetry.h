// The jobs snapshot: what every organisation the machine is registered with
// learns of its jobs (name, trigger and schedule, enabled flag, latest run,
// next fire time) and of its Bloomberg streams, posted to each
// organisation's /jobs endpoint.
//
// The snapshot and the stream list are built once per publication and sent
// to every organisation. A `Publisher` runs publications one at a time on
// its own thread: a trigger while one runs queues exactly one more, which
// reads the state afresh when it starts, so an older snapshot never lands
// after a newer one and hung posts cannot pile up. Each post has 30 s.
//
// Thread-safe.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/thread_annotations.h"
#include "internal/base/time.h"
#include "internal/bloomberg/bloomberg.h"

namespace vellicor::store {
class Store;
}
namespace vellicor::scheduler {
class Clock;
}
namespace vellicor::runnerid {
class Store;
}

namespace vellicor::telemetry {

// The deadline of one organisation's post.
inline constexpr base::Duration kPostTimeout = std::chrono::seconds(30);

struct JobSnapshot {
  std::string ID;
  std::string Name;
  bool Enabled = false;
  std::string TriggerType;
  std::string ScheduleType;
  std::optional<std::string> LastRunStatus;  // of the newest run by start time
  std::optional<base::Time> LastRunAt;
  std::optional<base::Time> NextRunAt;  // the clock's next fire time
};

struct StreamSnapshot {
  std::string Channel;
  std::string Security;
  std::string Field;
  std::string JobID;
  bool Running = false;  // the store holds a "running" run of the job
};

// Every job in the store's order (by name). Error "telemetry: list jobs: ...".
[[nodiscard]] base::Result<std::vector<JobSnapshot>> BuildJobsSnapshot(
    store::Store& st, const scheduler::Clock& clock);
// The jobs named "bbg:..." whose description is a stream marker. Error
// "telemetry: list jobs for bloomberg streams: ...".
[[nodiscard]] base::Result<std::vector<StreamSnapshot>> BuildBloombergStreams(store::Store& st);

// The compact body sent to one organisation. The "bloomberg" block is left
// out when there is neither a status nor a stream.
std::string EncodePayload(const std::string& runner_id, const std::string& runner_name,
                          base::Time updated_at, const std::vector<JobSnapshot>& jobs,
                          const std::optional<bloomberg::Status>& status,
                          const std::vector<StreamSnapshot>& streams);

// One publication: builds the snapshot once and posts it to every
// organisation in stored order, each post under kPostTimeout of ctx.
// Nothing is read without identities. Failures are logged.
void PublishJobsToAllOrgs(const base::Context& ctx, runnerid::Store& identity, store::Store& st,
                          const scheduler::Clock& clock,
                          const std::optional<bloomberg::Status>& status,
                          const base::Clock& time = base::SystemClock::Get());

// Runs publications on one thread of its own, one at a time.
class Publisher {
 public:
  // The current Bloomberg status of each publication; nullptr: none.
  using StatusFn = std::function<std::optional<bloomberg::Status>()>;

  // The services must outlive the publisher.
  Publisher(runnerid::Store& identity, store::Store& st, const scheduler::Clock& clock,
            StatusFn status = nullptr, const base::Clock& time = base::SystemClock::Get());
  // Stop().
  ~Publisher();
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // Asks for a publication and returns at once. While one runs, triggers
  // merge into one more.
  void Trigger();
  // Cancels the publication in flight, drops a queued one and joins the
  // thread. Later triggers do nothing.
  void Stop();
  // Publications completed so far. For tests.
  int Completed() const;

 private:
  void Loop(std::stop_token stop);

  runnerid::Store& identity_;
  store::Store& st_;
  const scheduler::Clock& clock_;
  const StatusFn status_;
  const base::Clock& time_;
  const base::Context ctx_;  // cancelled by Stop

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool pending_ GUARDED_BY(mu_) = false;
  int completed_ GUARDED_BY(mu_) = 0;
  std::jthread thread_;
};

}  // namespace vellicor::telemetry
