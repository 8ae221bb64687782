// The machine's host name, as the status documents, GET /api/status and the
// tray show it.
#pragma once

#include <string>

namespace vellicor::platform {

// The host name; the empty text when it cannot be read. Thread-safe.
std::string HostName();

}  // namespace vellicor::platform
