// The prompt driven through a real pseudo-terminal: keys are typed on the
// master side, the prompt runs on its own thread against the slave side, and
// the tests watch the screen, the executed lines and, through a key binding
// of their own, the buffer.
#include "prompt/prompt.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "prompt/testing/pty_terminal.h"

namespace tarvilo::prompt {
namespace {

using testing::PtyTerminal;
using testing::VtScreen;

namespace keys {
constexpr const char* kEnter = "\r";
constexpr const char* kUp = "\x1b[A";
constexpr const char* kDown = "\x1b[B";
constexpr const char* kRight = "\x1b[C";
constexpr const char* kLeft = "\x1b[D";
constexpr const char* kHome = "\x1b[H";
constexpr const char* kEnd = "\x1b[F";
constexpr const char* kDelete = "\x1b[3~";
constexpr const char* kBackspace = "\x7f";
constexpr const char* kTab = "\t";
constexpr const char* kBackTab = "\x1b[Z";
constexpr const char* kEscape = "\x1b";
constexpr const char* kCtrlA = "\x01";
constexpr const char* kCtrlB = "\x02";
constexpr const char* kCtrlC = "\x03";
constexpr const char* kCtrlD = "\x04";
constexpr const char* kCtrlE = "\x05";
constexpr const char* kCtrlF = "\x06";
constexpr const char* kCtrlH = "\x08";
constexpr const char* kCtrlK = "\x0b";
constexpr const char* kCtrlL = "\x0c";
constexpr const char* kCtrlN = "\x0e";
constexpr const char* kCtrlU = "\x15";
constexpr const char* kCtrlW = "\x17";
constexpr const char* kAltRight =
    "\x1b"
    "f";
constexpr const char* kAltLeft =
    "\x1b"
    "b";
constexpr const char* kAltBackspace = "\x1b\x7f";
// Bound by the tests to take a snapshot of the buffer.
constexpr const char* kProbe = "\x1b[21~";  // F10
}  // namespace keys

struct Snapshot {
  std::string text;
  RuneNumber cursor = -1;
};

class Session;

// The prompt's real terminal reader, telling the test how much it has read.
class CountingReader : public PosixReader {
 public:
  CountingReader(std::string device, Session* session);
  std::expected<std::size_t, std::error_code> Read(std::span<char> buf) override;

 private:
  Session* session_;
};

// One prompt running on a pseudo-terminal.
class Session {
 public:
  explicit Session(std::vector<Option> options = {}, int rows = 24, int cols = 80)
      : tty(rows, cols) {
    options.push_back(WithReader(std::make_unique<CountingReader>(tty.slave_path(), this)));
    options.push_back(WithWriter(tty.NewWriter()));
    options.push_back(
        WithKeyBind({{Key::F10, [this](Prompt& p) {
                        std::lock_guard lock(mu_);
                        snapshot_ = Snapshot{p.Buffer().Text(), p.Buffer().CursorPosition()};
                        ++snapshots_;
                        changed_.notify_all();
                        return false;
                      }}}));
    prompt_ = New(
        [this](const std::string& line) {
          {
            std::lock_guard lock(mu_);
            lines_.push_back(line);
            raw_during_executor_ = (tty.Attributes().c_lflag & ICANON) == 0;
          }
          changed_.notify_all();
          if (on_line) on_line(*prompt_, line);
        },
        std::move(options));
  }

  ~Session() {
    if (thread_.joinable()) {
      if (!Ended(std::chrono::milliseconds(0))) tty.HangUp();
      thread_.join();
    }
  }

  // Runs the prompt and waits for its first frame.
  void Start(const std::string& first_row = ">") {
    thread_ = std::thread([this] {
      prompt_->Run();
      {
        std::lock_guard lock(mu_);
        ended_ = true;
      }
      changed_.notify_all();
    });
    ASSERT_TRUE(tty.WaitFor([&](const VtScreen& s) {
      return s.cursor_visible() && s.Row(s.cursor_row()).rfind(first_row, 0) == 0;
    })) << Dump();
  }

