/*
 * Fills in a launcher, sets up its log, runs it and ends through _exit, which flushes no stdio, so
 * stderr goes first.
 */
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "cmd/vellicor-app/launcher.h"
#include "internal/platform/process.h"

int main() {
  using namespace vellicor;
  signal(SIGPIPE, SIG_IGN);
  launcher::Launcher l;
  l.own_exe = platform::OwnExecutable();
  l.port = launcher::Port();
  const std::string log_path = launcher::SetupLog();
  const int status = launcher::Main(l, log_path);
  std::fflush(stderr);
  _exit(status);
}
