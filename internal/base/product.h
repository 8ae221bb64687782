// Addresses of the product that are compiled into every program.
#pragma once

namespace vellicor::base {

// The hosted web application, opened by the tray and the launcher with the
// daemon's loopback address in its query.
inline constexpr char kHostedAppURL[] = "https://app.vellicor.dev";

// The loopback port the daemon listens on, and the client and the launcher
// look for it on, when nothing names another.
inline constexpr int kDefaultPort = 7654;

}  // namespace vellicor::base
