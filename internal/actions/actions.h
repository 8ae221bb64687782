// The relay dispatcher: carries out one typed action that a web page sent
// this runner through the cloud back end, and answers with a result record
// that the relay poller (poller.h) sends back.
//
// Dispatch never fails as such: every failure is a result with status
// "failed" and an error record {code, message, details}. Payloads are read
// strictly: one JSON object (or null) with only the action's members, each
// of its type (an integer member refuses 1.5 and "1").
//
// The job-control and status services plug in through the two small
// interfaces below. Without a status service the status actions answer
// "status_unavailable"; without job control the actions that change a job's
// enabled flag, resolve a name or store a draft answer "job_control_error"
// ("job control is not available on this runner"), while list_jobs and
// get_job read the store. Without a page-source registry page fetches answer
// "sources_unavailable"; without an installed Bloomberg helper, lookups and
// stream starts answer "bloomberg_unconfigured" after their payload checks.
//
// Holds no lock of its own: the poller runs one action at a time. The
// services it calls lock themselves.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace vellicor::store {
class Store;
struct Job;
}  // namespace vellicor::store
namespace vellicor::sources {
class Registry;
}  // namespace vellicor::sources
namespace vellicor::scheduler {
class Clock;
class Dispatcher;
}  // namespace vellicor::scheduler

namespace vellicor::actions {

// One relay action. Only Type and Payload are read.
struct Action {
  std::string ID;
  std::string CorrelationID;
  std::string Type;
  std::string Payload;  // raw JSON
};

// The error record of a failed action.
struct Error {
  std::string Code;
  std::string Message;
  std::vector<std::string> Details;  // left out of the JSON when empty
};

inline constexpr char kSucceeded[] = "succeeded";
inline constexpr char kFailed[] = "failed";

// The outcome of one action.
struct Result {
  std::string Status;                 // kSucceeded or kFailed
  std::string ResultJSON;             // compact JSON; set only on success
  std::optional<actions::Error> Err;  // set only on failure
};

// {"code", "message", "details" (left out when empty)}.
std::string ErrorJSON(const actions::Error& e);

// What the poller hands each claimed action to.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual Result Dispatch(const Action& action) = 0;
};

// Errors a JobControl reports for a name that matches several jobs or none
// (Resolve), and the payload that carries a refused draft's messages.
inline const base::Error ErrAmbiguousJob{"ambiguous job"};
inline const base::Error ErrNoJobMatch{"no job matching"};
struct ValidationMessages {
  std::vector<std::string> Messages;
};

// What the relay asks of the job-control service. Job views are the JSON
// objects of the service's job record.
class JobControl {
 public:
  virtual ~JobControl() = default;
  virtual base::Result<std::vector<std::string>> List() = 0;
  // store::ErrNotFound ("not found") for an unknown id.
  virtual base::Result<std::string> Get(const std::string& job_id) = 0;
  // Sets only the enabled flag, (un)registers the job with the clock and
  // calls the change hook; returns the job's view.
  virtual base::Result<std::string> SetEnabled(const std::string& job_id, bool enabled) = 0;
  // The id of the job a name or fragment selects; ErrAmbiguousJob or
  // ErrNoJobMatch (wrapped, with the message to show) otherwise.
  virtual base::Result<std::string> Resolve(std::string_view selector) = 0;
  // Drafts as JSON objects. A refused draft's error carries
  // ValidationMessages.
  virtual base::Result<std::string> CreateDraft(std::string_view draft) = 0;
  virtual base::Result<std::string> UpdateDraft(const std::string& job_id,
                                                std::string_view draft) = 0;
  // The validation report of a stored job.
  virtual base::Result<std::string> Validate(const std::string& job_id) = 0;
  // Calls the service's change callback, when it has one.
  virtual void NotifyChange() {}
};

// Errors a StatusSource reports; the relay answers them with their codes.
inline const base::Error ErrJobNotFound{"job not found"};
inline const base::Error ErrInvalidCursor{"invalid cursor"};
// The largest min_interval_seconds of a stream: a day.
inline constexpr double kMaxStreamMinInterval = 86400;
// The largest page of list_job_runs.
inline constexpr int64_t kMaxRunsPage = 200;

// What the relay asks of the job status service: its documents as JSON.
class StatusSource {
 public:
  virtual ~StatusSource() = default;
  virtual base::Result<std::string> Get(const std::string& job_id) = 0;
  virtual base::Result<std::string> List() = 0;
  virtual base::Result<std::string> Runs(const std::string& job_id, const std::string& cursor,
                                         int64_t limit) = 0;
};

