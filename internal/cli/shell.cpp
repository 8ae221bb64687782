#include "internal/cli/shell.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>

#include "internal/base/files.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/cli/commands.h"
#include "internal/cli/complete.h"
#include "internal/cli/interactive.h"
#include "prompt/prompt.h"

namespace vellicor::cli {
namespace {

namespace prompt = tarvilo::prompt;

constexpr std::string_view kHint = "Enter connect · Ctrl+C clear · /help commands";

// The terminal as the shell found it, for the termination handler.
termios shell_saved_tty;
volatile sig_atomic_t shell_tty_fd = -1;

void RestoreTerminalAndExit(int) {
  if (shell_tty_fd >= 0) {
    tcsetattr(shell_tty_fd, TCSANOW, &shell_saved_tty);
    constexpr char kShowCursor[] = "\x1b[?25h\r\n";
    [[maybe_unused]] ssize_t n = write(STDOUT_FILENO, kShowCursor, sizeof kShowCursor - 1);
  }
  _exit(1);
}

// While a command runs the prompt drops the signals it catches; a
// termination must still end the client, and not leave a screen's raw mode
// or a password question's missing echo behind.
class TerminationGuard {
 public:
  TerminationGuard() {
    struct sigaction now {};
    now.sa_handler = RestoreTerminalAndExit;
    sigemptyset(&now.sa_mask);
    sigaction(SIGTERM, &now, &previous_);
  }
  ~TerminationGuard() { sigaction(SIGTERM, &previous_, nullptr); }
  TerminationGuard(const TerminationGuard&) = delete;
  TerminationGuard& operator=(const TerminationGuard&) = delete;

 private:
  struct sigaction previous_ {};
};

// Remembers the terminal's attributes before anything changes them.
void SaveTerminal() {
  int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) fd = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return;
  if (tcgetattr(fd, &shell_saved_tty) != 0) {
    close(fd);
    return;
  }
  // Kept open for the rest of the process: the handler needs it.
  shell_tty_fd = fd;
}

}  // namespace

std::string HistoryFilePath() {
  auto dir = ConfigDir();
  if (!dir) return "";
  return base::JoinPath(*dir, kHistoryFile);
}

std::vector<std::string> LoadHistory(const std::string& path) {
  std::vector<std::string> lines;
  if (path.empty()) return lines;
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
    (void)chmod(path.c_str(), st.st_mode & 0700);
  }
  auto text = base::ReadFile(path);
  if (!text) return lines;
  for (std::string_view piece : base::Split(*text, '\n')) {
    if (!base::TrimSpace(piece).empty()) lines.emplace_back(piece);
  }
  return lines;
}

void AppendHistory(const std::string& path, std::string_view line) {
  // A pasted line with line feeds would come back as several entries.
  if (path.empty() || line.find_first_of("\r\n") != std::string_view::npos) return;
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string record(line);
  record += '\n';
  (void)base::WriteAll(fd, record);
  close(fd);
}

std::string BuildStartupStatus(Session& s) {
  std::vector<KeyValue> rows;
  rows.push_back({"Target", fmt::format("{}:{}", s.api.host(), s.api.port()), std::nullopt});
  std::optional<StatusResult> status;
  std::optional<std::vector<apidto::JobDTO>> jobs;
  {
    QuietScope quiet(s.out);
    status = s.api.GetStatus();
    if (status) jobs = s.api.GetJobs();
  }
  if (status) {
    rows.push_back({"Daemon",
                    std::string("reachable · scheduler ") +
                        (status->scheduler_running ? "running" : "stopped"),
                    std::nullopt});
    if (jobs) {
      size_t enabled = 0;
      for (const auto& j : *jobs) enabled += j.Enabled ? 1 : 0;
      rows.push_back(
          {"Jobs", fmt::format("{} total · {} enabled", jobs->size(), enabled), std::nullopt});
    }
  } else {
    rows.push_back({"Daemon", "not connected", std::nullopt});
  }
  std::string title = "Vellicor CLI";
  if (const std::string rev = ShortCommit(); !rev.empty()) title += "  " + rev;
  return s.out.KVPanel(title, rows);
}

