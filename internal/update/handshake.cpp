// The acknowledgement (target + ".update-ack") and the result
// (target + ".update-result.json") are compact JSON objects, mode 0600,
// written to a temporary name and renamed, so a reader never sees half:
//   ack:    {"version": s, "token": s, "healthy": true}
//   result: {"status": s, "version": s?, "reason": s?, "recorded": RFC 3339 UTC}
#include "internal/update/handshake.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/random.h"
#include "internal/base/text.h"
#include "internal/httpclient/httpclient.h"
#include "internal/update/check.h"
#include "internal/update/config.h"
#include "internal/update/verify.h"
#include "internal/update/version.h"

extern char** environ;

namespace vellicor::update {
namespace {

namespace json = base::json;
using base::Errorf;
using base::Unexpected;
using SteadyClock = std::chrono::steady_clock;

std::optional<UpdateEnvironment>& TakenEnv() {
  static std::optional<UpdateEnvironment> env;
  return env;
}

// Copies the value before unsetenv, because getenv returns a pointer into the environment being
// changed. Unset and empty variables both give an empty string.
std::string TakeVar(const char* name) {
  const char* v = getenv(name);
  std::string out = v ? v : "";
  unsetenv(name);
  return out;
}

std::vector<std::string> With(std::vector<std::string> env,
                              std::initializer_list<std::pair<const char*, std::string>> add) {
  for (const auto& [k, v] : add) env.push_back(std::string(k) + "=" + v);
  return env;
}

// Where the helper leaves the outcome of an install of `target`.
std::string ResultPath(const std::string& target) { return target + ".update-result.json"; }

}  // namespace

// The first call moves the variables into a cache that later calls return, so processes started
// afterwards do not inherit the token. It changes the environment, so make it before other threads
// use getenv or setenv.
const UpdateEnvironment& TakeUpdateEnvironment() {
  std::optional<UpdateEnvironment>& env = TakenEnv();
  if (!env) {
    env = UpdateEnvironment{TakeVar(kEnvAckPath), TakeVar(kEnvExpectVersion), TakeVar(kEnvAckToken),
                            TakeVar(kEnvCleanupPath)};
  }
  return *env;
}

void SetUpdateEnvironmentForTesting(UpdateEnvironment env) { TakenEnv() = std::move(env); }

// Drops the VELLICOR_UPDATE_ variables, so that a relaunched daemon does not take an earlier run's
// handshake values for its own. environ can be null, for instance after clearenv.
std::vector<std::string> HelperEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (!base::HasPrefix(*e, "VELLICOR_UPDATE_")) out.emplace_back(*e);
  }
  return out;
}

void RecordResult(const std::string& target, std::string status, std::string version,
                  std::string reason) {
  WriteReplacementResult(
      target, ReplacementResult{std::move(status), std::move(version), std::move(reason), Now()});
}

// Reports a failed update and restarts the daemon from the binary now at target; any swap must
// already be done. The result is written before the relaunch because the daemon may read and
// delete it while starting.
void RecordFailureAndRestart(const std::string& target, const std::string& version,
                             const std::string& reason, const std::vector<std::string>& args,
                             RestartKind kind) {
  const bool restored = kind == RestartKind::kRestored;
  const std::string previous =
      restored ? "previous binary was restored on disk" : "previous binary remains installed";
  RecordResult(target, "failed", version,
               restored ? reason + " -- previous version restored" : reason);
  const std::string result_path = ResultPath(target);
  std::string outcome;
  bool running = false;
  auto child = Hooks().relaunch_process(target, args, HelperEnvironment());
  if (!child) {
    outcome = reason + "; " + previous + " but could not be restarted: " + child.error().message() +
              " -- no Vellicor daemon is running";
  } else if (auto serving = AwaitServing(**child, args); !serving) {
    outcome = reason + "; " + previous +
              " but did not start serving: " + serving.error().message() +
              " -- no Vellicor daemon is running";
  } else {
    running = true;
    outcome = restored ? reason + " -- previous version restored and restarted" : reason;
  }
  if (child) (*child)->Release();
  // The result before the log line, so that whoever reads the line finds
  // the result that goes with it.
  const bool consumed = access(result_path.c_str(), F_OK) != 0;
  // A missing file means the first result was already consumed. If the daemon also serves, nothing
  // more is written. If it does not, the new record leaves the version blank, or
  // ConsumeReplacementResult could count the same failure twice. An unconsumed result is replaced
  // with the final outcome.
  if (!running || !consumed) RecordResult(target, "failed", consumed ? "" : version, outcome);
  base::Logf("vellicor: update helper: {}", outcome);
}