  // Types a key (or text) and waits until the prompt has read it, so that
  // the next key arrives in a read of its own, as when a user types.
  void Key(std::string_view bytes) {
    ASSERT_TRUE(tty.WaitRaw(true));
    std::unique_lock lock(mu_);
    sent_ += bytes.size();
    lock.unlock();
    tty.Send(bytes);
    lock.lock();
    ASSERT_TRUE(changed_.wait_for(lock, testing::kWait, [&] { return read_ >= sent_; }))
        << "the prompt did not read its input\n"
        << Dump();
  }

  void Keys(std::initializer_list<std::string_view> keys) {
    for (std::string_view k : keys) Key(k);
  }

  // Enter on a line that gets executed: waits until it has run and the
  // prompt reads the terminal again.
  void Enter() {
    const std::size_t lines = Lines().size();
    Key(keys::kEnter);
    ASSERT_TRUE(WaitLines(lines + 1));
    ASSERT_TRUE(tty.WaitRaw(true));
  }

  // The buffer once every key sent before has been handled (keys are handled
  // in order). Not for use while a suggestion is selected: like any key, the
  // probe closes the selection.
  Snapshot Probe() {
    std::unique_lock lock(mu_);
    const int before = snapshots_;
    lock.unlock();
    Key(keys::kProbe);
    lock.lock();
    EXPECT_TRUE(changed_.wait_for(lock, testing::kWait, [&] { return snapshots_ > before; }))
        << Dump();
    return snapshot_;
  }

  // Counts what the prompt read.
  void Read(std::string_view bytes) {
    {
      std::lock_guard lock(mu_);
      read_ += bytes.size();
      reads_.emplace_back(bytes);
    }
    changed_.notify_all();
  }

  bool WaitLines(std::size_t n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, testing::kWait, [&] { return lines_.size() >= n; });
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool Ended(std::chrono::milliseconds timeout = testing::kWait) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return ended_; });
  }
  bool RawDuringExecutor() {
    std::lock_guard lock(mu_);
    return raw_during_executor_;
  }

  bool Shows(const std::vector<std::string>& rows) {
    return tty.WaitFor([&](const VtScreen& s) {
      for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
        if (s.Row(r) != rows[r]) return false;
      }
      return s.cursor_visible();
    });
  }
  bool CursorAt(int row, int col) {
    return tty.WaitFor([&](const VtScreen& s) {
      return s.cursor_row() == row && s.cursor_col() == col && s.cursor_visible();
    });
  }
  std::string Dump() {
    VtScreen s = tty.Screen();
    return s.Text() + "\n[cursor " + std::to_string(s.cursor_row()) + "," +
           std::to_string(s.cursor_col()) + "]";
  }

  // Every read the prompt made, escaped: shows how keys were split or merged.
  std::string Reads() {
    std::lock_guard lock(mu_);
    std::string out = "reads:";
    for (const std::string& r : reads_) {
      out += " [";
      for (char c : r) {
        if (c >= 0x20 && c < 0x7f) {
          out += c;
        } else {
          out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        }
      }
      out += "]";
    }
    return out;
  }

  PtyTerminal tty;
  std::function<void(Prompt&, const std::string&)> on_line;

 private:
  std::unique_ptr<Prompt> prompt_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  Snapshot snapshot_;
  int snapshots_ = 0;
  bool ended_ = false;
  bool raw_during_executor_ = true;
  std::size_t sent_ = 0;
  std::size_t read_ = 0;
  std::vector<std::string> reads_;
};

CountingReader::CountingReader(std::string device, Session* session)
    : PosixReader(std::move(device), -1), session_(session) {}

std::expected<std::size_t, std::error_code> CountingReader::Read(std::span<char> buf) {
  auto n = PosixReader::Read(buf);
  if (n && *n > 0) session_->Read(std::string_view(buf.data(), *n));
  return n;
}

// Suggests the commands that start with the word before the cursor.
Completion Commands(const Document& d) {
  static const std::vector<Suggest> kCommands = {
      {"/jobs", "list jobs"}, {"/job", "one job"}, {"/help", "commands"}, {"/history", ""}};
  const std::string_view word = d.GetWordBeforeCursorWithSpace();
  Completion c;
  if (word.empty() || word.find(' ') != std::string_view::npos) return c;
  for (const Suggest& s : kCommands) {
    if (s.Text.starts_with(word)) c.suggestions.push_back(s);
  }
  c.start = -strings::RuneCountInString(word);
  return c;
}

