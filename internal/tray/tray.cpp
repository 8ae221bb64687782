#include "internal/tray/tray.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "internal/base/log.h"

namespace vellicor::tray {
namespace {

// The self-pipe through which signal handlers and Quit wake Run. Its ends
// are written once and then only read, also from signal handlers.
int g_wake_read = -1;
int g_wake_write = -1;
std::once_flag g_pipe_once;
std::atomic<int> g_signals{0};

void EnsurePipe() {
  std::call_once(g_pipe_once, [] {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      base::Logf("tray: cannot create the quit pipe: {}", base::PosixError("pipe", errno));
      return;
    }
    g_wake_read = fds[0];
    g_wake_write = fds[1];
  });
}

void Wake() {
  if (g_wake_write < 0) return;
  const char byte = 'q';
  // A full pipe already holds a wake-up; nothing is lost by ignoring it.
  [[maybe_unused]] ssize_t n = write(g_wake_write, &byte, 1);
}

extern "C" void OnQuitSignal(int sig) {
  const int saved_errno = errno;
  if (g_signals.fetch_add(1) > 0) {
    // The orderly shutdown was already asked for and has not finished.
    signal(sig, SIG_DFL);
    raise(sig);
  }
  Wake();
  errno = saved_errno;
}

}  // namespace

void InstallSignalHandlers() {
  EnsurePipe();
  struct sigaction sa = {};
  sa.sa_handler = OnQuitSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

void Quit() {
  EnsurePipe();
  Wake();
}

void Run(const std::string& dashboard_url, UpdateConfig config, std::function<void()> on_exit) {
  (void)config;
  EnsurePipe();
  base::Logf("tray: no menu bar on this system; dashboard at {}; SIGINT or SIGTERM quits",
             dashboard_url);
  for (;;) {
    if (g_wake_read < 0) {
      // Without the pipe nothing can wake us; wait for signals the slow way.
      pause();
      if (g_signals.load() > 0) break;
      continue;
    }
    struct pollfd p = {g_wake_read, POLLIN, 0};
    const int n = poll(&p, 1, -1);
    if (n < 0 && errno == EINTR) continue;
    char buf[64];
    if (n > 0 && read(g_wake_read, buf, sizeof buf) > 0) break;
  }
  if (on_exit) on_exit();
}

}  // namespace vellicor::tray
