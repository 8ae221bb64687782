/*
 * Drives a real `Runner` through `Execute` and `Start`, with real `/bin/sh` processes for command
 * jobs and a local fake server for HTTP jobs. Command tests tie a run to its log through the run
 * id in the context and then read the log file back. The output thread writes that file on its own
 * schedule, so log text is awaited rather than read straight after a run. Process groups are
 * likewise polled until they are gone, because a run ends with its shell and not with what the
 * shell started.
 */
#include "internal/executor/runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "internal/base/files.h"
#include "internal/base/random.h"
#include "internal/base/text.h"
#include "internal/executor/executor_testutil.h"
#include "internal/platform/process.h"
#include "internal/platform/spawn.h"
#include "internal/runlog/runlog.h"

namespace vellicor::executor {
namespace {

using namespace std::chrono_literals;
using testing::CommandJob;
using testutil::Eventually;
using testutil::LogCapture;

// A run with its own log folder and run id.
class RunnerTest : public ::testing::Test {
 protected:
  // The log folder is set for runlog as a whole, not for one runner, so it must be in place before
  // a test starts a run. A failed assertion here keeps the test body from running.
  void SetUp() override { ASSERT_TRUE(runlog::SetDir(logs_.path()).has_value()); }

  // The run id in the context is what names the log file that `LogText` reads. A test that cancels
  // derives a cancellable context from this one and keeps it.
  base::Context RunContext() { return runlog::WithRunID(base::Context::Background(), run_id_); }
  // A missing file reads as empty text, so a test that needs to prove there is no log checks for
  // the file itself.
  std::string LogText() { return testutil::ReadFileOrEmpty(logs_.Join(run_id_ + ".log")); }
  // The log once the copy thread has written `text` into it.
  std::string AwaitLog(std::string_view text) {
    // The result of the wait is dropped on purpose: after a time-out the caller still gets the
    // text so far, and its own expectation then fails and shows it. Waiting is needed because
    // `Execute` returns when the shell is reaped, possibly before the output thread has drained
    // the pipe.
    Eventually([&] { return LogText().find(text) != std::string::npos; });
    return LogText();
  }
  // `info` stays empty when no process was reported. The callback runs on the calling thread
  // inside `Execute`, so the caller may read `info` without a lock afterwards.
  scheduler::ExecResult Run(Runner& runner, const store::Job& job,
                            std::optional<store::ProcessInfo>* info = nullptr) {
    return runner.Execute(RunContext(), job, token_, [info](const store::ProcessInfo& p) {
      if (info) *info = p;
    });
  }

