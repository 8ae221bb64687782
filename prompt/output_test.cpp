#include "prompt/output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "prompt/render.h"

namespace tarvilo::prompt {
namespace {

using DA = DisplayAttribute;

// A writer that is never flushed: the tests read its buffer.
class BufferOnly : public PosixWriter {
 public:
  BufferOnly() : PosixWriter(-1) {}
};

TEST(VT100Writer, Sequences) {
  struct Case {
    const char* name;
    std::function<void(Writer&)> op;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"up", [](Writer& w) { w.CursorUp(2); }, "\x1b[2A"},
      {"up negative goes down", [](Writer& w) { w.CursorUp(-3); }, "\x1b[3B"},
      {"down", [](Writer& w) { w.CursorDown(1); }, "\x1b[1B"},
      {"forward", [](Writer& w) { w.CursorForward(12); }, "\x1b[12C"},
      {"backward zero", [](Writer& w) { w.CursorBackward(0); }, ""},
      {"backward negative", [](Writer& w) { w.CursorBackward(-4); }, "\x1b[4C"},
      {"go to origin", [](Writer& w) { w.CursorGoTo(0, 0); }, "\x1b[H"},
      {"go to row 0", [](Writer& w) { w.CursorGoTo(0, 5); }, "\x1b[0;5H"},
      {"go to", [](Writer& w) { w.CursorGoTo(3, 10); }, "\x1b[3;10H"},
      {"erase down", [](Writer& w) { w.EraseDown(); }, "\x1b[J"},
      {"erase screen", [](Writer& w) { w.EraseScreen(); }, "\x1b[2J"},
      {"hide", [](Writer& w) { w.HideCursor(); }, "\x1b[?25l"},
      {"show", [](Writer& w) { w.ShowCursor(); }, "\x1b[?12l\x1b[?25h"},
      {"index", [](Writer& w) { w.ScrollDown(); },
       "\x1b"
       "D"},
      {"reverse index", [](Writer& w) { w.ScrollUp(); },
       "\x1b"
       "M"},
      {"clear title", [](Writer& w) { w.ClearTitle(); }, "\x1b]2;\x07"},
      {"reset colours",
       [](Writer& w) { w.SetColor(Color::DefaultColor, Color::DefaultColor, false); },
       "\x1b[0;39;49m"},
      {"bold white on cyan", [](Writer& w) { w.SetColor(Color::White, Color::Cyan, true); },
       "\x1b[1;97;46m"},
      {"attributes",
       [](Writer& w) {
         const DA attrs[] = {DA::DisplayBold, DA::DisplayUnderline};
         w.SetDisplayAttributes(Color::Red, Color::DefaultColor, attrs);
       },
       "\x1b[1;4;91;49m"},
      {"no attributes",
       [](Writer& w) { w.SetDisplayAttributes(Color::Black, Color::Turquoise, {}); },
       "\x1b[30;106m"},
      {"unknown colour and attribute",
       [](Writer& w) {
         const DA attrs[] = {static_cast<DA>(11), DA::DisplayItalic};
         w.SetDisplayAttributes(static_cast<Color>(17), static_cast<Color>(-1), attrs);
       },
       "\x1b[3;39;49m"},
      {"write replaces escape", [](Writer& w) { w.WriteString("a\x1b[2Jb"); }, "a?[2Jb"},
      {"raw keeps escape", [](Writer& w) { w.WriteRaw("\x1b[1m"); }, "\x1b[1m"},
      // Control bytes in a title could end its sequence early and act on the
      // terminal: all of them go, text stays.
      {"title",
       [](Writer& w) { w.SetTitle("job\x07\x13 \x1b]0;evil\x1b\\ \xc2\x9c x \xe4\xb8\xad"); },
       "\x1b]2;job ]0;evil\\  x \xe4\xb8\xad\x07"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BufferOnly w;
    c.op(w);
    EXPECT_EQ(w.buffered(), c.bytes);
  }
}

// A pipe whose read end is drained by a thread into `received`.
struct DrainedPipe {
  int read_fd = -1;
  int write_fd = -1;
  std::string received;
  std::thread reader;

  explicit DrainedPipe(std::size_t stop_after = SIZE_MAX) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_fd = fds[0];
    write_fd = fds[1];
    ::fcntl(write_fd, F_SETPIPE_SZ, 4096);
    ::fcntl(write_fd, F_SETFL, ::fcntl(write_fd, F_GETFL) | O_NONBLOCK);
    reader = std::thread([this, stop_after] {
      char buf[1024];
      while (received.size() < stop_after) {
        ssize_t n = ::read(read_fd, buf, std::min(sizeof buf, stop_after - received.size()));
        if (n <= 0) break;
        received.append(buf, static_cast<std::size_t>(n));
      }
      ::close(read_fd);
    });
  }
  ~DrainedPipe() {
    if (reader.joinable()) Finish();
  }
  void Finish() {
    if (write_fd >= 0) ::close(write_fd);
    write_fd = -1;
    reader.join();
  }
};

std::string Pattern(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + i % 26));
  return s;
}

TEST(PosixWriter, FlushWritesEverythingThroughAFullDescriptor) {
  DrainedPipe pipe;
  const std::string data = Pattern(100000);
  {
    PosixWriter w(pipe.write_fd);
    w.WriteRaw(data);
    // The pipe holds 4 KiB: the writes are partial and hit would-block,
    // which must be waited out, not counted as failures.
    EXPECT_FALSE(w.Flush());
    EXPECT_TRUE(w.buffered().empty());
    EXPECT_FALSE(w.Flush());  // an empty buffer still flushes fine
  }
  pipe.Finish();
  EXPECT_EQ(pipe.received, data);
}

TEST(PosixWriter, FailedFlushKeepsTheBuffer) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);  // nobody reads: every write fails with a broken pipe
  PosixWriter w(fds[1], true);
  w.WriteRaw("frame");
  EXPECT_EQ(w.Flush(), std::errc::broken_pipe);
  EXPECT_EQ(w.buffered(), "frame");
}

TEST(PosixWriter, FailedFlushNeverSendsTwice) {
  // The reader takes 6000 bytes and goes away; what reached the pipe must
  // leave the buffer, so that the next flush sends only the rest.
  DrainedPipe pipe(6000);
  const std::string data = Pattern(50000);
  PosixWriter w(pipe.write_fd);
  w.WriteRaw(data);
  EXPECT_TRUE(w.Flush());
  pipe.reader.join();
  const std::size_t written = data.size() - w.buffered().size();
  EXPECT_GE(written, pipe.received.size());
  EXPECT_EQ(pipe.received, data.substr(0, pipe.received.size()));
  EXPECT_EQ(w.buffered(), data.substr(written));
  ::close(pipe.write_fd);
}

TEST(ConsoleWriter, HoldsTheLatestRenderersWriter) {
  EXPECT_EQ(ConsoleWriter(), nullptr);
  {
    auto first = std::make_unique<BufferOnly>();
    Writer* first_ptr = first.get();
    Renderer a(std::move(first));
    EXPECT_EQ(ConsoleWriter(), first_ptr);
    {
      auto second = std::make_unique<BufferOnly>();
      Writer* second_ptr = second.get();
      Renderer b(std::move(second));
      EXPECT_EQ(ConsoleWriter(), second_ptr);
    }
    // A renderer that is gone leaves no dangling writer behind.
    EXPECT_EQ(ConsoleWriter(), nullptr);
  }
}

}  // namespace
}  // namespace tarvilo::prompt
