// Command jobs: the shell, the output pipe, the environment
// with organisation secrets, windowed jobs, and stale launch folders.
#include "internal/executor/runner.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>

#include "internal/base/cleanup.h"
#include "internal/base/files.h"
#include "internal/base/jobvalues.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/platform/spawn.h"
#include "internal/runlog/runlog.h"

extern char** environ;

namespace vellicor::executor {

namespace {

// Terminal names that would open a window of their own.
bool IsExternalTerminal(std::string_view t) {
  return t == "xterm" || t == "konsole" || t == "lxterminal" || t == "gnome-terminal";
}
bool IsWindowsTerminal(std::string_view t) {
  return t == "wt" || t == "pwsh" || t == "powershell" || t == "pwsh-console";
}

scheduler::ExecResult Fail(base::Error e) { return {-1, std::move(e)}; }

// A run that ended at its start.
scheduler::Executor::Rest Ended(scheduler::ExecResult result) {
  return [result = std::move(result)]() mutable { return std::move(result); };
}

bool HasCommand(const store::Job& job) {
  return job.Command && !base::TrimSpace(*job.Command).empty();
}

// The exit code of a finished shell: its status, or -1 when a signal ended it.
scheduler::ExecResult FromWait(const base::Result<platform::ExitStatus>& status) {
  if (!status) return Fail(status.error());
  if (status->exited) return {status->code, std::nullopt};
  return {-1, std::nullopt};
}

base::Result<base::UniqueFd> OpenNullDevice() {
  base::UniqueFd fd(open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!fd.valid()) return base::Unexpected(base::PosixError("open /dev/null", errno));
  return fd;
}

std::vector<std::string> ShellArgv(const std::string& command) {
  return {"/bin/sh", "-c", command};
}

void AppendRunOwnership(std::vector<std::string>& env, const std::string& owner_token) {
  env.push_back(std::string(kRunTokenVar) + "=" + owner_token);
}

// Why a run's output could not be captured, in its log when there is one
// and in the daemon's log: once a minute at most, as the cause (most often
// a shortage of descriptors) tends to hit every run at once.
void CaptureFailed(const std::string& run_id, runlog::Log* log, const base::Error& why) {
  static auto* summary = new base::LogSummary();  // never destroyed: runs may outlive main
  summary->Logf("executor: run {}: output not captured: {}", run_id, why);
  if (log != nullptr) {
    (void)log->Write(fmt::format("[vellicor: output not captured: {}]\n", why));
    (void)log->Close();
  }
}

}  // namespace

Runner::Runner(runnerid::Store* identity)
    : identity_(identity), http_client_(&httpclient::DefaultClient()) {}

void Runner::SetHTTPClient(httpclient::Client& client) { http_client_ = &client; }

void Runner::SetHTTPTimeout(std::chrono::milliseconds timeout) { http_timeout_ = timeout; }

scheduler::ExecResult Runner::Execute(const base::Context& ctx, const store::Job& job,
                                      const std::string& owner_token,
                                      const scheduler::OnStartFn& on_start) {
  if (job.TriggerType == base::kTriggerHTTP) return RunHTTP(ctx, job);
  if (job.TriggerType == base::kTriggerCommand) return RunCommand(ctx, job, owner_token, on_start);
  return Fail(base::Errorf("unknown trigger_type {}", base::Quote(job.TriggerType)));
}

base::Status Runner::CheckSecretsOrg(const store::Job& job) const {
  if (!job.SecretsOrgSlug || job.SecretsOrgSlug->empty()) return {};
  const std::string& slug = *job.SecretsOrgSlug;
  if (identity_ != nullptr && identity_->Get(slug)) return {};
  std::vector<std::string> slugs;
  if (identity_ != nullptr) {
    for (const runnerid::Identity& id : identity_->List()) {
      if (!id.org_slug.empty()) slugs.push_back(id.org_slug);
    }
  }
  if (slugs.empty()) {
    return base::Unexpected(base::Errorf(
        "job {}: secrets_org_slug {}: this machine isn't registered with any organization",
        base::Quote(job.Name), base::Quote(slug)));
  }
  return base::Unexpected(base::Errorf(
      "job {}: secrets_org_slug {} isn't an organization this machine is registered with (it is "
      "registered with: {})",
      base::Quote(job.Name), base::Quote(slug), base::JoinStrings(slugs, ", ")));
}

std::vector<std::string> Runner::EnvWithSecrets(const base::Context& ctx,
                                                const std::string& job_name,
                                                const std::optional<std::string>& org_slug) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  if (identity_ == nullptr || !org_slug || org_slug->empty()) return env;

