/*
 * Sends text to a sink or a descriptor; the profile is detected once in ForFd, the width on each
 * call.
 */
#include "internal/termstyle/output.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include "internal/base/files.h"

namespace vellicor::termstyle {

Output Output::ForFd(int fd) {
  Output out;
  out.fd_ = fd;
  out.is_terminal_ = isatty(fd) == 1;
  out.profile_ = DetectProfile(fd);
  return out;
}

int Output::columns() const {
  winsize ws{};
  if (!is_terminal_ || ::ioctl(fd_, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

void Output::Write(std::string_view s) const {
  if (s.empty()) return;
  if (sink_) {
    sink_(s);
    return;
  }
  // With no sink and fd_ still -1, the text is dropped.
  if (fd_ >= 0) (void)base::WriteAll(fd_, s);
}

}  // namespace vellicor::termstyle
