/*
 * Checks against real processes how a runner proves that a PID is still a run's own and how it
 * stops that run's process group. RunningJob executes a job on a second thread and offers its PID,
 * identity and token as a run row, while Foreign supplies a live process that the runner has no
 * record of. The tests that stop a running job first wait for a file the job writes, then call
 * StopProcess and look at the group itself. A Runner has to be declared before its RunningJob,
 * whose thread uses it by reference until the destructor has waited.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <future>

#include "internal/base/random.h"
#include "internal/base/text.h"
#include "internal/executor/executor_testutil.h"
#include "internal/executor/runner.h"
#include "internal/platform/process.h"
#include "internal/platform/spawn.h"

namespace vellicor::executor {
namespace {

using namespace std::chrono_literals;
using testing::CommandJob;
using testing::GroupAlive;
using testutil::Eventually;

// The command with READY replaced by writing `file`: a job announces that
// its tree (and its traps) are in place before the test stops it.
std::string ReadyWhen(std::string command, const std::string& file) {
  // The command must contain READY: otherwise find gives npos and replace throws
  // std::out_of_range. Only the first occurrence is replaced, so "sleep 300 & READY; wait" becomes
  // "sleep 300 & echo > FILE; wait".
  const size_t at = command.find("READY");
  return command.replace(at, 5, "echo > " + file);
}
void AwaitFile(const std::string& file) {
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(file); })) << file;
}

// A job running on a thread of its own, as the dispatcher runs it.
class RunningJob {
 public:
  RunningJob(Runner& runner, store::Job job) : job_(std::move(job)) {
    std::promise<store::ProcessInfo> started;
    auto info = started.get_future();
    // The thread reads job_ and token_ through this, so both are declared before result_ and the
    // object must stay where it is. The promise moves into the lambda because the start callback
    // may outlast nothing else on this stack frame.
    result_ = std::async(std::launch::async, [&runner, this, p = std::move(started)]() mutable {
      return runner.Execute(base::Context::Background(), job_, token_,
                            [&p](const store::ProcessInfo& i) { p.set_value(i); });
    });
    // Blocks until Execute reports the start, so info_ is complete before a test can call Row() or
    // pgid().
    info_ = info.get();
  }
  ~RunningJob() {
    // The kill comes before the wait: most jobs here sleep for 300 s, and Execute would hold the
    // destructor that long. After Result() the future is no longer valid and there is nothing to
    // wait for.
    testing::KillGroup(pgid());
    if (result_.valid()) result_.wait();
  }

  // The run row as the dispatcher would hand it over.
  store::Run Row() const {
    store::Run run;
    run.ID = "run-" + job_.Name;
    run.JobID = job_.ID;
    run.Status = "running";
    run.PID = info_.PID;
    run.ProcessIdentity = info_.Identity;
    run.OwnerToken = token_;
    return run;
  }
  pid_t pgid() const { return static_cast<pid_t>(info_.PID); }
  const store::Job& job() const { return job_; }
  const std::string& token() const { return token_; }
  // Blocks until Execute returns. It can be called once per job, since get() empties the future.
  scheduler::ExecResult Result() { return result_.get(); }

 private:
  store::Job job_;
  std::string token_ = base::NewUUID();
  store::ProcessInfo info_;
  std::future<scheduler::ExecResult> result_;
};

// A process this runner never started.
struct Foreign {
  Foreign() {
    auto c = platform::Spawn({.path = "/bin/sleep", .argv = {"sleep", "300"}});
    EXPECT_TRUE(c.has_value());
    child = std::move(*c);
    auto st = platform::InspectPid(child.pid());
    EXPECT_TRUE(st.has_value() && st->alive);
    identity = st->identity;
  }
  bool Alive() {
    auto st = platform::InspectPid(child.pid());
    return st && st->alive;
  }
  platform::Child child;
  std::string identity;
};

TEST(ProcessControl, InspectProcessJudgesByIdentityAndTheLiveRecord) {
  Runner runner(nullptr);
  Foreign foreign;
  auto boot_id = platform::BootID();
  ASSERT_TRUE(boot_id.has_value());
  auto gone = platform::Spawn({.path = "/bin/true"});
  ASSERT_TRUE(gone.has_value());
  const int64_t gone_pid = gone->pid();
  // Waiting reaps the child, so its PID no longer names even a zombie when the cases run.
  ASSERT_TRUE(gone->Wait().has_value());
  auto ticks = platform::ReadProcStat(foreign.child.pid());
  ASSERT_TRUE(ticks.has_value());

  // A start time one tick off under the same scheme proves the PID was reused, so the run counts
  // as not alive. Under another scheme the start times cannot be compared: the process stays alive
  // but unowned.
  struct Case {
    std::string name;
    std::optional<int64_t> pid;
    std::optional<std::string> identity;
    bool alive, owned;
  } cases[] = {
      {"no pid", std::nullopt, std::nullopt, false, false},
      {"pid 0", 0, std::nullopt, false, false},
      {"process gone", gone_pid, "linux-v1:1:x", false, false},
      {"same identity", foreign.child.pid(), foreign.identity, true, true},
      {"another start time: the PID was reused", foreign.child.pid(),
       platform::FormatIdentity(ticks->start_ticks + 1, *boot_id), false, false},
      {"another scheme proves nothing", foreign.child.pid(), "darwin-v1:1700000000:5:sleep", true,
       false},
      {"no identity, not in the live record", foreign.child.pid(), "", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store::Run run;
    run.PID = c.pid;
    run.ProcessIdentity = c.identity;
    run.OwnerToken = "someone-elses-token";
    auto got = runner.InspectProcess(run);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->Alive, c.alive);
    EXPECT_EQ(got->Owned, c.owned);
  }
  EXPECT_TRUE(foreign.Alive());
}

// Ownership comes from the live record alone here, which must match both token and PID. The same
// PID under another token is still alive, but no longer owned.
TEST(ProcessControl, RunWithoutIdentityIsOwnedWhileItsTokenMapsToItsPID) {
  Runner runner(nullptr);
  RunningJob job(runner, CommandJob("live", "exec sleep 300"));
  store::Run row = job.Row();
  row.ProcessIdentity = "";  // capture failed
  auto got = runner.InspectProcess(row);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->Alive);
  EXPECT_TRUE(got->Owned);
  row.OwnerToken = "another-token";
  got = runner.InspectProcess(row);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->Owned);
}

// An ignored SIGTERM is inherited by child processes, so the second tree survives until the
// SIGKILL at the deadline. In the third the shell dies at once while its subshell stays in the
// group, which keeps StopProcess polling past the leader's end.
TEST(ProcessControl, StopEndsTheWholeGroupWithinTheGrace) {
  struct Case {
    std::string name;
    std::string command;
  } cases[] = {
      {"exits on SIGTERM", "sleep 300 & READY; wait"},
      {"tree ignores SIGTERM", "trap '' TERM; sleep 300 & sleep 300 & READY; wait"},
      {"leader exits, child ignores SIGTERM", "(trap '' TERM; READY; sleep 300) & wait"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    Runner runner(nullptr);
    store::Job job = CommandJob("tree", ReadyWhen(c.command, dir.Join("ready")));
    job.StopGraceSeconds = 1;
    RunningJob running(runner, job);
    AwaitFile(dir.Join("ready"));
    ASSERT_TRUE(GroupAlive(running.pgid()));
    auto st = runner.StopProcess(base::Context::Background(), job, running.Row());
    ASSERT_TRUE(st.has_value()) << st.error().message();
    // Done means the group is empty, not only its leader gone.
    EXPECT_FALSE(GroupAlive(running.pgid()));
    EXPECT_EQ(running.Result().ExitCode, -1);
    // Gone now: a second stop has nothing to do.
    EXPECT_TRUE(runner.StopProcess(base::Context::Background(), job, running.Row()).has_value());
  }
}

TEST(ProcessControl, StopCommandRunsWithTheRunToken) {
  testutil::TempDir dir;
  const std::string pidfile = dir.Join("pid"), tokenfile = dir.Join("token");
  Runner runner(nullptr);
  store::Job job = CommandJob("svc", fmt::format("echo $$ > {}; exec sleep 300", pidfile));
  // The stop command takes the place of SIGTERM. Its kill reaches the job because exec keeps the
  // PID that the shell wrote with $$.
  job.StopCommand =
      fmt::format("echo \"$VELLICOR_RUN_TOKEN\" > {}; kill -KILL $(cat {})", tokenfile, pidfile);
  job.StopGraceSeconds = 30;
  RunningJob running(runner, job);
  // Waits for content, not mere existence: the shell creates the file before echo writes the PID
  // into it.
  ASSERT_TRUE(Eventually([&] { return !testutil::ReadFileOrEmpty(pidfile).empty(); }));
  auto st = runner.StopProcess(base::Context::Background(), job, running.Row());
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(testutil::ReadFileOrEmpty(tokenfile), running.token() + "\n");
  EXPECT_FALSE(GroupAlive(running.pgid()));
  EXPECT_EQ(running.Result().ExitCode, -1);
}

TEST(ProcessControl, CallerGivingUpKillsAtOnce) {
  testutil::TempDir dir;
  Runner runner(nullptr);
  store::Job job =
      CommandJob("stubborn", ReadyWhen("trap '' TERM; sleep 300 & READY; wait", dir.Join("ready")));
  job.StopGraceSeconds = 60;
  RunningJob running(runner, job);
  AwaitFile(dir.Join("ready"));
  const auto began = std::chrono::steady_clock::now();
  // The group ignores SIGTERM, so once the 200 ms are over the wait between polls breaks off and
  // SIGKILL ends it.
  auto st = runner.StopProcess(base::Context::Background().WithTimeout(200ms), job, running.Row());
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_FALSE(GroupAlive(running.pgid()));
  // Far below the grace of a minute.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
}

TEST(ProcessControl, StopCommandSecretsFetchIsBoundedByTheStopDeadline) {
  testing::Identities ids;
  fakebackend::Reply hang;
  hang.hang = true;
  ids.server->On("GET", "/runners/box/secrets", hang);
  Runner runner(ids.store.get());
  // The job itself starts without secrets: its fetch is answered at once.
  testutil::TempDir dir;
  store::Job job = CommandJob(
      "slow-secrets", ReadyWhen("trap '' TERM; sleep 300 & READY; wait", dir.Join("ready")));
  RunningJob running(runner, job);
  AwaitFile(dir.Join("ready"));
  // RunningJob holds its own copy of the job, so these changes reach only StopProcess. The hanging
  // fetch uses up the 1 s grace, the stop command is then not started, and the group is killed.
  job.SecretsOrgSlug = "acme";
  job.StopCommand = "true";
  job.StopGraceSeconds = 1;
  const auto began = std::chrono::steady_clock::now();
  auto st = runner.StopProcess(base::Context::Background(), job, running.Row());
  ASSERT_TRUE(st.has_value()) << st.error().message();
  // The single request is the stop's own, which shows that the fetch was really attempted.
  EXPECT_EQ(ids.server->RequestCount(), 1u);
  EXPECT_FALSE(GroupAlive(running.pgid()));
  // Not the 45 s of a secrets fetch of its own.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
}

TEST(ProcessControl, RefusesAProcessItCannotProveAndSendsNothing) {
  Runner runner(nullptr);
  Foreign foreign;
  store::Job job = CommandJob("other", "true");
  job.StopGraceSeconds = 1;
  store::Run run;
  run.PID = foreign.child.pid();
  run.ProcessIdentity = "darwin-v1:1700000000:5:sleep";
  run.OwnerToken = "token";
  // The process is alive but neither identity nor token proves it ours, so StopProcess returns
  // before any signal; a plain sleep would die of SIGTERM.
  auto st = runner.StopProcess(base::Context::Background(), job, run);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrProcessOwnership));
  EXPECT_TRUE(foreign.Alive());
}

// After the scheme, darwin-v1 needs three parts and the others two. "1700000000:250:my:prog"
// splits into "1700000000", "250" and "my:prog", and the first two form the start.
TEST(ProcessControl, IdentitySchemes) {
  struct Case {
    std::string identity;
    bool ok;
    std::string scheme, start;
  } cases[] = {
      {"linux-v1:12345:9b0c-boot", true, "linux-v1", "12345"},
      {"darwin-v1:1700000000:250:my:prog", true, "darwin-v1", "1700000000:250"},
      {"windows-v1:99:x", true, "windows-v1", "99"},
      {"darwin-v1:1700000000:250", false, "", ""},
      {"linux-v1::boot", false, "", ""},
      {"linux-v1:123", false, "", ""},
      {"plan9-v1:1:2:3", false, "", ""},
      {"nocolon", false, "", ""},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    std::string scheme, start;
    EXPECT_EQ(IdentityStart(c.identity, &scheme, &start), c.ok) << c.identity;
    if (c.ok) {
      EXPECT_EQ(scheme, c.scheme);
      EXPECT_EQ(start, c.start);
    }
  }
  EXPECT_TRUE(IdentityProvesDifferent("linux-v1:1:b", "linux-v1:2:b"));
  // Only scheme and start are compared, so a differing last part proves nothing.
  EXPECT_FALSE(IdentityProvesDifferent("linux-v1:1:b", "linux-v1:1:c"));
  EXPECT_FALSE(IdentityProvesDifferent("darwin-v1:1:2:x", "linux-v1:2:b"));
  EXPECT_FALSE(IdentityProvesDifferent("", "linux-v1:2:b"));
}

}  // namespace
}  // namespace vellicor::executor
