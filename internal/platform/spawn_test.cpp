/*
 * Starts real programs such as sh and sleep and judges the spawn rules by what they print, how
 * they end and what the kernel reports about their groups. Output travels through a pipe that
 * RunCaptured drains to its end before it collects the exit status. ExpectCleanChild is shared by
 * two tests, one before and one after the open-file limit is raised, so both ways of starting a
 * child face the same checks.
 */
#include "internal/platform/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/platform/process.h"
#include "internal/testutil/testutil.h"

namespace vellicor::platform {
namespace {

// Runs the options with stdout captured; returns (output, exit status).
struct Ran {
  std::string out;
  ExitStatus status;
};
Ran RunCaptured(SpawnOptions options) {
  int fds[2];
  EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
  options.stdout_fd = fds[1];
  auto child = Spawn(options);
  // The child holds its own copy of the write end by now. If this one stayed open, the read loop
  // below would never see end of file and would hang.
  close(fds[1]);
  Ran ran;
  if (!child) {
    ADD_FAILURE() << child.error().message();
    close(fds[0]);
    return ran;
  }
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) ran.out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  // Waiting comes after draining: a child that writes more than the pipe holds blocks until
  // someone reads, so the reverse order could deadlock.
  auto st = child->Wait();
  EXPECT_TRUE(st.has_value());
  if (st) ran.status = *st;
  return ran;
}

// Finds one field of /proc/self/status text. For "SigIgn:\t0000" the name and colon take 7
// characters, and trimming removes the tab. A missing field gives "", which fails the comparison
// with sixteen zeros.
std::string StatusField(const std::string& status_text, const std::string& field) {
  for (const std::string& line : base::Split(status_text, '\n')) {
    if (base::HasPrefix(line, field + ":"))
      return std::string(base::TrimSpace(line.substr(field.size() + 1)));
  }
  return "";
}

TEST(DedupEnv, LaterEntryWins) {
  // The third case fixes the order as well: A=3 stands where the last A was, after B=2. An empty
  // value (X=) is kept, while an empty name (=bad) is dropped like an entry without "=".
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> want;
  } cases[] = {
      {{}, {}},
      {{"A=1", "B=2"}, {"A=1", "B=2"}},
      {{"A=1", "B=2", "A=3"}, {"B=2", "A=3"}},
      {{"PATH=/bin", "X=", "PATH=/secret"}, {"X=", "PATH=/secret"}},
      {{"NOEQUALS", "=bad", "A=x=y"}, {"A=x=y"}},
  };
  for (const Case& c : cases) EXPECT_EQ(DedupEnv(c.in), c.want);
}

// The properties every child has, checked once through posix_spawn and once
// through the path that restores the open-file limit.
void ExpectCleanChild() {
  // A descriptor the daemon forgot to mark close-on-exec, and a listener.
  const int leaked = dup(STDERR_FILENO);
  // The probe needs a number above 2, since the child has descriptors 0-2 of its own and a lower
  // one would always be found.
  ASSERT_GE(leaked, 3);
  ASSERT_EQ(fcntl(leaked, F_SETFD, 0), 0);
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  // A blocked signal in the spawning thread.
  sigset_t usr1, old;
  // A signal mask survives exec, so without a reset the child would show a nonzero SigBlk.
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, &old), 0);

  // Descriptors, ignored signals and the mask pass from sh to the programs it runs, so the status
  // that cat prints for itself also shows what sh was started with.
  const std::string script = fmt::format(
      "test -e /proc/self/fd/{} && echo leaked; test -e /proc/self/fd/{} && echo listener; "
      "cat /proc/self/status; echo A=$A; echo dir=$(pwd)",
      leaked, listener);
  testutil::TempDir dir;
  Ran ran = RunCaptured({.path = "/bin/sh",
                         .argv = {"/bin/sh", "-c", script},
                         .env = std::vector<std::string>{"A=1", "PATH=/usr/bin:/bin", "A=2"},
                         .dir = dir.path()});
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  close(leaked);
  close(listener);

  // Guards the two searches below, which would also succeed on the empty output of a child that
  // never started.
  EXPECT_TRUE(ran.status.exited);
  EXPECT_EQ(ran.out.find("leaked"), std::string::npos) << ran.out;
  EXPECT_EQ(ran.out.find("listener"), std::string::npos) << ran.out;
  // The test process ignores SIGPIPE; the child must not.
  EXPECT_EQ(StatusField(ran.out, "SigIgn"), "0000000000000000");
  EXPECT_EQ(StatusField(ran.out, "SigBlk"), "0000000000000000");
  EXPECT_NE(ran.out.find("A=2\n"), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find("dir=" + dir.path() + "\n"), std::string::npos) << ran.out;
}

TEST(Spawn, ChildInheritsNoDescriptorsSignalsOrDuplicateEnv) { ExpectCleanChild(); }

