#include "internal/jobaction/jobaction.h"

#include <algorithm>

#include "internal/base/cleanup.h"
#include "internal/base/json_writer.h"

namespace vellicor::jobaction {

namespace {

using base::Unexpected;

class ServiceStatus final : public StatusSource {
 public:
  explicit ServiceStatus(const status::Service& s) : s_(s) {}
  base::Result<status::SingleResponse> Get(const std::string& job_id) const override {
    return s_.Get(job_id);
  }

 private:
  const status::Service& s_;
};

class DispatcherRunner final : public Runner {
 public:
  explicit DispatcherRunner(scheduler::Dispatcher& d) : d_(d) {}
  scheduler::DispatchResult Dispatch(const store::Job& job,
                                     std::string_view triggered_by) override {
    return d_.Dispatch(job, triggered_by);
  }
  base::Result<scheduler::DispatchResult> Restart(const base::Context& ctx,
                                                  const store::Job& job) override {
    return d_.Restart(ctx, job);
  }
  base::Status Stop(const base::Context& ctx, const std::string& job_id,
                    std::string_view terminal_status) override {
    return d_.Stop(ctx, job_id, terminal_status);
  }

 private:
  scheduler::Dispatcher& d_;
};

base::Error MakeRejected(std::string code, std::string_view action, std::string reason) {
  std::string text = std::string(action) + ": " + reason;
  return base::Error::WithPayload(
      std::move(text), Rejected{std::move(code), std::string(action), std::move(reason)});
}

base::Error MakeFailed(std::string code, std::string_view action, const base::Error& err) {
  return err.WrapWithPayload(std::string(action) + ": " + err.message(),
                             Failed{std::move(code), std::string(action), err, std::nullopt});
}

// The code of a failed stop or restart, tested through any wrapping.
base::Error StopFailure(std::string_view action, const base::Error& err) {
  std::string code = "execution_error";
  if (err.Is(scheduler::ErrNotRunning)) {
    code = "not_running";
  } else if (err.Is(scheduler::ErrOwnershipUnverified)) {
    code = "ownership_unverified";
  } else if (err.Is(scheduler::ErrNoTrackablePID)) {
    code = "no_trackable_pid";
  } else if (err.Is(base::ErrDeadlineExceeded)) {
    code = "timed_out";
  }
  return MakeFailed(std::move(code), action, err);
}

// The job's stop grace plus 10 s, on a context that no caller can cancel.
base::Context StopLimit(const store::Job& job) {
  return base::Context::Background().WithTimeout(std::chrono::seconds(job.StopGraceSeconds + 10));
}

}  // namespace

std::unique_ptr<StatusSource> StatusOf(const status::Service& service) {
  return std::make_unique<ServiceStatus>(service);
}

std::unique_ptr<Runner> RunnerOf(scheduler::Dispatcher& dispatcher) {
  return std::make_unique<DispatcherRunner>(dispatcher);
}

std::vector<std::string> Verbs() { return status::ExecutableActions(); }

bool Executable(std::string_view verb) {
  const std::vector<std::string> verbs = Verbs();
  return std::find(verbs.begin(), verbs.end(), verb) != verbs.end();
}

std::string ToJSON(const Result& r) {
  base::json::Writer w;
  w.BeginObject();
  w.Key("schema").String(kSchemaActionResult);
  w.Key("job_id").String(r.JobID);
  w.Key("action").String(r.Action);
  w.Key("outcome").String(r.Outcome);
  if (!r.RunID.empty()) w.Key("run_id").String(r.RunID);
  if (!r.Message.empty()) w.Key("message").String(r.Message);
  if (r.Status) {
    w.Key("status");
    status::AppendJSON(w, *r.Status);
  }
  if (r.StatusRefreshError) {
    w.Key("status_refresh_error").BeginObject();
    w.Key("code").String("status_refresh_failed");
    w.Key("detail").String(*r.StatusRefreshError);
    w.EndObject();
  }
  w.EndObject();
  return w.Take();
}

Executor::Executor(store::Store& store, const StatusSource& status, Runner& runner,
                   SetEnabled set_enabled)
    : store_(store), status_(status), runner_(runner), set_enabled_(std::move(set_enabled)) {}

base::Status Executor::Acquire(const base::Context& ctx, const std::string& job_id) {
  auto w = std::make_shared<Waiter>();
  // Registered before the lock is taken: a context already done runs the
  // callback at once, on this thread.
  base::DoneRegistration on_done = ctx.OnDone([this, w] {
    std::lock_guard<std::mutex> lock(mu_);
    w->cancelled = true;
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu_);
  Entry& e = locks_[job_id];
  ++e.refs;
  if (!e.held && e.queue.empty() && !w->cancelled) {
    e.held = true;
    return {};
  }
  e.queue.push_back(w);
  cv_.wait(lock, [&] { return w->granted || w->cancelled; });
  if (w->granted) return {};
  // Gave up while waiting: leave the queue, hold nothing.
  auto& q = locks_[job_id].queue;
  q.erase(std::remove(q.begin(), q.end(), w), q.end());
  UnrefLocked(job_id);
  auto err = ctx.Err();
  return Unexpected(err ? base::ErrCanceled : err.error());
}

void Executor::Release(const std::string& job_id) {
  std::lock_guard<std::mutex> lock(mu_);
  Entry& e = locks_[job_id];
  // The lock passes straight to the first waiter that still waits.
  while (!e.queue.empty() && e.queue.front()->cancelled) e.queue.pop_front();
  if (e.queue.empty()) {
    e.held = false;
  } else {
    e.queue.front()->granted = true;
    e.queue.pop_front();
    cv_.notify_all();
  }
  UnrefLocked(job_id);
}

void Executor::UnrefLocked(const std::string& job_id) {
  auto it = locks_.find(job_id);
  if (it != locks_.end() && --it->second.refs == 0) locks_.erase(it);
}

base::Result<Result> Executor::Execute(const base::Context& ctx, const std::string& job_id,
                                       std::string_view verb) {
  if (!Executable(verb)) return Unexpected(ErrUnknownVerb);
  auto read_job = [&]() -> base::Result<store::Job> {
    auto job = store_.GetJob(job_id);
    if (!job && job.error().Is(store::ErrNotFound)) return Unexpected(ErrJobNotFound);
    return job;
  };
  VL_RETURN_IF_ERROR(read_job());

  VL_RETURN_IF_ERROR(Acquire(ctx, job_id));
  base::Cleanup unlock([this, &job_id] { Release(job_id); });
  VL_RETURN_IF_ERROR(ctx.Err());

  // Judged on the status as it is now, after any action before this one.
  VL_ASSIGN_OR_RETURN(auto before, status_.Get(job_id));
  const status::JobStatus& js = before.Status;
  const status::Action* entry = nullptr;
  for (const status::Action& a : js.ValidActions) {
    if (a.Name == verb) entry = &a;
  }
  if (!entry) {
    return Unexpected(
        MakeRejected("action_not_available", verb,
                     fmt::format("{} is not available for {} jobs", verb, js.Job.Kind)));
  }
  if (!entry->Supported || !entry->Enabled) {
    return Unexpected(MakeRejected("action_disabled", verb, entry->Reason));
  }
  VL_ASSIGN_OR_RETURN(auto job, read_job());
  VL_RETURN_IF_ERROR(ctx.Err());

  // From here the caller's cancellation no longer applies.
  auto done = Run(std::move(job), verb);
  auto after = status_.Get(job_id);
  if (!done) {
    const Failed* f = done.error().As<Failed>();
    if (f && after) {
      return Unexpected(done.error().WrapWithPayload(
          done.error().message(), Failed{f->Code, f->Action, f->Err, after->Status}));
    }
    return Unexpected(done.error());
  }
  if (after) {
    done->Status = std::move(after->Status);
  } else {
    done->StatusRefreshError = after.error().message();
  }
  return done;
}

base::Result<Result> Executor::Run(store::Job job, std::string_view verb) {
  Result r;
  r.JobID = job.ID;
  r.Action = std::string(verb);
  auto dispatch = [&]() -> base::Result<Result> {
    const scheduler::DispatchResult d = runner_.Dispatch(job, scheduler::kTriggerAPI);
    if (d.Status == scheduler::kDispatchSkipped) {
      return Unexpected(MakeFailed("dispatch_skipped", verb, base::Error(d.Message)));
    }
    r.Outcome = d.Status;
    r.RunID = d.RunID;
    r.Message = d.Message;
    return r;
  };
  auto stop = [&]() -> base::Result<Result> {
    auto st = runner_.Stop(StopLimit(job), job.ID, store::kStatusStopped);
    if (st) {
      r.Outcome = "stopped";
      return r;
    }
    if (verb == "stop_service" && st.error().Is(scheduler::ErrNotRunning)) {
      r.Outcome = "not_running";
      return r;
    }
    return Unexpected(StopFailure(verb, st.error()));
  };

  if (verb == "run_now") return dispatch();
  if (verb == "stop_run") return stop();
  if (verb == "start_service") {
    VL_RETURN_IF_ERROR(set_enabled_(job.ID, true));
    job.Enabled = true;
    return dispatch();
  }
  if (verb == "stop_service") {
    VL_RETURN_IF_ERROR(set_enabled_(job.ID, false));
    return stop();
  }
  // restart_service
  auto d = runner_.Restart(StopLimit(job), job);
  if (!d) return Unexpected(StopFailure(verb, d.error()));
  if (d->Status == scheduler::kDispatchSkipped) {
    return Unexpected(
        MakeFailed("dispatch_skipped", verb,
                   base::Errorf("stopped, but the relaunch was skipped: {}", d->Message)));
  }
  r.Outcome = "restarted";
  r.RunID = d->RunID;
  r.Message = d->Message;
  return r;
}

int64_t Executor::Callers(const std::string& job_id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = locks_.find(job_id);
  return it == locks_.end() ? 0 : it->second.refs;
}

}  // namespace vellicor::jobaction
