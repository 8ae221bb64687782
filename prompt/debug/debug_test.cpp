// The debug switches are read once when a program starts, and a failed
// assertion or an ending signal ends the program, so these tests run a small
// helper program in a pseudo-terminal of their own.
#include "prompt/debug/debug.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/testutil/testutil.h"
#include "prompt/testing/pty_terminal.h"

extern char** environ;

namespace tarvilo::prompt::debug {
namespace {

using testing::PtyTerminal;
using testing::VtScreen;
using vellicor::testutil::TempDir;

// The helper program running in `dir` with extra environment variables; its
// standard output and error go to files in `dir`.
class Probe {
 public:
  // Starts the helper with `dir` as its working directory, which is where a log file would appear.
  // The strings and pointer arrays are complete before the fork, so the child has only system
  // calls to make. argv and envp point into argv_s and env_s, which must not change once the
  // pointers are taken.
  Probe(const std::string& dir, std::vector<std::string> args, std::vector<std::string> env)
      : dir_(dir) {
    std::vector<std::string> argv_s = {TARVILO_PROMPT_PROBE};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<std::string> env_s;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string v = *e;
      // Inherited switches are dropped, so the environment of the test run cannot turn logging or
      // assertions on; only `env` can.
      if (v.rfind("TARVILO_", 0) != 0) env_s.push_back(v);
    }
    env_s.insert(env_s.end(), env.begin(), env.end());
    std::vector<char*> argv, envp;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string out = dir + "/stdout", err = dir + "/stderr";
    pid_ = ::fork();
    if (pid_ == 0) {
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // Any failed step ends the child with 127, a status no test here expects. _exit keeps it
      // from running the exit handlers and flushing the stdio buffers copied from the test
      // process.
      if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0 || ::chdir(dir.c_str()) != 0) {
        ::_exit(127);
      }
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
  }

  ~Probe() {
    // Cleans up when a test stops early, leaving neither a running helper nor a zombie. After a
    // failed fork pid_ is -1, and kill with -1 would signal every process it may reach, hence the
    // check.
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }

  // The wait status.
  int Wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Once reaped, the pid may be given to another process, so the destructor must no longer
    // signal it.
    waited_ = true;
    return status;
  }

  // Read this after Wait; until the helper ends, the file may still grow.
  std::string Stdout() const { return vellicor::testutil::ReadFileOrEmpty(dir_ + "/stdout"); }
  std::string Stderr() const { return vellicor::testutil::ReadFileOrEmpty(dir_ + "/stderr"); }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  bool waited_ = false;
};

// Tests that send keys or signals wait for this first, so that the input does not arrive before
// the prompt is up.
bool ShowsPrompt(PtyTerminal& tty) {
  return tty.WaitFor([](const VtScreen& s) { return s.Row(0) == ">" && s.cursor_visible(); });
}

// Raw mode clears ICANON, so a set flag shows that line-wise input was put back.
bool Canonical(PtyTerminal& tty) { return (tty.Attributes().c_lflag & ICANON) != 0; }

