/*
 * Runs the prompt as a single-threaded loop fed by two descriptors: the input pump announces
 * chunks of keys and a signal pipe delivers caught signals. A chunk is converted and passed to
 * Feed, which offers the key first to the completion menu, then to the editing and history cases,
 * and then to the key bindings. The FeedResult that comes back says whether to end, execute a line
 * or redraw. Around an executed line the pump is stopped and the reader closed, then both are
 * started again in the reverse order. The options near the end change a Prompt after its
 * construction and are applied by New before Run can be called.
 */
#include "prompt/prompt.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "prompt/debug/debug.h"
#include "prompt/input_pump.h"

namespace tarvilo::prompt {

namespace detail {
namespace {

// The write end of the running watcher's pipe; -1 when none runs.
std::atomic<int> signal_pipe{-1};

// Runs in signal context, so it keeps to an atomic load and write(), which are allowed there.
// errno is put back because the interrupted code may be about to read it. The pipe is
// non-blocking, so a full one loses the byte instead of hanging the program.
void OnSignal(int signal) {
  const int saved = errno;
  const int fd = signal_pipe.load(std::memory_order_relaxed);
  if (fd >= 0) {
    // The signal number itself is the message: SIGINT travels as the byte 2. No signal has the
    // number 0, which leaves 0 free to mean "none" in Take.
    const auto byte = static_cast<unsigned char>(signal);
    [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
  }
  errno = saved;
}

// previous_ is sized and indexed by this list, so a signal added here is also saved and restored.
// HandleSignal treats whatever is not SIGWINCH as a reason to end the run.
constexpr int kWatched[] = {SIGINT, SIGTERM, SIGQUIT, SIGWINCH};

}  // namespace

// Catches the interrupt, termination, quit and window-change signals while a
// prompt runs and turns them into bytes on a pipe that the run loop polls, so
// they are handled on the run-loop thread. Signals that arrive while an
// entered line is being executed are dropped: an interrupt typed at a running
// command must not end the program. The previous handlers come back when the
// watcher goes.
class SignalWatcher {
 public:
  SignalWatcher() {
    if (::pipe2(fds_, O_NONBLOCK | O_CLOEXEC) != 0) {
      debug::AssertNoError(std::error_code(errno, std::generic_category()));
      // -1 marks a watcher that installed nothing: the destructor returns early, and poll() skips
      // a negative descriptor.
      fds_[0] = fds_[1] = -1;
      return;
    }
    // The exchange succeeds only while no other watcher has published its pipe. It comes before
    // the handlers are installed, so the first caught signal already finds a descriptor to write
    // to.
    int expected = -1;
    debug::Assert(signal_pipe.compare_exchange_strong(expected, fds_[1]),
                  "only one prompt may run at a time");
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    // With SA_RESTART, slow calls such as read() resume after a caught signal instead of failing.
    // poll() is not resumed by it, which is why Loop deals with EINTR.
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(kWatched); ++i) {
      ::sigaction(kWatched[i], &action, &previous_[i]);
    }
  }

  // The order matters: first the old handlers return, then the pipe is withdrawn, then it is
  // closed. Closing earlier would let a late signal write to a closed descriptor, or to a new file
  // that was given the same number.
  ~SignalWatcher() {
    if (fds_[0] < 0) return;
    debug::Log("stop handleSignals");
    for (std::size_t i = 0; i < std::size(kWatched); ++i) {
      ::sigaction(kWatched[i], &previous_[i], nullptr);
    }
    int expected = fds_[1];
    signal_pipe.compare_exchange_strong(expected, -1);
    ::close(fds_[0]);
    ::close(fds_[1]);
  }

  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  int fd() const { return fds_[0]; }

  // The next caught signal, or 0.
  int Take() {
    unsigned char byte = 0;
    // The read end is non-blocking, so an empty pipe makes read() fail at once and the result is
    // 0.
    return ::read(fds_[0], &byte, 1) == 1 ? byte : 0;
  }

  // Empties the pipe after an executed line. Window changes are dropped along with the rest, so
  // HandleChunk asks for the size again afterwards.
  void Discard() {
    while (Take() != 0) {
    }
  }

 private:
  int fds_[2] = {-1, -1};
  struct sigaction previous_[std::size(kWatched)]{};
};

}  // namespace detail

namespace {

// Text for the log. SIGWINCH does not get here, since HandleSignal returns before the call.
const char* SignalDescription(int signal) {
  switch (signal) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGQUIT:
      return "quit";
    default:
      return "signal";
  }
}

}  // namespace

EnterAction DefaultExecuteOnEnterCallback(Prompt&, int) { return EnterAction{0, true}; }

// Puts a default in place for the reader, renderer and history, so New works without options; an
// option replaces a default afterwards. Run opens the reader.
Prompt::Prompt(Executor executor)
    : reader_(NewStdinReader()),
      renderer_(std::make_unique<prompt::Renderer>()),
      executor_(std::move(executor)),
      history_(std::make_unique<History>()),
      completion_(6),
      pump_(std::make_unique<detail::InputPump>()) {}

