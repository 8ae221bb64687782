// Process identity and control: capturing a run's process, proving a PID
// still the run's own, and stopping a run's process group.
//
// A stop is finished only when the run's process group has no live member
// left: a child that ignores SIGTERM must not outlive a run recorded as
// stopped. The group id is the run's PID; it cannot name another group
// while any member of ours lives, and the leader was proven ours before
// anything is sent.
#include <errno.h>
#include <signal.h>

#include <algorithm>
#include <thread>

#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/executor/runner.h"
#include "internal/platform/process.h"
#include "internal/platform/spawn.h"

namespace vellicor::executor {

namespace {

base::Error SignalError(std::string_view what, int64_t pgid, const base::Error& e) {
  return base::PosixError(fmt::format("{} {}", what, pgid), base::ErrnoOf(e));
}

// SIGTERM to the group; gone already counts as done.
base::Status RequestGracefulTree(int64_t pgid) {
  auto st = platform::SignalProcessGroup(static_cast<pid_t>(pgid), SIGTERM);
  if (st || base::ErrnoOf(st.error()) == ESRCH) return {};
  return base::Unexpected(SignalError("signal process group", pgid, st.error()));
}

base::Status TerminateProcessTree(int64_t pgid) {
  auto st = platform::SignalProcessGroup(static_cast<pid_t>(pgid), SIGKILL);
  if (st || base::ErrnoOf(st.error()) == ESRCH) return {};
  return base::Unexpected(SignalError("kill process group", pgid, st.error()));
}

}  // namespace

bool IdentityStart(std::string_view identity, std::string* scheme, std::string* start) {
  const size_t colon = identity.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view name = identity.substr(0, colon);
  // The rest in at most three parts; the last keeps any further ":".
  std::vector<std::string_view> parts;
  std::string_view rest = identity.substr(colon + 1);
  while (parts.size() < 2) {
    const size_t next = rest.find(':');
    if (next == std::string_view::npos) break;
    parts.push_back(rest.substr(0, next));
    rest = rest.substr(next + 1);
  }
  parts.push_back(rest);

  if (name == "darwin-v1") {
    if (parts.size() < 3 || parts[0].empty() || parts[1].empty()) return false;
    *start = fmt::format("{}:{}", parts[0], parts[1]);
  } else if (name == "linux-v1" || name == "windows-v1") {
    if (parts.size() < 2 || parts[0].empty()) return false;
    *start = std::string(parts[0]);
  } else {
    return false;
  }
  *scheme = std::string(name);
  return true;
}

bool IdentityProvesDifferent(std::string_view stored, std::string_view current) {
  std::string stored_scheme, stored_start, current_scheme, current_start;
  if (!IdentityStart(stored, &stored_scheme, &stored_start) ||
      !IdentityStart(current, &current_scheme, &current_start)) {
    return false;
  }
  return stored_scheme == current_scheme && stored_start != current_start;
}

store::ProcessInfo Runner::CaptureProcess(int64_t pid, const std::string& owner_token) {
  std::string identity;
  // Our child is not reaped before its start is reported, so its record is
  // there to read even when it has exited already.
  auto captured = platform::ChildIdentity(static_cast<pid_t>(pid));
  if (!captured) {
    base::Logf("executor: capture identity for pid {}: {}", pid, captured.error());
  } else {
    identity = *captured;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    live_[owner_token] = pid;
  }
  return {pid, identity};
}

void Runner::ForgetProcess(const std::string& owner_token) {
  std::lock_guard<std::mutex> lock(mu_);
  live_.erase(owner_token);
}

base::Result<store::ProcessInspection> Runner::InspectProcess(const store::Run& run) {
  if (!run.PID || *run.PID <= 0) return store::ProcessInspection{};
  VL_ASSIGN_OR_RETURN(auto state, platform::InspectPid(static_cast<pid_t>(*run.PID)));
  if (!state.alive) return store::ProcessInspection{};

  const bool has_identity = run.ProcessIdentity && !run.ProcessIdentity->empty();
  bool owned = has_identity && *run.ProcessIdentity == state.identity;
  if (!owned && !run.OwnerToken.empty()) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = live_.find(run.OwnerToken);
    owned = it != live_.end() && it->second == *run.PID;
  }
  if (!owned && has_identity && IdentityProvesDifferent(*run.ProcessIdentity, state.identity)) {
    // The PID now belongs to another process.
    return store::ProcessInspection{};
  }
  return store::ProcessInspection{true, owned};
}

void Runner::RunStopCommand(const base::Context& ctx, const store::Job& job,
                            const store::Run& run) {
  // No run id in ctx: the secrets are fetched afresh and registered for no log.
  std::vector<std::string> env = EnvWithSecrets(ctx, job.Name, job.SecretsOrgSlug);
  env.push_back(std::string(kRunTokenVar) + "=" + run.OwnerToken);
  if (ctx.Done()) return;
  auto child = platform::Spawn(
      {.path = "/bin/sh", .argv = {"/bin/sh", "-c", *job.StopCommand}, .env = std::move(env)});
  if (!child) {
    base::Logf("executor: job {}: start stop command: {}", base::Quote(job.Name), child.error());
    return;
  }
  base::DoneRegistration kill_on_cancel = ctx.OnDone([c = &*child] { c->SignalGroup(SIGKILL); });
  (void)child->Wait();
}

