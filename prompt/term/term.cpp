/*
 * Switches a terminal between raw mode and its saved attributes. SetRaw and RestoreFD both pass
 * through Capture first, so whichever runs first takes the saved copy. raw_fd tells the
 * fatal-assertion hook which descriptor to put back.
 */
#include "prompt/term/term.h"

#include <termios.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "prompt/debug/debug.h"

namespace tarvilo::prompt::term {
namespace {

struct Saved {
  std::once_flag once;
  termios attrs{};
  std::error_code error;
};

Saved& GetSaved() {
  static Saved saved;
  return saved;
}

// The descriptor currently in raw mode, for the fatal-assertion hook; -1 when
// none is.
std::atomic<int> raw_fd{-1};

// A failed read also uses up the once flag, so it is not retried; the stored error answers later
// calls.
void Capture(int fd) {
  Saved& s = GetSaved();
  std::call_once(s.once, [&] {
    if (::tcgetattr(fd, &s.attrs) != 0) {
      s.error = std::error_code(errno, std::generic_category());
      return;
    }
    debug::AddFatalHook([] {
      int fd = raw_fd.load();
      if (fd >= 0) ::tcsetattr(fd, TCSANOW, &GetSaved().attrs);
    });
  });
}

std::error_code Apply(int fd, const termios& attrs) {
  if (::tcsetattr(fd, TCSANOW, &attrs) != 0) return {errno, std::generic_category()};
  return {};
}

}  // namespace

std::error_code SetRaw(int fd) {
  Capture(fd);
  Saved& s = GetSaved();
  if (s.error) return s.error;
  termios raw = s.attrs;
  raw.c_iflag &=
      ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  // CSIZE is a mask of several bits, so it must be cleared before CS8 is set.
  raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  raw.c_cflag |= CS8;
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  std::error_code ec = Apply(fd, raw);
  if (!ec) raw_fd.store(fd);
  return ec;
}

std::error_code RestoreFD(int fd) {
  Capture(fd);
  Saved& s = GetSaved();
  if (s.error) return s.error;
  std::error_code ec = Apply(fd, s.attrs);
  int expected = fd;
  // Clears the record only if it names this descriptor; restoring 5 while 7 is recorded leaves 7
  // for the hook.
  raw_fd.compare_exchange_strong(expected, -1);
  return ec;
}

}  // namespace tarvilo::prompt::term