  const base::Context fetch_ctx = ctx.WithTimeout(kSecretsFetchTimeout);
  auto secrets = identity_->FetchSecrets(fetch_ctx, *org_slug);
  if (!secrets) {
    base::Logf("executor: job {}: fetch org secrets ({}): {} (continuing without them)",
               base::Quote(job_name), *org_slug, secrets.error());
    return env;
  }
  std::vector<std::string> values;
  for (const auto& [name, value] : *secrets) {
    // A name with "=" would set another variable than it names, a NUL byte
    // would cut the entry: neither reaches the environment.
    if (name.empty() || name.find('=') != std::string::npos ||
        name.find('\0') != std::string::npos || value.find('\0') != std::string::npos) {
      base::Logf("executor: job {}: org secret {} cannot be an environment variable; skipped",
                 base::Quote(job_name), base::Quote(name));
      continue;
    }
    env.push_back(name + "=" + value);
    values.push_back(value);
  }
  runlog::RegisterSecrets(runlog::RunID(ctx), values);
  return env;
}

scheduler::Executor::Rest Runner::Start(const base::Context& ctx, const store::Job& job,
                                        const std::string& owner_token,
                                        scheduler::OnStartFn on_start, scheduler::OnEndFn on_end) {
  // An organisation's secrets come over the network: such a run, and those
  // that are not a plain command, start whole on the run's thread.
  const bool quick = job.TriggerType == base::kTriggerCommand && HasCommand(job) && !job.Windowed &&
                     (!job.SecretsOrgSlug || job.SecretsOrgSlug->empty());
  if (!quick) return Executor::Start(ctx, job, owner_token, std::move(on_start), nullptr);
  return StartCommand(ctx, job, owner_token, std::move(on_start), std::move(on_end));
}

scheduler::ExecResult Runner::RunCommand(const base::Context& ctx, const store::Job& job,
                                         const std::string& owner_token,
                                         const scheduler::OnStartFn& on_start) {
  if (!HasCommand(job)) return Fail(base::Errorf("job {}: empty command", base::Quote(job.Name)));
  if (job.Windowed) return RunWindowedCommand(ctx, job, owner_token, on_start);
  return StartCommand(ctx, job, owner_token, on_start, nullptr)();
}