base::Result<std::optional<store::ProcessInfo>> Runner::FindRunProcess(const store::Run& run) {
  if (run.OwnerToken.empty()) {
    return base::Unexpected(base::Error("the run has no owner token to look its process up by"));
  }
  // The run's process is the shell, which leads the group it was started
  // in and started after the run's row was written; children that carry
  // the token count only with it, as for a recorded run whose shell ended.
  // The margin allows for the coarse boot time the start is read against.
  const base::Time not_before = run.StartedAt - kTokenLookupMargin;
  auto candidate = [&not_before](pid_t pid, const platform::ProcStat& st) {
    if (st.pgrp != pid || platform::IsGoneState(st.state)) return false;
    auto started = platform::StartTime(st);
    return !started || !(*started < not_before);
  };
  auto pids =
      platform::FindProcessesWithEnv(std::string(kRunTokenVar) + "=" + run.OwnerToken, candidate);
  if (!pids) return base::Unexpected(pids.error().Wrap("look up the run's process"));
  // Of several leaders (the job made groups of its own) the shell started
  // first.
  std::optional<platform::ProcStat> best;
  pid_t best_pid = 0;
  for (pid_t pid : *pids) {
    auto st = platform::ReadProcStat(pid);
    if (!st || platform::IsGoneState(st->state) || st->pgrp != pid) continue;
    if (!best || st->start_ticks < best->start_ticks) {
      best = *st;
      best_pid = pid;
    }
  }
  if (!best) return std::optional<store::ProcessInfo>();
  auto boot_id = platform::BootID();
  if (!boot_id) return base::Unexpected(boot_id.error().Wrap("look up the run's process"));
  return std::optional<store::ProcessInfo>(
      store::ProcessInfo{best_pid, platform::FormatIdentity(best->start_ticks, *boot_id)});
}

base::Status Runner::StopProcess(const base::Context& ctx, const store::Job& job,
                                 const store::Run& given) {
  // A run without a recorded process is stopped through the process that
  // carries its token; without one there is nothing to stop.
  store::Run run = given;
  if (!run.PID || *run.PID <= 0) {
    VL_ASSIGN_OR_RETURN(auto found, FindRunProcess(run));
    if (!found) return {};
    run.PID = found->PID;
    run.ProcessIdentity = found->Identity;
  }
  VL_ASSIGN_OR_RETURN(auto inspection, InspectProcess(run));
  if (!inspection.Alive) return {};
  if (!inspection.Owned) return base::Unexpected(ErrProcessOwnership);
  const int64_t pgid = *run.PID;

  base::Duration grace =
      job.StopGraceSeconds <= 0 ? kDefaultStopGrace : base::SecondsToDuration(job.StopGraceSeconds);
  grace = std::min(grace, kMaxStopGrace);
  // Fixed first: building the stop command's environment (a secrets fetch)
  // and running it count against the grace.
  auto deadline = std::chrono::steady_clock::now() + grace;

  if (job.StopCommand && !base::TrimSpace(*job.StopCommand).empty()) {
    RunStopCommand(ctx.WithDeadline(deadline), job, run);
  } else {
    (void)RequestGracefulTree(pgid);
  }

  // The group counts, not only its leader: the stop is done when no member
  // is left.
  auto group_alive = [pgid] { return platform::ProcessGroupAlive(static_cast<pid_t>(pgid)); };
  while (std::chrono::steady_clock::now() < deadline) {
    VL_ASSIGN_OR_RETURN(auto alive, group_alive());
    if (!alive) {
      ForgetProcess(run.OwnerToken);
      return {};
    }
    if (ctx.WaitFor(kStopPoll)) break;  // the caller gave up: kill at once
  }

  auto alive = group_alive();
  if (!alive) return base::Unexpected(alive.error());
  if (*alive) {
    if (auto killed = TerminateProcessTree(pgid); !killed) {
      auto again = group_alive();
      if (!again || *again) return base::Unexpected(killed.error());
      ForgetProcess(run.OwnerToken);
      return {};
    }
    const auto verify_until = std::chrono::steady_clock::now() + kKillVerify;
    std::optional<base::Error> last_error;
    bool still_alive = true;
    while (true) {
      auto check = group_alive();
      if (check) {
        last_error.reset();
        still_alive = *check;
        if (!still_alive) break;
      } else {
        last_error = check.error();
      }
      if (std::chrono::steady_clock::now() >= verify_until) break;
      std::this_thread::sleep_for(kKillVerifyPoll);
    }
    if (last_error) return base::Unexpected(last_error->Wrap("verify process tree termination"));
    if (still_alive) {
      return base::Unexpected(base::Errorf("process tree rooted at pid {} is still alive", pgid));
    }
  }
  ForgetProcess(run.OwnerToken);
  return {};
}

}  // namespace vellicor::executor
