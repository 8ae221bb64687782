// The daemon as the tests run it: the same start-up, pointed at loopback
// fakes of the outside services. Only the test tree builds this program;
// the release main holds none of these names.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>

#include "cmd/vellicor/daemon.h"
#include "internal/api/version.h"
#include "internal/platform/process.h"

namespace {

std::string Env(const char* name) {
  const char* v = getenv(name);
  return v != nullptr ? v : "";
}

}  // namespace

int main(int argc, char** argv) {
  (void)vellicor::platform::OwnExecutable();
#ifdef VELLICOR_TEST_VERSION
  vellicor::api::SetVersion(VELLICOR_TEST_VERSION);
#endif
  vellicor::cmd::DaemonOptions options;
  options.backend_url = Env("VELLICOR_TEST_BACKEND_URL");
  options.clerk_url = Env("VELLICOR_TEST_CLERK_URL");
  const int status = vellicor::cmd::RunDaemon(argc, argv, options);
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}
