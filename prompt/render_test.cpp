/*
 * Draws prompts on a pseudo-terminal and compares the emulated screen, that is its text, cursor,
 * colours and title, with hand-worked expectations. Most tests type into a buffer, refresh the
 * completion manager if a menu is wanted, render, and wait for the finished frame before looking
 * at single cells. That order matters, since rendering only reads the suggestions already held.
 * The reflow arithmetic is tested as a plain function without a terminal.
 */
#include "prompt/render.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "prompt/testing/pty_terminal.h"

namespace tarvilo::prompt {
namespace {

using testing::PtyTerminal;
using testing::VtScreen;

// Three bytes forming one cluster two cells wide, so eight letters and this fill a ten-cell row
// exactly.
const std::string kWide = "\xe4\xb8\xad";
// Two code points that form a single two-cell cluster; a layout counting code points separately
// would split or misplace it.
const std::string kFlag = "\xf0\x9f\x87\xaf\xf0\x9f\x87\xb5";
// Three emoji tied by zero-width joiners: 18 bytes, yet laid out as one cluster of two cells.
const std::string kFamily =
    "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7";

// A renderer drawing on a pseudo-terminal of the given size.
struct Fixture {
  // Declared before the renderer because the renderer's writer comes from it; members are
  // destroyed in reverse, so the terminal outlives the renderer.
  PtyTerminal tty;
  Renderer renderer;
  Buffer buffer;
  CompletionManager completion{6};

  // The size goes to both the terminal and the renderer, which does not query it here; if they
  // differed, wrapping and cursor moves would disagree with the screen.
  Fixture(int rows, int cols, const std::string& prefix = "> ")
      : tty(rows, cols), renderer(tty.NewWriter()) {
    // Captured by value, as the callback runs on later frames, after the constructor's argument
    // may be gone.
    renderer.set_prefix_callback([prefix] { return prefix; });
    renderer.UpdateWinSize(
        WinSize{static_cast<std::uint16_t>(rows), static_cast<std::uint16_t>(cols)});
  }