TEST(Prompt, KeyBindings) {
  struct Case {
    const char* name;
    std::string typed;
    std::vector<std::string_view> before;
    std::string_view key;
    std::string text;
    RuneNumber cursor;
  };
  const std::vector<Case> cases = {
      {"End goes to the end of the input", "ab\ncd", {keys::kHome}, keys::kEnd, "ab\ncd", 5},
      {"Home goes to the start of the input", "ab\ncd", {}, keys::kHome, "ab\ncd", 0},
      {"Ctrl-A goes to the line's first word", "ab\n  cd", {}, keys::kCtrlA, "ab\n  cd", 5},
      {"Ctrl-A again goes to the line start",
       "ab\n  cd",
       {keys::kCtrlA},
       keys::kCtrlA,
       "ab\n  cd",
       3},
      {"Ctrl-E goes to the line end", "ab\ncd", {keys::kHome}, keys::kCtrlE, "ab\ncd", 2},
      {"Delete", "abc", {keys::kLeft, keys::kLeft}, keys::kDelete, "ac", 1},
      {"Delete at the end", "abc", {}, keys::kDelete, "abc", 3},
      {"Backspace", "abc", {}, keys::kBackspace, "ab", 2},
      {"Backspace takes a whole cluster", "xe\xcc\x81", {}, keys::kBackspace, "x", 1},
      {"Ctrl-H", "abc", {}, keys::kCtrlH, "ab", 2},
      {"Right over a cluster", "e\xcc\x81x", {keys::kHome}, keys::kRight, "e\xcc\x81x", 2},
      {"Left", "abc", {}, keys::kLeft, "abc", 2},
      {"Ctrl-F", "abc", {keys::kHome}, keys::kCtrlF, "abc", 1},
      {"Ctrl-B", "abc", {}, keys::kCtrlB, "abc", 2},
      {"Ctrl-K cuts the rest of the line",
       "abc def\nx",
       {keys::kUp, keys::kCtrlA},
       keys::kCtrlK,
       "\nx",
       0},
      {"Ctrl-U cuts the line before the cursor",
       "abc def",
       {keys::kLeft, keys::kLeft, keys::kLeft},
       keys::kCtrlU,
       "def",
       0},
      {"Ctrl-D deletes after the cursor", "abc", {keys::kHome}, keys::kCtrlD, "bc", 0},
      {"Alt-Right goes over the next word",
       "  foo bar",
       {keys::kHome},
       keys::kAltRight,
       "  foo bar",
       5},
      {"Alt-Left goes back a word", "foo bar  ", {}, keys::kAltLeft, "foo bar  ", 4},
      {"Ctrl-W deletes the word before", "one two ", {}, keys::kCtrlW, "one ", 4},
      {"Alt-Backspace deletes the word before", "one two", {}, keys::kAltBackspace, "one ", 4},
      {"Ctrl-L keeps the input", "abc", {}, keys::kCtrlL, "abc", 3},
  };
  Session s;
  s.Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s.Key(c.typed);
    for (std::string_view k : c.before) s.Key(k);
    s.Key(c.key);
    const Snapshot got = s.Probe();
    EXPECT_EQ(got.text, c.text) << s.Reads();
    EXPECT_EQ(got.cursor, c.cursor) << s.Reads();
    s.Key(keys::kCtrlC);  // a fresh input for the next row
  }
  EXPECT_TRUE(s.Lines().empty());
}

TEST(Prompt, CtrlLClearsTheScreen) {
  Session s;
  s.Start();
  s.Key("one");
  s.Enter();
  s.Keys({"two", keys::kCtrlL});
  EXPECT_TRUE(s.Shows({"> two", ""})) << s.Dump();
  EXPECT_TRUE(s.CursorAt(0, 5)) << s.Dump();
}

