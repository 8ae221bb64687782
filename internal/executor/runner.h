// The executor: carries out one run of a job for the run dispatcher, and
// proves and stops run processes.
//
// `Runner` runs a command job as "/bin/sh" "-c" <command> in a process
// group of its own (through platform::Spawn), with the daemon's environment,
// the secrets of the job's organisation and the run's owner token
// (VELLICOR_RUN_TOKEN); its standard output and error share one pipe that
// the runner's one output thread drains into the run's log (runlog masks
// the secrets and keeps the size cap). The end of every command started
// through Start is seen by the runner's one reaper thread as it happens.
// HTTP
// jobs are one request on the shared HTTP client (30 s, up to 10 redirects).
//
// Ownership of a process is proven by its identity text (platform) or, while
// this daemon still waits for it, by the record of owner tokens it started
// (`live`). Nothing is signalled that is not proven the run's own, and a
// stop is done only when the run's whole process group is gone.
//
// Windowed jobs: this build has no terminal windows. A windowed job runs
// headless (output to the null device, no log); VELLICOR_TERMINAL naming an
// external terminal fails the run with a message saying so, any other value
// runs headless after a log line.
//
// Thread-safe: one Runner serves every run at once; `live` is its only
// shared state.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/task_group.h"
#include "internal/base/thread_annotations.h"
#include "internal/executor/output.h"
#include "internal/httpclient/httpclient.h"
#include "internal/platform/reaper.h"
#include "internal/runnerid/runnerid.h"
#include "internal/scheduler/dispatcher.h"
#include "internal/store/store.h"

namespace vellicor::executor {

// StopProcess found a live process that it cannot prove the run's own.
inline const base::Error ErrProcessOwnership{"process ownership could not be verified"};

// The variable that carries a run's owner token into its processes.
inline constexpr std::string_view kRunTokenVar = "VELLICOR_RUN_TOKEN";

// The prefix of the launch folders of windowed jobs under TMPDIR.
inline constexpr std::string_view kWindowedDirPrefix = "vellicor-windowed-";

class Runner final : public scheduler::Executor, public scheduler::ProcessController {
 public:
  // Overall time-out of one HTTP job request, redirects included.
  static constexpr std::chrono::milliseconds kHTTPTimeout = std::chrono::seconds(30);
  static constexpr int kHTTPMaxRedirects = 10;
  // Upper bound of one organisation secrets fetch.
  static constexpr base::Duration kSecretsFetchTimeout = std::chrono::seconds(45);
  // Stop grace: StopGraceSeconds of the job, 0 or below meaning the
  // default, cut to the maximum.
  static constexpr base::Duration kDefaultStopGrace = std::chrono::seconds(10);
  static constexpr base::Duration kMaxStopGrace = std::chrono::seconds(300);
  static constexpr base::Duration kStopPoll = std::chrono::milliseconds(50);
  // After SIGKILL, how long and how often the group is checked.
  static constexpr base::Duration kKillVerify = std::chrono::seconds(2);
  static constexpr base::Duration kKillVerifyPoll = std::chrono::milliseconds(25);
  // A run's process started after its row was written; looking it up by
  // its token, processes started this long before that still count.
  static constexpr base::Duration kTokenLookupMargin = std::chrono::seconds(60);
  // Stale windowed launch folders are those left alone this long.
  static constexpr base::Duration kWindowedStaleAge = std::chrono::seconds(60);

  // `identity` (may be null) is the source of organisation secrets; it must
  // outlive the runner.
  explicit Runner(runnerid::Store* identity);
  ~Runner() override = default;
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // The client of HTTP jobs (default: httpclient::DefaultClient()) and the
  // time-out of their requests. For tests. REQUIRES: before the first run.
  void SetHTTPClient(httpclient::Client& client);
  void SetHTTPTimeout(std::chrono::milliseconds timeout);

  // Asked with the command just before each command job's process starts;
  // an error fails the start with it (the daemon checks there the files of
  // its own that commands run). REQUIRES: before the first run.
  using CommandCheck = std::function<base::Status(std::string_view command)>;
  void SetCommandCheck(CommandCheck check) { command_check_ = std::move(check); }