  // The buffer scrolls by the same width and height the renderer draws with. Twelve columns less
  // the prefix "> " give ten cells, so the prefix callback must be set before typing.
  void Type(const std::string& text) {
    buffer.InsertTextMoveCursor(text, renderer.UserInputColumns(), renderer.row(), false);
  }
  void Render() { renderer.Render(buffer, completion, nullptr); }
  // Waits for the screen to show exactly `rows` from the top and the cursor
  // at (row, col).
  bool Shows(const std::vector<std::string>& rows, int row, int col) {
    // Output crosses the pseudo-terminal asynchronously, so one look could catch half a frame; the
    // whole condition is tried again instead.
    return tty.WaitFor([&](const VtScreen& s) {
      for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
        // Row text comes without trailing blanks, which is why a drawn ". " is expected as ".".
        if (s.Row(r) != rows[r]) return false;
      }
      // Rows below the expected ones must be blank, which exposes remains of a taller frame or an
      // old menu.
      for (int r = static_cast<int>(rows.size()); r < s.rows(); ++r) {
        if (!s.Row(r).empty()) return false;
      }
      // Render hides the cursor while it draws and shows it last, so a visible cursor also tells
      // that the frame is complete.
      return s.cursor_row() == row && s.cursor_col() == col && s.cursor_visible();
    });
  }
  std::string Dump() {
    // One snapshot serves both the text and the cursor, so the failure message cannot mix two
    // moments.
    VtScreen s = tty.Screen();
    return s.Text() + "\ncursor " + std::to_string(s.cursor_row()) + "," +
           std::to_string(s.cursor_col());
  }
};

Completer Suggestions(std::vector<Suggest> list) {
  return [list](const Document&) { return Completion{list, 0, 0}; };
}

TEST(Renderer, NothingBeforeTheWindowSizeIsKnown) {
  PtyTerminal tty(10, 40);
  Renderer renderer(tty.NewWriter());
  Buffer buffer;
  CompletionManager completion(6);
  buffer.InsertTextMoveCursor("abc", 0, 0, false);
  renderer.Render(buffer, completion, nullptr);
  // Silence cannot be waited for. This marker follows anything Render might have written, so once
  // it arrives the output can be compared as a whole.
  renderer.out().WriteRaw("MARK");
  ASSERT_FALSE(renderer.out().Flush());
  ASSERT_TRUE(tty.WaitForOutput([](std::string_view out) { return out.find("MARK") != out.npos; }));
  EXPECT_EQ(tty.Output(), "MARK");
}

TEST(Renderer, MultilineInputUsesTheContinuationPrefix) {
  Fixture f(10, 40);
  // The prefix "> " has one cell before its trailing space, giving the continuation ". "; the
  // cursor is at 2 + 2 = 4.
  f.Type("ab\ncd");
  f.Render();
  EXPECT_TRUE(f.Shows({"> ab", ". cd"}, 1, 4)) << f.Dump();
}

TEST(Renderer, ContinuationPrefixKeepsThePrefixWidth) {
  Fixture f(10, 80, "vl > ");
  // Eighty columns less five of prefix leave 75 cells, so five letters wrap and the cursor stands
  // at 5 + 5 = 10.
  f.Type(std::string(80, 'a'));
  f.Render();
  EXPECT_TRUE(f.Shows({"vl > " + std::string(75, 'a'), ".... " + std::string(5, 'a')}, 1, 10))
      << f.Dump();
}

// The cursor must stand right behind the text however the last cluster
// wrapped: one layout for the drawing and the cursor.
TEST(Renderer, CursorLandsWhereTheTextIs) {
  // Rows and columns count from zero. With nine letters one cell is left, so a two-cell cluster
  // moves down whole and the cursor stands at 2 + 2 = 4. A filled row already opens an empty one,
  // so a line feed after it starts a third.
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> rows;
    int row;
    int col;
  };
  // 12 columns, prefix "> ": 10 cells of input per row.
  const std::vector<Case> cases = {
      {"fits", "abc", {"> abc"}, 0, 5},
      {"row filled exactly", std::string(10, 'a'), {"> " + std::string(10, 'a'), "."}, 1, 2},
      {"wide at the edge",
       std::string(9, 'a') + kWide,
       {"> " + std::string(9, 'a'), ". " + kWide},
       1,
       4},
      {"wide fills the row",
       std::string(8, 'a') + kWide,
       {"> " + std::string(8, 'a') + kWide, "."},
       1,
       2},
      {"flag at the edge",
       std::string(9, 'a') + kFlag,
       {"> " + std::string(9, 'a'), ". " + kFlag},
       1,
       4},
      {"zwj sequence at the edge",
       std::string(9, 'a') + kFamily,
       {"> " + std::string(9, 'a'), ". " + kFamily},
       1,
       4},
      {"combining marks",
       "e\xcc\x81"
       "e\xcc\x81",
       {"> e\xcc\x81"
        "e\xcc\x81"},
       0,
       4},
      {"many wide",
       kWide + kWide + kWide + kWide + kWide + kWide,
       {"> " + kWide + kWide + kWide + kWide + kWide, ". " + kWide},
       1,
       4},
      {"filled row then line feed",
       std::string(10, 'a') + "\nb",
       {"> " + std::string(10, 'a'), ".", ". b"},
       2,
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(10, 12);
    f.Type(c.text);
    f.Render();
    EXPECT_TRUE(f.Shows(c.rows, c.row, c.col)) << f.Dump();
  }
}

TEST(Renderer, RedrawReplacesThePreviousFrame) {
  Fixture f(10, 12);
  f.Type(std::string(25, 'x'));
  f.Render();
  ASSERT_TRUE(f.Shows({"> " + std::string(10, 'x'), ". " + std::string(10, 'x'), ". xxxxx"}, 2, 7))
      << f.Dump();
  // Five letters remain on one row. The next frame must climb from the recorded cursor on row 2 to
  // erase all three old rows.
  f.buffer.DeleteBeforeCursor(20, f.renderer.UserInputColumns(), f.renderer.row());
  f.Render();
  EXPECT_TRUE(f.Shows({"> xxxxx"}, 0, 7)) << f.Dump();
  f.buffer.CursorLeft(3, f.renderer.UserInputColumns(), f.renderer.row());
  f.Render();
  EXPECT_TRUE(f.Shows({"> xxxxx"}, 0, 4)) << f.Dump();
}

TEST(Renderer, TallInputShowsOnlyTheRowsThatFit) {
  Fixture f(3, 20);
  f.Type("l1\nl2\nl3\nl4\nl5");
  // Five lines on three rows put the start line at 5 - 3 = 2, so even the top visible row carries
  // the continuation prefix.
  ASSERT_EQ(f.buffer.StartLine(), 2);
  f.Render();
  EXPECT_TRUE(f.Shows({". l3", ". l4", ". l5"}, 2, 4)) << f.Dump();
  f.buffer.CursorUp(4, f.renderer.UserInputColumns(), f.renderer.row());
  ASSERT_EQ(f.buffer.StartLine(), 0);
  f.Render();
  EXPECT_TRUE(f.Shows({"> l1", ". l2", ". l3"}, 0, 4)) << f.Dump();
}

TEST(Renderer, ControlCharactersNeverReachTheTerminal) {
  Fixture f(5, 20);
  // Only the control bytes are dropped: the printable "[2J" stays as text, leaving six cells and
  // the cursor at 2 + 6 = 8. Sent whole, the sequence would erase the screen.
  f.Type("a\x1b[2Jb\rc\x07");
  f.Render();
  EXPECT_TRUE(f.Shows({"> a[2Jbc"}, 0, 8)) << f.Dump();
}

TEST(Renderer, MenuBelowTheWord) {
  Fixture f(10, 40);
  f.completion.set_completer(
      Suggestions({{"/jobs", "list jobs"}, {"/job", "one job"}, {"/help", ""}}));
  f.Type("/j");
  f.completion.Update(f.buffer.Document());
  f.Render();
  // Nothing selected: the menu starts under the cursor.
  ASSERT_TRUE(f.Shows({"> /j", "     /jobs  list jobs", "     /job   one job", "     /help"}, 0, 4))
      << f.Dump();
  const VtScreen s = f.tty.Screen();
  // Text column, description column and the scroll bar in their colours.
  EXPECT_EQ(s.At(1, 4).bg, 46);    // suggestion background Cyan
  EXPECT_EQ(s.At(1, 4).fg, 97);    // White
  // The menu starts at column 4; " /jobs " takes seven cells, so descriptions begin at 11, and the
  // eleven of " list jobs " put the scroll bar at 22.
  EXPECT_EQ(s.At(1, 11).bg, 106);  // description background Turquoise
  EXPECT_EQ(s.At(1, 22).bg, 100);  // the thumb (DarkGray): all three rows fit
  EXPECT_EQ(s.At(3, 22).bg, 100);
  EXPECT_EQ(s.At(1, 23).bg, 49);  // nothing drawn after the scroll bar
  for (int r = 1; r <= 3; ++r) EXPECT_FALSE(s.At(r, 4).bold);
}

TEST(Renderer, SelectedRowIsBoldAndTheMenuStaysUnderTheWordStart) {
  Fixture f(10, 40);
  f.completion.set_completer(Suggestions({{"alpha", ""}, {"beta", ""}}));
  f.Type("run a");
  f.completion.Update(f.buffer.Document());
  f.completion.Next();
  // The selected suggestion stands in the input in place of the typed word.
  f.buffer.DeleteBeforeCursorRunes(1, f.renderer.UserInputColumns(), f.renderer.row());
  // The five runes of "alpha" are counted back from the cursor to offset 4, so the menu starts at
  // 2 + 4 = 6 instead of under the cursor at 11.
  f.Type("alpha");
  f.Render();
  ASSERT_TRUE(f.Shows({"> run alpha", "       alpha", "       beta"}, 0, 11)) << f.Dump();
  const VtScreen s = f.tty.Screen();
  EXPECT_TRUE(s.At(1, 6).bold);
  EXPECT_EQ(s.At(1, 6).bg, 106);  // selected: Turquoise
  EXPECT_FALSE(s.At(2, 6).bold);
}

TEST(Renderer, MenuMovesLeftAtTheRightEdge) {
  Fixture f(10, 20);
  f.completion.set_completer(Suggestions({{"abcdef", ""}}));
  f.Type(std::string(12, 'x'));
  f.completion.Update(f.buffer.Document());
  f.Render();
  // Width 8 plus the scroll-bar cell: the menu starts at column 20 - 8 - 1,
  // its scroll-bar cell is the last column, and the cursor is back on the
  // input row behind the text.
  ASSERT_TRUE(f.Shows({"> " + std::string(12, 'x'), std::string(12, ' ') + "abcdef"}, 0, 14))
      << f.Dump();
  // A single suggestion fits entirely, so its one scroll-bar cell is thumb.
  EXPECT_EQ(f.tty.Screen().At(1, 19).bg, 100);
}

TEST(Renderer, ScrollBarThumb) {
  struct Case {
    int count;
    int scroll;
    int selected_steps;
    std::vector<int> thumb_rows;
  };
  // With 100 suggestions and ten rows the thumb is 10 * 10 / 100 = 1 row high; scrolled to 45, its
  // top is 4.5, cut to 4. Three suggestions fit, so the thumb fills the bar.
  const std::vector<Case> cases = {
      {100, 0, 0, {0}},
      {100, 45, 55, {4}},  // 55 steps select index 54 with the window from 45
      {3, 0, 0, {0, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    Fixture f(20, 40);
    std::vector<Suggest> list;
    for (int i = 0; i < c.count; ++i) list.push_back({"s" + std::to_string(i), ""});
    f.completion.set_completer(Suggestions(list));
    // Set before the selection moves, because the scroll position asserted below depends on the
    // window height.
    f.completion.set_max(10);
    f.completion.Update(f.buffer.Document());
    for (int i = 0; i < c.selected_steps; ++i) f.completion.Next();
    ASSERT_EQ(f.completion.vertical_scroll(), c.scroll);
    f.Render();
    const int height = std::min(c.count, 10);
    // The last menu row together with the visible cursor marks a complete frame; with scroll 45
    // that row holds s54.
    ASSERT_TRUE(f.tty.WaitFor([&](const VtScreen& s) {
      return s.Row(height).find("s" + std::to_string(c.scroll + height - 1)) != std::string::npos &&
             s.cursor_visible();
    })) << f.Dump();
    const VtScreen s = f.tty.Screen();
    // Prefix, then " sNN " and the scroll-bar cell.
    const int bar = 2 + static_cast<int>(std::to_string(c.count - 1).size()) + 3;
    std::vector<int> thumb;
    for (int r = 0; r < height; ++r) {
      if (s.At(1 + r, bar).bg == 100) thumb.push_back(r);
    }
    EXPECT_EQ(thumb, c.thumb_rows);
  }
}

// After a resize the terminal wraps each drawn row afresh: the next frame
// is erased from the cursor's place in the rewrapped rows.
TEST(Renderer, CursorAfterTheTerminalRewrapsTheFrame) {
  struct Case {
    const char* name;
    std::string before_cursor;
    int old_columns, new_columns, start_line;
    Position want;
  };
  const std::string x60(60, 'x'), x120(120, 'x'), x75(75, 'x');
  const Case cases[] = {
      {"one row, narrower", x60, 100, 40, 0, {25, 1}},
      {"two rows, narrower", x120, 100, 40, 0, {30, 3}},  // 100 cells take 3 rows
      {"wider: nothing joins", x60, 40, 100, 0, {30, 1}},
      {"line feeds", "ab\ncd", 80, 40, 0, {7, 1}},
      {"rows above the screen", "a\nb\nc", 80, 40, 1, {6, 1}},
      {"filled row", x75, 80, 40, 0, {5, 2}},
      {"same width", x60, 100, 100, 0, {65, 0}},
  };
  for (const Case& tc : cases) {
    // The prefix is five cells wide. For 60 letters at 40 columns, 65 cells give column 65 % 40 =
    // 25 on row 65 / 40 = 1. With 120 letters, 95 fit the old first row; its 100 cells become
    // three rows and the other 25 end at column 30.
    const Position got =
        ReflowedCursor(tc.before_cursor, 5, tc.old_columns, tc.new_columns, tc.start_line);
    EXPECT_EQ(got.X, tc.want.X) << tc.name;
    EXPECT_EQ(got.Y, tc.want.Y) << tc.name;
  }
}

TEST(Renderer, BreakLineKeepsTheInputAndMovesBelow) {
  Fixture f(10, 40);
  std::string seen;
  f.renderer.set_break_line_callback([&](const Document& d) { seen = d.Text(); });
  f.completion.set_completer(Suggestions({{"menu", ""}}));
  f.Type("hello");
  f.completion.Update(f.buffer.Document());
  f.Render();
  // The menu must be seen first, or its absence after BreakLine would prove nothing.
  ASSERT_TRUE(f.Shows({"> hello", std::string(8, ' ') + "menu"}, 0, 7)) << f.Dump();
  f.renderer.BreakLine(f.buffer, nullptr);
  EXPECT_TRUE(f.Shows({"> hello"}, 1, 0)) << f.Dump();
  EXPECT_EQ(seen, "hello");
  // Back at the origin, so the next frame erases from the new row down and leaves the entered line
  // standing.
  EXPECT_EQ(f.renderer.previous_cursor(), (Position{0, 0}));
}

TEST(Renderer, TitleAndClose) {
  Fixture f(5, 20);
  // The escape byte inside the title must be dropped, or the terminal would take it as the start
  // of another sequence; the rest stays as text.
  f.renderer.set_title("jobs\x1b]2;x");
  f.renderer.Setup();
  ASSERT_TRUE(f.tty.WaitFor([](const VtScreen& s) { return s.title() == "jobs]2;x"; }));
  f.renderer.Close();
  EXPECT_TRUE(f.tty.WaitFor([](const VtScreen& s) { return s.title().empty(); }));

  Fixture g(5, 20);  // no title set: Close still clears it
  g.renderer.Close();
  // The screen's title is empty from the start here, so the raw bytes are searched for the
  // sequence that sets an empty title.
  EXPECT_TRUE(g.tty.WaitForOutput(
      [](std::string_view out) { return out.find("\x1b]2;\x07") != out.npos; }));
}

class WordLexer : public Lexer {
 public:
  void Init(std::string_view input) override {
    input_ = input;
    // Rearmed for each frame, since the renderer calls Init before it asks for tokens.
    done_ = false;
  }
  // Colours the first word red and underlined.
  std::optional<Token> Next() override {
    if (done_) return std::nullopt;
    done_ = true;
    auto space = input_.find(' ');
    // An empty first word has no last byte, and the inclusive end below would come out as -1.
    if (space == 0 || input_.empty()) return std::nullopt;
    auto end = space == std::string_view::npos ? input_.size() : space;
    return Token{Color::Red,
                 Color::DefaultColor,
                 {DisplayAttribute::DisplayUnderline},
                 0,
                 static_cast<ByteNumber>(end - 1)};
  }

 private:
  // A view, not a copy: the text must stay alive and unchanged until the tokens have been read.
  std::string_view input_;
  bool done_ = false;
};

TEST(Renderer, LexerColoursTokens) {
  Fixture f(5, 12);
  WordLexer lexer;
  f.Type("runner jobs go");
  f.renderer.Render(f.buffer, f.completion, &lexer);
  // Ten cells per row split "jobs" after "job", leaving "s go" and the cursor at 2 + 4 = 6.
  ASSERT_TRUE(f.Shows({"> runner job", ". s go"}, 1, 6)) << f.Dump();
  const VtScreen s = f.tty.Screen();
  EXPECT_EQ(s.At(0, 2).fg, 91);
  EXPECT_EQ(s.At(0, 7).fg, 91);
  // The token covers bytes 0 to 5, columns 2 to 7. Column 9 is the "j" of the uncovered rest,
  // which the renderer draws in the input colours.
  EXPECT_EQ(s.At(0, 9).fg, 39);
  EXPECT_EQ(s.At(1, 2).fg, 39);
}

}  // namespace
}  // namespace tarvilo::prompt