// Succeeds once the health route reports this process's own Version(). Without a health URL there
// is nothing to ask, so the child counts as serving at once.
base::Status AwaitServing(ManagedProcess& child, const std::vector<std::string>& args) {
  const std::string url = Hooks().health_url ? Hooks().health_url(args) : "";
  if (url.empty()) return {};
  const auto deadline = SteadyClock::now() + Hooks().restart_health_wait;
  for (;;) {
    if (child.Done()) {
      return Unexpected(base::Error("it exited before its health route answered"));
    }
    // With a wait of 2.4 s, the slices are about 1 s, 1 s and 0.4 s. A slice that runs out is not
    // a failure; its error is dropped.
    const auto left = deadline - SteadyClock::now();
    if (left <= base::Duration::zero()) {
      return Unexpected(Errorf("its health route {} did not answer within {}", url,
                               base::FormatDuration(Hooks().restart_health_wait)));
    }
    // In short slices, so that an exit is seen soon.
    const base::Context ctx = base::Context::Background().WithTimeout(
        std::min<base::Duration>(left, std::chrono::seconds(1)));
    if (WaitForDaemonHealth(ctx, url, Version())) return {};
  }
}

// A blank target is skipped, as the file would land in the working directory. A failed write goes
// unreported, so callers cannot count on the file.
void WriteReplacementResult(const std::string& target, const ReplacementResult& r) {
  if (base::TrimSpace(target).empty()) return;
  json::Writer w;
  w.BeginObject().Key("status").String(r.Status);
  if (!r.Version.empty()) w.Key("version").String(r.Version);
  if (!r.Reason.empty()) w.Key("reason").String(r.Reason);
  w.Key("recorded").String(base::FormatRFC3339(r.Recorded)).EndObject();
  [[maybe_unused]] auto s = base::WriteFileAtomic(ResultPath(target), w.Take(), 0600);
}

base::Result<std::string> NewReadinessToken() { return base::RandomHex(24); }

// Starts the new build and waits for its acknowledgement, then either deletes the backup and
// records success or hands over to RollbackAfterFailure. The backup must stay until readiness is
// proven, because the rollback restores from it.
int VerifyReplacement(const std::string& target, const std::string& backup,
                      const std::string& expected, const std::vector<std::string>& args) {
  HelperHooks& hooks = Hooks();
  // Without a promised version there is nothing to check an acknowledgement against, so the child
  // is not watched.
  if (expected.empty()) {
    auto child = hooks.relaunch_process(target, args,
                                        With(HelperEnvironment(), {{kEnvCleanupPath, backup}}));
    if (child) (*child)->Release();
    return 0;
  }
  // An acknowledgement left by an earlier install would carry another token and fail this one at
  // the first read.
  const std::string ack = target + ".update-ack";
  (void)unlink(ack.c_str());
  auto token = NewReadinessToken();
  if (!token) {
    return RollbackAfterFailure(nullptr, target, backup, expected,
                                "could not create readiness token: " + token.error().message(),
                                args);
  }
  auto child = hooks.relaunch_process(
      target, args,
      With(HelperEnvironment(),
           {{kEnvAckPath, ack}, {kEnvExpectVersion, expected}, {kEnvAckToken, *token}}));
  if (!child) {
    return RollbackAfterFailure(nullptr, target, backup, expected,
                                "could not start the new build: " + child.error().message(), args);
  }
  if (auto s = AwaitReadiness(ack, expected, *token, child->get(), hooks.readiness_timeout,
                              hooks.readiness_poll, hooks.readiness_stability);
      !s) {
    return RollbackAfterFailure(std::move(*child), target, backup, expected, s.error().message(),
                                args);
  }
  (void)unlink(ack.c_str());
  (void)unlink(backup.c_str());
  RecordResult(target, "succeeded", expected, "");
  (*child)->Release();
  return 0;
}

