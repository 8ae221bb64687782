// A helper program for the tests of what ends or outlives a process: signals
// that end the program, the debug log and assertions switched on by the
// environment.
//
//   tarvilo_prompt_probe run <tty>         runs a prompt on <tty>
//   tarvilo_prompt_probe assert-raw <tty>  makes <tty> raw, then fails an assertion
#include <fcntl.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "prompt/debug/debug.h"
#include "prompt/prompt.h"

namespace prompt = tarvilo::prompt;

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const std::string tty = argc > 2 ? argv[2] : "";
  if (mode == "run") {
    auto writer =
        std::make_unique<prompt::PosixWriter>(::open(tty.c_str(), O_WRONLY | O_NOCTTY), true);
    auto p = prompt::New([](const std::string& line) { std::printf("line %s\n", line.c_str()); },
                         {prompt::WithReader(std::make_unique<prompt::PosixReader>(tty, -1)),
                          prompt::WithWriter(std::move(writer))});
    p->Run();
    std::printf("ended\n");
    return 0;
  }
  if (mode == "assert-raw") {
    prompt::PosixReader reader(tty, -1);
    prompt::debug::AssertNoError(reader.Open());
    prompt::debug::Assert(false, "probe failure");
    std::printf("continued\n");
    reader.Close();
    return 0;
  }
  std::fprintf(stderr, "usage: %s run|assert-raw <tty>\n", argv[0]);
  return 2;
}
