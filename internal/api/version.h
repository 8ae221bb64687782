// The daemon's display version, fixed when the program is built.
#pragma once

#include <string_view>

namespace vellicor::api {

// Shown by the health route, the version line and the tray; without "v".
inline constexpr std::string_view Version = "0.3.41";

}  // namespace vellicor::api
