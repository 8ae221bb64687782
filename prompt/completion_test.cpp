/*
 * Exercises the completion list on two sides: a manager that keeps suggestions, a selected index
 * and a scroll offset, and free functions that lay texts out in columns. The manager tests install
 * a completer, fill the list with Update, step with Next and Previous, and read the state back.
 * The formatting tests compare returned widths and padded strings exactly.
 */
#include "prompt/completion.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "prompt/strings/strings.h"

namespace tarvilo::prompt {
namespace {

// Captures count by value, so the completer outlives this call. The numbered texts "s0", "s1" let
// a test tell which index it got.
Completer Fixed(int count) {
  return [count](const Document&) {
    Completion c;
    for (int i = 0; i < count; ++i) c.suggestions.push_back({"s" + std::to_string(i), ""});
    return c;
  };
}

TEST(CompletionManager, SelectionWalksTheWindow) {
  CompletionManager m(6, {[](CompletionManager& m) { m.set_completer(Fixed(10)); }});
  m.Update(Document());
  ASSERT_EQ(m.GetSuggestions().size(), 10u);
  EXPECT_FALSE(m.Completing());
  // The first Next goes from no selection to 0, so six of them end on 5, the last row of the
  // unscrolled window.
  for (int i = 0; i < 6; ++i) m.Next();
  EXPECT_EQ(m.selected(), 5);
  EXPECT_EQ(m.vertical_scroll(), 0);
  m.Next();
  EXPECT_EQ(m.selected(), 6);
  EXPECT_EQ(m.vertical_scroll(), 1);
  for (int i = 0; i < 3; ++i) m.Next();
  EXPECT_EQ(m.selected(), 9);
  m.Next();  // past the last: no selection
  EXPECT_EQ(m.selected(), -1);
  EXPECT_EQ(m.vertical_scroll(), 0);
  m.Previous();  // up from no selection: the last, with the last page shown
  EXPECT_EQ(m.selected(), 9);
  EXPECT_EQ(m.vertical_scroll(), 4);
  // From 9 down to 5 the selection stays within rows 4 to 9, so the window does not move.
  for (int i = 0; i < 4; ++i) m.Previous();
  EXPECT_EQ(m.selected(), 5);
  EXPECT_EQ(m.vertical_scroll(), 4);
  m.Previous();  // to the top row of the window
  EXPECT_EQ(m.selected(), 4);
  EXPECT_EQ(m.vertical_scroll(), 4);
  m.Previous();  // above it: the window follows
  EXPECT_EQ(m.selected(), 3);
  EXPECT_EQ(m.vertical_scroll(), 3);
}

TEST(CompletionManager, FewerSuggestionsThanRows) {
  CompletionManager m(6);
  m.set_completer(Fixed(2));
  m.Update(Document());
  // The last page would start at 2 - 6, below zero, so the offset has to stop at 0.
  m.Previous();
  EXPECT_EQ(m.selected(), 1);
  EXPECT_EQ(m.vertical_scroll(), 0);
  m.Next();
  EXPECT_EQ(m.selected(), -1);
  m.Next();
  ASSERT_NE(m.SelectedSuggestion(), nullptr);
  EXPECT_EQ(m.SelectedSuggestion()->Text, "s0");
}

TEST(CompletionManager, ResetAsksForEmptyInput) {
  CompletionManager m(6);
  std::string asked = "never";
  m.set_completer([&](const Document& d) {
    asked = d.Text();
    Completion c;
    if (d.Text().empty()) c.suggestions = {{"/help", ""}, {"/jobs", ""}};
    return c;
  });
  m.Update(Document("/x", 2));
  EXPECT_TRUE(m.GetSuggestions().empty());
  // Steps on an empty list; whatever this does to the index, Reset must leave nothing selected.
  m.Next();
  m.Reset();
  // Update had set this to "/x", so the empty text proves that Reset called the completer again.
  EXPECT_EQ(asked, "");
  EXPECT_EQ(m.GetSuggestions().size(), 2u);
  EXPECT_FALSE(m.Completing());
  EXPECT_EQ(m.vertical_scroll(), 0);
}

TEST(CompletionManager, SelectionSurvivesAnUpdateOnlyInsideTheList) {
  CompletionManager m(6);
  int count = 5;
  // Reads count by reference, so changing the variable shrinks the next list.
  m.set_completer([&](const Document&) { return Fixed(count)(Document()); });
  m.Update(Document());
  for (int i = 0; i < 4; ++i) m.Next();
  count = 2;
  m.Update(Document());
  // The index is kept although only 0 and 1 remain, so Completing alone does not mean that there
  // is a suggestion to read.
  EXPECT_TRUE(m.Completing());
  EXPECT_EQ(m.SelectedSuggestion(), nullptr);  // index 3 is past the new list
  auto [s, ok] = m.GetSelectedSuggestion();
  EXPECT_FALSE(ok);
  EXPECT_EQ(s, Suggest{});
}

TEST(FormatSuggestions, PadsToOneWidth) {
  std::vector<Suggest> out;
  Width w = FormatSuggestions({{"ab", ""}, {"abcdef", ""}}, 40, &out);
  EXPECT_EQ(w, 8);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].Text, " ab     ");
  EXPECT_EQ(out[1].Text, " abcdef ");
  EXPECT_EQ(out[0].Description, "");

