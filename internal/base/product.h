// Addresses of the product that are compiled into every program.
#pragma once

namespace vellicor::base {

// The hosted web application, opened by the tray and the launcher with the
// daemon's loopback address in its query.
inline constexpr char kHostedAppURL[] = "https://app.vellicor.dev";

}  // namespace vellicor::base