TEST(Spawn, ChildLeadsNewGroupOrSession) {
  for (bool session : {false, true}) {
    SCOPED_TRACE(session ? "session" : "group");
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    // The exec keeps the PID and leaves a single process, so the signal sent later ends the very
    // child that Wait reports on.
    auto child = Spawn({.path = "/bin/sh",
                        .argv = {"/bin/sh", "-c", "echo ready; exec sleep 30"},
                        .stdout_fd = fds[1],
                        .new_session = session});
    close(fds[1]);
    ASSERT_TRUE(child.has_value()) << child.error().message();
    char buf[8];
    // Blocks until the shell has printed "ready", so the group and session are looked up on a
    // running program.
    ASSERT_GT(read(fds[0], buf, sizeof buf), 0);
    close(fds[0]);
    EXPECT_EQ(getpgid(child->pid()), child->pid());
    EXPECT_EQ(getsid(child->pid()) == child->pid(), session);
    EXPECT_TRUE(child->SignalGroup(SIGKILL));
    auto st = child->Wait();
    ASSERT_TRUE(st.has_value());
    EXPECT_FALSE(st->exited);
    EXPECT_EQ(st->signal, SIGKILL);
    // Reaped: the PID may be reused by now, so nothing is sent any more.
    EXPECT_FALSE(child->SignalGroup(SIGKILL));
  }
}

TEST(Spawn, ReportsExitCodesAndStartFailures) {
  Ran ran = RunCaptured({.path = "/bin/sh", .argv = {"/bin/sh", "-c", "exit 3"}});
  EXPECT_TRUE(ran.status.exited);
  EXPECT_EQ(ran.status.code, 3);

  // A program that cannot be executed must surface as an error from Spawn itself, with its errno,
  // and not as a child that exits with some code.
  auto missing = Spawn({.path = "/nonexistent/program"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(base::ErrnoOf(missing.error()), ENOENT);

  auto unsearched = Spawn({.path = "no-such-program-anywhere", .search_path = true});
  ASSERT_FALSE(unsearched.has_value());

  Ran searched = RunCaptured({.path = "sh", .argv = {"sh", "-c", "echo hi"}, .search_path = true});
  EXPECT_EQ(searched.out, "hi\n");
}

TEST(Spawn, DestroyingAnUnwaitedChildKillsItsGroup) {
  pid_t pgid = 0;
  {
    auto child = Spawn({.path = "/bin/sleep", .argv = {"sleep", "30"}});
    ASSERT_TRUE(child.has_value());
    // The child leads its own group, so its PID is also the group's id and can be looked up after
    // the handle is gone.
    pgid = child->pid();
  }
  auto alive = ProcessGroupAlive(pgid);
  ASSERT_TRUE(alive.has_value());
  EXPECT_FALSE(*alive);
}

TEST(Spawn, ReleasedChildOutlivesItsHandle) {
  pid_t pid = 0;
  {
    auto child = Spawn({.path = "/bin/sleep", .argv = {"sleep", "30"}, .new_session = true});
    ASSERT_TRUE(child.has_value());
    pid = child->Release();
    EXPECT_FALSE(child->valid());
  }
  auto alive = ProcessGroupAlive(pid);
  ASSERT_TRUE(alive.has_value());
  EXPECT_TRUE(*alive);
  // After Release no handle reaps this child, yet the test process is still its parent, so the
  // test has to kill it and collect it with waitpid itself.
  ASSERT_TRUE(SignalProcessGroup(pid, SIGKILL).has_value());
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
}

// Runs last in its process when the binary runs whole: from here on every
// spawn of this process restores the limit, a path the other tests then
// exercise too.
TEST(Spawn, ChildrenGetTheOriginalOpenFileLimit) {
  rlimit rl{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max <= 256) GTEST_SKIP() << "hard limit too low";
  // Start from a soft limit below the hard one so that there is something to raise.
  if (ChildOpenFileLimit() == std::nullopt) {
    // Only the soft limit changes; rlim_max keeps the value just read. With a hard limit of 4096,
    // the soft limit drops to 256, the raise brings it to 4096, and the child must print 256.
    rl.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
  }
  auto raised = RaiseOpenFileLimit();
  ASSERT_TRUE(raised.has_value()) << raised.error().message();
  const std::optional<rlim_t> original = ChildOpenFileLimit();
  ASSERT_TRUE(original.has_value());
  EXPECT_GT(*raised, *original);

  Ran ran = RunCaptured({.path = "/bin/sh", .argv = {"/bin/sh", "-c", "ulimit -Sn"}});
  EXPECT_EQ(ran.out, fmt::format("{}\n", *original));

  // That path keeps every other promise too.
  ExpectCleanChild();
  auto missing = Spawn({.path = "/nonexistent/program"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(base::ErrnoOf(missing.error()), ENOENT);
  // With no further operands, $0 is the shell's argv[0], so this shows that the name given is
  // passed on and not the path found for it.
  Ran searched = RunCaptured({.path = "sh", .argv = {"sh", "-c", "echo $0"}, .search_path = true});
  EXPECT_EQ(searched.out, "sh\n");
}

}  // namespace
}  // namespace vellicor::platform
