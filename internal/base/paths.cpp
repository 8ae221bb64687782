/*
 * Derives the configuration folder from the environment anew on each call, without creating it or
 * checking that it exists.
 */
#include "internal/base/paths.h"

#include <stdlib.h>

#include "internal/base/files.h"

namespace vellicor::base {

Result<std::string> HomeDir() {
  const char* home = getenv("HOME");
  if (home == nullptr || home[0] == '\0') return Unexpected(Error("$HOME is not defined"));
  return std::string(home);
}

Result<std::string> UserConfigDir() {
  const char* xdg = getenv("XDG_CONFIG_HOME");
  // A relative value counts as unset: "conf" falls through to $HOME/.config.
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg);
  const char* home = getenv("HOME");
  if (home == nullptr || home[0] == '\0') {
    return Unexpected(Error("neither $XDG_CONFIG_HOME nor $HOME are defined"));
  }
  return JoinPath(home, ".config");
}

Result<std::string> VellicorConfigDir() {
  auto dir = UserConfigDir();
  // The error goes up unchanged, so it still names the missing variables.
  if (!dir) return dir;
  return JoinPath(*dir, "Vellicor");
}

}  // namespace vellicor::base
