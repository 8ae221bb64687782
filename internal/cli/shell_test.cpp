#include "internal/cli/shell.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <future>

#include "internal/base/files.h"
#include "internal/cli/session_testutil.h"
#include "internal/testutil/testutil.h"
#include "prompt/testing/pty_terminal.h"

namespace vellicor::cli {
namespace {

using fakebackend::JSONReply;
using tarvilo::prompt::testing::PtyTerminal;
using tarvilo::prompt::testing::VtScreen;
using testing::Job;
using testing::TestSession;

constexpr const char* kRight = "\x1b[C";
constexpr const char* kLeft = "\x1b[D";
constexpr const char* kCtrlU = "\x15";
constexpr const char* kEnter = "\r";

// The shell on a pseudo-terminal in this process: the prompt reads and
// draws there, and so do the commands.
class ShellOnPty : public ::testing::Test {
 protected:
  void SetUp() override {
    t_.ServeJobs({Job("j1", "backup-db")});
    t_.daemon().On("GET", "/api/status", JSONReply(200, R"({"scheduler_running":true})"));
    writer_ = open(tty_.slave_path().c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(writer_, 0);
    s_ = std::make_unique<Session>(
        termstyle::Output(termstyle::Profile::kNone,
                          [this](std::string_view x) { (void)base::WriteAll(writer_, x); }),
        Preferences{}, "127.0.0.1", t_.daemon().port());
    ShellTerminal term{[this] { return tty_.NewReader(); }, tty_.NewWriter()};
    shell_ = std::async(std::launch::async, [this, term = std::move(term)]() mutable {
      return RunInteractive(*s_, std::move(term));
    });
    ASSERT_TRUE(Row(fmt::format("vl > /connect 127.0.0.1 {}", t_.daemon().port())));
    Key(kCtrlU, "vl >");
  }
  void TearDown() override {
    if (shell_.valid() && shell_.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      tty_.HangUp();  // ends the prompt as Ctrl-D would
    }
    if (shell_.valid()) shell_.get();
    if (writer_ >= 0) close(writer_);
  }

  // Waits for a row of the screen to read exactly `text`.
  bool Row(std::string_view text) {
    const bool ok = tty_.WaitFor([&](const VtScreen& s) {
      for (int r = 0; r < s.rows(); ++r) {
        if (s.Row(r) == text) return true;
      }
      return false;
    });
    if (!ok) ADD_FAILURE() << "no row \"" << text << "\" in\n" << tty_.Screen().Text();
    return ok;
  }
  // One key; waits for the redraw so that no two keys share a read.
  void Key(std::string_view key, std::string_view row) {
    const size_t before = tty_.OutputSize();
    tty_.Send(key);
    EXPECT_TRUE(tty_.WaitForOutputBeyond(before));
    Row(row);
  }
  int CursorCol() { return tty_.Screen().cursor_col(); }

  PtyTerminal tty_{30, 100};
  TestSession t_;  // for its fake daemon
  int writer_ = -1;
  std::unique_ptr<Session> s_;  // everything printed goes to the terminal
  std::future<int> shell_;
};

TEST_F(ShellOnPty, RightCompletesOnlyAtTheEnd) {
  Key("/jo", "vl > /jo");
  Key(kRight, "vl > /jobs");
  Key(kCtrlU, "vl >");
  Key("/hist", "vl > /hist");
  Key(kLeft, "vl > /hist");
  Key(kLeft, "vl > /hist");
  // Two characters after the cursor: only a move.
  Key(kRight, "vl > /hist");
  EXPECT_EQ(CursorCol(), 9);
  // One: the move reaches the end, and the word completes there.
  Key(kRight, "vl > /history");
  Key(" ", "vl > /history");
  // A hint is inserted as it stands.
  Key(kRight, "vl > /history [n]");
  Key(kCtrlU, "vl >");
  Key("/quit", "vl > /quit");
  tty_.Send(kEnter);
  ASSERT_EQ(shell_.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(shell_.get(), 0);
  EXPECT_TRUE(tty_.WaitForText("bye"));
  EXPECT_TRUE(tty_.WaitRaw(false));
}

// The picker of /edit leaves the chosen job's name, quoted, in the prompt's
// line for the field and value to follow.
TEST_F(ShellOnPty, EditPickerFillsTheLine) {
  Key("/edit", "vl > /edit");
  tty_.Send(kEnter);
  ASSERT_TRUE(tty_.WaitForText("│ > backup-db"));
  Key(kEnter, "vl > /edit \"backup-db\"");
  EXPECT_EQ(CursorCol(), 23);  // after the blank that follows the name
}

TEST_F(ShellOnPty, FunctionKeysPrintBelowTheLine) {
  Key("/jo", "vl > /jo");
  const size_t before = tty_.OutputSize();
  tty_.Send("\x1b[17~");  // F6
  EXPECT_TRUE(tty_.WaitForOutputBeyond(before));
  EXPECT_TRUE(testutil::Eventually([&] { return t_.daemon().RequestCount() >= 3; }));
  Row("Jobs (1)");
  Row("vl > /jo");  // the input is kept
}

TEST_F(ShellOnPty, LinesRunAndAreRemembered) {
  Key("/status", "vl > /status");
  Key(kEnter, "vl >");
  Key("   ", "vl >");  // blanks: not recorded
  Key(kEnter, "vl >");
  Key("/q", "vl > /q");
  tty_.Send(kEnter);
  ASSERT_EQ(shell_.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(shell_.get(), 0);
  const std::string history = testutil::ReadFileOrEmpty(HistoryFilePath());
  EXPECT_TRUE(history.ends_with("/status\n")) << history;
  EXPECT_EQ(history.find("/q\n"), std::string::npos) << history;
  EXPECT_TRUE(tty_.WaitForText("│ scheduler       running"));
}

// One entered line, one entry: a pasted line with line feeds would come
// back as several, so it is left out of the file.
TEST(History, AMultiLineEntryIsLeftOut) {
  testutil::TempDir dir;
  const std::string path = dir.Join("cli_history");
  AppendHistory(path, "/version");
  AppendHistory(path, "/version\n/status");
  AppendHistory(path, "/jobs\r\n/quit");
  AppendHistory(path, "/history 5");
  EXPECT_EQ(testutil::ReadFileOrEmpty(path), "/version\n/history 5\n");
  EXPECT_EQ(LoadHistory(path), (std::vector<std::string>{"/version", "/history 5"}));
}

// In the interactive prompt an interrupt at a question cancels it; the
// reader is ready for the next question.
TEST(LineReaderInterrupt, AnInterruptCancelsTheQuestion) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  base::UniqueFd r(fds[0]), w(fds[1]);
  LineReader input(r.get());
  input.set_interrupt_cancels(true);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction before {};
  sigaction(SIGINT, &ignore, &before);
  auto waiting = std::async(std::launch::async, [&] {
    std::string line;
    return input.Next(&line);
  });
  // The interrupt may come before the reader waits: it is sent again until
  // the question ends.
  while (waiting.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    kill(getpid(), SIGINT);
  }
  EXPECT_EQ(waiting.get(), LineReader::Status::kInterrupted);
  ASSERT_TRUE(base::WriteAll(w.get(), "answer\n").has_value());
  std::string line;
  EXPECT_EQ(input.Next(&line), LineReader::Status::kLine);
  EXPECT_EQ(line, "answer");
  // The handler from before the question is back.
  struct sigaction now {};
  sigaction(SIGINT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  sigaction(SIGINT, &before, nullptr);
}

}  // namespace
}  // namespace vellicor::cli
