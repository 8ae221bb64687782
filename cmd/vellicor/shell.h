// The daemon's shell: its command line, configuration folder, database
// path, log file and the lock that keeps one daemon per configuration
// folder. Small functions the start-up sequence (daemon.cpp) calls in order.
//
// Called from the main thread during start-up.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/files.h"
#include "internal/base/product.h"
#include "internal/base/time.h"

namespace vellicor::cmd {

using base::kDefaultPort;
// A log file larger than this is renamed to ".1" at start.
inline constexpr int64_t kMaxLogBytes = 1 << 20;

// Whether any argument after the program name is a help word ("--help",
// "-help", "-h"), or a version word ("--version", "-version", "-V").
bool WantsHelp(const std::vector<std::string>& args);
bool WantsVersion(const std::vector<std::string>& args);

// The loopback port: the first valid "--port N", "-port N", "--port=N" or
// "-port=N", else VELLICOR_PORT, else 7654. Not range-checked: the listener
// refuses what it cannot bind.
int64_t ListenPort(const std::vector<std::string>& args);

// The arguments the login item starts the daemon with: `args` without the
// program name, and "--port N" after them when none names the port (it
// came from VELLICOR_PORT, which a login's environment does not hold, or
// is the default), so that the daemon comes back on the port it serves on.
std::vector<std::string> LoginItemArguments(const std::vector<std::string>& args);

// "vellicor 0.3.41  (update v0.3.41)  <revision>[+dirty]  <commit time>".
std::string VersionLine();
std::string HelpText();

// The relay poll interval: VELLICOR_ACTION_POLL_INTERVAL as a duration
// ("750ms", "1.5s", white space trimmed), else 750 ms; text that does not
// parse, zero or less gives 750 ms and a log line, less than 100 ms gives
// 100 ms and a log line.
base::Duration ActionPollInterval();

// The variable as a boolean ("1", "t", "T", "TRUE", "true", "True" and the
// false forms); `fallback` when unset or anything else.
bool BoolEnv(const char* name, bool fallback);

// The folder of VELLICOR_DB when it is set (not created), else the user's
// configuration folder joined with "Vellicor" (created 0755).
[[nodiscard]] base::Result<std::string> ConfigDir();
// VELLICOR_DB as it stands when set, else `dir` joined with "vellicor.db".
std::string DBPath(const std::string& dir);
std::string LogPath(const std::string& dir);

// Refuses to go on with state that another user could have planted: the
// configuration folder, the database with its "-wal" and "-shm" files, the
// run log folder "runs", the Bloomberg helper's folder "bloomberg" and its
// token folder "bloomberg/streams" must be this user's and writable by
// nobody else (base/ownership.h), and no link stands in their place (the
// configuration folder itself may be reached through one). Checked before
// anything in the folder is touched. Returns the lines to log about folders
// of ours that were narrowed; the error names the file and what is wrong.
[[nodiscard]] base::Result<std::vector<std::string>> SecureStateFiles(const std::string& dir,
                                                                      const std::string& db_path);

// Rotates vellicor.log when it is above kMaxLogBytes, then appends every
// log line to it besides standard error, rotating it again whenever it
// grows above kMaxLogBytes while the daemon runs. Returns the log path, or
// empty (after a line on standard error) when it cannot be opened.
std::string SetupFileLogging(const std::string& dir);

// Holds an exclusive advisory lock on "daemon.lock" in the configuration
// folder for the life of the process, so that a second daemon never acts on
// the first one's database and runs. ErrAlreadyRunning when another process
// holds it.
inline const base::Error ErrAlreadyRunning{"another vellicor daemon is already running"};
[[nodiscard]] base::Result<base::UniqueFd> LockConfigDir(const std::string& dir);

}  // namespace vellicor::cmd
