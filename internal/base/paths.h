// Where the user's configuration lives. One answer for the daemon, the
// client and the launcher.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace vellicor::base {

// The user's home folder: $HOME; an error when it is unset or empty.
Result<std::string> HomeDir();
// $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config.
Result<std::string> UserConfigDir();
// UserConfigDir() joined with "Vellicor".
Result<std::string> VellicorConfigDir();

}  // namespace vellicor::base
