// The daemon's entry point: decides between help, version and the daemon
// proper, then runs the start-up sequence, hands the main thread to the
// tray and, when the tray quits, the shutdown sequence.
#pragma once

namespace vellicor::cmd {

// The whole life of the process; returns its exit status (0 after help,
// version or an orderly shutdown). Fatal start-up errors end the process
// with status 1 from inside.
int RunDaemon(int argc, char** argv);

}  // namespace vellicor::cmd
