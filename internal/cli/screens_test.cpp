#include "internal/cli/screens.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "prompt/testing/pty_terminal.h"

namespace vellicor::cli {
namespace {

using tarvilo::prompt::testing::PtyTerminal;
using tarvilo::prompt::testing::VtScreen;

constexpr const char* kEnter = "\r";
constexpr const char* kUp = "\x1b[A";
constexpr const char* kDown = "\x1b[B";
constexpr const char* kRight = "\x1b[C";
constexpr const char* kLeft = "\x1b[D";
constexpr const char* kHome = "\x1b[H";
constexpr const char* kDelete = "\x1b[3~";
constexpr const char* kBackspace = "\x7f";
constexpr const char* kEscape = "\x1b";
constexpr const char* kCtrlC = "\x03";

// A console without colours, for text comparisons.
Console PlainConsole(const Palette& p) {
  return Console(termstyle::Output(termstyle::Profile::kNone, [](std::string_view) {}), p);
}

std::vector<MenuEntry> Numbered(int n) {
  std::vector<MenuEntry> e;
  for (int i = 1; i <= n; ++i) e.push_back({fmt::format("job-{:02}", i), "d"});
  return e;
}

TEST(MenuBody, WindowFollowsTheSelection) {
  Palette p;
  Console out = PlainConsole(p);
  struct Case {
    int entries, selection, rows;
    int first, last;         // shown, counting from 1
    const char* count_line;  // "" when all are shown
  };
  const Case cases[] = {
      {25, 12, 10, 8, 17, "  (8-17 of 25)"},    // the 13th selected
      {25, 24, 10, 16, 25, "  (16-25 of 25)"},  // the last
      {25, 0, 10, 1, 10, "  (1-10 of 25)"},
      {10, 9, 10, 1, 10, ""},
      {25, 3, 0, 1, 25, ""},  // below 1: every row
  };
  for (const Case& tc : cases) {
    const std::string body = RenderMenuBody(out, Numbered(tc.entries), tc.selection, tc.rows);
    const auto lines = base::Split(body, '\n');
    const int shown = tc.last - tc.first + 1;
    ASSERT_EQ(static_cast<int>(lines.size()), shown + (*tc.count_line ? 1 : 0)) << body;
    EXPECT_TRUE(base::TrimSpace(lines[0]).ends_with(fmt::format("job-{:02} d", tc.first)));
    EXPECT_TRUE(base::TrimSpace(lines[static_cast<size_t>(shown - 1)])
                    .ends_with(fmt::format("job-{:02} d", tc.last)));
    EXPECT_EQ(lines[static_cast<size_t>(tc.selection - tc.first + 1)].substr(0, 2), "> ");
    if (*tc.count_line) {
      EXPECT_EQ(lines.back(), tc.count_line);
    }
  }
  EXPECT_EQ(RenderMenuBody(out, {}, 0, 10), "No matches.");
}

TEST(MenuBody, DetailsAreCutToTheWidthGiven) {
  Palette p;
  Console out = PlainConsole(p);
  const std::vector<MenuEntry> e = {{"/help", std::string(200, 'x')}, {"/jobs", "short"}};
  for (const std::string& line : base::Split(RenderMenuBody(out, e, 0, 10, 76), '\n')) {
    EXPECT_LE(termstyle::VisibleWidth(line), 76) << line;
  }
  EXPECT_NE(RenderMenuBody(out, e, 0, 10, 76).find("…"), std::string::npos);
  // Without a width nothing is cut.
  EXPECT_NE(RenderMenuBody(out, e, 0, 10).find(std::string(200, 'x')), std::string::npos);
}

TEST(FieldBody, ValuesAreCutToTheValueWidth) {
  Palette p;
  Console out = PlainConsole(p);
  const std::string long_value(100, 'v');
  // Labels of 16 characters leave 80 for the value: 79 and "…".
  std::vector<DetailField> f = {{"command", "sixteen-chars-lb", long_value, FieldKind::kText, "G"}};
  std::string body = RenderFieldDetailBody(out, f, 0);
  EXPECT_NE(body.find(std::string(79, 'v') + "…"), std::string::npos) << body;
  EXPECT_EQ(body.find(std::string(80, 'v')), std::string::npos);
  EXPECT_NE(body.find("Enter to view/edit full value"), std::string::npos);
  // A 90-character label still leaves 20.
  f[0].label = std::string(90, 'l');
  body = RenderFieldDetailBody(out, f, 0);
  EXPECT_NE(body.find(std::string(19, 'v') + "…"), std::string::npos) << body;
  EXPECT_EQ(body.find(std::string(20, 'v')), std::string::npos);
  // A short value is shown whole, with the short hint.
  f = {{"command", "command", "true", FieldKind::kText, "G"}};
  EXPECT_NE(RenderFieldDetailBody(out, f, 0).find("Enter to edit"), std::string::npos);
}

// Names and values come from the daemon: no escape sequence of theirs
// reaches the terminal.
TEST(ScreenBodies, DaemonTextIsCleaned) {
  Palette p;
  Console out = PlainConsole(p);
  const std::string evil = "evil\x1b[2J\x07";
  EXPECT_EQ(RenderMenuBody(out, {{evil, evil}}, 0, 10).find('\x1b'), std::string::npos);
  EXPECT_NE(RenderMenuBody(out, {{evil, evil}}, 0, 10).find("evil?[2J?"), std::string::npos);
  const std::vector<DetailField> f = {{"command", evil, evil, FieldKind::kText, evil}};
  const std::string body = RenderFieldDetailBody(out, f, 0);
  EXPECT_EQ(body.find('\x1b'), std::string::npos) << body;
  EXPECT_EQ(body.find('\x07'), std::string::npos) << body;
}

TEST(FieldBody, GroupsMarkersAndFooters) {
  Palette p;
  Console out = PlainConsole(p);
  const std::vector<DetailField> f = {
      {"enabled", "enabled", "yes", FieldKind::kBool, "Status"},
      {"overlap_policy", "overlap_policy", "", FieldKind::kEnum, "Status"},
      {"id", "id", "", FieldKind::kReadOnly, "Metadata"},
  };
  EXPECT_EQ(RenderFieldDetailBody(out, f, 0),
            "Status\n"
            "> enabled         ‹ yes ›\n"
            "  overlap_policy  ‹ — ›\n"
            "\n"
            "Metadata\n"
            "  id              —\n"
            "\n"
            "↑↓ field   ←→ change   Space toggle   Esc jobs");
  EXPECT_TRUE(RenderFieldDetailBody(out, f, 2).ends_with("\n↑↓ field   Esc jobs"));
}

// The rows of an HTTP job's field screen, the tallest there is.
std::vector<DetailField> HttpJobFields() {
  return {
      {"enabled", "enabled", "yes", FieldKind::kBool, "Status"},
      {"windowed", "windowed", "no", FieldKind::kBool, "Status"},
      {"run_on_startup", "run_on_startup", "no", FieldKind::kBool, "Status"},
      {"overlap_policy", "overlap_policy", "skip", FieldKind::kEnum, "Status"},
      {"schedule_type", "schedule_type", "cron", FieldKind::kReadOnly, "Schedule"},
      {"trigger_type", "trigger_type", "http", FieldKind::kReadOnly, "Schedule"},
      {"schedule_config", "schedule_config",
       R"({"minute":"0","hour":"9","day_of_week":"MON-FRI","tz":"Europe/Paris"})",
       FieldKind::kReadOnly, "Schedule"},
      {"http_url", "http_url", "https://example.test/" + std::string(120, 'p'), FieldKind::kText,
       "Execution"},
      {"http_method", "http_method", "POST", FieldKind::kText, "Execution"},
      {"description", "description", "", FieldKind::kText, "Details"},
      {"id", "id", "6f1c0a52-8d7e-4b8a-9a55-0c1d2e3f4a5b", FieldKind::kReadOnly, "Metadata"},
      {"created_at", "created_at", "2026-12-02 15:39:04", FieldKind::kReadOnly, "Metadata"},
      {"updated_at", "updated_at", "2026-12-02 15:39:04", FieldKind::kReadOnly, "Metadata"},
  };
}

// Every frame fits the terminal: no line wider than the body, no more
// lines than it has rows, the selected row and its footer always shown.
TEST(FieldBody, FitsTheTerminal) {
  Palette p;
  Console out = PlainConsole(p);
  const std::vector<DetailField> f = HttpJobFields();
  struct Case {
    int width, lines;  // the body's room: terminal less border and title
  };
  const Case cases[] = {{76, 20}, {36, 20}, {56, 26}, {96, 36}, {36, 6}};
  for (const Case& tc : cases) {
    for (int sel = 0; sel < static_cast<int>(f.size()); ++sel) {
      const std::string body = RenderFieldDetailBody(out, f, sel, tc.width, tc.lines);
      const auto lines = base::Split(body, '\n');
      const std::string where =
          fmt::format("{}x{} selection {}:\n{}", tc.width, tc.lines, sel, body);
      EXPECT_LE(static_cast<int>(lines.size()), tc.lines) << where;
      for (const auto& l : lines) EXPECT_LE(termstyle::VisibleWidth(l), tc.width) << where;
      int marked = 0;
      for (const auto& l : lines)
        marked += l.starts_with("> " + f[static_cast<size_t>(sel)].label) ? 1 : 0;
      EXPECT_EQ(marked, 1) << where;
      EXPECT_TRUE(lines.back().starts_with("↑↓")) << where;
    }
  }
  // Where all fits, the layout is the full one: no window, full footer.
  const std::string tall = RenderFieldDetailBody(out, f, 0, 96, 40);
  EXPECT_EQ(tall.find(" fields)"), std::string::npos);
  EXPECT_TRUE(tall.ends_with("\n\n↑↓ field   ←→ change   Space toggle   Esc jobs")) << tall;
  // A window says which rows it shows; at 40 columns the footer is short.
  const std::string narrow = RenderFieldDetailBody(out, f, 0, 36, 20);
  EXPECT_NE(narrow.find("  (1-"), std::string::npos) << narrow;
  EXPECT_NE(narrow.find(" of 13 fields)"), std::string::npos) << narrow;
  EXPECT_TRUE(narrow.ends_with("\n↑↓ field  ←→/Space change  Esc jobs")) << narrow;
  EXPECT_TRUE(narrow.starts_with("Status\n> enabled  ")) << narrow;
  // The last row selected: the window ends with it.
  const std::string last = RenderFieldDetailBody(out, f, 12, 36, 20);
  EXPECT_NE(last.find("> updated_at"), std::string::npos) << last;
  EXPECT_EQ(last.find("enabled"), std::string::npos) << last;
}

// One very long name must not wrap every row of a list: the label column
// is cut at about half the width, and the entry keeps its whole label.
TEST(MenuBody, LongLabelsAreCut) {
  Palette p;
  Console out = PlainConsole(p);
  const std::string long_name = "nightly-" + std::string(83, 'n');  // 91 characters
  const std::vector<MenuEntry> e = {{long_name, "enabled=yes  schedule=manual  windowed=no"},
                                    {"backup-db", "enabled=yes  schedule=manual  windowed=no"}};
  for (int width : {76, 36}) {
    const std::string body = RenderMenuBody(out, e, 0, 10, width);
    for (const std::string& line : base::Split(body, '\n')) {
      EXPECT_LE(termstyle::VisibleWidth(line), width) << body;
    }
    EXPECT_NE(body.find("nightly-nnn"), std::string::npos) << body;
    EXPECT_NE(body.find("…"), std::string::npos) << body;
    EXPECT_NE(body.find("> nightly"), std::string::npos) << body;
  }
  EXPECT_NE(RenderMenuBody(out, e, 0, 10, 76).find("enabled=yes"), std::string::npos);
  // Filtering and the chosen label keep the whole name.
  EXPECT_EQ(FilterEntries(e, std::string(80, 'n')).at(0).label, long_name);
}

TEST(PhysicalRows, WrappedLinesCountEveryRow) {
  struct Case {
    std::string text;
    int columns, rows;
  };
  const Case cases[] = {
      {"abc", 80, 1},
      {"", 80, 1},
      {std::string(80, 'x'), 80, 1},
      {std::string(81, 'x'), 80, 2},
      {std::string(140, 'x') + "\n\n" + std::string(104, 'y'), 80, 5},
      {"\x1b[1m" + std::string(80, 'x') + "\x1b[0m", 80, 1},  // styles take no cells
      {"│ ╭─╮", 2, 3},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(PhysicalRows(tc.text, tc.columns), tc.rows) << tc.text;
  }
}

// The screens on a real pseudo-terminal, run on a thread of their own while
// the test types.
class PtyScreens : public ::testing::Test {
 protected:
  explicit PtyScreens(int rows = 30, int cols = 120)
      : tty_(rows, cols),
        writer_(open(tty_.slave_path().c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC)),
        out_(termstyle::Output(termstyle::Profile::kNone,
                               [this](std::string_view s) { (void)base::WriteAll(writer_, s); }),
             palette_),
        term_(out_, [this] { return tty_.NewReader(); }) {}
  ~PtyScreens() override { close(writer_); }

