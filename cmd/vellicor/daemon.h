// The daemon's entry point: decides between help, version and the daemon
// proper, then runs the start-up sequence, hands the main thread to the
// tray and, when the tray quits, the shutdown sequence.
#pragma once

#include <string>

namespace vellicor::cmd {

// What a test build of the daemon changes. The release main passes the
// defaults: every field empty means the compiled-in value.
struct DaemonOptions {
  // The cloud back end's base URL ("http://127.0.0.1:<port>" of a fake).
  std::string backend_url;
  // The base URL of the sign-in provider's Frontend API.
  std::string clerk_url;
};

// The whole life of the process; returns its exit status (0 after help,
// version or an orderly shutdown). Fatal start-up errors end the process
// with status 1 from inside.
int RunDaemon(int argc, char** argv, const DaemonOptions& options = {});

}  // namespace vellicor::cmd
