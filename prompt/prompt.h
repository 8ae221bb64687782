// The interactive line editor.
//
// A Prompt puts the terminal into raw mode, reads keys, edits the input in a
// Buffer with history and a completion menu, redraws after each change and
// hands every entered line to the Executor. While the executor runs, the
// terminal is back in its normal mode, so it may print, ask questions or run
// full-screen screens of its own.
//
// How a program drives it:
//
//   auto p = prompt::New(
//       [](const std::string& line) { Handle(line); },   // the executor
//       {prompt::WithPrefix("vl > "),
//        prompt::WithCompleter(Complete),                 // suggestions
//        prompt::WithHistory(LoadHistory()),
//        prompt::WithKeyBind({{prompt::Key::F5, ShowStatus}}),
//        prompt::WithExitChecker([&](std::string_view, bool) { return quit; })});
//   p->Run();   // until Ctrl-D on an empty line, the exit checker, or a signal
//
// Threads: Run, the executor, the completer, the exit checker and every key
// binding run on the thread that called Run, one at a time. A helper thread
// reads the terminal while the run loop is busy; signals (interrupt,
// termination, quit, window change) are caught while Run runs and handled on
// the run-loop thread. One prompt runs at a time in a process.
//
// Keys: Enter executes (or indents, see WithExecuteOnEnterCallback); Up and
// Down move between lines of a multi-line input and otherwise walk the
// history; Tab and Shift-Tab walk the suggestions (or indent and dedent when
// there are none); Escape closes the menu; Ctrl-C abandons the input; Ctrl-D
// deletes, or ends the run on an empty line; the rest is in key_bind.h.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "prompt/buffer.h"
#include "prompt/completion.h"
#include "prompt/history.h"
#include "prompt/input.h"
#include "prompt/key_bind.h"
#include "prompt/render.h"

namespace tarvilo::prompt {

namespace detail {
class InputPump;
class SignalWatcher;
}  // namespace detail

class Prompt;

// Receives each entered line.
using Executor = std::function<void(const std::string& line)>;
// Asked after every key (the input, false) and after every executed line
// (that line, true); true ends the run.
using ExitChecker = std::function<bool(std::string_view input, bool breakline)>;
// What Enter does: execute the line, or insert a line feed and `indent`
// indentation steps.
struct EnterAction {
  int indent = 0;
  bool execute = true;
};
using ExecuteOnEnterCallback = std::function<EnterAction(Prompt& p, int indent_size)>;
// Always executes.
EnterAction DefaultExecuteOnEnterCallback(Prompt& p, int indent_size);
// Takes over the interrupt, termination and quit signals: the run ends after
// it returns, instead of the process.
using InterruptCallback = std::function<void(Prompt& p, int signal)>;

// An option of New; an error is a programming error and stops the program.
using Option = std::function<std::expected<void, std::string>(Prompt& p)>;

// The character indentation is made of.
inline constexpr char IndentUnit = ' ';

class Prompt {
 public:
  ~Prompt();
  Prompt(const Prompt&) = delete;
  Prompt& operator=(const Prompt&) = delete;

  // Runs the editor until the input ends (Ctrl-D on an empty line, or the
  // terminal hanging up), the exit checker asks to end, or a signal ends it.
  // Without an interrupt callback, an interrupt or quit signal ends the
  // process with status 0 and a termination signal with status 1, after the
  // terminal has been restored.
  void Run();
  // Restores the terminal and clears below the prompt. Run calls it on every
  // way out.
  void Close();

  // The input being edited. Programs may insert into it (for example from
  // the executor) with the two values below as columns and rows.
  prompt::Buffer& Buffer() { return buffer_; }
  int TerminalRows() const;
  Width UserInputColumns();

  // Cursor moves that update the terminal directly when they can; each
  // returns whether a full redraw is needed.
  bool CursorUp(int count);
  bool CursorDown(int count);
  bool CursorLeft(GraphemeNumber count);
  bool CursorRight(GraphemeNumber count);
  bool CursorLeftRunes(RuneNumber count);
  bool CursorRightRunes(RuneNumber count);

  prompt::Renderer& renderer() { return *renderer_; }
  CompletionManager& completion() { return completion_; }
  HistoryInterface& history() { return *history_; }

 private:
  friend struct PromptAccess;
  friend std::unique_ptr<Prompt> New(Executor executor, std::vector<Option> options);

  struct FeedResult {
    bool end = false;
    bool redraw = false;
    std::optional<std::string> line;
  };

  explicit Prompt(Executor executor);