// Polls until a good acknowledgement has stood for the stability period. A missing file means
// waiting, but a bad one fails at once: it is renamed into place whole, so it cannot be
// half-written. A null child skips the exit check.
base::Status AwaitReadiness(const std::string& ack_path, const std::string& expected,
                            const std::string& token, ManagedProcess* child, base::Duration timeout,
                            base::Duration poll, base::Duration stability) {
  const std::string want = NormalizeVersion(expected);
  const auto deadline = SteadyClock::now() + timeout;
  // The timeout covers start-up and stability together. With a stability of 5 s and a first good
  // read at 3 s, success comes at the first poll from 8 s on; a timeout of 7 s would fail.
  std::optional<SteadyClock::time_point> first_seen;
  for (;;) {
    if (child != nullptr && child->Done()) {
      return Unexpected(
          base::Error("update: the relaunched build exited before completing readiness"));
    }
    if (auto text = base::ReadFileLimited(ack_path, 1 << 16)) {
      auto parsed = json::Parse(*text);
      const json::Json* v = parsed ? json::Find(*parsed, "version") : nullptr;
      const json::Json* t = parsed ? json::Find(*parsed, "token") : nullptr;
      const json::Json* h = parsed ? json::Find(*parsed, "healthy") : nullptr;
      // Lets absent and null fields through, so only a wrong type counts as malformed. They become
      // empty or false below, so a missing token is reported as a wrong one.
      auto is = [](const json::Json* j, auto pred) {
        return j == nullptr || j->is_null() || pred(*j);
      };
      if (!parsed || !parsed->is_object() ||
          !is(v, [](const json::Json& j) { return j.is_string(); }) ||
          !is(t, [](const json::Json& j) { return j.is_string(); }) ||
          !is(h, [](const json::Json& j) { return j.is_boolean(); })) {
        return Unexpected(
            base::Error("update: the relaunched build wrote an invalid readiness acknowledgement"));
      }
      const std::string version = v && v->is_string() ? v->get<std::string>() : "";
      const std::string got_token = t && t->is_string() ? t->get<std::string>() : "";
      const bool healthy = h && h->is_boolean() && h->get<bool>();
      if (got_token != token) {
        return Unexpected(base::Error(
            "update: the relaunched build wrote a readiness acknowledgement with the wrong token"));
      }
      if (!healthy) {
        return Unexpected(
            base::Error("update: the relaunched build did not report healthy readiness"));
      }
      if (NormalizeVersion(version) != want) {
        return Unexpected(
            Errorf("update: the relaunched build reported version {} but the update promised {}",
                   base::Quote(version), base::Quote(expected)));
      }
      const auto now = SteadyClock::now();
      if (!first_seen) {
        first_seen = now;
      } else if (now - *first_seen >= stability) {
        return {};
      }
    }
    // Comes after the file check, so an acknowledgement that completes its stability on the last
    // pass still counts.
    if (SteadyClock::now() >= deadline) {
      return Unexpected(
          Errorf("update: the relaunched build did not report stable healthy readiness within {}",
                 base::FormatDuration(timeout)));
    }
    Hooks().sleep(poll);
  }
}

// Stops the new build before the swap and the restart of the old one; child is null if it never
// started. If the swap fails, nothing is relaunched.
int RollbackAfterFailure(std::unique_ptr<ManagedProcess> child, const std::string& target,
                         const std::string& backup, const std::string& version,
                         const std::string& reason, const std::vector<std::string>& args) {
  if (child) child->Stop();
  if (auto s = RollbackSwap(target, backup); !s) {
    RecordResult(target, "failed", version,
                 reason + "; automatic rollback ALSO failed: " + s.error().message() +
                     " -- the new build stays installed as " + base::BaseName(target) +
                     "; no Vellicor daemon is running");
    return kExitReplacementUnrecoverable;
  }
  RecordFailureAndRestart(target, version, reason, args, RestartKind::kRestored);
  // Returned even if the restored daemon could not be started; only the recorded result and the
  // log tell that.
  return kExitReplacementRolledBack;
}

