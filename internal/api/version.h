// The daemon's display version. It is a value of each executable, not of
// the libraries: the release daemon and a test build of the next release
// link the same code, and each main sets its own before anything reads it.
#pragma once

#include <string_view>

namespace vellicor::api {

// The version this tree is released as; without "v".
inline constexpr std::string_view kDefaultVersion = "0.3.41";

// Shown by the health route, the version line and the tray; without "v".
// kDefaultVersion unless main set another.
std::string_view Version();

// REQUIRES: called from main before any thread starts; `version` outlives
// the process (a literal).
void SetVersion(std::string_view version);

}  // namespace vellicor::api
