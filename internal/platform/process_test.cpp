/*
 * Checks the process probes against the test process itself and against short-lived children it
 * starts and ends. ParseProcStat also gets hand-written records, so odd command names and broken
 * text need no real process behind them. Several tests control exactly when a child is reaped,
 * because a zombie, a freed PID and a group that has outlived its leader must be told apart.
 * Effects that take hold asynchronously are polled with a bound instead of being expected at once.
 */
#include "internal/platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "internal/base/random.h"
#include "internal/base/text.h"
#include "internal/platform/spawn.h"

namespace vellicor::platform {
namespace {

// A command name may itself hold spaces and parentheses, so only the last ')' of the record can
// end it: "a) b (c) d)" must come back whole, with the state read after it.
TEST(ProcStat, ParsesFieldsPastAnyCommandName) {
  // Fields 4..22 after the name: ppid pgrp session tty tpgid flags minflt
  // cminflt majflt cmajflt utime stime cutime cstime priority nice threads
  // itrealvalue starttime.
  const std::string tail = " 1 42 41 34817 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 987654 1234 56";
  struct Case {
    std::string name;
    std::string comm;
    char state;
  } cases[] = {
      {"plain", "sleep", 'S'},
      {"spaces", "my prog name", 'R'},
      {"parens", "a) b (c) d)", 'S'},
      {"empty", "", 'Z'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = ParseProcStat("4242 (" + c.comm + ") " + std::string(1, c.state) + tail + "\n");
    ASSERT_TRUE(st.has_value()) << st.error().message();
    EXPECT_EQ(st->comm, c.comm);
    EXPECT_EQ(st->state, c.state);
    EXPECT_EQ(st->ppid, 1);
    EXPECT_EQ(st->pgrp, 42);
    EXPECT_EQ(st->session, 41);
    // 34817 is 0x8801: major 136, minor 1.
    EXPECT_EQ(st->tty_nr, 34817);  // /dev/pts/1
    EXPECT_EQ(st->start_ticks, 987654u);
    EXPECT_EQ(st->flags, 4194560u);
    EXPECT_FALSE(IsKernelThread(*st));
  }
}

// The bit that counts is PF_KTHREAD, 0x200000: 69238880 is 0x4208060 and has it, while the 4194560
// of the test above is 0x400100 and has not.
TEST(ProcStat, KernelThreadsAreToldByTheirFlags) {
  // kworker's record: PF_KTHREAD among its flags, no process group.
  auto st = ParseProcStat(
      "77 (kworker/0:1-events) I 2 0 0 0 -1 69238880 0 0 0 0 0 9 0 0 20 0 1 0 130 0 0\n");
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_TRUE(IsKernelThread(*st));
  auto own = ReadProcStat(getpid());
  ASSERT_TRUE(own.has_value()) << own.error().message();
  EXPECT_FALSE(IsKernelThread(*own));
}

TEST(ProcStat, RefusesMalformedText) {
  // Puts a letter where the parent PID belongs; the other texts are empty, lack the parentheses or
  // stop after the process group.
  const std::string bad_number = "4242 (x) S x 42 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 5";
  for (std::string text : {std::string(), std::string("4242 sleep S 1 2 3"),
                           std::string("4242 (sleep) S 1 42"), bad_number}) {
    EXPECT_FALSE(ParseProcStat(text).has_value()) << text;
  }
}

TEST(ProcessIdentity, OwnProcessIsAliveWithStableLinuxIdentity) {
  auto a = InspectPid(getpid());
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_TRUE(a->alive);
  EXPECT_TRUE(base::HasPrefix(a->identity, "linux-v1:")) << a->identity;
  auto boot_id = BootID();
  ASSERT_TRUE(boot_id.has_value());
  EXPECT_TRUE(base::HasSuffix(a->identity, ":" + *boot_id));
  EXPECT_EQ(a->pgrp, getpgrp());
  // A second look must give the same text, so nothing that changes during a process's life may
  // enter the identity.
  auto b = InspectPid(getpid());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(a->identity, b->identity);
}

TEST(ProcessIdentity, OwnExecutableIsTheRunningTestBinary) {
  const std::string& exe = OwnExecutable();
  ASSERT_FALSE(exe.empty());
  EXPECT_EQ(exe.front(), '/');
  struct stat by_path {
  }, by_proc{};
  ASSERT_EQ(stat(exe.c_str(), &by_path), 0);
  ASSERT_EQ(stat("/proc/self/exe", &by_proc), 0);
  EXPECT_EQ(by_path.st_ino, by_proc.st_ino);
  // Compares addresses, not text: each call must hand back the same stored string.
  EXPECT_EQ(&exe, &OwnExecutable());
}

TEST(ProcessIdentity, BootTimeLiesBeforeThisProcessStarted) {
  auto boot = BootTime();
  ASSERT_TRUE(boot.has_value()) << boot.error().message();
  auto st = ReadProcStat(getpid());
  ASSERT_TRUE(st.has_value());
  // The start is counted in clock ticks since boot: at 100 ticks a second, 987654 ticks are 9876
  // whole seconds. The division drops the fraction, and the boot time is in whole seconds too,
  // hence the second of slack below.
  const int64_t started =
      boot->Unix() + static_cast<int64_t>(st->start_ticks) / sysconf(_SC_CLK_TCK);
  const int64_t now = base::Time::Now().Unix();
  EXPECT_GT(boot->Unix(), 946684800);  // after 2000
  EXPECT_LE(started, now + 1);
  EXPECT_GE(started, now - 3600);  // this test process started within the hour
}

TEST(ProcessIdentity, ExitedAndZombieProcessesCountAsGone) {
  auto child = Spawn({.path = "/bin/true"});
  ASSERT_TRUE(child.has_value()) << child.error().message();
  const pid_t pid = child->pid();
  // Wait for the exit without reaping: the child is a zombie now.
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
  auto zombie = InspectPid(pid);
  ASSERT_TRUE(zombie.has_value()) << zombie.error().message();
  EXPECT_FALSE(zombie->alive);
  EXPECT_TRUE(zombie->identity.empty());
  // Reaps the zombie that WNOWAIT left in place, so the next look finds no process at all. Both
  // cases are a successful answer with `alive` false, not an error.
  ASSERT_TRUE(child->Wait().has_value());
  auto gone = InspectPid(pid);
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(gone->alive);
}

TEST(ProcessIdentity, ProbeTellsNotPermittedFromNoSuchProcess) {
  // Another user's process: a child dropped to nobody probes its parent.
  const pid_t parent = getpid();
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes first: once the user ID is dropped, the process may no longer change its
    // group.
    if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(10);
    auto probe = ProbeProcess(parent);
    // The exit code carries the verdict to the parent: 0 for the expected answer, 10 for a failed
    // drop, 11 for a failed probe, 12 for a different answer. _exit keeps the forked copy from
    // running on into the other tests or flushing buffers it shares with the parent.
    _exit(!probe ? 11 : *probe == Probe::kNotPermitted ? 0 : 12);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  auto child = Spawn({.path = "/bin/true"});
  ASSERT_TRUE(child.has_value());
  const pid_t gone = child->pid();
  // A zombie still holds its PID, so the child must be reaped before the probe can find nothing.
  ASSERT_TRUE(child->Wait().has_value());
  auto probe = ProbeProcess(gone);
  ASSERT_TRUE(probe.has_value());
  EXPECT_EQ(*probe, Probe::kNoSuchProcess);
}

TEST(ProcessIdentity, RefusesTargetsThatAddressGroupsOrEverything) {
  // kill(2) takes 0 as the caller's own group, -1 as everything it may signal and -5 as group 5;
  // none of them names a single process.
  for (pid_t pid : {0, -1, -5}) {
    auto probe = ProbeProcess(pid);
    ASSERT_FALSE(probe.has_value()) << pid;
    EXPECT_EQ(base::ErrnoOf(probe.error()), EINVAL);
  }
  // Group 0 is our own group, 1 and -1 address init or everyone: none may
  // be signalled, and neither may our own group by number.
  for (pid_t pgid : {0, 1, -1, getpgrp()}) {
    // Signal 0 delivers nothing, so a missing refusal fails the test without killing the test run.
    auto st = SignalProcessGroup(pgid, 0);
    ASSERT_FALSE(st.has_value()) << pgid;
    EXPECT_EQ(base::ErrnoOf(st.error()), EINVAL);
  }
}

TEST(ProcessGroup, AliveWhileAnyMemberLivesAndNotAfterKill) {
  // The leader exits at once, leaving a background child in its group.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto child = Spawn({.path = "/bin/sh",
                      .argv = {"/bin/sh", "-c", "sleep 30 & echo started"},
                      .stdout_fd = fds[1]});
  // With this copy left open, a shell that died without writing would leave the read below blocked
  // instead of at end of file.
  close(fds[1]);
  ASSERT_TRUE(child.has_value()) << child.error().message();
  const pid_t pgid = child->pid();
  char buf[16];
  ASSERT_GT(read(fds[0], buf, sizeof buf), 0);
  close(fds[0]);
  auto status = child->Wait();
  ASSERT_TRUE(status.has_value());
  // The leader is reaped by now, yet its number still names the group, because the background
  // sleep belongs to it.
  auto alive = ProcessGroupAlive(pgid);
  ASSERT_TRUE(alive.has_value());
  EXPECT_TRUE(*alive);