int RunInteractive(Session& s, ShellTerminal term) {
  auto readers = term.readers ? term.readers : std::function<std::unique_ptr<prompt::Reader>()>([] {
    return prompt::NewStdinReader();
  });
  SaveTerminal();
  // Under cron or with no terminal at all, the editor would read nothing.
  std::unique_ptr<prompt::Reader> reader = readers();
  if (const std::error_code ec = reader->Open(); ec) {
    (void)reader->Close();
    s.out.PrintErr("Cannot open interactive input: " + ec.message());
    return 1;
  }
  (void)reader->Close();

  s.interactive_mode = true;
  // Ctrl-C cancels the questions that commands ask, as an empty answer does.
  if (s.input != nullptr) s.input->set_interrupt_cancels(true);
  TerminalScreens screens(s.out, readers);
  s.screens = &screens;
  const std::string history_path = HistoryFilePath();
  std::vector<std::string> history = LoadHistory(history_path);

  s.out.Line(BuildStartupStatus(s));
  s.out.PrintDim(BuildFingerprint());
  s.out.PrintDim(kHint);

  bool quit = false;
  auto executor = [&](const std::string& line) {
    TerminationGuard guard;
    if (!Dispatch(s, line)) {
      quit = true;
      return;
    }
    if (!base::TrimSpace(line).empty()) AppendHistory(history_path, line);
  };
  // Output of a key binding goes below the input line; the editor then
  // draws its prompt afresh under it.
  auto below = [&s](prompt::Prompt& p) {
    p.renderer().BreakLine(p.Buffer(), nullptr);
    s.out.Line("");
  };
  std::vector<prompt::KeyBind> keys = {
      {prompt::Key::F5,
       [&, below](prompt::Prompt& p) {
         below(p);
         CmdStatus(s);
         return true;
       }},
      {prompt::Key::F6,
       [&, below](prompt::Prompt& p) {
         below(p);
         CmdJobs(s);
         return true;
       }},
      {prompt::Key::Right,
       [&s](prompt::Prompt& p) {
         prompt::Buffer& b = p.Buffer();
         const prompt::Document& doc = b.Document();
         if (!doc.TextAfterCursor().empty()) return false;
         // A fresh cache: the names are fetched again on every press.
         JobNameCache cache(s);
         const prompt::Completion c = Complete(cache, doc);
         if (c.suggestions.empty() || c.suggestions[0].Text.empty()) return false;
         const prompt::Width cols = p.UserInputColumns();
         const int rows = p.TerminalRows();
         b.DeleteBeforeCursorRunes(c.end - c.start, cols, rows);
         b.InsertTextMoveCursor(c.suggestions[0].Text, cols, rows, false);
         return true;
       }},
  };

  std::vector<prompt::Option> options = {
      prompt::WithPrefix("vl > "),
      prompt::WithInitialText(fmt::format("/connect {} {}", s.api.host(), s.api.port())),
      prompt::WithPrefixTextColor(prompt::Color::Yellow),
      prompt::WithSuggestionBGColor(prompt::Color::DarkBlue),
      prompt::WithSuggestionTextColor(prompt::Color::White),
      prompt::WithSelectedSuggestionBGColor(prompt::Color::Blue),
      prompt::WithSelectedSuggestionTextColor(prompt::Color::White),
      prompt::WithDescriptionBGColor(prompt::Color::DarkBlue),
      prompt::WithDescriptionTextColor(prompt::Color::LightGray),
      prompt::WithSelectedDescriptionBGColor(prompt::Color::Blue),
      prompt::WithSelectedDescriptionTextColor(prompt::Color::White),
      prompt::WithCompleter(NewCompleter(s)),
      prompt::WithCompletionOnDown(),
      prompt::WithMaxSuggestion(static_cast<std::uint16_t>(
          std::clamp<int64_t>(s.prefs.max_menu_items, 1, kMaxMenuItemsLimit))),
      prompt::WithHistory(std::move(history)),
      prompt::WithKeyBind(std::move(keys)),
      prompt::WithExitChecker([&quit](std::string_view, bool) { return quit; }),
      prompt::WithReader(std::move(reader)),
  };
  if (term.writer) options.push_back(prompt::WithWriter(std::move(term.writer)));
  auto p = prompt::New(executor, std::move(options));
  s.repl = p.get();
  p->Run();
  s.repl = nullptr;
  s.screens = nullptr;
  if (s.input != nullptr) s.input->set_interrupt_cancels(false);
  // After a quit the editor has drawn an empty prompt line: "bye" replaces
  // it.
  if (s.out.is_terminal()) s.out.Write("\r\x1b[K");
  s.out.PrintDim("bye");
  return 0;
}

}  // namespace vellicor::cli
