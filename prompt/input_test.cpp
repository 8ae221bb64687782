/*
 * Runs PosixReader on a pseudo terminal and on descriptors that are not terminals, comparing
 * attributes and file flags before, during and after it is open. Send supplies the bytes a user
 * would type, and Attributes shows the settings the reader changes. A device path that does not
 * exist forces the fallback descriptor.
 */
#include "prompt/input.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "prompt/testing/pty_terminal.h"

namespace tarvilo::prompt {
namespace {

using testing::PtyTerminal;

// Compares field by field, since the raw bytes of the structure may include padding.
bool SameAttributes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::equal(a.c_cc, a.c_cc + NCCS, b.c_cc);
}

TEST(PosixReader, RawModeAndBackAgain) {
  PtyTerminal tty;
  const termios before = tty.Attributes();
  auto reader = tty.NewReader();
  // Repeated to show that a closed reader can be opened again and that each Close returns to the
  // attributes from before the first Open.
  for (int i = 0; i < 3; ++i) {
    // An error code converts to true when it holds an error, so false means success here.
    ASSERT_FALSE(reader->Open());
    const termios raw = tty.Attributes();
    EXPECT_EQ(raw.c_lflag & (ECHO | ECHONL | ICANON | ISIG | IEXTEN), 0u);
    EXPECT_EQ(raw.c_iflag & (BRKINT | ICRNL | INLCR | IGNCR | ISTRIP | IXON), 0u);
    EXPECT_EQ(raw.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(raw.c_oflag, before.c_oflag);  // output processing stays on
    EXPECT_EQ(raw.c_cc[VMIN], 1);
    EXPECT_EQ(raw.c_cc[VTIME], 0);
    ASSERT_FALSE(reader->Close());
    EXPECT_TRUE(SameAttributes(tty.Attributes(), before));
  }
}

TEST(PosixReader, ReadDoesNotWait) {
  PtyTerminal tty;
  auto reader = tty.NewReader();
  ASSERT_FALSE(reader->Open());
  char buf[16];
  auto n = reader->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), std::errc::resource_unavailable_try_again);

  tty.Send("\x03x");
  pollfd p{reader->Fd(), POLLIN, 0};
  // Waits up to five seconds for the bytes to come through, because Read would fail at once if
  // they had not arrived yet.
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  n = reader->Read(buf);
  ASSERT_TRUE(n);
  // Ctrl-C arrives as a byte, not as a signal.
  EXPECT_EQ(std::string(buf, *n), "\x03x");
  EXPECT_FALSE(reader->Close());
}

TEST(PosixReader, WindowSize) {
  PtyTerminal tty(30, 100);
  auto reader = tty.NewReader();
  ASSERT_FALSE(reader->Open());
  WinSize ws = reader->GetWinSize();
  EXPECT_EQ(ws.Row, 30);
  EXPECT_EQ(ws.Col, 100);
  EXPECT_FALSE(reader->Close());

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // A pipe has no window size, so the defaults are returned. No Open is needed, as the constructor
  // already sets fd_ to the fallback.
  PosixReader not_a_terminal("/nonexistent/tty", fds[0]);
  ws = not_a_terminal.GetWinSize();
  EXPECT_EQ(ws.Row, DefRowCount);
  EXPECT_EQ(ws.Col, DefColCount);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(PosixReader, FallbackLeavesTheCallersDescriptorAsItWas) {
  PtyTerminal tty;
  const termios before = tty.Attributes();
  // A duplicate shares its file status flags with the original, so flags left changed by the
  // reader would show on both.
  const int fd = ::dup(tty.slave_fd());
  const int flags = ::fcntl(fd, F_GETFL);
  ASSERT_EQ(flags & O_NONBLOCK, 0);
  {
    // The inner scope runs the destructor before the last checks, which show that it does not
    // close the borrowed descriptor either.
    PosixReader reader("/nonexistent/tty", fd);
    ASSERT_FALSE(reader.Open());
    EXPECT_EQ(reader.Fd(), fd);
    EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    ASSERT_FALSE(reader.Close());
    EXPECT_EQ(::fcntl(fd, F_GETFL), flags);
    EXPECT_TRUE(SameAttributes(tty.Attributes(), before));
    // Open again: the descriptor is still there to be used.
    ASSERT_FALSE(reader.Open());
    ASSERT_FALSE(reader.Close());
  }
  EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "the caller's descriptor was closed";
  EXPECT_EQ(::fcntl(fd, F_GETFL), flags);
  ::close(fd);
}

TEST(PosixReader, NoTerminalAtAll) {
  // Open fails while reading the flags of -1, before the reader counts as open, so Close has
  // nothing to undo and reports success.
  PosixReader reader("/nonexistent/tty", -1);
  EXPECT_TRUE(reader.Open());
  EXPECT_FALSE(reader.Close());
}

}  // namespace
}  // namespace tarvilo::prompt
