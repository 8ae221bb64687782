// The launcher `vellicor-app`: what runs when the user opens the
// application. With a daemon already answering on the loopback port it only
// opens the hosted web application; otherwise it installs the bundle's
// executables when needed (internal/macapp), starts the installed daemon
// detached, waits for its health route and then opens the web application.
// A failure ends in an alert naming the launcher's log, and exit status 1.
//
// Everything the flow reads of the outside world is in `Launcher`, so that
// tests run it against a fake bundle with a short wait.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/base/product.h"

namespace vellicor::launcher {

using base::kDefaultPort;
inline constexpr int64_t kMaxLogBytes = 256 << 10;

// VELLICOR_PORT when it is a decimal integer from 1 to 65535, else 7654.
int Port();

// "http://127.0.0.1:<port>/" and the hosted web application for it.
std::string DashboardURL(int port);
std::string WebAppURL(int port);

// Opens <user config dir>/Vellicor/app-launcher.log (rotated above
// 256 KiB) as the only sink of the log; its path, or "(no log)".
std::string SetupLog();

struct Launcher {
  int port = kDefaultPort;
  // The launcher's own executable (links are resolved here).
  std::string own_exe;
  // How long a started daemon gets to answer.
  std::chrono::milliseconds wait = std::chrono::seconds(30);

  // The flow; its error is what the alert shows.
  base::Status Run() const;

  // The version of the daemon answering the health route; nullopt when
  // none answers healthily.
  std::optional<std::string> HealthyVersion() const;
  // <bundle>/Contents/Helpers for the launcher's own path.
  base::Result<std::string> HelpersDir() const;
};

// The update version a daemon executable reports for "--version" (killed
// after 10 s); "" when it reports none.
std::string BinaryVersion(const std::string& path);

// Starts `exe` without arguments in `dir`, in a new session, without
// standard streams, and lets it go.
base::Status StartDetached(const std::string& exe, const std::string& dir);

// "title: message" on standard error, and a zenity error dialog when zenity
// is installed and a display is set; failures are ignored.
void Alert(const std::string& title, const std::string& message);

// main: the log, the flow, the alert. Returns the exit status.
int Main(const Launcher& launcher, const std::string& log_path);

}  // namespace vellicor::launcher
