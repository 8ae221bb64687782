// The launcher's installation step: whether the executables that the
// application bundle carries must be copied into the per-user install
// folder, and the atomic copy of one executable.
//
// An installed daemon newer than the bundle's is never replaced, so that
// opening an older bundle does not undo a self-update.
//
// Stateless and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace vellicor::macapp {

inline constexpr std::string_view kDaemonName = "vellicor";
inline constexpr std::string_view kClientName = "vellicor-cli";

struct InstallDecision {
  bool Daemon = false;  // copy the daemon
  bool CLI = false;     // copy the client
  std::string Reason;   // for the log
};

// <user config dir>/Vellicor/bin.
base::Result<std::string> InstallDir();

// The update version in a daemon's "--version" line: the text between the
// first "(update " and the next ")", trimmed; "" when either is missing.
std::string ParseVersionOutput(std::string_view out);

// What to copy, given the bundle's daemon version, the installed one (""
// when none) and whether the installed client exists.
InstallDecision Decide(std::string_view bundle_version, std::string_view installed,
                       bool cli_present);

// Copies `src` (a regular file) to `dst` through a temporary file in dst's
// folder, flushed and made 0755, renamed over dst (a symbolic link at dst
// is replaced, not written through). dst is untouched on failure.
base::Status CopyExecutable(const std::string& src, const std::string& dst);

// Copies what `decision` asks for from `helpers_dir` to `install_dir`; a
// bundle without the client skips it. Stops at the first failure
// ("install daemon: ...", "install CLI: ...").
base::Status Install(const InstallDecision& decision, const std::string& helpers_dir,
                     const std::string& install_dir);

}  // namespace vellicor::macapp
