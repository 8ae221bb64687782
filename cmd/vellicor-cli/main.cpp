// vellicor-cli: the terminal client of the Vellicor daemon. Everything but
// the process boundary lives in internal/cli.
#include <string>
#include <vector>

#include "internal/cli/app.h"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return vellicor::cli::Main(args);
}
