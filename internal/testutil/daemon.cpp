/*
 * Runs a daemon binary as a child process inside a private folder tree and talks to it over
 * loopback HTTP. Start builds the environment, picks a port, spawns the child with its output
 * going to a file, then polls the health route through Call until it answers. The same output file
 * tells a taken port from other failures and supplies the error text. Stop ends the child and is
 * also run by Start and the destructor, so one object owns at most one child at a time.
 */
#include "internal/testutil/daemon.h"

#include <fcntl.h>
#include <signal.h>

#include <filesystem>
#include <future>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/files.h"
#include "internal/testutil/testutil.h"

extern char** environ;

namespace vellicor::testutil {

using namespace std::chrono_literals;

// Inherited entries named in `changes` are dropped first, then those with a value are appended. A
// name therefore appears once with its new value, and a nullopt name is simply left out.
std::vector<std::string> EnvironmentWith(const EnvChanges& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (!changes.contains(entry.substr(0, entry.find('=')))) env.push_back(entry);
  }
  for (const auto& [name, value] : changes) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

DaemonProcess::DaemonProcess(std::string root)
    : root_(std::move(root)),
      home_(root_ + "/home"),
      config_home_(home_ + "/.config"),
      config_dir_(config_home_ + "/Vellicor"),
      db_(config_dir_ + "/vellicor.db"),
      output_path_(root_ + "/daemon.out") {
  std::error_code ec;
  std::filesystem::create_directories(config_dir_, ec);
  // Sets the mode to 0700 outright, whatever the umask left.
  std::filesystem::permissions(config_dir_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, ec);
}

DaemonProcess::~DaemonProcess() { Stop(); }

pid_t DaemonProcess::pid() const { return child_ ? child_->pid() : 0; }

std::string DaemonProcess::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string DaemonProcess::Output() const { return ReadFileOrEmpty(output_path_); }

EnvChanges DaemonProcess::Env() const {
  return {{"HOME", home_},
          {"XDG_CONFIG_HOME", config_home_},
          {"VELLICOR_DB", db_},
          {"TZ", "UTC"},
          {"TERM", "xterm-256color"},
          {"COLORTERM", "truecolor"},
          {"NO_COLOR", std::nullopt},
          {"VELLICOR_HOST", std::nullopt},
          {"VELLICOR_PORT", std::nullopt},
          {"VELLICOR_CHECK_FOR_UPDATES", "0"},
          {"VELLICOR_AUTO_UPDATE", "0"},
          {"VELLICOR_BLOOMBERG_DETECT", "0"}};
}

base::Status DaemonProcess::Start(const std::string& binary, const EnvChanges& extra_env,
                                  const std::vector<std::string>& extra_args) {
  // Ends a child from an earlier Start, so calling Start again is a restart.
  Stop();
  EnvChanges env = Env();
  // Applied after Env(), so a caller's entry wins, and nullopt removes a default.
  for (const auto& [k, v] : extra_env) env[k] = v;
  // The free port can be taken before the daemon binds it (another test's
  // client connection, say): then the daemon says so, and ends.
  for (int attempt = 0; attempt < 3; ++attempt) {
    port_ = FreePort();
    // O_TRUNC clears the previous attempt's output; otherwise its "Address already in use" would
    // be found again below and blamed on the new port.
    base::UniqueFd out(open(output_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!out.valid()) return base::Unexpected(base::PosixError("open " + output_path_, errno));
    platform::SpawnOptions opts;
    opts.path = binary;
    opts.argv = {binary};
    if (port_in_environment_) {
      env["VELLICOR_PORT"] = std::to_string(port_);
    } else {
      opts.argv.insert(opts.argv.end(), {"--port", std::to_string(port_)});
    }
    opts.argv.insert(opts.argv.end(), extra_args.begin(), extra_args.end());
    opts.env = EnvironmentWith(env);
    opts.stdout_fd = out.get();
    // Both streams share one file, so the search below sees the message on whichever stream it is
    // printed.
    opts.stderr_fd = out.get();
    VL_ASSIGN_OR_RETURN(auto child, platform::Spawn(opts));
    child_ = std::make_unique<platform::Child>(std::move(child));
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    bool port_taken = false;
    while (std::chrono::steady_clock::now() < deadline) {
      // Until the daemon listens, Call returns an error, which only means another try after 20 ms.
      auto r = Call("GET", "/api/health");
      if (r && r->status == 200) return {};
      if (Output().find("Address already in use") != std::string::npos) {
        port_taken = true;
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    Stop(1s);
    // Only a taken port is worth another attempt. A daemon that stayed silent until the deadline
    // is reported at once, with its output.
    if (!port_taken) break;
  }
  return base::Unexpected(base::Error("the daemon did not answer; its output:\n" + Output()));
}

int DaemonProcess::Stop(std::chrono::seconds grace) {
  if (!child_) return -1;
  child_->SignalGroup(SIGTERM);
  // The wait runs on its own thread so that `grace` can limit it. After SIGKILL, get() still waits
  // for that thread, and child_ is released only then because the thread uses it.
  auto waited = std::async(std::launch::async, [this] { return child_->Wait(); });
  if (waited.wait_for(grace) == std::future_status::timeout) child_->SignalGroup(SIGKILL);
  auto status = waited.get();
  child_.reset();
  // An end by signal has no exit code, so a child that had to be killed gives -1.
  return status && status->exited ? status->code : -1;
}

base::Result<httpclient::Response> DaemonProcess::Call(const std::string& method,
                                                       const std::string& path,
                                                       std::optional<std::string> body) const {
  httpclient::Request req;
  req.method = method;
  req.url = url() + path;
  req.policy.timeout = 5s;
  if (body) {
    req.body = std::move(body);
    req.headers.Set("Content-Type", "application/json");
  }
  return httpclient::DefaultClient().Do(base::Context::Background(), req);
}

}  // namespace vellicor::testutil