  // Executor: runs the job to its end. Exit code 0 without error is success;
  // -1 when there is no exit status.
  scheduler::ExecResult Execute(const base::Context& ctx, const store::Job& job,
                                const std::string& owner_token,
                                const scheduler::OnStartFn& on_start) override;
  // A command job's process starts, and is reported, on the calling
  // thread; with `on_end`, its end comes from the reaper and no Rest is
  // returned (see Executor::Start).
  scheduler::Executor::Rest Start(const base::Context& ctx, const store::Job& job,
                                  const std::string& owner_token, scheduler::OnStartFn on_start,
                                  scheduler::OnEndFn on_end) override;

  // ProcessController.
  base::Result<store::ProcessInspection> InspectProcess(const store::Run& run) override;
  base::Status StopProcess(const base::Context& ctx, const store::Job& job,
                           const store::Run& run) override;
  // The live process group leader of this user whose environment carries
  // "VELLICOR_RUN_TOKEN=<the run's owner token>": the run's shell (the
  // earliest started such leader, should the job have made groups of its
  // own). An error for a run without a token.
  base::Result<std::optional<store::ProcessInfo>> FindRunProcess(const store::Run& run) override;

  // Removes the launch folders of windowed jobs under TMPDIR (default
  // "/tmp") that were last modified at least a minute ago. Returns how many
  // were removed.
  int CleanupStaleWindowed();

  // The environment of a job's process: the daemon's own, then the
  // organisation's secrets (fetched within 45 s and the context's deadline,
  // registered with the run log of the run id `ctx` carries). A failed
  // fetch is logged and the job runs without secrets.
  std::vector<std::string> EnvWithSecrets(const base::Context& ctx, const std::string& job_name,
                                          const std::optional<std::string>& org_slug);
  // The warning when the job names an organisation this machine is not
  // registered with; success otherwise.
  base::Status CheckSecretsOrg(const store::Job& job) const;

 private:
  scheduler::ExecResult RunCommand(const base::Context& ctx, const store::Job& job,
                                   const std::string& owner_token,
                                   const scheduler::OnStartFn& on_start);
  // The command's log, pipe and process, reported through `on_start`;
  // its end through `on_end` when given and the reaper can watch it, else
  // the returned rest waits for it. REQUIRES: a command that is not empty.
  scheduler::Executor::Rest StartCommand(const base::Context& ctx, const store::Job& job,
                                         const std::string& owner_token,
                                         scheduler::OnStartFn on_start, scheduler::OnEndFn on_end);
  scheduler::ExecResult RunWindowedCommand(const base::Context& ctx, const store::Job& job,
                                           const std::string& owner_token,
                                           const scheduler::OnStartFn& on_start);
  scheduler::ExecResult RunHTTP(const base::Context& ctx, const store::Job& job);
  // Records the new process under its owner token and reads its identity.
  store::ProcessInfo CaptureProcess(int64_t pid, const std::string& owner_token);
  void ForgetProcess(const std::string& owner_token);
  // Runs the job's stop command to its end or until ctx ends.
  void RunStopCommand(const base::Context& ctx, const store::Job& job, const store::Run& run);

  runnerid::Store* const identity_;
  httpclient::Client* http_client_;
  std::chrono::milliseconds http_timeout_ = kHTTPTimeout;
  CommandCheck command_check_;

  // Prunes the log folder beside the runs' starts; one prune queued at a
  // time serves every run that opened a log meanwhile.
  void PruneLogs();

  std::mutex mu_;
  std::map<std::string, int64_t> live_ GUARDED_BY(mu_);  // owner token -> PID, while waited for

  std::atomic<bool> prune_queued_{false};
  // Its thread waits a while for the next prune: runs start in bursts, and
  // making a thread for each would put that on the start path.
  base::TaskGroup pruner_{std::chrono::seconds(10)};

  // Drains the output of every logged run. It closes the logs still open
  // before anything else of the runner goes but the reaper.
  OutputPoller output_;
  // Waits for the processes of the runs started with an `on_end`. Last: the
  // ends it reports use everything above; once it is gone, no end is
  // reported any more.
  platform::Reaper reaper_;
};

// identityStart: the scheme and the start part of an identity text; false
// when the text has none ("darwin-v1", "linux-v1" and "windows-v1" are
// understood).
bool IdentityStart(std::string_view identity, std::string* scheme, std::string* start);
// Whether two identity texts prove two different processes: both readable,
// the same scheme, different start parts.
bool IdentityProvesDifferent(std::string_view stored, std::string_view current);

}  // namespace vellicor::executor