  // Sent by group number, since Child::SignalGroup refuses once the leader is reaped.
  ASSERT_TRUE(SignalProcessGroup(pgid, SIGKILL).has_value());
  bool empty = false;
  // The kill takes effect some time after the call returns; 400 rounds of 5 ms allow it about two
  // seconds.
  for (int i = 0; i < 400 && !empty; ++i) {
    auto again = ProcessGroupAlive(pgid);
    ASSERT_TRUE(again.has_value());
    empty = !*again;
    if (!empty) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(empty);
}

TEST(FindProcessesWithEnv, MatchesWholeEntriesOfLiveCandidatesOnly) {
  // The fresh UUID keeps processes of other test runs from matching.
  const std::string mark = "VELLICOR_TEST_MARK=" + base::NewUUID();
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", mark};
  auto child = Spawn({.path = "/bin/sleep", .argv = {"sleep", "30"}, .env = env});
  ASSERT_TRUE(child.has_value());
  const pid_t pid = child->pid();
  // Five seconds of slack, as a start time derived from ticks and boot time is coarser than the
  // clock read here.
  const base::Time since = base::Time::Now() - std::chrono::seconds(5);
  auto recent = [&since](pid_t, const ProcStat& st) {
    auto started = StartTime(st);
    return started.has_value() && since < *started;
  };
  // Until the child has exec'd, its environment is still ours, without
  // the mark.
  auto found = FindProcessesWithEnv(mark, recent);
  // Ends at the first match, at an error, which the assertion below reports, or after about two
  // seconds.
  for (int i = 0; i < 400 && found && found->empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    found = FindProcessesWithEnv(mark, recent);
  }
  ASSERT_TRUE(found.has_value()) << found.error().message();
  EXPECT_EQ(*found, std::vector<pid_t>{pid});
  // A part of an entry is no match, nor is a process the candidate rule
  // turns away.
  found = FindProcessesWithEnv(mark.substr(0, mark.size() - 1), recent);
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->empty());
  found = FindProcessesWithEnv(mark, [](pid_t, const ProcStat&) { return false; });
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->empty());
  // Without the kill, Wait would last until the sleep ends by itself. Once reaped, the child has
  // no environment left to search.
  child->SignalGroup(SIGKILL);
  ASSERT_TRUE(child->Wait().has_value());
  found = FindProcessesWithEnv(mark, recent);
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->empty());
}

}  // namespace
}  // namespace vellicor::platform