// Keeps the failed build under a second name while the backup is renamed over the target. If that
// rename fails, the second name is removed and the new build stays at target.
base::Status RollbackSwap(const std::string& target, const std::string& backup) {
  const std::string aside = target + ".update-failed";
  if (auto s = LinkOrCopy(target, aside); !s) {
    return Unexpected(s.error().Wrap("could not move the failed new binary aside"));
  }
  if (auto s = RenameWithRetry(backup, target); !s) {
    (void)unlink(aside.c_str());
    return Unexpected(s.error().WrapAs(fmt::format(
        "could not restore the previous binary from {}: {}", base::BaseName(backup), s.error())));
  }
  SyncDir(base::DirName(target));
  (void)unlink(aside.c_str());
  return {};
}

bool ReadinessRequested() { return !base::TrimSpace(TakeUpdateEnvironment().ack_path).empty(); }

// The new build's half of AwaitReadiness. It writes healthy as true unconditionally, so call it
// only once the daemon is ready. Without an acknowledgement path it succeeds and writes nothing.
// On a mismatch it also writes nothing, and the helper waits for exit or timeout.
base::Status SignalReadiness(const std::string& version) {
  const UpdateEnvironment& env = TakeUpdateEnvironment();
  const std::string ack(base::TrimSpace(env.ack_path));
  if (ack.empty()) return {};
  const std::string expected(base::TrimSpace(env.expect_version));
  const std::string token(base::TrimSpace(env.ack_token));
  if (expected.empty() || token.empty() ||
      NormalizeVersion(version) != NormalizeVersion(expected)) {
    return Unexpected(Errorf("update: readiness version {} does not match expected {}",
                             base::Quote(version), base::Quote(expected)));
  }
  const std::string own = Hooks().own_executable();
  // Accepts only the file beside this executable, so a stray variable cannot make the daemon
  // overwrite another file.
  if (own.empty() || !SamePath(ack, own + ".update-ack")) {
    return Unexpected(base::Error("update: invalid readiness acknowledgement path"));
  }
  json::Writer w;
  w.BeginObject().Key("version").String(version).Key("token").String(token);
  w.Key("healthy").Bool(true).EndObject();
  return base::WriteFileAtomic(ack, w.Take(), 0600);
}

// Returns the failure text of the last install, or an empty string after a success. Success clears
// the failures kept in state_path; a failure is recorded there only if the result names a version.
std::string ConsumeReplacementResult(const std::string& exe_path, const std::string& state_path) {
  const std::string path = ResultPath(exe_path);
  auto text = base::ReadFileLimited(path, 1 << 20);
  if (!text) return ReadAndClearReplacementError(exe_path);
  (void)unlink(path.c_str());
  // The file is deleted before parsing, so an unreadable result is not reported again at the next
  // start.
  auto parsed = json::Parse(*text);
  const json::Json* status = parsed ? json::Find(*parsed, "status") : nullptr;
  if (!parsed || !parsed->is_object() || (status && !status->is_string() && !status->is_null())) {
    return "the updater left an unreadable replacement result";
  }
  // Absent or null gives an empty string, since the writer omits empty fields. Any other type
  // gives nullopt and makes the whole result unreadable.
  auto text_of = [&](const char* key) -> std::optional<std::string> {
    const json::Json* v = json::Find(*parsed, key);
    if (v == nullptr || v->is_null()) return "";
    if (!v->is_string()) return std::nullopt;
    return v->get<std::string>();
  };
  const auto st = text_of("status");
  const auto version = text_of("version");
  const auto reason = text_of("reason");
  if (!st || !version || !reason) return "the updater left an unreadable replacement result";
  if (*st == "succeeded") {
    if (!state_path.empty()) ClearInstallFailures(state_path);
    return "";
  }
  if (*st == "failed" && !state_path.empty() && !base::TrimSpace(*version).empty()) {
    RecordInstallFailure(state_path, *version);
  }
  return std::string(base::TrimSpace(*reason));
}