// The most runs list_runs answers with: a remote page must not make the
// daemon build an unbounded answer.
inline constexpr int64_t kMaxListRuns = 10000;
inline constexpr int64_t kDefaultListRuns = 100;
inline constexpr int64_t kDefaultRunsPage = 50;
inline constexpr int kStatusUpcoming = 20;

// The deadline of a relay stop or restart for a job's stop grace: a grace
// of 0 or less counts as 10 s, one above 300 s as 300 s; plus 10 s.
base::Duration RelayStopTimeout(int64_t grace_seconds);

// Every "--token '...'" in the view's command shown as
// "--token '<redacted>'" when the view's description is a stream marker.
// Views that are not such objects come back unchanged.
std::string RedactBloombergToken(std::string_view job_view);

// Reads a payload strictly: one object (or null) whose members are all
// among `members`, each of its declared type. For the frame's tests.
enum class MemberType { kText, kInt, kNumber, kObject };
struct Member {
  std::string_view key;
  MemberType type;
};
// The values read, by member index: text, integer digits, number or raw
// object as its JSON text; nullopt when absent or null.
base::Result<std::vector<std::optional<std::string>>> Decode(std::string_view payload,
                                                             const std::vector<Member>& members);

class Dispatcher final : public Handler {
 public:
  // The services must outlive the dispatcher.
  Dispatcher(store::Store& st, scheduler::Clock& clock, scheduler::Dispatcher& run);

  // Options, set once before the poller starts. Each may stay unset.
  void SetJobControl(JobControl* jobs) { jobs_ = jobs; }
  void SetStatus(StatusSource* status) { status_ = status; }
  void SetSources(sources::Registry* sources) { sources_ = sources; }
  // The installed helper script; empty when it could not be installed.
  void SetBloombergHelper(std::string path) { bbg_helper_ = std::move(path); }
  // The back end's base URL: the one origin a stream may publish to over
  // plain http. Defaults to the product's back end.
  void SetBackendURL(std::string url) { backend_url_ = std::move(url); }

  Result Dispatch(const Action& action) override;

  // Whether an action of this type changes something: a job, its runs or a
  // stream. Carrying out a repeat of one would act twice; any other action
  // (a read, or a type that is not one of ours) is answered afresh.
  static bool ChangesState(std::string_view action_type);

  // Whether an orphaned run of the job cannot be proven dead or ours.
  base::Result<bool> UnverifiedOrphan(const std::string& job_id);

 private:
  struct Payload;
  using Fn = Result (Dispatcher::*)(const Payload&);
  struct Entry;
  static const std::vector<Entry>& Table();

  // Queries.
  Result ListJobs(const Payload& p);
  Result GetJob(const Payload& p);
  Result GetRun(const Payload& p);
  Result ListRuns(const Payload& p);
  Result GetStatus(const Payload& p);
  Result GetJobStatus(const Payload& p);
  Result GetJobStatuses(const Payload& p);
  Result ListJobRuns(const Payload& p);
  // Job control.
  Result StartJob(const Payload& p);
  Result StopJob(const Payload& p);
  Result KillJob(const Payload& p);
  Result RestartJob(const Payload& p);
  Result TriggerJob(const Payload& p);
  Result EnableJob(const Payload& p);
  Result DisableJob(const Payload& p);
  // Drafts.
  Result ValidateJob(const Payload& p);
  Result CreateJobDraft(const Payload& p);
  Result UpdateJobDraft(const Payload& p);
  // Page fetch and Bloomberg.
  Result PageFetch(const Payload& p);
  Result BbgLookup(const Payload& p);
  Result BbgStreamStart(const Payload& p);
  Result BbgStreamStop(const Payload& p);

  Result SetEnabledAction(const Payload& p, bool enabled);
  // The first steps of start and restart: a service, no unverified
  // orphan, enabled; the job as reloaded, or the failure.
  std::variant<store::Job, Result> EnableService(const Payload& p, std::string_view verb);
  Result StopAction(const Payload& p, bool disable_first);

  store::Store& st_;
  scheduler::Clock& clock_;
  scheduler::Dispatcher& run_;
  JobControl* jobs_ = nullptr;
  StatusSource* status_ = nullptr;
  sources::Registry* sources_ = nullptr;
  std::string bbg_helper_;
  std::string backend_url_;
};

}  // namespace vellicor::actions
