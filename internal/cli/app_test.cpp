/*
 * Checks argument parsing, the usage text, pipe detection and the non-interactive runner. The
 * runner tests use commands that are answered without a daemon, such as /export, /import, the quit
 * words and an unknown name, and compare both the exit status and the text collected by
 * TestSession. RunPiped supplies input through a real pipe, with a thread at its writing end.
 */
#include "internal/cli/app.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "internal/base/files.h"
#include "internal/cli/session_testutil.h"

namespace vellicor::cli {
namespace {

using testing::TestSession;

TEST(Args, Parse) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> commands;
    bool help;
  };
  const Case cases[] = {
      {{}, {}, false},
      {{"-h", "-c", "/jobs"}, {"/jobs"}, true},
      {{"-c", "/jobs", "--help"}, {"/jobs"}, true},
      {{"-help"}, {}, true},
      {{"-c"}, {}, false},
      {{"-c="}, {""}, false},
      {{"-c", "/status", "-c", "/quit", "--cmd", "/jobs"}, {"/status", "/quit", "/jobs"}, false},
      {{"--cmd=/run backup", "-c=/history 5"}, {"/run backup", "/history 5"}, false},
      {{"--port", "9000"}, {}, false},
      {{"--host", "-c", "-c", "/jobs"}, {"/jobs"}, false},  // the host flag takes the next argument
      {{"--port=9000", "stray", "-x"}, {}, false},
  };
  for (const Case& tc : cases) {
    const CLIArgs got = ParseCLIArgs(tc.args);
    EXPECT_EQ(got.commands, tc.commands);
    EXPECT_EQ(got.help, tc.help);
  }
}

TEST(Args, UsageNamesTheFlagsAndVariables) {
  const std::string_view usage = UsageText();
  // Only these fragments are required, so the rest of the wording may change freely.
  for (const char* must :
       {"USAGE:", "INTERACTIVE MODE:", "FLAGS:", "ENVIRONMENT VARIABLES:", "--host=HOST",
        "-port PORT", "VELLICOR_HOST", "VELLICOR_PORT", "127.0.0.1", "7654"}) {
    EXPECT_NE(usage.find(must), std::string_view::npos) << must;
  }
}

// Feeds `input` through a pipe to RunNonInteractive.
int RunPiped(Session& s, std::string input) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  base::UniqueFd read_end(fds[0]);
  // The thread is needed because a pipe holds a limited amount: writing the 1 MiB line before
  // reading starts would block forever. It also owns the write end, and closing it is what gives
  // the reader its end of input.
  std::thread writer([fd = fds[1], input = std::move(input)] {
    (void)base::WriteAll(fd, input);  // may stop early when the reader quits
    close(fd);
  });
  int status;
  {
    LineReader input(read_end.get());
    s.input = &input;
    status = RunNonInteractive(s, {});
    // The reader dies with this block, so the session must not keep its address.
    s.input = nullptr;
  }
  // This has to come before the join, which would otherwise wait for a writer stuck on a full
  // pipe.
  read_end.Reset();  // unblocks a writer the reader no longer listens to
  writer.join();
  return status;
}

TEST(NonInteractive, CommandListStopsAtQuit) {
  TestSession t;
  // The blank entry is skipped and /QUIT matches in any case, so /nope is not reached and the
  // status stays 0. Below, /nope runs before /q and makes it 1.
  EXPECT_EQ(RunNonInteractive(t.s(), {"/export a", "  ", "/QUIT", "/nope"}), 0);
  EXPECT_EQ(t.Take(), "/export is not yet supported by this daemon.\n");
  EXPECT_EQ(RunNonInteractive(t.s(), {"/nope", "/q"}), 1);
}

TEST(NonInteractive, PipedLinesRunInOrder) {
  TestSession t;
  const int status = RunPiped(t.s(), "  \n/export a\r\n\t\n/import b\n/exit\n/nope\n");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(t.Take(),
            "/export is not yet supported by this daemon.\n"
            "/import is not yet supported by this daemon.\n");
}

TEST(NonInteractive, LastLineNeedsNoNewline) {
  TestSession t;
  EXPECT_EQ(RunPiped(t.s(), "/export a\n/nope"), 1);
  EXPECT_EQ(t.Take(),
            "/export is not yet supported by this daemon.\n"
            "Unknown command: /nope  (type /help)\n");
}

TEST(NonInteractive, OverlongLineStopsWithAnError) {
  struct Case {
    size_t length;  // of the second line, without its line feed
    bool too_long;
  };
  // The limit is inclusive: a line of exactly kMaxInputLine bytes runs, and one byte more is
  // refused.
  const Case cases[] = {{kMaxInputLine, false}, {kMaxInputLine + 1, true}, {1 << 20, true}};
  for (const Case& tc : cases) {
    TestSession t;
    std::string line = "/export ";
    line.resize(tc.length, 'x');
    const int status = RunPiped(t.s(), "/import a\n" + line + "\n/export b\n");
    const std::string out = t.Take();
    EXPECT_TRUE(out.starts_with("/import is not yet supported by this daemon.\n")) << out;
    if (tc.too_long) {
      EXPECT_EQ(status, 1);
      // No line for "/export b" may appear, as reading stops at the long line.
      EXPECT_EQ(out,
                "/import is not yet supported by this daemon.\n"
                "Input line too long (over 64 KiB); stopped reading.\n");
    } else {
      EXPECT_EQ(status, 0);
      EXPECT_TRUE(out.ends_with("/export is not yet supported by this daemon.\n"));
    }
  }
  // The same without a final line feed.
  TestSession t;
  // The length alone must trigger the error here, since no line feed ever arrives.
  EXPECT_EQ(RunPiped(t.s(), std::string(kMaxInputLine + 1, 'x')), 1);
  EXPECT_EQ(t.Take(), "Input line too long (over 64 KiB); stopped reading.\n");
}

TEST(NonInteractive, PipeDetection) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  base::UniqueFd r(fds[0]), w(fds[1]);
  EXPECT_TRUE(IsPiped(r.get()));
  base::UniqueFd null(open("/dev/null", O_RDONLY));
  EXPECT_FALSE(IsPiped(null.get()));  // a character device, like a terminal
  // A descriptor of -1 makes fstat fail.
  EXPECT_FALSE(IsPiped(-1));
}

}  // namespace
}  // namespace vellicor::cli