  // Nothing fits into 5 cells: the width is 0, and the two entries left from the first call are
  // cleared.
  EXPECT_EQ(FormatSuggestions({{"ab", ""}, {"abcdef", ""}}, 5, &out), 0);
  EXPECT_TRUE(out.empty());
}

TEST(FormatSuggestions, CutsTooWideTextsWithDots) {
  std::vector<Suggest> out;
  const std::vector<Suggest> in = {
      {"status", "show the daemon status"},
      {"\xe4\xb8\xad\xe6\x96\x87\xe4\xb8\xad\xe6\x96\x87\xe4\xb8\xad\xe6\x96\x87", "wide\nline"},
  };
  // The wide text takes 12 cells, 14 with its margins. That leaves 20 - 14 = 6 for descriptions:
  // two margins, one letter and three dots.
  const Width w = FormatSuggestions(in, 20, &out);
  EXPECT_EQ(w, 20);
  ASSERT_EQ(out.size(), 2u);
  for (const Suggest& s : out) {
    EXPECT_EQ(strings::GetWidth(s.Text) + strings::GetWidth(s.Description), w);
  }
  EXPECT_EQ(out[0].Text, " status       ");
  EXPECT_EQ(out[0].Description, " s... ");
  EXPECT_EQ(out[1].Text,
            " \xe4\xb8\xad\xe6\x96\x87\xe4\xb8\xad\xe6\x96\x87\xe4\xb8\xad\xe6\x96\x87 ");
  EXPECT_EQ(out[1].Description, " w... ");
}

TEST(FormatSuggestions, DescriptionsWithoutRoomAreDropped) {
  std::vector<Suggest> out;
  // The text needs 12 of the 14 cells, and the 2 left could hold no more than margins.
  const Width w = FormatSuggestions({{"abcdefghij", "description"}}, 14, &out);
  EXPECT_EQ(w, 12);
  EXPECT_EQ(out[0].Text, " abcdefghij ");
  EXPECT_EQ(out[0].Description, "");
}

TEST(FormatTexts, RemovesLineBreaksAndCutsByClusters) {
  std::vector<std::string> out;
  // The brackets count towards the limit of 8, leaving 6 cells. Seven accented letters need 7, so
  // three stay, each with its accent, before the dots.
  const Width w = FormatTexts({"a\r\nb",
                               "e\xcc\x81"
                               "e\xcc\x81"
                               "e\xcc\x81"
                               "e\xcc\x81"
                               "e\xcc\x81"
                               "e\xcc\x81"
                               "e\xcc\x81"},
                              8, "[", "]", &out);
  EXPECT_EQ(w, 8);
  EXPECT_EQ(out[0], "[ab    ]");
  EXPECT_EQ(out[1],
            "[e\xcc\x81"
            "e\xcc\x81"
            "e\xcc\x81...]");
}

}  // namespace
}  // namespace tarvilo::prompt
