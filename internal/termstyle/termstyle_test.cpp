/*
 * Pins down the exact strings and numbers of the terminal styling code: colour parsing and palette
 * matching, profile detection, width measurement, block and table layout, and the output sink.
 * Layout cases mostly render under Profile::kNone, so the expected text shows only spaces and
 * borders; escape sequences are checked separately under colour profiles. Detection takes its
 * environment from a lookup function, so these cases do not touch the process's own variables.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "internal/termstyle/color.h"
#include "internal/termstyle/output.h"
#include "internal/termstyle/style.h"
#include "internal/termstyle/table.h"

namespace vellicor::termstyle {
namespace {

// Both letter cases parse, but FormatHex writes lower case. The bad inputs cover a short form, a
// missing or doubled "#", a non-hex digit, a wrong length and a leading space.
TEST(Color, ParseHex) {
  EXPECT_EQ(ParseHex("#f59e0b"), (Color{0xf5, 0x9e, 0x0b}));
  EXPECT_EQ(ParseHex("#ABCDEF"), (Color{0xab, 0xcd, 0xef}));
  for (const char* bad : {"", "#abc", "abcdef", "#abcdeg", "#abcdef0", " #abcdef", "##abcde"}) {
    EXPECT_FALSE(ParseHex(bad).has_value()) << bad;
  }
  EXPECT_EQ(FormatHex(Color{0xAB, 0x01, 0xff}), "#ab01ff");
}

// In the 256-colour cube an index is 16 + 36r + 6g + b with levels 0 to 5. For #f59e0b, 245 is
// nearest to 255 (5), 158 to 175 (3) and 11 to 0, so 16 + 180 + 18 = 214. The grey ramp starts at
// 232 with value 8 and rises by 10, so 0x33 (51) is nearest to 48, index 236.
TEST(Color, NearestPaletteColours) {
  struct Case {
    Color c;
    int ansi256;
    int ansi16;
  };
  const Case cases[] = {
      {{0, 0, 0}, 16, 0},          // cube black
      {{255, 255, 255}, 231, 15},  // cube white
      {{255, 0, 0}, 196, 9},
      {{0x33, 0x33, 0x33}, 236, 0},  // a dark grey lands on the grey ramp
      {{0x80, 0x80, 0x80}, 244, 8},
      {{0xf5, 0x9e, 0x0b}, 214, 3},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(NearestANSI256(tc.c), tc.ansi256) << FormatHex(tc.c);
    EXPECT_EQ(NearestANSI16(tc.c), tc.ansi16) << FormatHex(tc.c);
  }
}

// Palette colour 3 as a 16-colour foreground is 30 + 3 = 33. Bright colours start again at 90 and
// 100, so colour 9 as a background is 100 + 1 = 101.
TEST(Color, ParamsFollowTheProfile) {
  const Color c{245, 158, 11};
  EXPECT_EQ(ColorParams(c, Profile::kTrueColor, false), "38;2;245;158;11");
  EXPECT_EQ(ColorParams(c, Profile::kTrueColor, true), "48;2;245;158;11");
  EXPECT_EQ(ColorParams(c, Profile::kANSI256, false), "38;5;214");
  EXPECT_EQ(ColorParams(c, Profile::kANSI16, false), "33");
  EXPECT_EQ(ColorParams(Color{255, 0, 0}, Profile::kANSI16, true), "101");
  EXPECT_EQ(ColorParams(c, Profile::kNone, false), "");
}

// The cases fix the precedence: no terminal, a non-empty NO_COLOR, or a "dumb" or absent TERM
// gives kNone even where COLORTERM asks for true colour. An empty NO_COLOR counts as unset.
TEST(Profile, Detection) {
  struct Case {
    bool terminal;
    std::map<std::string, std::string> env;
    Profile want;
  };
  const Case cases[] = {
      {false, {{"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}}, Profile::kNone},
      {true, {{"TERM", "xterm-256color"}, {"NO_COLOR", "1"}}, Profile::kNone},
      {true, {{"TERM", "xterm-256color"}, {"NO_COLOR", ""}}, Profile::kANSI256},
      {true, {{"TERM", "dumb"}, {"COLORTERM", "truecolor"}}, Profile::kNone},
      {true, {}, Profile::kNone},
      {true, {{"TERM", "xterm"}, {"COLORTERM", "truecolor"}}, Profile::kTrueColor},
      {true, {{"TERM", "xterm"}, {"COLORTERM", "24bit"}}, Profile::kTrueColor},
      {true, {{"TERM", "xterm-direct"}}, Profile::kTrueColor},
      {true, {{"TERM", "screen-256color"}}, Profile::kANSI256},
      {true, {{"TERM", "xterm"}}, Profile::kANSI16},
      {true, {{"TERM", "linux"}}, Profile::kANSI16},
  };
  for (const Case& tc : cases) {
    // Returns null for an absent name, as getenv does, so that absent and empty variables stay
    // distinct.
    auto env = [&tc](const char* name) -> const char* {
      auto it = tc.env.find(name);
      return it == tc.env.end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ(DetectProfile(tc.terminal, env), tc.want)
        << "terminal=" << tc.terminal << " TERM=" << (env("TERM") ? env("TERM") : "");
  }
}

// The link case has one OSC sequence ended by ESC backslash and one ended by BEL; both terminators
// must be recognised for only "link" to count.
TEST(Width, IgnoresEscapesAndCountsWideCharacters) {
  struct Case {
    std::string text;
    int width;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"\x1b[1;38;2;1;2;3mabc\x1b[0m", 3},
      {"\x1b]8;;http://x\x1b\\link\x1b]8;;\a", 4},
      {"日本", 4},
      {"—…", 2},
      {"e\u0301", 1},  // a combining accent adds nothing
      {"\x1b", 0},
  };
  for (const Case& tc : cases) EXPECT_EQ(VisibleWidth(tc.text), tc.width) << tc.text;
  EXPECT_EQ(BlockWidth("ab\n日本語\nc"), 6);
  EXPECT_EQ(PadRight("日", 4), "日  ");
  EXPECT_EQ(PadRight("abcdef", 4), "abcdef");
}

TEST(Style, PlainLayoutWithoutColour) {
  EXPECT_EQ(Style().Bold().Render("hi", Profile::kNone), "hi");
  EXPECT_EQ(Style().Width(6).Render("hi", Profile::kNone), "hi    ");
  EXPECT_EQ(Style().Width(2).Render("hello", Profile::kNone), "hello");  // never cut
  // The widest line has 3 cells and the padding adds 1, so both lines come out 4 cells wide.
  EXPECT_EQ(Style().PaddingRight(1).Render("a\nbcd", Profile::kNone), "a   \nbcd ");
  // The width is 2 + 1 + 1 = 4 cells; the top padding is a full line of 4 spaces, not an empty
  // one.
  EXPECT_EQ(Style().Padding(1, 1, 0, 2).Render("x", Profile::kNone), "    \n  x ");
}

TEST(Style, BorderedBlockIsRectangular) {
  const Style box = Style().Padding(0, 1, 0, 1).RoundedBorder(Color{0x33, 0x33, 0x33});
  // The widest line takes 6 cells, since each of its three characters is two wide; with one cell
  // of padding on each side the border needs 8 dashes.
  EXPECT_EQ(box.Render("ab\n日本語", Profile::kNone),
            "╭────────╮\n"
            "│ ab     │\n"
            "│ 日本語 │\n"
            "╰────────╯");
  // An empty body is an empty box.
  EXPECT_EQ(box.Render("", Profile::kNone), "╭──╮\n│  │\n╰──╯");
  // Styled content does not widen the box.
  const std::string styled = Style().Foreground(Color{1, 2, 3}).Render("ab", Profile::kTrueColor);
  // 2 cells of text, 2 of padding and 2 of border; counting the escape bytes would make it far
  // wider.
  EXPECT_EQ(BlockWidth(box.Render(styled, Profile::kTrueColor)), 6);
}

TEST(Style, EscapesUnderAColourProfile) {
  const Style s =
      Style().Bold().Foreground(Color{240, 240, 240}).Background(Color{0x3a, 0x2a, 0x10});
  EXPECT_EQ(s.Render("ok", Profile::kTrueColor), "\x1b[1;38;2;240;240;240;48;2;58;42;16mok\x1b[0m");
  // Each line opens and resets its own colour, so none runs across a newline into whatever is
  // placed beside the block.
  EXPECT_EQ(Style().Foreground(Color{255, 0, 0}).Render("a\nb", Profile::kANSI16),
            "\x1b[91ma\x1b[0m\n\x1b[91mb\x1b[0m");
  // A style without attributes adds no escape, even with colour available.
  EXPECT_EQ(Style().Render("plain", Profile::kTrueColor), "plain");
  const std::string border =
      Style().RoundedBorder(Color{0x33, 0x33, 0x33}).Render("x", Profile::kTrueColor);
  // The border's colour is closed before the content starts and opened again after it, so it does
  // not tint the text.
  EXPECT_EQ(border,
            "\x1b[38;2;51;51;51m╭─╮\x1b[0m\n"
            "\x1b[38;2;51;51;51m│\x1b[0mx\x1b[38;2;51;51;51m│\x1b[0m\n"
            "\x1b[38;2;51;51;51m╰─╯\x1b[0m");
}

TEST(Table, ColumnsTakeTheWidthOfTheirWidestCell) {
  Table t([](int row, int col) {
    Style s = Style().PaddingRight(1);
    return row == -1 && col == 0 ? s.Bold() : s;
  });
  t.Headers({"Name", "Enabled"}).Row({"backup-db", "yes"}).Row({"日本", "no"});
  // The first column is 10 cells wide, "backup-db" plus padding. "日本" fills 4 of them, so 6 spaces
  // follow. The bold header leaves no trace under kNone.
  EXPECT_EQ(t.Render(Profile::kNone),
            "Name      Enabled \n"
            "backup-db yes     \n"
            "日本      no      ");
}

TEST(Table, WithoutHeaderHasNoHeaderLine) {
  Table t([](int, int) { return Style().PaddingRight(1); });
  t.Row({"a", "b"}).Row({"ccc"});
  // The missing second cell still fills its column: "ccc" and one space of padding, then two more
  // spaces.
  EXPECT_EQ(t.Render(Profile::kNone), "a   b \nccc   ");
  // With no columns Render returns before it would look at the style callback, so an empty one is
  // accepted.
  EXPECT_EQ(Table(nullptr).Render(Profile::kNone), "");
}

TEST(Table, StyleCallbackSeesRowAndColumn) {
  std::vector<std::pair<int, int>> seen;
  Table t([&seen](int row, int col) {
    seen.emplace_back(row, col);
    return Style();
  });
  t.Headers({"h"}).Row({"r0"}).Row({"r1"});
  (void)t.Render(Profile::kNone);
  // The callback runs once per cell, header first and then the rows in order.
  EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{-1, 0}, {0, 0}, {1, 0}}));
}

TEST(Table, MultiLineCellMakesATallRow) {
  Table t([](int, int) { return Style().PaddingRight(1); });
  t.Row({"a\nbb", "x"});
  // The columns are 3 and 2 cells wide, so the second line is "bb " followed by two spaces for the
  // cell that has run out of lines.
  EXPECT_EQ(t.Render(Profile::kNone), "a  x \nbb   ");
}

TEST(Panel, TitleAboveBoxAndKeyValues) {
  const Style label = Style().Width(8);
  const std::string body =
      KeyValues({{"host", "127.0.0.1"}, {"port", "7654"}}, label, Style(), Profile::kNone);
  // Labels are padded to 8 cells, so "host" gets 4 spaces and the value follows directly.
  EXPECT_EQ(body, "host    127.0.0.1\nport    7654");
  // The longest body line is 8 + 9 = 17 cells; with padding the border is 19 dashes wide.
  EXPECT_EQ(Panel("Connected to", body, Style().Bold(),
                  Style().Padding(0, 1, 0, 1).RoundedBorder(Color{}), Profile::kNone),
            "Connected to\n"
            "╭───────────────────╮\n"
            "│ host    127.0.0.1 │\n"
            "│ port    7654      │\n"
            "╰───────────────────╯");
}

TEST(Output, SinkReceivesWritesAndKeepsItsProfile) {
  std::string got;
  Output out(Profile::kANSI256, [&got](std::string_view s) { got += s; });
  out.Write("a");
  out.Write("");
  out.Write("b");
  EXPECT_EQ(got, "ab");
  EXPECT_EQ(out.profile(), Profile::kANSI256);
  EXPECT_FALSE(out.is_terminal());
}

}  // namespace
}  // namespace vellicor::termstyle