TEST(DebugLog, SwitchedOnWritesOwnerOnlyLines) {
  TempDir dir;
  PtyTerminal tty;
  Probe probe(dir.path(), {"run", tty.slave_path()}, {"TARVILO_ENABLE_LOG=1"});
  ASSERT_TRUE(ShowsPrompt(tty));
  // This byte is Ctrl-D; on the empty input line it ends the prompt, and the helper exits
  // normally.
  tty.Send("\x04");
  const int status = probe.Wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  const std::string log = dir.Join("tarvilo.log");
  struct stat st {};
  // lstat looks at the entry itself, so a link would not pass with its target's mode.
  ASSERT_EQ(::lstat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(log);
  std::string first;
  std::getline(in, first);
  // Source location, then the message.
  EXPECT_NE(first.find("prompt.cpp:"), std::string::npos) << first;
  EXPECT_TRUE(first.ends_with(": start prompt")) << first;
  std::stringstream rest;
  // The first line is already consumed, so both messages must come later; their order is not
  // checked.
  rest << in.rdbuf();
  EXPECT_NE(rest.str().find(": start reading buffer\n"), std::string::npos) << rest.str();
  EXPECT_NE(rest.str().find(": stop reading buffer\n"), std::string::npos) << rest.str();
}

TEST(DebugLog, OnlyTrueOrOneSwitchesItOn) {
  TempDir dir;
  PtyTerminal tty;
  Probe probe(dir.path(), {"run", tty.slave_path()}, {"TARVILO_ENABLE_LOG=yes"});
  ASSERT_TRUE(ShowsPrompt(tty));
  tty.Send("\x04");
  ASSERT_TRUE(WIFEXITED(probe.Wait()));
  // The file must not exist at all: opening the log creates it even before a line is written.
  EXPECT_NE(::access(dir.Join("tarvilo.log").c_str(), F_OK), 0);
}

TEST(DebugLog, NeverWritesThroughASymbolicLink) {
  TempDir dir;
  const std::string target = dir.Join("elsewhere");
  vellicor::testutil::WriteFileOrDie(target, "keep\n");
  // With the link in place O_NOFOLLOW makes the open fail, so the helper runs on without a log and
  // still exits with 0.
  ASSERT_EQ(::symlink(target.c_str(), dir.Join("tarvilo.log").c_str()), 0);
  PtyTerminal tty;
  Probe probe(dir.path(), {"run", tty.slave_path()}, {"TARVILO_ENABLE_LOG=true"});
  ASSERT_TRUE(ShowsPrompt(tty));
  tty.Send("\x04");
  const int status = probe.Wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(vellicor::testutil::ReadFileOrEmpty(target), "keep\n");
}

TEST(DebugAssert, SwitchedOnStopsTheProgramWithTheTerminalRestored) {
  TempDir dir;
  PtyTerminal tty;
  Probe probe(dir.path(), {"assert-raw", tty.slave_path()},
              {"TARVILO_ENABLE_ASSERT=true", "TARVILO_ENABLE_LOG=1"});
  const int status = probe.Wait();
  // abort ends the process by a signal, so there is no exit status to check.
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  EXPECT_NE(probe.Stderr().find("probe failure"), std::string::npos) << probe.Stderr();
  // The same mode prints "continued" when assertions are off; empty output shows that the code
  // after the assertion did not run.
  EXPECT_EQ(probe.Stdout(), "");
  EXPECT_TRUE(Canonical(tty)) << "the terminal was left raw";
  EXPECT_NE(
      vellicor::testutil::ReadFileOrEmpty(dir.Join("tarvilo.log")).find(": [ASSERT] probe failure"),
      std::string::npos);
}

TEST(DebugAssert, SwitchedOffLogsAndGoesOn) {
  TempDir dir;
  PtyTerminal tty;
  Probe probe(dir.path(), {"assert-raw", tty.slave_path()}, {"TARVILO_ENABLE_LOG=1"});
  const int status = probe.Wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(probe.Stdout(), "continued\n");
  const std::string log = vellicor::testutil::ReadFileOrEmpty(dir.Join("tarvilo.log"));
  // The location names the caller's file, because a default source_location argument is evaluated
  // where the call stands.
  EXPECT_NE(log.find("prompt_probe.cpp:"), std::string::npos) << log;
  EXPECT_NE(log.find(": [ASSERT] probe failure\n"), std::string::npos) << log;
}

TEST(PromptSignals, EndTheProgramAfterRestoringTheTerminal) {
  struct Case {
    int signal;
    int status;
  };
  // The signals become ordinary exits, 0 for SIGINT and SIGQUIT and 1 for SIGTERM, so WIFEXITED
  // has to hold. Each round has its own directory, terminal and helper.
  for (const Case& c : {Case{SIGINT, 0}, Case{SIGQUIT, 0}, Case{SIGTERM, 1}}) {
    SCOPED_TRACE(c.signal);
    TempDir dir;
    PtyTerminal tty;
    Probe probe(dir.path(), {"run", tty.slave_path()}, {});
    ASSERT_TRUE(ShowsPrompt(tty));
    tty.Send("typed");
    // The text must be drawn before the signal arrives, or the screen check at the end could fail.
    ASSERT_TRUE(tty.WaitFor([](const VtScreen& s) { return s.Row(0) == "> typed"; }));
    ASSERT_EQ(::kill(probe.pid(), c.signal), 0);
    const int status = probe.Wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), c.status);
    EXPECT_TRUE(Canonical(tty));
    // The input stays on the screen and the cursor is below it.
    EXPECT_TRUE(tty.WaitFor([](const VtScreen& s) {
      return s.Row(0) == "> typed" && s.cursor_row() == 1 && s.cursor_col() == 0;
    }));
    EXPECT_EQ(probe.Stdout(), "");
  }
}

TEST(DebugMessage, Texts) {
  struct Named {
    std::string String() const { return "named"; }
  };
  EXPECT_EQ(detail::MessageText("plain"), "plain");
  EXPECT_EQ(detail::MessageText(std::string("owned")), "owned");
  // The function is called and its result goes through MessageText again.
  EXPECT_EQ(detail::MessageText([] { return std::string("lazy"); }), "lazy");
  EXPECT_EQ(detail::MessageText(Named{}), "named");
  EXPECT_EQ(detail::MessageText(std::make_error_code(std::errc::io_error)),
            std::make_error_code(std::errc::io_error).message());
  EXPECT_EQ(detail::MessageText(true), "unexpected type, true");
  // The type name from typeid differs between compilers, so only the prefix and the value are
  // checked.
  EXPECT_TRUE(detail::MessageText(42).starts_with("unexpected type, "));
  EXPECT_NE(detail::MessageText(42).find("42"), std::string::npos);
}

}  // namespace
}  // namespace tarvilo::prompt::debug