std::string ReadAndClearReplacementError(const std::string& exe_path) {
  if (exe_path.empty()) return "";
  const std::string path = exe_path + ".update-error";
  auto text = base::ReadFileLimited(path, 1 << 20);
  if (!text) return "";
  (void)unlink(path.c_str());
  return std::string(base::TrimSpace(*text));
}

bool CleanupInterruptedInstall(const std::string& exe) {
  // Looked for after the clean-up: a helper writes its result before it lets
  // go of the install lock, and the clean-up removes nothing without that lock.
  return CleanupStaleFiles(exe) && access(ResultPath(exe).c_str(), F_OK) != 0;
}

// Returns true only when this call deleted the backup. False covers both no backup and a lock held
// elsewhere.
bool CleanupStaleBackup() {
  const std::string own = Hooks().own_executable();
  if (own.empty()) return false;
  // Most starts have no backup: then no lock file is made beside us.
  struct stat before;
  if (lstat((own + ".old").c_str(), &before) != 0) return false;
  InstallLock lock = AcquireInstallLock(own);
  if (!lock.acquired()) return false;
  const std::string backup = own + ".old";
  struct stat st;
  // Checked again under the lock, because a helper may have renamed the backup over the target
  // meanwhile. lstat does not follow links, so a symbolic link is left alone.
  if (lstat(backup.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return unlink(backup.c_str()) == 0;
}

// Blocks its thread for up to about 10 s: 40 tries, 250 ms apart. Without a backup it runs the
// full time, as CleanupStaleBackup then returns false too.
void CleanupStaleBackupEventually(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  for (int i = 0; i < 40 && !stop.stop_requested(); ++i) {
    if (CleanupStaleBackup()) return;
    std::unique_lock lock(mu);
    // The predicate is never true and nothing notifies cv, so only the timeout or a stop request
    // ends the wait.
    cv.wait_for(lock, stop, std::chrono::milliseconds(250), [] { return false; });
  }
}

// Compares text, not numbers: "v0.3.41" equals " 0.3.41", but "0.3" differs from "0.3.0".
bool SameReleaseVersion(std::string_view a, std::string_view b) {
  auto strip = [](std::string_view v) {
    v = base::TrimSpace(v);
    if (base::HasPrefix(v, "v")) v.remove_prefix(1);
    if (base::HasPrefix(v, "V")) v.remove_prefix(1);
    return v;
  };
  return strip(a) == strip(b);
}

// Has no time limit of its own: ctx must end for it to give up. Failed requests and unexpected
// replies count as not ready yet. The version check keeps a daemon of another version on the same
// address from passing.
base::Status WaitForDaemonHealth(const base::Context& ctx, const std::string& health_url,
                                 const std::string& expected) {
  httpclient::Client& client = httpclient::DefaultClient();
  for (;;) {
    httpclient::Request req;
    req.url = health_url;
    req.policy.timeout = std::chrono::milliseconds(750);
    req.policy.max_body_bytes = 1 << 16;
    if (auto resp = client.Do(ctx, req); resp && resp->status == 200) {
      auto doc = json::ParseFirst(resp->body);
      const json::Json* status = doc ? json::Find(*doc, "status") : nullptr;
      const json::Json* version = doc ? json::Find(*doc, "version") : nullptr;
      if (status && status->is_string() && *status == "ok" && version && version->is_string() &&
          SameReleaseVersion(version->get<std::string>(), expected)) {
        return {};
      }
    }
    if (ctx.WaitFor(std::chrono::milliseconds(50))) {
      // Err() tests true when it holds no error, and error() must not be read then, so ErrCanceled
      // stands in.
      const base::Error cause = ctx.Err() ? base::ErrCanceled : ctx.Err().error();
      return Unexpected(cause.WrapAs(
          fmt::format("daemon health endpoint did not report version {}: {}", expected, cause)));
    }
  }
}

}  // namespace vellicor::update
