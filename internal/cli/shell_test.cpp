#include "internal/cli/shell.h"

#include <gtest/gtest.h>

#include <future>

#include "internal/cli/test_session.h"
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
// draws there; the commands print into the session's string.
class ShellOnPty : public ::testing::Test {
 protected:
  void SetUp() override {
    t_.ServeJobs({Job("j1", "backup-db")});
    t_.daemon().On("GET", "/api/status", JSONReply(200, R"({"scheduler_running":true})"));
    ShellTerminal term{[this] { return tty_.NewReader(); }, tty_.NewWriter()};
    shell_ = std::async(std::launch::async, [this, term = std::move(term)]() mutable {
      return RunInteractive(t_.s(), std::move(term));
    });
    ASSERT_TRUE(Row(fmt::format("vl > /connect 127.0.0.1 {}", t_.daemon().port())));
    Key(kCtrlU, "vl >");
  }
  void TearDown() override {
    if (shell_.valid() && shell_.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      tty_.HangUp();  // ends the prompt as Ctrl-D would
    }
    if (shell_.valid()) shell_.get();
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
  TestSession t_;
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
  const std::string printed = t_.Take();
  EXPECT_TRUE(printed.ends_with("bye\n")) << printed;
  EXPECT_TRUE(tty_.WaitRaw(false));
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
  EXPECT_NE(t_.Take().find("│ scheduler       running"), std::string::npos);
}

}  // namespace
}  // namespace vellicor::cli
