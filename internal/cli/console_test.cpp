/*
 * Compares what a Console prints or lays out with the exact expected text. The fixture collects
 * output in one string, so messages are read from printed_, while panels and tables are compared
 * as returned strings. Plain tests use the profile without colour; the true-colour profile is
 * chosen where escape sequences are part of the result.
 */
#include "internal/cli/console.h"

#include <gtest/gtest.h>

#include "internal/base/text.h"

namespace vellicor::cli {
namespace {

using termstyle::Profile;

class ConsoleTest : public ::testing::Test {
 protected:
  // The sink appends to printed_ of the fixture, so two Consoles made in one test write into the
  // same string.
  Console Make(Profile p = Profile::kNone) {
    return Console(termstyle::Output(p, [this](std::string_view s) { printed_ += s; }), palette_);
  }
  Palette palette_;
  std::string printed_;
};

TEST_F(ConsoleTest, QuietErrorsStillCount) {
  Console c = Make();
  {
    QuietScope quiet(c);
    c.PrintErr("hidden");
  }
  // The scope has ended here: the error was recorded although its text was dropped.
  EXPECT_EQ(printed_, "");
  EXPECT_TRUE(c.had_error());
  c.PrintErr("shown");
  EXPECT_EQ(printed_, "shown\n");
}

TEST_F(ConsoleTest, WarningsAndHintsDoNotCount) {
  Console c = Make();
  c.PrintWarn("careful");
  c.PrintDim("hint");
  c.PrintSuccess("done");
  EXPECT_EQ(printed_, "careful\nhint\ndone\n");
  EXPECT_FALSE(c.had_error());
}

TEST_F(ConsoleTest, MessagesUseThePaletteUnderColour) {
  Console c = Make(Profile::kTrueColor);
  c.PrintErr("bad");
  // 248, 113 and 113 are the bytes of #f87171 in decimal. The reset comes before the line feed, so
  // the colour does not run on into the next line.
  EXPECT_EQ(printed_, "\x1b[38;2;248;113;113mbad\x1b[0m\n");
}

TEST_F(ConsoleTest, ForeignTextCannotSendEscapes) {
  Console c = Make(Profile::kTrueColor);
  c.PrintErr("API error 500: \x1b]0;owned\x07");
  // The escape and bell characters inside the message turn into question marks, while the
  // Console's own colour sequences stay intact.
  EXPECT_EQ(printed_, "\x1b[38;2;248;113;113mAPI error 500: ?]0;owned?\x1b[0m\n");
  printed_.clear();
  Console plain = Make();
  CellTable t = plain.NewTable([&](int, int) { return plain.PlainCellStyle(palette_.bright()); });
  // U+009B is the one-character form of the sequence opener, so it must be replaced just as the
  // escape character is.
  t.Row({"job\x1b[2J", "\u009b31m"});
  EXPECT_EQ(t.Render(), "job?[2J ?31m ");
  EXPECT_EQ(plain.KVPanel("t\x1b", {{"k\x01", "v\n", std::nullopt}}),
            "t?\n"
            "╭────────────────────╮\n"
            "│ k?              v? │\n"
            "╰────────────────────╯");
}

TEST_F(ConsoleTest, KeyValuePanelLinesUpValues) {
  Console c = Make();
  // Keys are padded to 16 cells: 9 + 7 for "scheduler", 11 + 5 for "active runs". With 7 for the
  // widest value and a blank on either side, the box is 25 wide inside.
  EXPECT_EQ(c.KVPanel("Status", {{"scheduler", "running", palette_.success()},
                                 {"active runs", "2", std::nullopt}}),
            "Status\n"
            "╭─────────────────────────╮\n"
            "│ scheduler       running │\n"
            "│ active runs     2       │\n"
            "╰─────────────────────────╯");
  // No rows: the title and an empty box.
  EXPECT_EQ(c.KVPanel("Empty", {}), "Empty\n╭──╮\n│  │\n╰──╯");
}

TEST_F(ConsoleTest, TableWithHeaderHasNoSeparatorLine) {
  Console c = Make();
  CellTable t = c.NewTable([&](int row, int) {
    // The style callback sees the header as a negative row.
    return row < 0 ? c.HeaderCellStyle() : c.PlainCellStyle(palette_.muted());
  });
  t.Headers({"ID", "Status"}).Row({"r1", "success"});
  EXPECT_EQ(t.Render(), "ID Status  \nr1 success ");
}

// A table cut to a width: the free-text columns give up cells, widest
// first, down to the floor; the others stay whole.
TEST_F(ConsoleTest, TableFitsTheWidthGiven) {
  Console c = Make();
  struct Case {
    const char* what;
    int width;
    std::vector<int> free;
    int min_cells;
    std::vector<std::string> lines;
  };
  const std::vector<std::string> whole = {"ID Job            Description   ",
                                          "r1 nightly-backup copies the db "};
  const std::vector<std::string> emptied = {"ID Job" + std::string(13, ' '), "r1 nightly-backup  "};
  // Whole, the columns take 2 + 14 + 13 cells plus a blank after each, 32 in all. At 26 with both
  // columns free, 21 cells remain for the two, shared as 10 and 11. At 22 with a floor of 8,
  // Description would get 3, so it is emptied.
  const Case cases[] = {
      {"fits already", 32, {2}, 4, whole},
      {"no width: not a terminal", 0, {2}, 4, whole},
      {"the one free column cut",
       26,
       {2},
       4,
       {"ID Job            Descri… ", "r1 nightly-backup copies… "}},
      {"the widest cut first",
       30,
       {1, 2},
       4,
       {"ID Job          Description   ", "r1 nightly-bac… copies the db "}},
      {"then both in turn",
       26,
       {1, 2},
       4,
       {"ID Job        Description ", "r1 nightly-b… copies the… "}},
      {"below the floor: emptied", 22, {2}, 8, emptied},
      {"fixed columns too wide", 10, {2}, 4, emptied},
  };
  for (const Case& tc : cases) {
    CellTable t = c.NewTable([&](int row, int) {
      return row < 0 ? c.HeaderCellStyle() : c.PlainCellStyle(palette_.muted());
    });
    t.Headers({"ID", "Job", "Description"}).Row({"r1", "nightly-backup", "copies the db"});
    EXPECT_EQ(t.Fit(tc.width, tc.free, tc.min_cells).Render(), base::JoinStrings(tc.lines, "\n"))
        << tc.what;
  }
}

}  // namespace
}  // namespace vellicor::cli
