/*
 * Switches a terminal to raw, non-blocking reading and back. Open prefers a descriptor of its own
 * and otherwise borrows the fallback; Close undoes whichever was done and points fd_ at the
 * fallback again, so the reader can be reopened. Read and GetWinSize use the descriptor fd_ holds
 * at that moment.
 */
#include "prompt/input.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "prompt/term/term.h"

namespace tarvilo::prompt {
namespace {

std::error_code Errno() { return {errno, std::generic_category()}; }

}  // namespace

PosixReader::PosixReader(std::string device, int fallback_fd)
    : device_(std::move(device)), fallback_fd_(fallback_fd), fd_(fallback_fd) {}

PosixReader::~PosixReader() {
  if (open_) Close();
}

std::error_code PosixReader::Open() {
  if (open_) return {};
  int fd = ::open(device_.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) {
    fd_ = fd;
    owned_ = true;
    saved_flags_ = -1;
  } else {
    // No terminal device (or none we may open): read the caller's standard
    // input instead, and remember its flags so that Close can put them back.
    fd_ = fallback_fd_;
    owned_ = false;
    saved_flags_ = ::fcntl(fd_, F_GETFL);
    if (saved_flags_ < 0) return Errno();
  }
  // Set before the steps that can still fail, so that Close or the destructor cleans up after a
  // half-finished Open.
  open_ = true;
  int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) < 0) return Errno();
  return term::SetRaw(fd_);
}

std::error_code PosixReader::Close() {
  if (!open_) return {};
  open_ = false;
  // The attributes must go back while the descriptor is still open. A failure here does not stop
  // the release below, and it is the error returned.
  std::error_code restore = term::RestoreFD(fd_);
  std::error_code release;
  if (owned_) {
    if (::close(fd_) != 0) release = Errno();
    owned_ = false;
  } else if (saved_flags_ >= 0) {
    if (::fcntl(fd_, F_SETFL, saved_flags_) < 0) release = Errno();
  }
  saved_flags_ = -1;
  fd_ = fallback_fd_;
  return restore ? restore : release;
}

std::expected<std::size_t, std::error_code> PosixReader::Read(std::span<char> buf) {
  ssize_t n = ::read(fd_, buf.data(), buf.size());
  if (n < 0) return std::unexpected(Errno());
  return static_cast<std::size_t>(n);
}

WinSize PosixReader::GetWinSize() {
  winsize ws{};
  // The call can succeed and still report zeros, so a zero height or width counts as unknown too.
  if (::ioctl(fd_, TIOCGWINSZ, &ws) != 0 || ws.ws_row == 0 || ws.ws_col == 0) {
    return WinSize{DefRowCount, DefColCount};
  }
  return WinSize{ws.ws_row, ws.ws_col};
}

std::unique_ptr<PosixReader> NewStdinReader() { return std::make_unique<PosixReader>(); }

}  // namespace tarvilo::prompt