  // Runs `screen` on a thread; the result comes from the future.
  template <typename F>
  auto Start(F screen) {
    auto f = std::async(std::launch::async, std::move(screen));
    EXPECT_TRUE(tty_.WaitRaw(true));
    return f;
  }
  // Types one key, waits for the redraw it causes (so that no two keys
  // arrive in one read), then for the screen to show `text`.
  void Key(std::string_view key, std::string_view text) {
    const size_t before = tty_.OutputSize();
    tty_.Send(key);
    EXPECT_TRUE(tty_.WaitForOutputBeyond(before));
    EXPECT_TRUE(tty_.WaitForText(text)) << "after key, no " << text << " in\n"
                                        << tty_.Screen().Text();
  }
  // The screen's result; a screen still running after 5 s is ended by
  // hanging up, so that a failure cannot hang the test.
  template <typename T>
  T Finish(std::future<T>& f) {
    if (f.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      ADD_FAILURE() << "the screen did not end; it shows\n" << tty_.Screen().Text();
      tty_.HangUp();
    }
    return f.get();
  }
  // A key that draws nothing; the pause keeps it apart from the next one.
  void SilentKey(std::string_view key) {
    tty_.Send(key);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Waits until `text` shows exactly `n` times.
  bool Shows(std::string_view text, int n) {
    const bool ok = tty_.WaitFor([&](const VtScreen& sc) { return Count(sc, text) == n; });
    if (!ok) ADD_FAILURE() << text << " not shown " << n << " times in\n" << tty_.Screen().Text();
    return ok;
  }
  static int Count(const VtScreen& screen, std::string_view text) {
    const std::string all = screen.Text();
    int n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }

  PtyTerminal tty_;
  int writer_;
  Palette palette_;
  Console out_;
  ScreenTerminal term_;
};

TEST_F(PtyScreens, MenuFiltersMovesAndChooses) {
  std::vector<MenuEntry> entries = {
      {"backup-db", "a"}, {"Backup-Logs", "b"}, {"nightly", "c"}, {"sync", "d"}};
  auto f = Start([&] { return term_.RunMenu("Pick", entries, 10, "", 0); });
  ASSERT_TRUE(tty_.WaitForText("> backup-db"));
  Key(kUp, "> sync");         // up from the first wraps to the last
  Key(kDown, "> backup-db");  // and back down
  Key("L", "[filter: L]");
  Key("o", "[filter: Lo]");
  Shows("backup-db", 0);  // "lo", in any case, is only in Backup-Logs
  Shows("> Backup-Logs", 1);
  Key(kBackspace, "Pick  [filter: L]");
  Key(kBackspace, "> backup-db");
  Key(kBackspace, "> backup-db");  // an empty filter: nothing to remove
  Key("xyz", "[filter: x]");       // a paste counts as its first character
  EXPECT_TRUE(tty_.WaitForText("No matches."));
  SilentKey(kEnter);  // nothing to choose
  Key(kBackspace, "> backup-db");
  Key(kDown, "> Backup-Logs");
  tty_.Send(kEnter);
  const MenuResult r = Finish(f);
  EXPECT_EQ(r.action, MenuAction::kChosen);
  EXPECT_EQ(r.label, "Backup-Logs");
  EXPECT_EQ(r.detail, "b");
  EXPECT_EQ(r.selection, 1);
  EXPECT_TRUE(tty_.WaitRaw(false));
  Shows("Pick", 1);  // every drawing replaced the one before
}

TEST_F(PtyScreens, MenuCancelsAndKeepsTheFilter) {
  for (const char* cancel : {kEscape, kCtrlC}) {
    auto f = Start([&] { return term_.RunMenu("Pick", {{"a", ""}, {"b", ""}}, 10, "", 0); });
    ASSERT_TRUE(tty_.WaitForText("> a"));
    Key("q", "No matches.");
    tty_.Send(cancel);
    const MenuResult r = Finish(f);
    EXPECT_EQ(r.action, MenuAction::kCancelled);
    EXPECT_EQ(r.label, "");
    EXPECT_EQ(r.filter, "q");
    EXPECT_TRUE(tty_.WaitRaw(false));
  }
}

TEST_F(PtyScreens, HangUpEndsAScreenAsEscape) {
  auto f = Start([&] { return term_.RunMenu("Pick", {{"a", ""}}, 10, "", 0); });
  ASSERT_TRUE(tty_.WaitForText("> a"));
  tty_.HangUp();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(Finish(f).action, MenuAction::kCancelled);
}

TEST_F(PtyScreens, FieldScreenCyclesEditsAndDrawsBelowAFailure) {
  std::vector<DetailField> fields = {
      {"enabled", "enabled", "yes", FieldKind::kBool, "Status"},
      {"command", "command", "true", FieldKind::kText, "Execution"},
      {"id", "id", "j1", FieldKind::kReadOnly, "Metadata"},
  };
  std::vector<int> cycles;
  std::atomic<bool> fail_next = false;
  int edits = 0;
  auto f = Start([&] {
    term_.RunFieldDetail(
        "backup", fields,
        [&](DetailField& d, int dir) {
          cycles.push_back(dir);
          if (fail_next) return false;
          d.value = d.value == "yes" ? "no" : "yes";
          return true;
        },
        [&](DetailField& d) {
          ++edits;
          d.value = "edited";
          return true;
        });
    return 0;
  });
  ASSERT_TRUE(tty_.WaitForText("> enabled  ‹ yes ›"));
  Key(kRight, "‹ no ›");
  Key(" ", "‹ yes ›");
  Key(kLeft, "‹ no ›");
  Shows("backup", 1);
  Key(kDown, "> command  true");
  EXPECT_TRUE(tty_.WaitForText("Enter view/edit   Esc jobs"));
  Key(kRight, "> command  true");  // not a flag: no action, a redraw
  // The editor opens over the screen; Enter there saves (the action here
  // stands in for it).
  Key(kEnter, "> command  edited");
  Key(kDown, "> id");
  Key(kDown, "> enabled");  // wraps
  fail_next = true;
  Key(kRight, "> enabled");
  Shows("backup", 2);
  tty_.Send(kEscape);
  Finish(f);
  EXPECT_EQ(cycles, (std::vector<int>{1, 1, -1, 1}));
  EXPECT_EQ(edits, 1);
  EXPECT_TRUE(tty_.WaitRaw(false));
}

TEST_F(PtyScreens, TextEditorKeys) {
  auto f = Start([&] { return term_.RunTextEdit("command", "abc"); });
  ASSERT_TRUE(tty_.WaitForText("abc│"));
  Key(kDelete, "abc│");  // at the end: nothing
  Key(kHome, "│abc");
  Key("x", "x│abc");
  Key(kRight, "xa│bc");
  Key(kDelete, "xa│c");
  Key(kBackspace, "x│c");
  Key("é", "xé│c");
  tty_.Send(kEnter);
  auto [text, saved] = Finish(f);
  EXPECT_TRUE(saved);
  EXPECT_EQ(text, "xéc");
  Shows("Edit command", 0);  // it leaves nothing behind

  f = Start([&] { return term_.RunTextEdit("command", "abc"); });
  ASSERT_TRUE(tty_.WaitForText("abc│"));
  Key("z", "abcz│");
  tty_.Send(kEscape);
  auto [same, saved2] = Finish(f);
  EXPECT_FALSE(saved2);
  EXPECT_EQ(same, "abc");
}

TEST_F(PtyScreens, WaitForKeyTakesAnyKey) {
  auto f = Start([&] {
    term_.WaitForKey();
    return 0;
  });
  tty_.Send("q");
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(tty_.WaitRaw(false));
}

// On a terminal narrower than the panel every line wraps: each redraw must
// erase all the rows the last one took.
class NarrowPtyScreens : public PtyScreens {
 protected:
  NarrowPtyScreens() : PtyScreens(40, 30) {}
};

TEST_F(NarrowPtyScreens, RedrawsLeaveNoCopies) {
  std::vector<MenuEntry> entries;
  for (int i = 0; i < 5; ++i) {
    entries.push_back({fmt::format("entry-{}-with-a-long-label", i), "detail"});
  }
  auto f = Start(
      [&] { return term_.RunMenu("A title much wider than this terminal", entries, 10, "", 0); });
  ASSERT_TRUE(tty_.WaitForText("A title much"));
  Key(kDown, "> entry-1");
  Key(kDown, "> entry-2");
  Shows("A title much", 1);
  tty_.Send(kEscape);
  Finish(f);
}

TEST_F(PtyScreens, ATerminalThatCannotOpenIsOneErrorLine) {
  std::string printed;
  Console out(
      termstyle::Output(termstyle::Profile::kNone, [&](std::string_view s) { printed += s; }),
      palette_);
  ScreenTerminal term(
      out, [] { return std::make_unique<tarvilo::prompt::PosixReader>("/nonexistent/tty", -1); });
  EXPECT_EQ(term.RunMenu("Pick", {{"a", ""}}, 10, "", 0).action, MenuAction::kCancelled);
  EXPECT_TRUE(printed.starts_with("Cannot open interactive input: ")) << printed;
  EXPECT_TRUE(out.had_error());
  EXPECT_EQ(term.RunTextEdit("x", "keep"), std::make_pair(std::string("keep"), false));
  printed.clear();
  term.WaitForKey();  // silent
  EXPECT_EQ(printed, "");
}

}  // namespace
}  // namespace vellicor::cli