scheduler::Executor::Rest Runner::StartCommand(const base::Context& ctx, const store::Job& job,
                                               const std::string& owner_token,
                                               scheduler::OnStartFn on_start,
                                               scheduler::OnEndFn on_end) {
  const std::string run_id = runlog::RunID(ctx);

  // Output: one pipe into the log, drained by the output thread; or the
  // null device when there is no log.
  std::optional<base::Error> open_failed;
  // Pruning lists the folder: not on the way to the job's start (asked
  // for below, once the process runs).
  std::shared_ptr<runlog::Log> log(runlog::Open(ctx, &open_failed, /*prune=*/false));
  if (open_failed) CaptureFailed(run_id, nullptr, *open_failed);
  base::UniqueFd write_end;
  if (log) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      CaptureFailed(run_id, log.get(), base::PosixError("output pipe", errno));
      log.reset();
    } else {
      base::UniqueFd read_end(fds[0]);
      write_end.Reset(fds[1]);
      // Only the reading end: the job's processes expect a blocking output.
      if (fcntl(read_end.get(), F_SETFL, O_NONBLOCK) != 0) {
        CaptureFailed(run_id, log.get(), base::PosixError("output pipe", errno));
        log.reset();
      } else if (auto st = output_.Add(std::move(read_end), log); !st) {
        CaptureFailed(run_id, log.get(), st.error());
        log.reset();
      }
      if (!log) write_end.Reset();
    }
  }
  // Without a log the secrets are still registered (below) and forgotten
  // when the run ends.
  base::Cleanup finish_without_log([&run_id] { runlog::Finish(run_id); });
  if (log) finish_without_log.Cancel();
  if (!log) {
    auto null_fd = OpenNullDevice();
    if (!null_fd) {
      return Ended(Fail(
          null_fd.error().Wrap(fmt::format("job {}: open null device", base::Quote(job.Name)))));
    }
    write_end = std::move(*null_fd);
  }
  auto note = [&log](std::string_view line) {
    if (log) (void)log->Write(line);
  };

  if (auto st = CheckSecretsOrg(job); !st) {
    note(fmt::format("[vellicor: warning: {} -- running without org secrets]\n", st.error()));
  }
  std::vector<std::string> env = EnvWithSecrets(ctx, job.Name, job.SecretsOrgSlug);
  AppendRunOwnership(env, owner_token);

  auto start_failed = [&](const base::Error& cause) {
    base::Error e = cause.Wrap(fmt::format("job {}: start", base::Quote(job.Name)));
    note(fmt::format("[vellicor: {}]\n", e));
    return Ended(Fail(e));
  };
  if (ctx.Done()) return start_failed(ctx.Err().error());
  if (command_check_) {
    if (auto st = command_check_(*job.Command); !st) return start_failed(st.error());
  }
  auto child = platform::Spawn({.path = "/bin/sh",
                                .argv = ShellArgv(*job.Command),
                                .env = std::move(env),
                                .stdout_fd = write_end.get(),
                                .stderr_fd = write_end.get()});
  // Only now: a prune woken earlier would compete with the start for the
  // processor, and on a small machine delay it by the folder's listing.
  if (log) PruneLogs();
  // Still open, so that the note lands in the log before its output ends.
  if (!child) return start_failed(child.error());
  // The output thread must see the end of output when the job's processes
  // close theirs: we keep no writing end.
  write_end.Reset();

  // Shared, so that the cancel's callback holds on to the child wherever
  // the wait for it happens.
  auto running = std::make_shared<platform::Child>(std::move(*child));
  // A cancel kills the whole group, also what the shell started; never
  // after the shell was reaped (Child refuses then), so never a reused PID.
  auto kill_on_cancel = std::make_shared<base::DoneRegistration>(
      ctx.OnDone([running] { running->SignalGroup(SIGKILL); }));
  finish_without_log.Cancel();  // the end does it
  // Reported here, before anything can see its end: a run's process is
  // recorded before its end is.
  if (on_start) on_start(CaptureProcess(running->pid(), owner_token));
  auto ended = [this, kill_on_cancel, log = std::move(log), owner_token,
                run_id](const base::Result<platform::ExitStatus>& status) {
    kill_on_cancel->Reset();
    ForgetProcess(owner_token);
    if (log) {
      // Children left behind may keep the output open for long: their log
      // gives its descriptor back meanwhile.
      log->Park();
    } else {
      runlog::Finish(run_id);
    }
    return FromWait(status);
  };
  if (on_end) {
    platform::Reaper::OnExit on_exit =
        [ended, on_end = std::move(on_end)](base::Result<platform::ExitStatus> status) mutable {
          on_end(ended(status));
        };
    if (reaper_.Watch(running, std::move(on_exit))) return nullptr;
    // Not watched (no descriptor for it): the caller's thread waits.
  }
  return [running, ended]() -> scheduler::ExecResult { return ended(running->Wait()); };
}

