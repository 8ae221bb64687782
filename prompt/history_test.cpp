/*
 * Drives History with real Buffers through typing, browsing and adding, and checks both the text
 * shown after a step and the entered lines that remain.
 */
#include "prompt/history.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvilo::prompt {
namespace {

constexpr Width kCols = 80;
constexpr int kRows = 24;

Buffer Typed(const std::string& text) {
  Buffer b;
  b.InsertTextMoveCursor(text, kCols, kRows, false);
  return b;
}

TEST(History, NewHistoryHasNowhereToGo) {
  History h;
  Buffer b = Typed("x");
  // The copy holds just the slot for the typed line, so neither direction has a target.
  EXPECT_FALSE(h.Older(b, kCols, kRows));
  EXPECT_FALSE(h.Newer(b, kCols, kRows));
  EXPECT_EQ(b.Text(), "x");
}

TEST(History, BrowsingKeepsTheTypedLine) {
  History h;
  h.Add("a");
  h.Add("b");
  Buffer b = Typed("c");
  ASSERT_TRUE(h.Older(b, kCols, kRows));
  EXPECT_EQ(b.Text(), "b");
  EXPECT_EQ(b.CursorPosition(), 1);
  ASSERT_TRUE(h.Older(b, kCols, kRows));
  EXPECT_EQ(b.Text(), "a");
  EXPECT_FALSE(h.Older(b, kCols, kRows));
  ASSERT_TRUE(h.Newer(b, kCols, kRows));
  EXPECT_EQ(b.Text(), "b");
  ASSERT_TRUE(h.Newer(b, kCols, kRows));
  EXPECT_EQ(b.Text(), "c");
  EXPECT_FALSE(h.Newer(b, kCols, kRows));
}

TEST(History, EditsLastUntilTheNextLine) {
  History h;
  h.Add("a");
  h.Add("b");
  Buffer b;
  // The recalled b becomes bx, the step up to a stores that in the copy, and the step down shows
  // it again.
  h.Older(b, kCols, kRows);
  b.InsertTextMoveCursor("x", kCols, kRows, false);
  h.Older(b, kCols, kRows);
  h.Newer(b, kCols, kRows);
  EXPECT_EQ(b.Text(), "bx");

  // Add rebuilds the copy as a, b, c and an empty entry, so two steps up reach b without the edit.
  h.Add("c");
  Buffer fresh;
  h.Older(fresh, kCols, kRows);
  h.Older(fresh, kCols, kRows);
  EXPECT_EQ(fresh.Text(), "b");
  EXPECT_EQ(h.Entries(), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(History, SizeCapDropsOneLinePerAdd) {
  History h;
  for (int i = 0; i < 501; ++i) h.Add("line " + std::to_string(i));
  EXPECT_EQ(h.Entries().size(), 500u);
  EXPECT_EQ(h.Entries().front(), "line 1");

  std::vector<std::string> many;
  for (int i = 0; i < 600; ++i) many.push_back(std::to_string(i));
  History big;
  // SetEntries does not cut the list. Add then makes it 601 lines and removes one, which leaves
  // 600.
  big.SetEntries(many);
  big.Add("new");
  EXPECT_EQ(big.Entries().size(), 600u);
  EXPECT_EQ(big.Entries().front(), "1");
}

TEST(History, GetAndDeleteAll) {
  History h;
  h.Add("a");
  EXPECT_EQ(h.Get(0), "a");
  EXPECT_EQ(h.Get(5), "");
  h.DeleteAll();
  EXPECT_TRUE(h.Entries().empty());
  Buffer b;
  EXPECT_FALSE(h.Older(b, kCols, kRows));
}

}  // namespace
}  // namespace tarvilo::prompt
