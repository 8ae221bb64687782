#include <unistd.h>

#include <cstdio>

#include "cmd/vellicor/daemon.h"
#include "internal/platform/process.h"

int main(int argc, char** argv) {
  // Before anything can replace the file under us.
  (void)vellicor::platform::OwnExecutable();
  const int status = vellicor::cmd::RunDaemon(argc, argv);
  // The orderly shutdown is complete. A run's output copy may still be
  // draining the pipe of a background child it left running; ending here,
  // without destroying statics under it, is what lets it be.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}