scheduler::ExecResult Runner::RunWindowedCommand(const base::Context& ctx, const store::Job& job,
                                                 const std::string& owner_token,
                                                 const scheduler::OnStartFn& on_start) {
  const std::string run_id = runlog::RunID(ctx);
  base::Cleanup cleanup([this, &owner_token, &run_id] {
    ForgetProcess(owner_token);
    runlog::Finish(run_id);
  });

  if (auto st = CheckSecretsOrg(job); !st) {
    base::Logf("executor: {} -- running without org secrets", st.error());
  }
  std::vector<std::string> env = EnvWithSecrets(ctx, job.Name, job.SecretsOrgSlug);
  AppendRunOwnership(env, owner_token);

  const char* raw = getenv("VELLICOR_TERMINAL");
  const std::string terminal = base::ToLowerASCII(base::TrimSpace(raw ? raw : ""));
  if (IsWindowsTerminal(terminal)) {
    return Fail(base::Error("wt / pwsh-console terminals are Windows-only"));
  }
  if (IsExternalTerminal(terminal)) {
    return Fail(base::Errorf(
        "job {}: VELLICOR_TERMINAL={} (external terminal) is not supported in this build -- unset "
        "VELLICOR_TERMINAL to run the job headless, or run it on a Windows host",
        base::Quote(job.Name), terminal));
  }
  if (terminal.empty()) {
    base::Logf(
        "executor: job {}: VELLICOR_TERMINAL unset on a non-Windows host -- running headless",
        base::Quote(job.Name));
  } else {
    base::Logf("executor: job {}: unrecognised VELLICOR_TERMINAL={} -- running headless",
               base::Quote(job.Name), base::Quote(terminal));
  }

  auto null_fd = OpenNullDevice();
  if (!null_fd) {
    return Fail(
        null_fd.error().Wrap(fmt::format("job {}: open null device", base::Quote(job.Name))));
  }
  auto start_failed = [&](const base::Error& cause) {
    return Fail(cause.Wrap(
        fmt::format("job {}: start windowed (headless fallback)", base::Quote(job.Name))));
  };
  if (ctx.Done()) return start_failed(ctx.Err().error());
  if (command_check_) {
    if (auto st = command_check_(*job.Command); !st) return start_failed(st.error());
  }
  auto child = platform::Spawn({.path = "/bin/sh",
                                .argv = ShellArgv(*job.Command),
                                .env = std::move(env),
                                .stdout_fd = null_fd->get(),
                                .stderr_fd = null_fd->get()});
  null_fd->Reset();
  if (!child) return start_failed(child.error());
  base::DoneRegistration kill_on_cancel = ctx.OnDone([c = &*child] { c->SignalGroup(SIGKILL); });
  if (on_start) on_start(CaptureProcess(child->pid(), owner_token));
  auto status = child->Wait();
  kill_on_cancel.Reset();
  return FromWait(status);
}

void Runner::PruneLogs() {
  if (prune_queued_.exchange(true)) return;
  auto started = pruner_.Start([this](std::stop_token) {
    prune_queued_ = false;  // logs opened from here on need a prune of their own
    runlog::PruneDir();
  });
  if (!started) {
    prune_queued_ = false;
    runlog::PruneDir();
  }
}

int Runner::CleanupStaleWindowed() {
  const char* tmp = getenv("TMPDIR");
  const std::string dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return 0;
  const auto cutoff = base::Time::Now() - kWindowedStaleAge;
  int removed = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!base::HasPrefix(name, kWindowedDirPrefix)) continue;
    // lstat: a link of that name is not a launch folder, and is never
    // followed into whatever it points at.
    struct stat st {};
    if (lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (base::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec) > cutoff) continue;
    std::error_code rm_ec;
    std::filesystem::remove_all(it->path(), rm_ec);
    if (!rm_ec) ++removed;
  }
  return removed;
}

}  // namespace vellicor::executor
