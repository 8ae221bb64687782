// vellicor-cli: the terminal client of the Vellicor daemon. Everything but
// the process boundary lives in internal/cli.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "internal/cli/app.h"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const int status = vellicor::cli::Main(args);
  // A browser opener may still be waited for by its reaper thread; end
  // without destroying statics under it.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}
