/*
 * Runs a pseudo-terminal whose far end is an emulated screen. Send writes keyboard input to the
 * master, and a background thread in Drain reads what programs write to the slave. That thread
 * feeds screen_ and output_ under mu_ and then signals changed_, on which most of the Wait
 * functions sleep. The stop descriptor ends the thread, which must happen before the master is
 * closed.
 */
#include "prompt/testing/pty_terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace tarvilo::prompt::testing {
namespace {

// Prints the message for the current errno, so call it directly after the failing call.
[[noreturn]] void Die(const char* what) {
  std::perror(what);
  std::abort();
}

}  // namespace

PtyTerminal::PtyTerminal(int rows, int cols) : screen_(rows, cols) {
  winsize ws{};
  ws.ws_row = static_cast<unsigned short>(rows);
  ws.ws_col = static_cast<unsigned short>(cols);
  char name[256] = {};
  if (::openpty(&master_fd_, &slave_fd_, name, nullptr, &ws) != 0) Die("openpty");
  ::fcntl(master_fd_, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave_fd_, F_SETFD, FD_CLOEXEC);
  slave_path_ = name;
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (stop_fd_ < 0) Die("eventfd");
  // Started last, because the thread uses the descriptors set up above.
  drain_ = std::thread([this] { Drain(); });
}

PtyTerminal::~PtyTerminal() {
  StopDrain();
  if (master_fd_ >= 0) ::close(master_fd_);
  ::close(slave_fd_);
  ::close(stop_fd_);
}

std::unique_ptr<PosixReader> PtyTerminal::NewReader() const {
  // No fallback: a test must never read the developer's own terminal.
  return std::make_unique<PosixReader>(slave_path_, -1);
}

std::unique_ptr<PosixWriter> PtyTerminal::NewWriter() const {
  // O_NOCTTY keeps the slave from becoming the test process's controlling terminal.
  int fd = ::open(slave_path_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) Die("open slave");
  return std::make_unique<PosixWriter>(fd, true);
}

void PtyTerminal::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // A write may accept only part of the bytes; the loop sends the rest.
    ssize_t n = ::write(master_fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      Die("write master");
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void PtyTerminal::Drain() {
  char buf[4096];
  for (;;) {
    pollfd fds[2] = {{stop_fd_, POLLIN, 0}, {master_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the master, so steady output cannot delay stopping.
    if (fds[0].revents != 0) return;
    ssize_t n = ::read(master_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Every slave descriptor closed (EIO): nothing more will come until
      // one is opened again.
      pollfd wait{stop_fd_, POLLIN, 0};
      // Waits on the stop descriptor alone, since a hung-up master would make poll return at once
      // and the loop spin.
      if (::poll(&wait, 1, 5) > 0) return;
      continue;
    }
    pollfd more{master_fd_, POLLIN, 0};
    // A zero timeout only asks whether more output is already waiting. WaitFor uses the answer to
    // avoid judging a half-drawn screen.
    const bool quiet = ::poll(&more, 1, 0) == 0;
    {
      std::lock_guard lock(mu_);
      screen_.Feed(std::string_view(buf, static_cast<std::size_t>(n)));
      output_.append(buf, static_cast<std::size_t>(n));
      quiet_ = quiet;
    }
    changed_.notify_all();
  }
}

void PtyTerminal::StopDrain() {
  // Makes a second call harmless, as when the destructor runs after HangUp.
  if (!drain_.joinable()) return;
  const std::uint64_t one = 1;
  // An eventfd takes 8-byte writes. Nothing reads the value back, so the descriptor stays readable
  // for whichever poll the thread reaches next.
  [[maybe_unused]] ssize_t n = ::write(stop_fd_, &one, sizeof one);
  drain_.join();
}

// The predicate runs with mu_ held, so it should use the screen it is given and not call Screen()
// or Output(), which lock mu_ too. A condition that already holds returns without waiting.
bool PtyTerminal::WaitFor(const std::function<bool(const VtScreen&)>& done,
                          std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout,
                           [&] { return quiet_ && screen_.idle() && done(screen_); });
}

bool PtyTerminal::WaitForText(std::string_view text, std::chrono::milliseconds timeout) {
  return WaitFor([&](const VtScreen& s) { return s.Text().find(text) != std::string::npos; },
                 timeout);
}

// Does not wait for a pause in the output, so it can succeed in the middle of a burst.
bool PtyTerminal::WaitForOutput(const std::function<bool(std::string_view)>& done,
                                std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return done(output_); });
}

// Take OutputSize() before the action and pass it here: with 120, the wait ends once at least 121
// bytes have come and the output has paused.
bool PtyTerminal::WaitForOutputBeyond(std::size_t size, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout,
                           [&] { return quiet_ && screen_.idle() && output_.size() > size; });
}

std::size_t PtyTerminal::OutputSize() const {
  std::lock_guard lock(mu_);
  return output_.size();
}

bool PtyTerminal::WaitRaw(bool raw, std::chrono::milliseconds timeout) {
  // The terminal driver tells nobody when its mode changes; look often.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const bool is_raw = (Attributes().c_lflag & ICANON) == 0;
    if (is_raw == raw) return true;
    // Checked after the mode, so even a zero timeout gets one look.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

VtScreen PtyTerminal::Screen() const {
  std::lock_guard lock(mu_);
  // Returns a copy made under the lock, which the caller can examine while Drain goes on feeding
  // the original.
  return screen_;
}

std::string PtyTerminal::Output() const {
  std::lock_guard lock(mu_);
  return output_;
}

void PtyTerminal::Resize(int rows, int cols) {
  winsize ws{};
  ws.ws_row = static_cast<unsigned short>(rows);
  ws.ws_col = static_cast<unsigned short>(cols);
  if (::ioctl(master_fd_, TIOCSWINSZ, &ws) != 0) Die("TIOCSWINSZ");
  std::lock_guard lock(mu_);
  screen_.Resize(rows, cols);
}

void PtyTerminal::HangUp() {
  // The thread must be gone before the descriptor it polls is closed; the -1 below keeps the
  // destructor from closing it again.
  StopDrain();
  ::close(master_fd_);
  master_fd_ = -1;
}

// Terminal attributes belong to the device, not the descriptor, so this sees changes made through
// a reader's own descriptor.
termios PtyTerminal::Attributes() const {
  termios t{};
  ::tcgetattr(slave_fd_, &t);
  return t;
}

}  // namespace tarvilo::prompt::testing