  // The run loop; returns when the run ends.
  void Loop(detail::SignalWatcher& signals);
  // Handles one chunk read from the terminal; true ends the run.
  bool HandleChunk(detail::SignalWatcher& signals);
  // Handles an interrupt, termination, quit or window-size signal; true ends
  // the run.
  bool HandleSignal(int signal);
  FeedResult Feed(std::string_view input);
  bool HandleCompletionKeys(Key key, std::string_view input);
  enum class Step { kNext, kPrevious, kReset };
  void ChangeSelection(Step step);
  FeedResult RunKeyBindings(Key key, std::optional<std::string> line);
  template <typename Move>
  bool MoveCursor(Move move);
  void ApplyWinSize(WinSize size);
  void Draw();

  std::unique_ptr<Reader> reader_;
  prompt::Buffer buffer_;
  std::unique_ptr<prompt::Renderer> renderer_;
  Executor executor_;
  std::unique_ptr<HistoryInterface> history_;
  std::unique_ptr<Lexer> lexer_;
  CompletionManager completion_;
  std::vector<KeyBind> key_bindings_;
  std::vector<ASCIICodeBind> ascii_code_bindings_;
  KeyBindMode key_bind_mode_ = KeyBindMode::EmacsKeyBind;
  ExitChecker exit_checker_;
  ExecuteOnEnterCallback execute_on_enter_callback_ = DefaultExecuteOnEnterCallback;
  InterruptCallback interrupt_callback_;
  bool completion_on_down_ = false;
  bool skip_close_ = false;
  bool completion_reset_ = false;
  // The word typed before the selection entered the menu, put back when it
  // leaves.
  std::string typed_word_;

  std::unique_ptr<detail::InputPump> pump_;
  std::string chunk_;  // the chunk being handled, as read
  // The start of a character that a full read cut in two; it goes before
  // the next chunk, so that a long paste keeps its characters whole.
  std::string cut_rune_;
  std::string input_;  // the same after tab and carriage-return conversion
};

// Builds a prompt and applies the options in order.
std::unique_ptr<Prompt> New(Executor executor, std::vector<Option> options = {});

// Options. The prefix, the initial text and the colours:
Option WithPrefix(std::string prefix);
Option WithPrefixCallback(std::function<std::string()> callback);
Option WithExtendedPrefixCallback(std::function<Prefix()> callback);
// Inserted (overwriting) with the cursor behind it; shown on the first frame.
Option WithInitialText(std::string text);
Option WithTitle(std::string title);
Option WithPrefixTextColor(Color c);
Option WithPrefixBackgroundColor(Color c);
Option WithInputTextColor(Color c);
Option WithInputBGColor(Color c);
Option WithSuggestionBGColor(Color c);
Option WithSuggestionTextColor(Color c);
Option WithSelectedSuggestionBGColor(Color c);
Option WithSelectedSuggestionTextColor(Color c);
Option WithDescriptionBGColor(Color c);
Option WithDescriptionTextColor(Color c);
Option WithSelectedDescriptionBGColor(Color c);
Option WithSelectedDescriptionTextColor(Color c);
Option WithScrollbarThumbColor(Color c);
Option WithScrollbarBGColor(Color c);
Option WithLexer(std::unique_ptr<Lexer> lexer);
Option WithBreakLineCallback(std::function<void(const Document&)> callback);
Option WithIndentSize(int size);

// Completion:
Option WithCompleter(Completer completer);
// Menu rows shown at most (6 by default).
Option WithMaxSuggestion(std::uint16_t max);
// Characters that end the word being completed (space and line feed when
// empty).
Option WithCompletionWordSeparator(std::string separators);
// Ask the completer once at start, before the first key.
Option WithShowCompletionAtStart();
// Down steps into the suggestions even when none is selected yet.
Option WithCompletionOnDown();

// History: replaces the entered lines of the built-in history (an error with
// a custom one); or replaces the history itself.
Option WithHistory(std::vector<std::string> lines);
Option WithCustomHistory(std::unique_ptr<HistoryInterface> history);

// Keys and the end of the run:
Option WithKeyBind(std::vector<KeyBind> bindings);
Option WithASCIICodeBind(std::vector<ASCIICodeBind> bindings);
Option WithKeyBindMode(KeyBindMode mode);
Option WithExitChecker(ExitChecker checker);
Option WithExecuteOnEnterCallback(ExecuteOnEnterCallback callback);
Option WithInterruptCallback(InterruptCallback callback);

// Where input comes from and output goes (the controlling terminal and
// standard output by default).
Option WithReader(std::unique_ptr<Reader> reader);
Option WithWriter(std::unique_ptr<Writer> writer);

}  // namespace tarvilo::prompt