TEST(Prompt, EnterExecutesTheLine) {
  Session s;
  s.Start();
  s.Key("hello");
  s.Enter();
  EXPECT_EQ(s.Lines(), (std::vector<std::string>{"hello"}));
  // The line stays on the screen and the next prompt starts below it.
  EXPECT_TRUE(s.Shows({"> hello", ">"})) << s.Dump();
  EXPECT_TRUE(s.CursorAt(1, 2)) << s.Dump();
  // The terminal is in its normal mode while the line runs.
  EXPECT_FALSE(s.RawDuringExecutor());

  s.Enter();  // an empty line is executed, not remembered
  EXPECT_EQ(s.Lines()[1], "");
  s.Key(keys::kUp);
  EXPECT_EQ(s.Probe().text, "hello");
  s.Key(keys::kUp);
  EXPECT_EQ(s.Probe().text, "hello");
}

TEST(Prompt, ExecutorMayInsertIntoTheNextInput) {
  Session s;
  s.on_line = [](Prompt& p, const std::string&) {
    p.Buffer().InsertTextMoveCursor("/edit \"job\" ", p.UserInputColumns(), p.TerminalRows(),
                                    false);
  };
  s.Start();
  s.Keys({"pick", keys::kEnter});
  ASSERT_TRUE(s.WaitLines(1));
  EXPECT_TRUE(s.Shows({"> pick", "> /edit \"job\""})) << s.Dump();
  EXPECT_TRUE(s.CursorAt(1, 14)) << s.Dump();
}

