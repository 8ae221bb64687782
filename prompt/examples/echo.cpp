// tarvilo_echo: a small program to try the line editor by hand.
//
// It echoes every entered line. Tab completes a few words (Tab again or
// Escape closes the menu, Up and Down walk it), Up and Down walk the history,
// Ctrl-C abandons a line, "quit" or Ctrl-D on an empty line ends it. Resize
// the window at any time.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "prompt/prompt.h"

namespace prompt = tarvilo::prompt;

namespace {

const std::vector<prompt::Suggest> kWords = {
    {"hello", "say hello"},
    {"help", "show what this program does"},
    {"history", "list the lines entered so far"},
    {"jobs", "a word with a longer description that the menu cuts"},
    {"quit", "leave"},
    {"\xe4\xb8\xad\xe6\x96\x87", "wide characters"},
    {"\xf0\x9f\x91\x8b wave", "an emoji"},
};

// Suggests the words that start with the word before the cursor.
prompt::Completion Complete(const prompt::Document& d) {
  const std::string_view word = d.GetWordBeforeCursorUntilSeparator(" ");
  prompt::Completion c;
  for (const prompt::Suggest& s : kWords) {
    if (s.Text.starts_with(word)) c.suggestions.push_back(s);
  }
  c.start = -prompt::strings::RuneCountInString(word);
  return c;
}

}  // namespace

int main() {
  bool quit = false;
  std::vector<std::string> entered;
  auto p = prompt::New(
      [&](const std::string& line) {
        if (line == "quit") {
          quit = true;
          return;
        }
        if (line == "help") {
          std::printf(
              "Type anything: it is echoed. Tab completes, Up/Down walk the history,\n"
              "Ctrl-C abandons the line, quit or Ctrl-D ends.\n");
        } else if (line == "history") {
          for (const std::string& e : entered) std::printf("  %s\n", e.c_str());
        } else {
          std::printf("you said: %s\n", line.c_str());
        }
        std::fflush(stdout);
        if (!line.empty()) entered.push_back(line);
      },
      {
          prompt::WithPrefix("echo> "),
          prompt::WithTitle("tarvilo echo"),
          prompt::WithCompleter(Complete),
          prompt::WithCompletionWordSeparator(" "),
          prompt::WithHistory({"hello world", "help"}),
          prompt::WithMaxSuggestion(5),
          prompt::WithExitChecker([&](std::string_view, bool) { return quit; }),
      });
  p->Run();
  std::printf("bye\n");
  return 0;
}