// Defined here and not in the header because destroying pump_ needs the complete InputPump type,
// which the header only declares.
Prompt::~Prompt() = default;

int Prompt::TerminalRows() const { return renderer_->row(); }

Width Prompt::UserInputColumns() { return renderer_->UserInputColumns(); }

// The renderer must learn the size first: UserInputColumns and TerminalRows both answer from it,
// and the start row is computed from their values.
void Prompt::ApplyWinSize(WinSize size) {
  renderer_->UpdateWinSize(size);
  // The start row depends on the size: it is worked out afresh, which also
  // makes text inserted before the size was known (the initial text) show on
  // the first frame.
  buffer_.ResetStartLine();
  buffer_.RecalculateStartLine(UserInputColumns(), TerminalRows());
}

// lexer_ is null unless WithLexer set one, so the renderer may be handed a null lexer.
void Prompt::Draw() { renderer_->Render(buffer_, completion_, lexer_.get()); }

void Prompt::Run() {
  // A run ended by the exit checker after an executed line leaves this true; without the reset, a
  // second Run would not close its reader.
  skip_close_ = false;
  debug::Log("start prompt");
  debug::AssertNoError(reader_->Open());
  // A failed assertion ends the program mid-frame, with the cursor hidden.
  int hook = 0;
  // A PosixWriter has a descriptor that the hook can write to directly, without the renderer. With
  // another writer no hook is added, and hook stays 0, which the exits below test before removing
  // it.
  if (auto* posix = dynamic_cast<PosixWriter*>(&renderer_->out())) {
    const int fd = posix->fd();
    hook = debug::AddFatalHook([fd] {
      constexpr std::string_view kShowCursor = "\x1b[?25h";
      [[maybe_unused]] ssize_t n = ::write(fd, kShowCursor.data(), kShowCursor.size());
    });
  }
  renderer_->Setup();
  ApplyWinSize(reader_->GetWinSize());
  // Asked before the first Draw, so that the menu is already part of the first frame.
  if (completion_.show_at_start()) completion_.Update(buffer_.Document());

  {
    // The scope ends the watcher once the pump has stopped, so on a normal end the previous
    // handlers are back before the terminal is closed.
    detail::SignalWatcher signals;
    pump_->Start(reader_.get());
    try {
      Draw();
      Loop(signals);
    } catch (...) {
      // A callback threw: the terminal must not stay raw.
      pump_->Stop();
      Close();
      if (hook != 0) debug::RemoveFatalHook(hook);
      throw;
    }
    // The pump's thread reads from reader_, so it has to stop before the reader is closed.
    // HandleSignal and HandleChunk keep the same order.
    pump_->Stop();
  }
  Close();
  if (hook != 0) debug::RemoveFatalHook(hook);
  debug::Close();
}

void Prompt::Close() {
  // When the exit checker ends the run after an executed line, HandleChunk has already closed the
  // reader for the executor, and closing it again is skipped. The renderer is closed either way.
  if (!skip_close_) debug::AssertNoError(reader_->Close());
  renderer_->Close();
}