TEST(Prompt, EveryWayOfEndingRestoresTheTerminal) {
  struct Case {
    const char* name;
    std::function<void(Session&)> end;
    bool terminal_left = true;  // a hung-up terminal has no attributes to look at
  };
  const std::vector<Case> cases = {
      {"Ctrl-D on an empty line", [](Session& s) { s.Key(keys::kCtrlD); }},
      {"Ctrl-D after clearing the line",
       [](Session& s) {
         s.Keys({"abc", keys::kCtrlU, keys::kCtrlD});
       }},
      // A read of zero bytes ends the run as Ctrl-D would, instead of
      // spinning on a dead terminal.
      {"hang-up", [](Session& s) { s.tty.HangUp(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    const termios before = s.tty.Attributes();
    s.Start();
    ASSERT_TRUE(s.tty.WaitRaw(true));
    c.end(s);
    ASSERT_TRUE(s.Ended()) << s.Dump();
    EXPECT_TRUE(s.Lines().empty());
    if (!c.terminal_left) continue;
    const termios after = s.tty.Attributes();
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
  }
}

TEST(Prompt, CtrlDWithTextOnlyDeletes) {
  Session s;
  s.Start();
  s.Keys({"ab", keys::kCtrlA, keys::kCtrlD});
  EXPECT_EQ(s.Probe().text, "b");
  EXPECT_FALSE(s.Ended(std::chrono::milliseconds(0)));
}

TEST(Prompt, CtrlCAbandonsTheInput) {
  Session s({WithHistory({"old"})});
  s.Start();
  s.Keys({keys::kUp, "x", keys::kCtrlC});
  EXPECT_TRUE(s.Shows({"> oldx", ">"})) << s.Dump();
  EXPECT_EQ(s.Probe().text, "");
  // The edit to the recalled line is gone.
  s.Key(keys::kUp);
  EXPECT_EQ(s.Probe().text, "old");
  EXPECT_FALSE(s.Ended(std::chrono::milliseconds(0)));
  EXPECT_TRUE(s.Lines().empty());
}

TEST(Prompt, HistoryWalk) {
  Session s({WithHistory({"first", "second"})});
  s.Start();
  s.Key("draft");
  const std::vector<std::pair<std::string_view, std::string>> steps = {
      {keys::kUp, "second"},   {keys::kUp, "first"},   {keys::kUp, "first"},
      {keys::kDown, "second"}, {keys::kDown, "draft"}, {keys::kDown, "draft"},
  };
  for (const auto& [key, text] : steps) {
    s.Key(key);
    EXPECT_TRUE(s.Shows({"> " + text})) << s.Dump();
    const Snapshot got = s.Probe();
    EXPECT_EQ(got.text, text);
    EXPECT_EQ(got.cursor, static_cast<RuneNumber>(text.size()));
  }
}

TEST(Prompt, UpAndDownMoveWithinAMultilineInput) {
  Session s({WithHistory({"old"})});
  s.Start();
  s.Key("abc\nde");
  s.Key(keys::kUp);
  Snapshot got = s.Probe();
  EXPECT_EQ(got.text, "abc\nde");
  EXPECT_EQ(got.cursor, 2);
  EXPECT_TRUE(s.CursorAt(0, 4)) << s.Dump();
  s.Key(keys::kDown);
  got = s.Probe();
  EXPECT_EQ(got.text, "abc\nde");
  EXPECT_EQ(got.cursor, 6);
}

TEST(Prompt, CustomBindingsOnUpAndDown) {
  std::atomic<int> up = 0;
  std::atomic<int> down = 0;
  Session s(
      {WithHistory({"old"}), WithKeyBind({{Key::Up, [&](Prompt&) { return ++up, false; }},
                                          {Key::Down, [&](Prompt&) { return ++down, false; }}})});
  s.Start();
  s.Key(keys::kUp);
  EXPECT_EQ(s.Probe().text, "old");
  s.Key(keys::kDown);
  EXPECT_EQ(s.Probe().text, "");
  // Up on the first line steps the history and runs the custom binding; Down
  // on the last line steps the history only.
  EXPECT_EQ(up, 1);
  EXPECT_EQ(down, 0);
}

TEST(Prompt, TabCompletion) {
  Session s({WithCompleter(Commands)});
  s.Start();
  s.Key("/jo");
  // Nothing selected: the menu stands under the cursor.
  EXPECT_TRUE(s.Shows({"> /jo", "      /jobs  list jobs", "      /job   one job"})) << s.Dump();
  // Tab selects the first suggestion and puts it in place of the word.
  s.Key(keys::kTab);
  EXPECT_TRUE(s.Shows({"> /jobs", "   /jobs  list jobs", "   /job   one job"})) << s.Dump();
  EXPECT_TRUE(s.tty.Screen().At(1, 2).bold);
  s.Key(keys::kTab);  // closes the selection, keeps the suggestion and asks afresh
  EXPECT_TRUE(s.Shows({"> /jobs", "        /jobs  list jobs", ""})) << s.Dump();
  EXPECT_FALSE(s.tty.Screen().At(1, 7).bold);
  s.Keys({keys::kCtrlU, " "});
  s.Key(keys::kTab);  // no suggestions: indentation
  EXPECT_TRUE(s.CursorAt(0, 5)) << s.Dump();
  EXPECT_EQ(s.Probe().text, "   ");
}

TEST(Prompt, EnterOnASelectionOnlyClosesTheMenu) {
  Session s({WithCompleter(Commands)});
  s.Start();
  s.Keys({"/he", keys::kTab, keys::kEnter});
  // The selection is gone; the menu shows what the completer now offers.
  EXPECT_TRUE(s.Shows({"> /help", "        /help  commands"})) << s.Dump();
  EXPECT_FALSE(s.tty.Screen().At(1, 7).bold);
  EXPECT_TRUE(s.Lines().empty());
  s.Key(keys::kEnter);
  ASSERT_TRUE(s.WaitLines(1));
  EXPECT_EQ(s.Lines()[0], "/help");
}

TEST(Prompt, SteppingOffTheMenuRestoresTheTypedWord) {
  Session s({WithCompleter(Commands)});
  s.Start();
  s.Keys({"/jo", keys::kTab});
  EXPECT_TRUE(s.Shows({"> /jobs"})) << s.Dump();
  s.Key(keys::kDown);
  EXPECT_TRUE(s.Shows({"> /job"})) << s.Dump();
  s.Key(keys::kDown);  // off the end
  EXPECT_TRUE(s.Shows({"> /jo", "      /jobs  list jobs", "      /job   one job"})) << s.Dump();
  s.Key(keys::kBackTab);  // Shift-Tab walks backwards: the last one
  EXPECT_TRUE(s.Shows({"> /job"})) << s.Dump();
}

// Suggestions that hold the typed word anywhere, in any case: none begins
// with it, and stepping off the menu must still give it back whole.
TEST(Prompt, SteppingOffASubstringMenuRestoresTheTypedWord) {
  auto names = [](const Document& d) {
    const std::string_view word = d.GetWordBeforeCursorWithSpace();
    Completion c;
    if (word != "BACK") return c;
    c.suggestions = {{"backup-db", ""}, {"nightly backup", ""}};
    c.start = -4;
    return c;
  };
  Session s({WithCompleter(names)});
  s.Start();
  s.Keys({"/run BACK", keys::kTab});
  EXPECT_TRUE(s.Shows({"> /run backup-db"})) << s.Dump();
  s.Key(keys::kDown);
  EXPECT_TRUE(s.Shows({"> /run nightly backup"})) << s.Dump();
  s.Key(keys::kDown);  // off the end
  EXPECT_TRUE(s.Shows({"> /run BACK"})) << s.Dump();
  s.Key(keys::kTab);
  EXPECT_TRUE(s.Shows({"> /run backup-db"})) << s.Dump();
  s.Key(keys::kEscape);  // Escape leaves the menu too
  EXPECT_TRUE(s.Shows({"> /run BACK"})) << s.Dump();
  EXPECT_EQ(s.Probe().text, "/run BACK");
}

TEST(Prompt, TypingWhileSelectedKeepsTheSuggestion) {
  Session s({WithCompleter(Commands)});
  s.Start();
  s.Keys({"/h", keys::kTab, keys::kDown});  // /help, then /history
  s.Key(" ");
  EXPECT_TRUE(s.Shows({"> /history"})) << s.Dump();
  EXPECT_EQ(s.Probe().text, "/history ");
}

TEST(Prompt, MenuScrollsWithTheSelection) {
  auto many = [](const Document&) {
    Completion c;
    for (int i = 0; i < 10; ++i) c.suggestions.push_back({"item" + std::to_string(i), ""});
    return c;
  };
  Session s({WithCompleter(many), WithMaxSuggestion(3), WithShowCompletionAtStart()});
  s.Start();
  EXPECT_TRUE(s.Shows({">", "   item0", "   item1", "   item2", ""})) << s.Dump();
  s.Keys({keys::kTab, keys::kDown, keys::kDown, keys::kDown});
  EXPECT_TRUE(s.Shows({"> item3", "   item1", "   item2", "   item3", ""})) << s.Dump();
  EXPECT_TRUE(s.tty.Screen().At(3, 2).bold);
  EXPECT_FALSE(s.tty.Screen().At(2, 2).bold);
  s.Key(keys::kEscape);  // leaves the menu: the typed (empty) word is back
  EXPECT_TRUE(s.Shows({">", "   item0", "   item1", "   item2", ""})) << s.Dump();
}

TEST(Prompt, CompletionOnDown) {
  Session s({WithCompleter(Commands), WithCompletionOnDown(), WithHistory({"old", "newer"})});
  s.Start();
  s.Key("/jo");
  s.Key(keys::kDown);  // into the menu although nothing was selected
  EXPECT_TRUE(s.Shows({"> /jobs"})) << s.Dump();
  s.Keys({keys::kDown, keys::kDown, keys::kCtrlU});
  // With nothing to complete, Down walks the history forward, as Up walks
  // it back.
  s.Keys({keys::kUp, keys::kUp});
  EXPECT_EQ(s.Probe().text, "old");
  s.Key(keys::kDown);
  EXPECT_TRUE(s.Shows({"> newer"})) << s.Dump();
  EXPECT_EQ(s.Probe().text, "newer");
  s.Key(keys::kDown);
  EXPECT_EQ(s.Probe().text, "");
  // And it moves to the next line of a multi-line input.
  s.Keys({"x\ny", keys::kUp});
  EXPECT_EQ(s.Probe().cursor, 1);
  s.Key(keys::kDown);
  EXPECT_EQ(s.Probe().cursor, 3);
  s.Keys({keys::kUp, keys::kCtrlN});  // as Ctrl-N does
  EXPECT_EQ(s.Probe().cursor, 3);
}

TEST(Prompt, KeysReadTogetherAreDroppedAndPastedLinesInserted) {
  Session s;
  s.Start();
  s.Key("abc");
  s.Key(std::string(keys::kLeft) + keys::kLeft);  // one read: matches no key
  Snapshot got = s.Probe();
  EXPECT_EQ(got.text, "abc");
  EXPECT_EQ(got.cursor, 3);
  s.Key("\x1b[99~");           // an escape sequence nobody knows
  s.Key("\x1c");               // a stray control key
  s.Key("\none\r\ntwo\tend");  // a paste: line feeds, carriage returns and a tab
  got = s.Probe();
  EXPECT_EQ(got.text, "abc\none\n\ntwo  end");
  EXPECT_TRUE(s.Lines().empty());
  EXPECT_TRUE(s.Shows({"> abc", ". one", ".", ". two  end"})) << s.Dump();
}

// A paste longer than one read is cut wherever the read ends, here inside
// the first "é"; it must still arrive whole, with the cursor at its end.
TEST(Prompt, APasteCutInsideACharacterArrivesWhole) {
  Session s;
  s.Start();
  const std::string paste = std::string(1023, 'a') + "\xc3\xa9\xc3\xa9 xyz";
  s.Key(paste);
  Snapshot got = s.Probe();
  EXPECT_EQ(got.text, paste);
  EXPECT_EQ(got.cursor, 1023 + 2 + 4);
  s.Key(keys::kCtrlW);
  got = s.Probe();
  EXPECT_EQ(got.text, std::string(1023, 'a') + "\xc3\xa9\xc3\xa9 ");
}

TEST(Prompt, ASCIICodeBindings) {
  std::atomic<int> ran = 0;
  Session s({WithASCIICodeBind({{"\x1b[99~", [&](Prompt& p) {
                                   ++ran;
                                   p.Buffer().InsertTextMoveCursor("!", p.UserInputColumns(),
                                                                   p.TerminalRows(), false);
                                   return true;
                                 }}})});
  s.Start();
  s.Key("\x1b[99~");
  EXPECT_TRUE(s.Shows({"> !"})) << s.Dump();
  EXPECT_EQ(ran, 1);
}

TEST(Prompt, EnterCanIndentInsteadOfExecuting) {
  Session s({WithExecuteOnEnterCallback([](Prompt& p, int) {
    const bool open = p.Buffer().Text().ends_with(":");
    return EnterAction{open ? 1 : 0, !open};
  })});
  s.Start();
  s.Keys({"if x:", keys::kEnter});
  Snapshot got = s.Probe();
  EXPECT_EQ(got.text, "if x:\n  ");
  EXPECT_TRUE(s.Shows({"> if x:", "."})) << s.Dump();
  EXPECT_TRUE(s.CursorAt(1, 4)) << s.Dump();
  s.Key(keys::kBackTab);  // dedent
  EXPECT_EQ(s.Probe().text, "if x:\n");
  s.Keys({"y", keys::kEnter});
  ASSERT_TRUE(s.WaitLines(1));
  EXPECT_EQ(s.Lines()[0], "if x:\ny");
}

TEST(Prompt, InitialTextIsOnTheFirstFrame) {
  Session s({WithPrefix("vl > "), WithInitialText("/connect 127.0.0.1 7654")});
  s.Start("vl > /connect");
  EXPECT_TRUE(s.Shows({"vl > /connect 127.0.0.1 7654"})) << s.Dump();
  EXPECT_TRUE(s.CursorAt(0, 28)) << s.Dump();
  s.Key(keys::kEnter);
  ASSERT_TRUE(s.WaitLines(1));
  EXPECT_EQ(s.Lines()[0], "/connect 127.0.0.1 7654");
}

TEST(Prompt, CursorMovesWithoutRedrawing) {
  Session s;
  s.Start();
  s.Key(
      "\xe4\xb8\xad\xe6\x96\x87"
      "ab");
  ASSERT_TRUE(s.CursorAt(0, 8)) << s.Dump();
  const std::size_t before = s.tty.Output().size();
  s.Keys({keys::kLeft, keys::kLeft, keys::kLeft});
  EXPECT_TRUE(s.CursorAt(0, 4)) << s.Dump();
  // Only cursor movements were sent: no erase, no text.
  const std::string moves = s.tty.Output().substr(before);
  EXPECT_EQ(moves.find("\x1b[J"), std::string::npos);
  EXPECT_EQ(moves.find("ab"), std::string::npos);
  s.Key(keys::kEnd);
  EXPECT_TRUE(s.CursorAt(0, 8)) << s.Dump();
}

TEST(Prompt, WideTextWrapsWhereTheTerminalWrapsIt) {
  Session s({}, 10, 12);
  s.Start();
  // Ten cells of input per row: the fifth wide character would straddle
  // the edge after "a" and four of them.
  s.Key("a\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad");
  EXPECT_TRUE(s.Shows({"> a\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad", ". \xe4\xb8\xad"}))
      << s.Dump();
  EXPECT_TRUE(s.CursorAt(1, 4)) << s.Dump();
  s.Keys({keys::kLeft, keys::kLeft});
  EXPECT_TRUE(s.CursorAt(0, 9)) << s.Dump();
}

TEST(Prompt, ResizeRedrawsWithTheNewWidth) {
  Session s({}, 10, 20);
  s.Start();
  s.Key(std::string(30, 'x'));
  ASSERT_TRUE(s.Shows({"> " + std::string(18, 'x'), ". " + std::string(12, 'x')})) << s.Dump();
  s.tty.Resize(10, 40);
  ASSERT_EQ(::kill(::getpid(), SIGWINCH), 0);
  EXPECT_TRUE(s.Shows({"> " + std::string(30, 'x'), ""})) << s.Dump();
  EXPECT_TRUE(s.CursorAt(0, 32)) << s.Dump();
}

TEST(Prompt, InterruptCallbackTakesOverTheSignal) {
  std::atomic<int> caught = 0;
  Session s({WithInterruptCallback([&](Prompt&, int sig) { caught = sig; })});
  s.Start();
  s.Key("typed");
  ASSERT_TRUE(s.Shows({"> typed"}));
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  ASSERT_TRUE(s.Ended());
  EXPECT_EQ(caught, SIGINT);
  EXPECT_TRUE(s.Shows({"> typed"})) << s.Dump();
  EXPECT_NE(s.tty.Attributes().c_lflag & ICANON, 0u);
}

TEST(Prompt, ExitChecker) {
  std::atomic<int> after_key = 0;
  Session s({WithExitChecker([&](std::string_view in, bool breakline) {
    if (!breakline) {
      ++after_key;
      return in == "bye now";
    }
    return in == "/quit";
  })});
  s.Start();
  s.Keys({"/quit", keys::kEnter});
  ASSERT_TRUE(s.Ended());
  EXPECT_EQ(s.Lines(), (std::vector<std::string>{"/quit"}));
  EXPECT_GE(after_key, 2);

  Session t({WithExitChecker([](std::string_view in, bool) { return in == "bye"; })});
  t.Start();
  t.Key("bye");
  EXPECT_TRUE(t.Ended());
  EXPECT_TRUE(t.Lines().empty());
}

TEST(Prompt, BadOptionStopsTheProgram) {
  EXPECT_EXIT(
      {
        class OwnHistory : public HistoryInterface {
         public:
          void Add(const std::string&) override {}
          void Clear() override {}
          void DeleteAll() override {}
          const std::vector<std::string>& Entries() const override { return e_; }
          std::string Get(std::size_t) const override { return {}; }
          bool Newer(Buffer&, Width, int) override { return false; }
          bool Older(Buffer&, Width, int) override { return false; }
          std::vector<std::string> e_;
        };
        New([](const std::string&) {},
            {WithCustomHistory(std::make_unique<OwnHistory>()), WithHistory({"a"})});
      },
      ::testing::ExitedWithCode(1),
      "cannot use WithHistory on a custom HistoryInterface implementation");
}

}  // namespace
}  // namespace tarvilo::prompt