  testutil::TempDir logs_;
  // GoogleTest builds a new fixture for each test, so ids and folder are not shared between tests.
  // Runs within one test do share the id unless the test replaces it.
  std::string run_id_ = base::NewUUID();
  std::string token_ = base::NewUUID();
};

// An exit code of -1 has two meanings here, told apart by the error. `kill -9 $$` makes the shell
// kill itself, which `FromWait` turns into -1 without an error. The blank command and the unknown
// trigger give -1 with an error, before anything is spawned.
TEST_F(RunnerTest, ExitCodesAndErrors) {
  struct Case {
    std::string trigger;
    std::string command;
    int64_t code;
    std::string error;  // empty: none
  } cases[] = {
      {"command", "exit 0", 0, ""},
      {"command", "exit 3", 3, ""},
      {"command", "kill -9 $$", -1, ""},
      {"command", "   ", -1, "job \"t\": empty command"},
      {"ftp", "true", -1, "unknown trigger_type \"ftp\""},
  };
  Runner runner(nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    store::Job job = CommandJob("t", c.command);
    job.TriggerType = c.trigger;
    std::optional<store::ProcessInfo> info;
    scheduler::ExecResult r = Run(runner, job, &info);
    EXPECT_EQ(r.ExitCode, c.code);
    EXPECT_EQ(r.Err ? r.Err->message() : "", c.error);
    // Only a started process is reported.
    EXPECT_EQ(info.has_value(), c.error.empty());
    if (info) {
      EXPECT_GT(info->PID, 0);
      EXPECT_TRUE(base::HasPrefix(info->Identity, "linux-v1:")) << info->Identity;
    }
  }
}

// The environment is built in the order daemon variables, secrets, run token, and the test pins
// down that the later entry wins for a repeated name. PATH therefore comes from the secrets, and
// the token from this run rather than the inherited one.
TEST_F(RunnerTest, EnvironmentHoldsSecretsAndTheRunTokenLastWins) {
  testing::Identities ids;
  ids.ServeSecrets(
      R"({"API_KEY":"s3cr3t-value","PATH":"/usr/bin:/bin:/secret/bin","BAD=NAME":"x"})");
  // Stands for a daemon that was itself started with a token in its environment. The stale entry
  // comes first in the job's environment and must lose to the one appended last.
  testutil::ScopedEnv stale("VELLICOR_RUN_TOKEN", "inherited-token");
  testutil::ScopedEnv daemon_var("VELLICOR_DAEMON_ONLY", "kept");
  LogCapture daemon_log;
  Runner runner(ids.store.get());
  // The pause between the two `printf` calls makes the halves of the secret likely to arrive in
  // separate reads of the pipe, so masking must also work across a boundary between reads.
  store::Job job = CommandJob(
      "env",
      "test \"$PATH\" = /usr/bin:/bin:/secret/bin && echo path-from-secret; "
      "echo token=$VELLICOR_RUN_TOKEN; echo key=$API_KEY; "
      "echo daemon=$VELLICOR_DAEMON_ONLY; printf 's3cr'; sleep 0.05; printf '3t-value\\n'; "
      "echo done");
  job.SecretsOrgSlug = "acme";
  scheduler::ExecResult r = Run(runner, job);
  ASSERT_EQ(r.ExitCode, 0);
  // `done` is printed last and the job has a single pipe, so once it is in the log the earlier
  // lines are there too.
  const std::string log = AwaitLog("done\n");
  // A secret overrides the daemon's variable of that name.
  EXPECT_NE(log.find("path-from-secret\n"), std::string::npos) << log;
  EXPECT_NE(log.find("token=" + token_ + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("daemon=kept\n"), std::string::npos) << log;
  // The secret never reaches the file, also when written in two halves.
  EXPECT_NE(log.find("key=***\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("s3cr3t"), std::string::npos) << log;
  EXPECT_EQ(log.find("s3cr"), std::string::npos) << log;
  // The two halves must come out as one mask with the line break kept, directly followed by the
  // next line.
  EXPECT_NE(log.find("***\ndone"), std::string::npos) << log;
  // A name that would set another variable is left out.
  EXPECT_TRUE(daemon_log.Contains(
      "executor: job \"env\": org secret \"BAD=NAME\" cannot be an environment variable; skipped"));
}

// Covers both messages of `CheckSecretsOrg`: a machine registered with another organisation, whose
// slug is listed, and a runner without an identity store. Neither stops the job.
TEST_F(RunnerTest, UnregisteredOrganisationRunsWithoutSecretsAfterAWarning) {
  testing::Identities ids;
  struct Case {
    runnerid::Store* identities;
    std::string warning;
  } cases[] = {
      {ids.store.get(),
       "[vellicor: warning: job \"w\": secrets_org_slug \"other\" isn't an organization this "
       "machine is registered with (it is registered with: acme) -- running without org "
       "secrets]\n"},
      {nullptr,
       "[vellicor: warning: job \"w\": secrets_org_slug \"other\": this machine isn't registered "
       "with any organization -- running without org secrets]\n"},
  };
  for (const Case& c : cases) {
    // A new id gives each case its own log file. The whole text is compared below, so lines of an
    // earlier case would break the match.
    run_id_ = base::NewUUID();
    Runner runner(c.identities);
    store::Job job = CommandJob("w", "echo ran");
    job.SecretsOrgSlug = "other";
    ASSERT_EQ(Run(runner, job).ExitCode, 0);
    // The warning comes first without a race, because `StartCommand` writes it to the log before
    // it spawns the shell.
    EXPECT_EQ(AwaitLog("ran\n"), c.warning + "ran\n");
  }
  // Nothing was asked of the back end for an organisation without identity.
  EXPECT_EQ(ids.server->RequestCount(), 0u);
}

TEST_F(RunnerTest, BackgroundChildOutlivesTheRunAndStillReachesTheLog) {
  testutil::TempDir dir;
  // The background loop polls for this file, so the test decides when the child prints its last
  // line.
  const std::string go = dir.Join("go");
  Runner runner(nullptr);
  store::Job job = CommandJob(
      "bg", fmt::format("(while [ ! -e {} ]; do sleep 0.01; done; echo late) & echo early", go));
  std::optional<store::ProcessInfo> info;
  scheduler::ExecResult r = Run(runner, job, &info);
  // The run is over once the shell exits; its child lives on, untouched.
  ASSERT_EQ(r.ExitCode, 0);
  ASSERT_TRUE(info.has_value());
  // The shell leads its own process group, so its PID is also the group id, and the id stays
  // usable for the group after the shell itself was reaped.
  const pid_t pgid = static_cast<pid_t>(info->PID);
  EXPECT_TRUE(testing::GroupAlive(pgid));
  // No race here: the child cannot print "late" before the file exists, and it is created on the
  // next line.
  EXPECT_EQ(LogText().find("late"), std::string::npos);
  testutil::WriteFileOrDie(go, "");
  EXPECT_EQ(AwaitLog("late\n"), "early\nlate\n");
  EXPECT_TRUE(Eventually([&] { return !testing::GroupAlive(pgid); }));
}

TEST_F(RunnerTest, OutputThatCannotBeCapturedIsSaidInTheRunLog) {
  // Out of descriptors after the log was opened: the run goes on, and its
  // log says why its output is missing instead of staying silently empty.
  // In a child process, whose descriptor limit can be lowered.
  const pid_t pid = fork();
  // The child leaves through `_exit`, so it neither runs the parent's exit handlers nor goes on
  // with the remaining tests. Status 3 means the limit could not be set, 4 that the run failed, 0
  // that the job ran despite the lost output.
  if (pid == 0) {
    // First: the runner holds descriptors of its own (its reaper's).
    Runner runner(nullptr);
    // The two lowest free descriptors: the log takes the first, the pipe
    // would need the second and one more.
    const int a = dup(0), b = dup(0);
    close(a);
    close(b);
    // The limit is one above the highest usable descriptor. If `a` is 10 and `b` is 11, the limit
    // is 12: the log takes 10, and `pipe2` needs two descriptors but finds only 11. One free
    // descriptor is then enough for the null device.
    const rlimit limit{static_cast<rlim_t>(b) + 1, static_cast<rlim_t>(b) + 1};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(3);
    scheduler::ExecResult r = Run(runner, CommandJob("blind", "echo lost"));
    _exit(r.ExitCode == 0 && !r.Err ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The parent can read the child's log because folder and run id were fixed before the fork. The
  // comparison is exact, so it also shows that "lost" went to the null device.
  EXPECT_EQ(LogText(), "[vellicor: output not captured: output pipe: Too many open files]\n");
}

// The context is cancelled before the run begins. `StartCommand` opens the log and pipe first and
// checks the context just before the spawn, so the reason still reaches the log although no shell
// is started.
TEST_F(RunnerTest, StartFailureIsWrittenToTheRunLog) {
  Runner runner(nullptr);
  base::Context ctx = RunContext().WithCancel();
  ctx.Cancel();
  scheduler::ExecResult r = runner.Execute(ctx, CommandJob("late", "echo never"), token_, nullptr);
  EXPECT_EQ(r.ExitCode, -1);
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_EQ(r.Err->message(), "job \"late\": start: context canceled");
  EXPECT_EQ(AwaitLog("]\n"), "[vellicor: job \"late\": start: context canceled]\n");
}

// Works because `StartCommand` registers the kill with the context before it calls `on_start`.
// With the order reversed, a cancel from inside the callback would come before there was anything
// registered to act on it.
TEST_F(RunnerTest, CancelBeforeTheProcessIsReportedKillsItsWholeGroup) {
  Runner runner(nullptr);
  base::Context ctx = RunContext().WithCancel();
  pid_t pgid = 0;
  // The dispatcher cancels a run whose process it has not recorded yet; here
  // the cancel comes while the process is being reported.
  scheduler::ExecResult r = runner.Execute(ctx, CommandJob("tree", "sleep 300 & sleep 300 & wait"),
                                           token_, [&](const store::ProcessInfo& p) {
                                             pgid = static_cast<pid_t>(p.PID);
                                             ctx.Cancel();
                                           });
  EXPECT_EQ(r.ExitCode, -1);
  // Death by a signal is a result, not an executor error: -1 with no error set.
  EXPECT_FALSE(r.Err.has_value());
  ASSERT_GT(pgid, 1);
  // `Execute` waits for the shell alone. The two sleeps get the same SIGKILL but are reaped by
  // whichever process adopts them, so the group can linger for a moment.
  EXPECT_TRUE(Eventually([&] { return !testing::GroupAlive(pgid); }));
}

// Without an end callback, the dispatcher's thread starts a command's
// process and reports it, and leaves the wait to the rest: a rest dropped
// uncalled takes the process group with it.
TEST_F(RunnerTest, StartRunsTheProcessAndLeavesTheWaitToTheRest) {
  Runner runner(nullptr);
  std::optional<store::ProcessInfo> info;
  scheduler::Executor::Rest rest = runner.Start(
      RunContext(), CommandJob("early", "echo $$; sleep 300 & wait"), token_,
      [&](const store::ProcessInfo& p) { info = p; }, nullptr);
  ASSERT_TRUE(rest);
  // The shell prints its own PID through `$$`, which gives the test a value independent of the one
  // reported to `on_start`; the two are compared below.
  const pid_t pgid = std::atoi(AwaitLog("\n").c_str());
  ASSERT_GT(pgid, 1);
  EXPECT_TRUE(testing::GroupAlive(pgid));
  ASSERT_TRUE(info.has_value()) << "the process is reported by its start";
  EXPECT_EQ(info->PID, pgid);
  // The rest holds the shared `Child`, directly and through the cancel registration kept in
  // `ended`. Destroying it uncalled releases both.
  rest = nullptr;
  EXPECT_TRUE(Eventually([&] { return !testing::GroupAlive(pgid); }));
}

// With an end callback, nobody waits for the process: the runner's reaper
// reports its end, with its exit code, as soon as it happens, also while
// a child it left behind still holds the output open.
TEST_F(RunnerTest, StartWithAnEndCallbackReportsTheEndFromTheReaper) {
  Runner runner(nullptr);
  // Guards `ended`, which the reaper's thread writes. `info` needs no lock, since `on_start` runs
  // on this thread before `Start` returns.
  std::mutex mu;
  std::optional<scheduler::ExecResult> ended;
  std::optional<store::ProcessInfo> info;
  const testutil::TempDir dir;
  const std::string gate = dir.Join("gate");
  // The subshell leaves a `sleep` behind that keeps the output pipe open, while the main shell
  // waits for the gate and then exits with 4. An end tied to the end of output would come some 300
  // seconds late.
  scheduler::Executor::Rest rest = runner.Start(
      RunContext(),
      CommandJob("reaped", fmt::format("echo started; (sleep 300 &); "
                                       "while [ ! -e {} ]; do sleep 0.02; done; exit 4",
                                       gate)),
      token_, [&](const store::ProcessInfo& p) { info = p; },
      [&](scheduler::ExecResult r) {
        std::lock_guard<std::mutex> lock(mu);
        ended = std::move(r);
      });
  EXPECT_FALSE(rest) << "the end comes through the callback";
  ASSERT_TRUE(info.has_value());
  AwaitLog("started\n");
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_FALSE(ended.has_value());
  }
  // Owned while it runs: the token record holds its PID.
  store::Run row;
  // The row carries no identity text, so ownership has to come from the runner's own record of
  // owner token and PID.
  row.PID = info->PID;
  row.OwnerToken = token_;
  auto inspection = runner.InspectProcess(row);
  ASSERT_TRUE(inspection.has_value());
  EXPECT_TRUE(inspection->Alive && inspection->Owned);

  testutil::WriteFileOrDie(gate, "", 0600);
  ASSERT_TRUE(Eventually(
      [&] {
        std::lock_guard<std::mutex> lock(mu);
        return ended.has_value();
      },
      60s));
  // Read without the lock: the wait above saw the value under the lock, and the end is reported
  // once.
  EXPECT_EQ(ended->ExitCode, 4);
  EXPECT_FALSE(ended->Err.has_value());
  (void)platform::SignalProcessGroup(static_cast<pid_t>(info->PID), SIGKILL);
}

// A cancel kills the group of a run that the reaper waits for, and the end
// is reported as one by a signal.
TEST_F(RunnerTest, CancelEndsARunTheReaperWaitsFor) {
  Runner runner(nullptr);
  base::Context ctx = RunContext().WithCancel();
  // The callback stores `code` before `ended`, so a thread that sees `ended` as true also sees the
  // final code.
  std::atomic<bool> ended{false};
  std::atomic<int64_t> code{0};
  pid_t pgid = 0;
  scheduler::Executor::Rest rest = runner.Start(
      ctx, CommandJob("cancelled", "sleep 300 & sleep 300 & wait"), token_,
      [&](const store::ProcessInfo& p) { pgid = static_cast<pid_t>(p.PID); },
      [&](scheduler::ExecResult r) {
        code = r.ExitCode;
        ended = true;
      });
  ASSERT_FALSE(rest);
  ASSERT_GT(pgid, 1);
  // `Start` has already returned. The kill still works because the callback handed to the reaper
  // keeps the cancel registration alive until the end is reported.
  ctx.Cancel();
  ASSERT_TRUE(Eventually([&] { return ended.load(); }, 30s));
  EXPECT_EQ(code.load(), -1);
  EXPECT_TRUE(Eventually([&] { return !testing::GroupAlive(pgid); }));
}

// An organisation's secrets are fetched over the network: such a run does
// nothing on the dispatcher's thread, all of it waits for the rest.
TEST_F(RunnerTest, StartLeavesARunWithOrganisationSecretsWholeToTheRest) {
  Runner runner(nullptr);
  store::Job job = CommandJob("secretive", "echo ran");
  // `Start` decides by the slug alone, not by whether the machine is registered, so a runner
  // without identities is enough to leave the quick path.
  job.SecretsOrgSlug = "acme";
  scheduler::Executor::Rest rest = runner.Start(RunContext(), job, token_, nullptr, nullptr);
  // The missing file shows that `Start` has not even opened the log; this happens when the rest is
  // called.
  EXPECT_FALSE(std::filesystem::exists(logs_.Join(run_id_ + ".log")));
  EXPECT_EQ(rest().ExitCode, 0);
  EXPECT_NE(AwaitLog("ran\n").find("running without org secrets"), std::string::npos);
}

TEST_F(RunnerTest, JobsGetTheOpenFileLimitTheDaemonStartedWith) {
  // As the daemon does at start; lowered first so that there is something
  // to raise wherever the test runs. The process keeps it raised.
  rlimit rl{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  // The soft limit is lowered to 512 below, so the hard limit must be higher for the raise to have
  // any effect.
  if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max <= 512) GTEST_SKIP() << "hard limit too low";
  // An empty value means that this process has not raised its limit yet. If it has, the limit to
  // hand to children is already known and must not be disturbed.
  if (!platform::ChildOpenFileLimit()) {
    rl.rlim_cur = 512;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
    ASSERT_TRUE(platform::RaiseOpenFileLimit().has_value());
  }
  const rlim_t original = *platform::ChildOpenFileLimit();
  Runner runner(nullptr);
  ASSERT_EQ(Run(runner, CommandJob("limit", "ulimit -Sn")).ExitCode, 0);
  // `ulimit -Sn` prints the soft limit the shell sees. If the limit was lowered above, this must
  // be 512 and not the raised value of the test process.
  EXPECT_EQ(AwaitLog("\n"), fmt::format("{}\n", original));

  // Process control works the same on children started this way.
  base::Context ctx = RunContext().WithCancel();
  pid_t pgid = 0;
  scheduler::ExecResult r = runner.Execute(ctx, CommandJob("tree", "sleep 300 & wait"), token_,
                                           [&](const store::ProcessInfo& p) {
                                             pgid = static_cast<pid_t>(p.PID);
                                             ctx.Cancel();
                                           });
  EXPECT_EQ(r.ExitCode, -1);
  ASSERT_GT(pgid, 1);
  EXPECT_TRUE(Eventually([&] { return !testing::GroupAlive(pgid); }));
}

// The value is trimmed and lower-cased before it is compared, so " XTerm " is refused as `xterm`
// and "Kitty" is logged as "kitty". Exit code 4 proves that the command ran; refused terminals
// return before the spawn and report no process.
TEST_F(RunnerTest, WindowedJobsRunHeadlessOrRefuseExternalTerminals) {
  struct Case {
    std::optional<std::string> terminal;
    int64_t code;
    std::string error;
    std::string log_line;
  } cases[] = {
      {" XTerm ", -1,
       "job \"win\": VELLICOR_TERMINAL=xterm (external terminal) is not supported in this build -- "
       "unset VELLICOR_TERMINAL to run the job headless, or run it on a Windows host",
       ""},
      {"pwsh", -1, "wt / pwsh-console terminals are Windows-only", ""},
      {"Kitty", 4, "",
       "executor: job \"win\": unrecognised VELLICOR_TERMINAL=\"kitty\" -- running headless"},
      {std::nullopt, 4, "",
       "executor: job \"win\": VELLICOR_TERMINAL unset on a non-Windows host -- running headless"},
  };
  Runner runner(nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.terminal.value_or("(unset)"));
    LogCapture daemon_log;
    // `RunWindowedCommand` reads the variable anew for each run, which lets one runner serve the
    // whole table.
    testutil::ScopedEnv env("VELLICOR_TERMINAL", c.terminal);
    store::Job job = CommandJob("win", "echo hidden; exit 4");
    job.Windowed = true;
    std::optional<store::ProcessInfo> info;
    scheduler::ExecResult r = Run(runner, job, &info);
    EXPECT_EQ(r.ExitCode, c.code);
    EXPECT_EQ(r.Err ? r.Err->message() : "", c.error);
    EXPECT_EQ(info.has_value(), c.error.empty());
    if (!c.log_line.empty()) {
      EXPECT_TRUE(daemon_log.Contains(c.log_line));
    }
    // Windowed runs keep no log.
    EXPECT_FALSE(std::filesystem::exists(logs_.Join(run_id_ + ".log")));
  }
}

TEST_F(RunnerTest, CleanupStaleWindowedRemovesOnlyOldLaunchFolders) {
  testutil::TempDir tmp;
  // Sets both timestamps back by `ago`. Without AT_SYMLINK_NOFOLLOW, ageing the link would change
  // its target instead and leave the link itself fresh.
  auto age = [](const std::string& path, std::chrono::seconds ago) {
    const auto t = std::chrono::system_clock::now() - ago;
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    timespec ts[2];
    // Splits the nanosecond count into whole seconds and the remainder: 1,500,000,000 becomes 1
    // second and 500,000,000 nanoseconds.
    ts[0].tv_sec = ts[1].tv_sec = ns / 1000000000;
    ts[0].tv_nsec = ts[1].tv_nsec = ns % 1000000000;
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
  };
  auto make_dir = [&](const std::string& name, std::chrono::seconds ago) {
    ASSERT_TRUE(base::MakeDirs(tmp.Join(name), 0700).has_value());
    testutil::WriteFileOrDie(tmp.Join(name + "/launch.sh"), "echo");
    // Must come after the file is written, because creating an entry updates the folder's
    // modification time.
    age(tmp.Join(name), ago);
  };
  make_dir("vellicor-windowed-fresh", 59s);
  // With the limit of 60 seconds, 61 seconds is old enough to remove, while the folder above at 59
  // seconds is not.
  make_dir("vellicor-windowed-stale", 61s);
  make_dir("other-stale", 3600s);
  make_dir("target", 3600s);
  // The old file and the old link carry the prefix but are not directories to `lstat`, so they
  // must survive despite their age.
  testutil::WriteFileOrDie(tmp.Join("vellicor-windowed-file"), "x");
  age(tmp.Join("vellicor-windowed-file"), 3600s);
  ASSERT_EQ(symlink(tmp.Join("target").c_str(), tmp.Join("vellicor-windowed-link").c_str()), 0);
  age(tmp.Join("vellicor-windowed-link"), 3600s);

  Runner runner(nullptr);
  {
    testutil::ScopedEnv env("TMPDIR", tmp.path());
    EXPECT_EQ(runner.CleanupStaleWindowed(), 1);
  }
  EXPECT_TRUE(std::filesystem::exists(tmp.Join("vellicor-windowed-fresh")));
  EXPECT_FALSE(std::filesystem::exists(tmp.Join("vellicor-windowed-stale")));
  EXPECT_TRUE(std::filesystem::exists(tmp.Join("other-stale")));
  EXPECT_TRUE(std::filesystem::exists(tmp.Join("vellicor-windowed-file")));
  // Checks the contents of the link's target: the folder and its file would be lost if the removal
  // followed the link.
  EXPECT_TRUE(std::filesystem::exists(tmp.Join("target/launch.sh")));

  // Without TMPDIR the folder is /tmp.
  const std::string in_tmp = "/tmp/vellicor-windowed-test-" + base::RandomHex(6);
  ASSERT_TRUE(base::MakeDirs(in_tmp, 0700).has_value());
  age(in_tmp, 120s);
  testutil::ScopedEnv unset("TMPDIR", std::nullopt);
  // At least one, not exactly one: this is the machine's real `/tmp`, which may hold other stale
  // folders that are counted too.
  EXPECT_GE(runner.CleanupStaleWindowed(), 1);
  EXPECT_FALSE(std::filesystem::exists(in_tmp));
}

// ---- HTTP jobs ----

class HttpJobTest : public ::testing::Test {
 protected:
  // A new server for each test starts with no recorded requests, so tests can compare request
  // counts directly.
  void SetUp() override {
    auto srv = fakebackend::Server::Start();
    ASSERT_TRUE(srv.has_value());
    server_ = std::move(*srv);
  }
  // Clears the command, so the job carries nothing but its HTTP fields. A missing method or
  // payload is passed on as missing, not as empty text.
  store::Job Job(std::optional<std::string> method, std::optional<std::string> payload,
                 std::string path = "/hook") {
    store::Job job = CommandJob("h", "");
    job.TriggerType = "http";
    job.Command.reset();
    job.HTTPURL = server_->URL() + path;
    job.HTTPMethod = std::move(method);
    job.HTTPPayload = std::move(payload);
    return job;
  }
  scheduler::ExecResult Run(const store::Job& job,
                            base::Context ctx = base::Context::Background()) {
    bool started = false;
    auto r = runner_.Execute(ctx, job, "token", [&](const store::ProcessInfo&) { started = true; });
    EXPECT_FALSE(started);  // an HTTP run has no process
    return r;
  }

  std::unique_ptr<fakebackend::Server> server_;
  Runner runner_{nullptr};
};

// A 2xx status becomes exit code 0 and another final status becomes the exit code itself, without
// an error: 500 gives 500. The first payload has odd spacing to show that the JSON is checked but
// not rewritten. A missing or empty method means POST, and a missing or empty payload sends
// neither body nor content type.
TEST_F(HttpJobTest, SendsThePayloadAsStoredAndMapsTheStatus) {
  struct Case {
    std::optional<std::string> method;
    std::optional<std::string> payload;
    int status;
    int64_t code;
    std::string want_method;
  } cases[] = {
      {std::nullopt, R"({ "a" : [1, 2] })", 200, 0, "POST"},
      {"", R"("text")", 204, 0, "POST"},
      {"GET", std::nullopt, 500, 500, "GET"},
      {"put", "", 404, 404, "put"},  // sent as stored, not upper-cased
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want_method);
    // The server keeps its requests across the cases, so the check is for exactly one more than
    // before.
    const size_t before = server_->RequestCount();
    fakebackend::Reply reply;
    reply.status = c.status;
    reply.body = "ignored";
    server_->Once(c.want_method, "/hook", reply);
    scheduler::ExecResult r = Run(Job(c.method, c.payload));
    EXPECT_EQ(r.ExitCode, c.code);
    EXPECT_FALSE(r.Err.has_value());
    ASSERT_EQ(server_->RequestCount(), before + 1);
    fakebackend::Request req = server_->Requests().back();
    EXPECT_EQ(req.method, c.want_method);
    if (c.payload && !c.payload->empty()) {
      EXPECT_EQ(req.body, *c.payload);
      EXPECT_EQ(req.Header("Content-Type"), "application/json");
    } else {
      EXPECT_EQ(req.body, "");
      EXPECT_FALSE(req.Header("Content-Type").has_value());
    }
  }
}

TEST_F(HttpJobTest, RefusesBadJobsBeforeSending) {
  struct Case {
    store::Job job;
    std::string error_prefix;
  } cases[] = {
      {Job("POST", "{not json"), "job \"h\": invalid http_payload JSON: "},
      {Job("GE T", std::nullopt), "job \"h\": build request: "},
  };
  cases[0].job.HTTPURL = server_->URL() + "/hook";
  for (const Case& c : cases) {
    scheduler::ExecResult r = Run(c.job);
    EXPECT_EQ(r.ExitCode, -1);
    ASSERT_TRUE(r.Err.has_value());
    EXPECT_TRUE(base::HasPrefix(r.Err->message(), c.error_prefix)) << r.Err->message();
  }
  store::Job no_url = Job("GET", std::nullopt);
  no_url.HTTPURL = "";
  EXPECT_EQ(Run(no_url).Err->message(), "job \"h\": empty http_url");
  // Covers the three refusals above: none of them reached the server.
  EXPECT_EQ(server_->RequestCount(), 0u);
}

// The routes form a chain in which `/r0` leads to `/r1` and so on up to `/r11`, which answers.
// Starting at `/r1` takes ten redirects, exactly the maximum; starting at `/r0` takes eleven and
// fails.
TEST_F(HttpJobTest, FollowsTenRedirectsButNotEleven) {
  for (int i = 0; i < 11; ++i) {
    fakebackend::Reply hop;
    hop.status = 302;
    hop.headers = {{"Location", "/r" + std::to_string(i + 1)}};
    server_->On("GET", "/r" + std::to_string(i), hop);
  }
  server_->On("GET", "/r11", fakebackend::Reply{});
  EXPECT_EQ(Run(Job("GET", std::nullopt, "/r1")).ExitCode, 0);
  scheduler::ExecResult loop = Run(Job("GET", std::nullopt, "/r0"));
  EXPECT_EQ(loop.ExitCode, -1);
  ASSERT_TRUE(loop.Err.has_value());
  EXPECT_TRUE(base::HasPrefix(loop.Err->message(), "job \"h\": request failed: "))
      << loop.Err->message();
}

// The status decides; what goes wrong while the body is read does not.
TEST_F(HttpJobTest, ABodyThatBreaksOffLeavesTheStatusToDecide) {
  struct Case {
    const char* path;
    std::string raw;
    int64_t code;
    bool failed;
  } cases[] = {
      {"/cut-ok", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nhello", 0, false},
      {"/cut-503", "HTTP/1.1 503 Busy\r\nContent-Length: 100\r\n\r\nhello", 503, false},
      // A redirect whose body breaks off was never answered.
      {"/cut-302", "HTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Length: 100\r\n\r\nhi", -1, true},
      {"/silent", "", -1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    fakebackend::Reply reply;
    reply.raw = c.raw;
    server_->On("GET", c.path, reply);
    scheduler::ExecResult r = Run(Job("GET", std::nullopt, c.path));
    EXPECT_EQ(r.ExitCode, c.code);
    EXPECT_EQ(r.Err.has_value(), c.failed);
  }
}

TEST_F(HttpJobTest, NoAnswerInTimeOrACancelFailsTheRun) {
  fakebackend::Reply slow;
  slow.delay = 5s;
  server_->On("POST", "/slow", slow);
  // Far below the server's delay of five seconds, so the request has to end by its time-out.
  runner_.SetHTTPTimeout(200ms);
  scheduler::ExecResult r = Run(Job(std::nullopt, std::nullopt, "/slow"));
  EXPECT_EQ(r.ExitCode, -1);
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_TRUE(httpclient::IsTimeout(*r.Err)) << r.Err->message();

  // Back to 30 seconds, so that the cancel, and not the short time-out, ends the next request.
  runner_.SetHTTPTimeout(Runner::kHTTPTimeout);
  fakebackend::Reply hang;
  hang.hang = true;
  server_->On("POST", "/hang", hang);
  base::Context ctx = base::Context::Background().WithCancel();
  std::thread canceller([&] {
    // Waits until the server holds the request, so the cancel strikes while the runner is waiting
    // for an answer and not before it has sent anything.
    server_->WaitForHeld(1);
    ctx.Cancel();
  });
  r = Run(Job(std::nullopt, std::nullopt, "/hang"), ctx);
  // The thread uses `ctx` by reference and must be joined before it is destroyed; destroying a
  // joinable `std::thread` ends the process.
  canceller.join();
  EXPECT_EQ(r.ExitCode, -1);
  ASSERT_TRUE(r.Err.has_value());
  // The error must still be recognisable as a cancel, as opposed to the time-out checked above.
  EXPECT_TRUE(r.Err->Is(base::ErrCanceled)) << r.Err->message();
}

}  // namespace
}  // namespace vellicor::executor
