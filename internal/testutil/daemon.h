// A daemon program started for a test: its own HOME, configuration folder
// and database under a test folder, a free loopback port, the health route
// awaited, and stopped (SIGTERM, then SIGKILL) when the object goes. Tests of
// the client, the launcher, the browser pages' harness and the whole daemon
// share it. No GoogleTest here: failures come back as errors for the caller
// to assert.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/httpclient/httpclient.h"
#include "internal/platform/spawn.h"

namespace vellicor::testutil {

// Names to set (a value) or remove (nullopt) in an environment.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// The process's environment with `changes` applied.
std::vector<std::string> EnvironmentWith(const EnvChanges& changes);

class DaemonProcess {
 public:
  // Lays out root/home, root/home/.config/Vellicor; the database is
  // config_dir()/vellicor.db, so that the daemon and a client run with
  // Env() find the same daemon token.
  explicit DaemonProcess(std::string root);
  ~DaemonProcess();  // Stop()
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  // Starts `binary` with "--port <free port>" and `extra_args`, in Env()
  // plus `extra_env`, and waits up to 15 s for its health route. A port
  // taken before the daemon binds it is tried again with another.
  base::Status Start(const std::string& binary, const EnvChanges& extra_env = {},
                     const std::vector<std::string>& extra_args = {});
  // From now on Start names the port in VELLICOR_PORT instead of "--port".
  void PassPortInEnvironment() { port_in_environment_ = true; }
  // SIGTERM to its group, SIGKILL after `grace`; waits for its end. Returns
  // its exit status (-1 when it did not exit normally or did not run).
  int Stop(std::chrono::seconds grace = std::chrono::seconds(20));
  bool running() const { return child_ != nullptr; }
  pid_t pid() const;

  // The environment a daemon or client of this test runs in: HOME,
  // XDG_CONFIG_HOME, TZ=UTC, no VELLICOR_HOST/PORT, the update and
  // Bloomberg switches off.
  EnvChanges Env() const;

  int port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:<port>"
  const std::string& root() const { return root_; }
  const std::string& home() const { return home_; }
  const std::string& config_home() const { return config_home_; }
  const std::string& config_dir() const { return config_dir_; }
  const std::string& db() const { return db_; }
  // Where the daemon's standard output and error go.
  const std::string& output_path() const { return output_path_; }
  std::string Output() const;

  // One request to the daemon with a 5 s limit; an error when none came
  // back.
  base::Result<httpclient::Response> Call(const std::string& method, const std::string& path,
                                          std::optional<std::string> body = std::nullopt) const;

 private:
  std::string root_, home_, config_home_, config_dir_, db_, output_path_;
  int port_ = 0;
  bool port_in_environment_ = false;
  std::unique_ptr<platform::Child> child_;
};

}  // namespace vellicor::testutil