void Prompt::Loop(detail::SignalWatcher& signals) {
  for (;;) {
    // Slot 0 is the input pump and slot 1 the signal pipe; the tests below rely on these
    // positions. The timeout of -1 waits without limit.
    pollfd fds[2] = {{pump_->notify_fd(), POLLIN, 0}, {signals.fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      // A handler ran during the wait and has put its byte on the pipe, so polling again finds it.
      if (errno == EINTR) continue;
      debug::AssertNoError(std::error_code(errno, std::generic_category()));
      return;
    }
    // Signals go before input, one for each round. If a window change and a chunk are both
    // waiting, this round resizes and redraws, and the next one handles the chunk with the new
    // size.
    if ((fds[1].revents & POLLIN) != 0) {
      if (const int signal = signals.Take(); signal != 0 && HandleSignal(signal)) return;
      continue;
    }
    if ((fds[0].revents & POLLIN) == 0) continue;
    // Cleared before the queue is drained: done afterwards, it could wipe out the notice of a
    // chunk that arrived just after the last Pop, and that chunk would wait for the next key.
    pump_->ClearNotify();
    // One wake-up may stand for several queued items, so they are taken until none is left.
    // Signals wait meanwhile.
    for (;;) {
      const detail::InputPump::Item item = pump_->Pop(&chunk_);
      if (item == detail::InputPump::Item::kNone) break;
      if (item == detail::InputPump::Item::kEnd) {
        // The terminal hung up: end as Ctrl-D on an empty line would.
        renderer_->BreakLine(buffer_, lexer_.get());
        return;
      }
      if (HandleChunk(signals)) return;
    }
  }
}

bool Prompt::HandleSignal(int signal) {
  if (signal == SIGWINCH) {
    debug::Log("Catch SIGWINCH");
    const WinSize size = reader_->GetWinSize();
    // Resize gets the new size while the buffer still has its old start row; ApplyWinSize then
    // works that row out afresh.
    renderer_->Resize(size, buffer_);
    ApplyWinSize(size);
    Draw();
    return false;
  }
  if (debug::LogEnabled()) debug::Log(std::string("Catch ") + SignalDescription(signal));
  renderer_->BreakLine(buffer_, lexer_.get());
  // The callback runs with the reader still open and the pump still going. Returning true makes
  // Loop return, and Run does the closing.
  if (interrupt_callback_) {
    interrupt_callback_(*this, signal);
    return true;
  }
  // std::exit does not unwind the stack, so the cleanup that follows Loop in Run would not happen.
  // The same steps are therefore taken here, in the same order.
  pump_->Stop();
  Close();
  debug::Close();
  std::exit(signal == SIGTERM ? 1 : 0);
}

namespace {

// How many bytes at the end of a full read begin a UTF-8 character that
// the read cut off; 0 when it ends on a whole character.
std::size_t CutRuneBytes(std::string_view chunk) {
  if (chunk.size() != detail::inputBufferSize) return 0;
  // A cut character leaves at most 3 of its 4 bytes, so looking back 3 is enough. For an end of E2
  // 82, 82 is a continuation byte and E2, at back = 2, needs 3 bytes: the result is 2. With E2 82
  // AC the lead is at back = 3, nothing is missing and the result is 0.
  for (std::size_t back = 1; back <= 3 && back <= chunk.size(); ++back) {
    const auto c = static_cast<unsigned char>(chunk[chunk.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further
    const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return need > back ? back : 0;
  }
  // Three continuation bytes in a row: either a whole 4-byte character, such as F0 9F 98 80, or
  // malformed text. Neither gains from being held back.
  return 0;
}

}  // namespace

bool Prompt::HandleChunk(detail::SignalWatcher& signals) {
  if (!cut_rune_.empty()) {
    chunk_.insert(0, cut_rune_);
    cut_rune_.clear();
  }
  if (const std::size_t cut = CutRuneBytes(chunk_); cut > 0) {
    cut_rune_.assign(chunk_, chunk_.size() - cut, cut);
    chunk_.resize(chunk_.size() - cut);
  }
  // A lone tab is the Tab key and a lone NUL is dropped; otherwise tabs
  // become indentation and carriage returns line feeds, so the Return key
  // arrives as Enter and pasted lines as line feeds.
  if (chunk_.size() == 1 && chunk_[0] == '\0') return false;
  input_.clear();
  if (chunk_.size() == 1 && chunk_[0] == '\t') {
    input_.push_back('\t');
  } else {
    // Going byte by byte is sound in UTF-8, where tab and carriage return never occur inside a
    // longer character. With an indent size of 2, "a", tab, "b", carriage return becomes "a", two
    // spaces, "b", line feed.
    for (char c : chunk_) {
      if (c == '\t') {
        input_.append(static_cast<std::size_t>(renderer_->indent_size()), IndentUnit);
      } else {
        input_.push_back(c == '\r' ? '\n' : c);
      }
    }
  }

  FeedResult r = Feed(input_);
  // The end is tested first, so a line that comes in the same result is not executed.
  if (r.end) {
    renderer_->BreakLine(buffer_, lexer_.get());
    return true;
  }
  if (r.line) {
    // The executor gets the terminal to itself: the pump would otherwise take input meant for the
    // command, and the reader's Close gives up its hold on the terminal.
    pump_->Stop();
    debug::AssertNoError(reader_->Close());
    executor_(*r.line);
    // The executor may have inserted text into the buffer, so the suggestions are worked out for
    // whatever it holds now.
    completion_.Update(buffer_.Document());
    signals.Discard();
    // This call passes the executed line and true, unlike the call in RunKeyBindings. On an end
    // the prompt is drawn once more below the command's output, and skip_close_ records that the
    // reader is already closed.
    if (exit_checker_ && exit_checker_(*r.line, true)) {
      Draw();
      skip_close_ = true;
      return true;
    }
    debug::AssertNoError(reader_->Open());
    // The window may have changed while the line ran, with nobody listening.
    ApplyWinSize(reader_->GetWinSize());
    // Started after the reader is open again, since the pump's thread reads from it.
    pump_->Start(reader_.get());
    Draw();
    return false;
  }
  if (r.redraw) {
    // False after a step in the menu. Asking the completer then would answer for the inserted
    // suggestion instead of the typed word and replace the list being walked.
    if (completion_.should_update()) completion_.Update(buffer_.Document());
    Draw();
  }
  return false;
}

Prompt::FeedResult Prompt::Feed(std::string_view input) {
  const Key key = GetKey(input);
  buffer_.SetLastKeyStroke(key);
  // Taken before HandleCompletionKeys, which may close the menu. Ctrl-P pressed on a selected
  // suggestion accepts it there and arrives here with the menu gone; this flag still keeps it from
  // recalling a history line.
  const bool completing = completion_.Completing();
  // A key the menu uses up goes no further: no key binding runs and the exit checker is not asked.
  if (HandleCompletionKeys(key, input)) return FeedResult{false, true, std::nullopt};

  const Width columns = UserInputColumns();
  const int rows = TerminalRows();
  std::optional<std::string> line;
  switch (key) {
    case Key::ControlC:
      // Called while the buffer still holds the abandoned text, since the buffer is its argument;
      // the next line empties it.
      renderer_->BreakLine(buffer_, lexer_.get());
      buffer_ = prompt::Buffer();
      history_->Clear();
      break;
    case Key::ControlD:
      // Ends at once, before any key binding. With text in the buffer the key goes on to
      // RunKeyBindings.
      if (buffer_.Text().empty()) return FeedResult{true, true, std::nullopt};
      break;
    case Key::Enter:
    case Key::ControlJ:
    case Key::ControlM: {
      const EnterAction action = execute_on_enter_callback_(*this, renderer_->indent_size());
      if (action.execute) {
        // The line is finished on screen before its text is taken out of the buffer. The executor
        // runs later, from HandleChunk, so key bindings for Enter and the exit checker call in
        // between see the empty buffer. An empty line is executed but not added to the history.
        renderer_->BreakLine(buffer_, lexer_.get());
        line = buffer_.Text();
        buffer_ = prompt::Buffer();
        if (!line->empty()) history_->Add(*line);
      } else {
        buffer_.NewLine(columns, rows, false);
        // An action.indent of 2 with an indent size of 4 gives 8 spaces; a negative indent counts
        // as 0.
        const std::string indent(
            static_cast<std::size_t>(std::max(action.indent, 0) * renderer_->indent_size()),
            IndentUnit);
        buffer_.InsertTextMoveCursor(indent, columns, rows, false);
      }
      break;
    }
    case Key::Down:
    case Key::ControlN: {
      const Document& doc = buffer_.Document();
      // Above the last row of a multi-line input the key moves the cursor; on the last row it
      // turns to the history, unless a suggestion was selected.
      if (doc.CursorPositionRow() < doc.TextEndPositionRow()) {
        return FeedResult{false, CursorDown(1), std::nullopt};
      }
      if (!completing) {
        history_->Newer(buffer_, columns, rows);
        return FeedResult{false, true, std::nullopt};
      }
      break;
    }
    case Key::Up:
    case Key::ControlP: {
      if (buffer_.Document().CursorPositionRow() > 0) {
        return FeedResult{false, CursorUp(1), std::nullopt};
      }
      const bool recalled = !completing && history_->Older(buffer_, columns, rows);
      FeedResult r = RunKeyBindings(key, std::nullopt);
      // A recalled line must reach the screen even when a custom binding for
      // Up asks for no redraw.
      r.redraw = r.redraw || recalled;
      return r;
    }
    case Key::NotDefined: {
      bool ran = false;
      bool redraw = false;
      for (const ASCIICodeBind& b : ascii_code_bindings_) {
        // The raw bytes are compared as a whole, and all matching bindings run. Once one has run,
        // the bytes are not inserted.
        if (b.ASCIICode == input) {
          ran = true;
          redraw = b.Fn(*this) || redraw;
        }
      }
      if (ran) return FeedResult{false, redraw, std::nullopt};
      std::size_t size = 0;
      const char32_t first = strings::DecodeRune(input, &size);
      // An escape sequence nobody knows, or a stray control key: dropped
      // whole rather than typed into the input.
      if (strings::IsControl(first) && !strings::IsSpace(first)) {
        return FeedResult{false, false, std::nullopt};
      }
      buffer_.InsertTextMoveCursor(input, columns, rows, false);
      break;
    }
    default:
      break;
  }
  return RunKeyBindings(key, std::move(line));
}

// Runs all bindings of the key: the common ones, then the Emacs ones if that mode is on, then the
// program's own. A custom binding therefore adds to a built-in one and does not replace it.
Prompt::FeedResult Prompt::RunKeyBindings(Key key, std::optional<std::string> line) {
  bool ran = false;
  bool redraw = false;
  auto run = [&](std::span<const KeyBind> bindings) {
    for (const KeyBind& b : bindings) {
      if (b.key != key) continue;
      ran = true;
      // The binding is called on the left of ||, so an earlier true cannot skip it.
      redraw = b.Fn(*this) || redraw;
    }
  };
  run(commonKeyBindings());
  if (key_bind_mode_ == KeyBindMode::EmacsKeyBind) run(emacsKeyBindings());
  run(key_bindings_);
  const bool end = exit_checker_ && exit_checker_(buffer_.Text(), false);
  // Without a binding the screen is redrawn, because Feed may have changed the text, as for a
  // typed letter. If bindings ran, one of them must ask for the redraw.
  return FeedResult{end, redraw || !ran, std::move(line)};
}

// Returns true when the menu used up the key and false when Feed should go on with it.
bool Prompt::HandleCompletionKeys(Key key, std::string_view input) {
  completion_.set_should_update(true);
  // Noted before a Reset can empty the list. completion_reset_ then tells MoveCursor that a menu
  // just closed is still on the screen and needs a full redraw.
  const bool has_suggestions = !completion_.GetSuggestions().empty();
  completion_reset_ = false;
  switch (key) {
    case Key::Escape:
      // Goes through ChangeSelection, unlike the plain Reset used for Enter, so the typed word is
      // put back in place of the suggestion.
      ChangeSelection(Step::kReset);
      return true;
    case Key::ControlI:
      ChangeSelection(Step::kNext);
      return true;
    case Key::Enter:
    case Key::ControlJ:
    case Key::ControlM:
      if (completion_.Completing()) {
        // The chosen suggestion is already in the input: Enter only closes
        // the menu.
        completion_.Reset();
        return true;
      }
      // A menu that is shown with nothing selected does not hold Enter back: it closes, and Feed
      // handles the key as usual.
      if (has_suggestions) completion_reset_ = true;
      completion_.Reset();
      return false;
    case Key::Up:
      if (!completion_.Completing()) return false;
      ChangeSelection(Step::kPrevious);
      return true;
    case Key::Down:
      // With nothing to complete, Down is left to the lines and the history
      // even with completion on Down: else it could never walk forward.
      if (!completion_.Completing() && !(completion_on_down_ && has_suggestions)) return false;
      ChangeSelection(Step::kNext);
      return true;
    case Key::BackTab: {
      if (has_suggestions) {
        ChangeSelection(Step::kPrevious);
        return true;
      }
      const std::string_view line = buffer_.Document().CurrentLineBeforeCursor();
      if (line.find_first_not_of(' ') == std::string_view::npos) {
        buffer_.DeleteBeforeCursorRunes(renderer_->indent_size(), UserInputColumns(),
                                        TerminalRows());
        return true;
      }
      return false;
    }
    case Key::Tab: {
      if (completion_.Completing()) {
        completion_.Reset();
        return true;
      }
      if (has_suggestions) {
        ChangeSelection(Step::kNext);
        return true;
      }
      std::string indent;
      for (char c : input) {
        if (c == '\t') {
          indent.append(static_cast<std::size_t>(renderer_->indent_size()), IndentUnit);
        } else {
          indent.push_back(c);
        }
      }
      buffer_.InsertTextMoveCursor(indent, UserInputColumns(), TerminalRows(), false);
      return true;
    }
    default: {
      // Any key without a case above settles the selected suggestion and closes the menu. The key
      // itself still goes to Feed, so a letter typed now lands behind the suggestion.
      if (const Suggest* s = completion_.SelectedSuggestion()) {
        const std::string text = s->Text;
        const RuneNumber word = strings::RuneCountInString(
            buffer_.Document().GetWordBeforeCursorUntilSeparator(completion_.word_separator()));
        const Width columns = UserInputColumns();
        const int rows = TerminalRows();
        if (word > 0) buffer_.DeleteBeforeCursorRunes(word, columns, rows);
        buffer_.InsertTextMoveCursor(text, columns, rows, false);
      }
      if (has_suggestions) completion_reset_ = true;
      completion_.Reset();
      return false;
    }
  }
}

// Moves the selection and changes the input to match. Three cases follow from the selection before
// and after: entering the menu, going from one suggestion to another, and leaving. With no
// selection on either side the text stays as it is.
void Prompt::ChangeSelection(Step step) {
  std::optional<std::string> previous;
  // Copied before the step, because its length is needed later to remove it from the input.
  if (const Suggest* s = completion_.SelectedSuggestion()) previous = s->Text;

  switch (step) {
    case Step::kNext:
      completion_.Next();
      break;
    case Step::kPrevious:
      completion_.Previous();
      break;
    case Step::kReset:
      completion_.Reset();
      break;
  }
  // Keeps the list as it is while it is walked, and keeps the menu closed after Escape, as
  // HandleChunk then does not ask the completer.
  completion_.set_should_update(false);

  const Suggest* current = completion_.SelectedSuggestion();
  const Width columns = UserInputColumns();
  const int rows = TerminalRows();
  // While the user walks the menu, the selected suggestion stands in the
  // input in place of the typed word; stepping off the menu puts the word
  // back.
  // The typed word is kept whole as it was when the selection entered the
  // menu: a suggestion need not begin with it (matching is by substring and
  // without regard to case), so it cannot be cut back out of one.
  if (!previous && current != nullptr) {
    const std::string text = current->Text;
    // For "git ch" with completion indices 4 and 6, typed is 2: "ch" is saved in typed_word_ and
    // deleted, and "checkout" goes in. Indices in the wrong order count as an empty word.
    const RuneNumber typed =
        std::max<RuneNumber>(completion_.end_char_index() - completion_.start_char_index(), 0);
    const std::string_view before = buffer_.Document().TextBeforeCursor();
    const ByteNumber at = strings::RuneOffsetFromEnd(before, typed);
    // Saved before the deletion, since before is a view of the buffer's text. A negative offset
    // means the whole text before the cursor is kept.
    typed_word_.assign(at >= 0 ? before.substr(static_cast<std::size_t>(at)) : before);
    buffer_.DeleteBeforeCursorRunes(typed, columns, rows);
    buffer_.InsertTextMoveCursor(text, columns, rows, false);
  } else if (previous && current != nullptr) {
    const std::string text = current->Text;
    // The suggestion standing in the input is removed by its own length: 8 characters for
    // "checkout", before "cherry-pick" is inserted.
    buffer_.DeleteBeforeCursorRunes(strings::RuneCountInString(*previous), columns, rows);
    buffer_.InsertTextMoveCursor(text, columns, rows, false);
  } else if (previous && current == nullptr) {
    // Leaving from "cherry-pick" deletes 11 characters and puts the saved "ch" back.
    buffer_.DeleteBeforeCursorRunes(strings::RuneCountInString(*previous), columns, rows);
    buffer_.InsertTextMoveCursor(typed_word_, columns, rows, false);
  }
}

// Moves the cursor in the buffer first, then moves it on the terminal if nothing else on the
// screen changes. A scroll, or a menu that is shown or was just closed, makes it return true for a
// full redraw.
template <typename Move>
bool Prompt::MoveCursor(Move move) {
  const Width columns = UserInputColumns();
  const int rows = TerminalRows();
  const bool scrolled = move(columns, rows);
  if (scrolled || completion_reset_ || !completion_.GetSuggestions().empty()) return true;
  if (renderer_->col() == 0) return false;  // nothing is on the screen yet
  const Position at = buffer_.DisplayCursorPosition(columns);
  // What the input does not use of the full width is the prefix. With 80 columns and 75 for the
  // input the prefix is 5, so display column 3 is screen column 8; display row 12 with start row
  // 10 is row 2 of the frame.
  const Width prefix = renderer_->col() - columns;
  renderer_->MoveCursorTo(renderer_->previous_cursor(),
                          Position{prefix + at.X, at.Y - buffer_.StartLine()});
  return false;
}

bool Prompt::CursorUp(int count) {
  return MoveCursor([&](Width c, int r) { return buffer_.CursorUp(count, c, r); });
}

bool Prompt::CursorDown(int count) {
  return MoveCursor([&](Width c, int r) { return buffer_.CursorDown(count, c, r); });
}

bool Prompt::CursorLeft(GraphemeNumber count) {
  return MoveCursor([&](Width c, int r) { return buffer_.CursorLeft(count, c, r); });
}

bool Prompt::CursorRight(GraphemeNumber count) {
  return MoveCursor([&](Width c, int r) { return buffer_.CursorRight(count, c, r); });
}

// Counts code points where CursorLeft counts graphemes: a letter followed by a combining accent is
// two steps here and one there.
bool Prompt::CursorLeftRunes(RuneNumber count) {
  return MoveCursor([&](Width c, int r) { return buffer_.CursorLeftRunes(count, c, r); });
}

bool Prompt::CursorRightRunes(RuneNumber count) {
  return MoveCursor([&](Width c, int r) { return buffer_.CursorRightRunes(count, c, r); });
}

// Options reach the prompt's private parts through this one friend.
struct PromptAccess {
  static prompt::Buffer& buffer(Prompt& p) { return p.buffer_; }
  static void SetReader(Prompt& p, std::unique_ptr<Reader> r) { p.reader_ = std::move(r); }
  static void SetLexer(Prompt& p, std::unique_ptr<Lexer> l) { p.lexer_ = std::move(l); }
  static std::unique_ptr<HistoryInterface>& history(Prompt& p) { return p.history_; }
  static std::vector<KeyBind>& key_bindings(Prompt& p) { return p.key_bindings_; }
  static std::vector<ASCIICodeBind>& ascii_code_bindings(Prompt& p) {
    return p.ascii_code_bindings_;
  }
  static KeyBindMode& key_bind_mode(Prompt& p) { return p.key_bind_mode_; }
  static ExitChecker& exit_checker(Prompt& p) { return p.exit_checker_; }
  static ExecuteOnEnterCallback& execute_on_enter(Prompt& p) {
    return p.execute_on_enter_callback_;
  }
  static InterruptCallback& interrupt(Prompt& p) { return p.interrupt_callback_; }
  static bool& completion_on_down(Prompt& p) { return p.completion_on_down_; }
};

std::unique_ptr<Prompt> New(Executor executor, std::vector<Option> options) {
  // The constructor is private and New is a friend, so the object is made with new;
  // std::make_unique could not reach it.
  std::unique_ptr<Prompt> p(new Prompt(std::move(executor)));
  for (const Option& option : options) {
    // The first error stops the program with status 1. When two options set the same value, the
    // later one wins.
    if (auto r = option(*p); !r) {
      std::fprintf(stderr, "prompt: %s\n", r.error().c_str());
      std::exit(1);
    }
  }
  return p;
}

namespace {

using OptionResult = std::expected<void, std::string>;

// An option that sets one renderer colour.
Option ColorOption(Color RenderColors::*field, Color c) {
  // The pointer to member picks the colour, so one lambda serves all the colour options:
  // WithInputTextColor, for example, passes &RenderColors::input_text.
  return [field, c](Prompt& p) -> OptionResult {
    p.renderer().colors().*field = c;
    return {};
  };
}

}  // namespace

Option WithPrefix(std::string prefix) {
  return [prefix = std::move(prefix)](Prompt& p) -> OptionResult {
    // A fixed prefix is a callback that returns the same string each time, so this and
    // WithPrefixCallback replace each other.
    p.renderer().set_prefix_callback([prefix] { return prefix; });
    return {};
  };
}

Option WithPrefixCallback(std::function<std::string()> callback) {
  return [callback = std::move(callback)](Prompt& p) -> OptionResult {
    p.renderer().set_prefix_callback(callback);
    return {};
  };
}

Option WithExtendedPrefixCallback(std::function<Prefix()> callback) {
  return [callback = std::move(callback)](Prompt& p) -> OptionResult {
    p.renderer().set_extended_prefix_callback(callback);
    return {};
  };
}

Option WithInitialText(std::string text) {
  return [text = std::move(text)](Prompt& p) -> OptionResult {
    // The terminal's size is not known yet; Run works the start row out once
    // it is.
    PromptAccess::buffer(p).InsertTextMoveCursor(text, p.UserInputColumns(), p.TerminalRows(),
                                                 true);
    return {};
  };
}

Option WithTitle(std::string title) {
  return [title = std::move(title)](Prompt& p) -> OptionResult {
    p.renderer().set_title(title);
    return {};
  };
}

Option WithPrefixTextColor(Color c) { return ColorOption(&RenderColors::prefix_text, c); }
Option WithPrefixBackgroundColor(Color c) {
  return ColorOption(&RenderColors::prefix_background, c);
}
Option WithInputTextColor(Color c) { return ColorOption(&RenderColors::input_text, c); }
Option WithInputBGColor(Color c) { return ColorOption(&RenderColors::input_background, c); }
Option WithSuggestionBGColor(Color c) {
  return ColorOption(&RenderColors::suggestion_background, c);
}
Option WithSuggestionTextColor(Color c) { return ColorOption(&RenderColors::suggestion_text, c); }
Option WithSelectedSuggestionBGColor(Color c) {
  return ColorOption(&RenderColors::selected_suggestion_background, c);
}
Option WithSelectedSuggestionTextColor(Color c) {
  return ColorOption(&RenderColors::selected_suggestion_text, c);
}
Option WithDescriptionBGColor(Color c) {
  return ColorOption(&RenderColors::description_background, c);
}
Option WithDescriptionTextColor(Color c) { return ColorOption(&RenderColors::description_text, c); }
Option WithSelectedDescriptionBGColor(Color c) {
  return ColorOption(&RenderColors::selected_description_background, c);
}
Option WithSelectedDescriptionTextColor(Color c) {
  return ColorOption(&RenderColors::selected_description_text, c);
}
Option WithScrollbarThumbColor(Color c) { return ColorOption(&RenderColors::scrollbar_thumb, c); }
Option WithScrollbarBGColor(Color c) { return ColorOption(&RenderColors::scrollbar_background, c); }

Option WithLexer(std::unique_ptr<Lexer> lexer) {
  // An Option is a std::function, which must be copyable, and a unique_ptr is not; the shared_ptr
  // around it makes the lambda copyable. The lexer is handed over on the first use, so applying
  // the same option again would set a null lexer.
  auto shared = std::make_shared<std::unique_ptr<Lexer>>(std::move(lexer));
  return [shared](Prompt& p) -> OptionResult {
    PromptAccess::SetLexer(p, std::move(*shared));
    return {};
  };
}

Option WithBreakLineCallback(std::function<void(const Document&)> callback) {
  return [callback = std::move(callback)](Prompt& p) -> OptionResult {
    p.renderer().set_break_line_callback(callback);
    return {};
  };
}

Option WithIndentSize(int size) {
  return [size](Prompt& p) -> OptionResult {
    // A negative size would turn into a huge count when it is cast to std::size_t for the
    // indentation. Zero is accepted, and a tab then adds nothing.
    if (size < 0) return std::unexpected("indent size must not be negative");
    p.renderer().set_indent_size(size);
    return {};
  };
}

Option WithCompleter(Completer completer) {
  return [completer = std::move(completer)](Prompt& p) -> OptionResult {
    p.completion().set_completer(completer);
    return {};
  };
}

Option WithMaxSuggestion(std::uint16_t max) {
  return [max](Prompt& p) -> OptionResult {
    p.completion().set_max(max);
    return {};
  };
}

Option WithCompletionWordSeparator(std::string separators) {
  return [separators = std::move(separators)](Prompt& p) -> OptionResult {
    p.completion().set_word_separator(separators);
    return {};
  };
}

Option WithShowCompletionAtStart() {
  return [](Prompt& p) -> OptionResult {
    p.completion().set_show_at_start(true);
    return {};
  };
}

Option WithCompletionOnDown() {
  return [](Prompt& p) -> OptionResult {
    PromptAccess::completion_on_down(p) = true;
    return {};
  };
}

Option WithHistory(std::vector<std::string> lines) {
  return [lines = std::move(lines)](Prompt& p) -> OptionResult {
    // The order of options counts: this works on the history in place at that moment. After
    // WithCustomHistory it succeeds only for a class derived from History, and a later
    // WithCustomHistory discards these lines.
    auto* history = dynamic_cast<History*>(PromptAccess::history(p).get());
    if (history == nullptr) {
      return std::unexpected("cannot use WithHistory on a custom HistoryInterface implementation");
    }
    history->SetEntries(lines);
    return {};
  };
}

Option WithCustomHistory(std::unique_ptr<HistoryInterface> history) {
  auto shared = std::make_shared<std::unique_ptr<HistoryInterface>>(std::move(history));
  return [shared](Prompt& p) -> OptionResult {
    // Refused because the prompt uses history_ without a null test. It also catches a second use
    // of the same option, whose history has already been moved out.
    if (!*shared) return std::unexpected("custom history is null");
    PromptAccess::history(p) = std::move(*shared);
    return {};
  };
}

Option WithKeyBind(std::vector<KeyBind> bindings) {
  return [bindings = std::move(bindings)](Prompt& p) -> OptionResult {
    auto& all = PromptAccess::key_bindings(p);
    // Appended, so several WithKeyBind options add up and their bindings run in the order given.
    all.insert(all.end(), bindings.begin(), bindings.end());
    return {};
  };
}

Option WithASCIICodeBind(std::vector<ASCIICodeBind> bindings) {
  return [bindings = std::move(bindings)](Prompt& p) -> OptionResult {
    auto& all = PromptAccess::ascii_code_bindings(p);
    all.insert(all.end(), bindings.begin(), bindings.end());
    return {};
  };
}

Option WithKeyBindMode(KeyBindMode mode) {
  return [mode](Prompt& p) -> OptionResult {
    PromptAccess::key_bind_mode(p) = mode;
    return {};
  };
}

Option WithExitChecker(ExitChecker checker) {
  return [checker = std::move(checker)](Prompt& p) -> OptionResult {
    // An empty checker is accepted, as both places that call it test it first.
    PromptAccess::exit_checker(p) = checker;
    return {};
  };
}

Option WithExecuteOnEnterCallback(ExecuteOnEnterCallback callback) {
  return [callback = std::move(callback)](Prompt& p) -> OptionResult {
    // Feed calls this callback without a test, and calling an empty std::function throws.
    if (!callback) return std::unexpected("execute-on-enter callback is empty");
    PromptAccess::execute_on_enter(p) = callback;
    return {};
  };
}

Option WithInterruptCallback(InterruptCallback callback) {
  return [callback = std::move(callback)](Prompt& p) -> OptionResult {
    // An empty callback leaves the default in force: HandleSignal then restores the terminal and
    // ends the process.
    PromptAccess::interrupt(p) = callback;
    return {};
  };
}

Option WithReader(std::unique_ptr<Reader> reader) {
  auto shared = std::make_shared<std::unique_ptr<Reader>>(std::move(reader));
  return [shared](Prompt& p) -> OptionResult {
    if (!*shared) return std::unexpected("reader is null");
    PromptAccess::SetReader(p, std::move(*shared));
    return {};
  };
}

Option WithWriter(std::unique_ptr<Writer> writer) {
  auto shared = std::make_shared<std::unique_ptr<Writer>>(std::move(writer));
  return [shared](Prompt& p) -> OptionResult {
    if (!*shared) return std::unexpected("writer is null");
    // Options are applied before Run, so Run looks at this writer when it decides whether to add
    // its fatal hook.
    p.renderer().SetWriter(std::move(*shared));
    return {};
  };
}

}  // namespace tarvilo::prompt
