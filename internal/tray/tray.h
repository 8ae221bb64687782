// The daemon's tray: the owner of the process's main thread once start-up
// is done.
//
// A Linux build has no menu bar, so the tray is headless: `Run` blocks the
// calling (main) thread until Quit is asked for, then runs the exit callback
// (the daemon's orderly shutdown) and returns. SIGINT and SIGTERM ask for
// Quit, since there is no menu to quit from; a second such signal ends the
// process at once, for a shutdown that hangs.
//
// Thread-safe: Quit may be called from any thread, any number of times.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vellicor::tray {

// One organisation's heartbeat condition.
struct OrgState {
  std::string Slug;
  bool Tried = false;   // a heartbeat was attempted
  bool Online = false;  // the last heartbeat succeeded
  std::string Err;      // the last heartbeat error
};

// One reading of the daemon's condition.
struct State {
  std::string Machine;  // empty: the configured machine name
  int64_t ActiveRuns = 0;
  std::vector<OrgState> Orgs;
};

// What the start-up sequence gives the tray. Later the update loop and the
// menu items add their fields here.
struct UpdateConfig {
  std::string LogPath;
  std::string ConfigDir;
  std::string DisplayVersion;
  std::string Machine;
  std::function<State()> StateFn;  // may be empty
};

// Makes SIGINT and SIGTERM ask for Quit; a second one ends the process with
// that signal's default action. Call once, early in main.
void InstallSignalHandlers();

// Blocks until Quit is asked for, then runs `on_exit` on this thread and
// returns when it has returned.
void Run(const std::string& dashboard_url, UpdateConfig config, std::function<void()> on_exit);

// Asks Run to end; only the first request counts.
void Quit();

}  // namespace vellicor::tray
