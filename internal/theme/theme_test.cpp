/*
 * Pins down how packs are listed, rotated by day, stored as a selection and asked for quotes and
 * ready lines. The tests work on real files in a temporary folder and on an asset reader installed
 * with SetAssetReader. That reader is shared beyond the test that sets it, so the quotes test
 * takes it out again before returning. Days are counted in UTC from 1 January 1970, and both the
 * pack of the day and the quote of the day are that count modulo a list's length.
 */
#include "internal/theme/theme.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "internal/base/text.h"
#include "internal/testutil/testutil.h"

namespace vellicor::theme {
namespace {

using testutil::ReadFileOrEmpty;
using testutil::TempDir;
using testutil::WriteFileOrDie;

TEST(Builtins, FourPacksInRotationOrder) {
  const auto packs = Builtins();
  ASSERT_EQ(packs.size(), 4u);
  const std::pair<const char*, size_t> want[] = {
      {"zorvane", 6}, {"graddock", 4}, {"hollimar", 4}, {"pellith", 4}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(packs[i].ID, want[i].first);
    EXPECT_EQ(packs[i].ReadyLines.size(), want[i].second) << packs[i].ID;
    EXPECT_FALSE(packs[i].Tagline.empty());
    for (const auto& line : packs[i].ReadyLines)
      EXPECT_TRUE(base::HasPrefix(line, "READY -- ")) << line;
  }
  EXPECT_EQ(packs[0].QuoteRegion.Width, 550);
  EXPECT_TRUE(ByID("pellith").has_value());
  // Lookup by ID is case-sensitive: the capital letter is enough to find nothing.
  EXPECT_FALSE(ByID("Graddock").has_value());
}

TEST(OfTheDay, RotatesAtMidnightUTC) {
  // The day count modulo four picks the pack: 5 January 1970 is day 4, back at index 0, and 30
  // December 1969 is day -2, which must wrap to index 2 and not to a negative one.
  const std::pair<base::Time, const char*> cases[] = {
      {base::Time::FromCivilUTC(1970, 1, 1, 0, 0, 0), "zorvane"},
      {base::Time::FromCivilUTC(1970, 1, 1, 23, 59, 59), "zorvane"},
      {base::Time::FromCivilUTC(1970, 1, 2, 0, 0, 0), "graddock"},
      {base::Time::FromCivilUTC(1970, 1, 5, 12, 0, 0), "zorvane"},
      // Before 1970 the ordinal is negative; the rotation still picks a pack.
      {base::Time::FromCivilUTC(1969, 12, 30, 0, 0, 0), "hollimar"},
  };
  for (const auto& [t, id] : cases) EXPECT_EQ(OfTheDay(t).ID, id) << base::FormatRFC3339(t);
}

TEST(Selection, RoundTripsAndFallsBackToAuto) {
  TempDir dir;
  const std::string path = dir.Join("personality.json");
  EXPECT_EQ(LoadSelection(path).Mode, "auto");
  EXPECT_EQ(LoadSelection("").Mode, "auto");

  ASSERT_TRUE(SaveSelection(path, {"manual", "graddock"}).has_value());
  EXPECT_EQ(ReadFileOrEmpty(path), "{\n  \"mode\": \"manual\",\n  \"pack_id\": \"graddock\"\n}");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  Selection got = LoadSelection(path);
  EXPECT_EQ(got.Mode, "manual");
  EXPECT_EQ(got.PackID, "graddock");
  const base::Time day0 = base::Time::FromCivilUTC(1970, 1, 1, 0, 0, 0);
  EXPECT_EQ(Effective(got, day0).ID, "graddock");

  // A default selection is written as auto, and its empty pack ID leaves the key out altogether.
  ASSERT_TRUE(SaveSelection(path, {}).has_value());
  EXPECT_EQ(ReadFileOrEmpty(path), "{\n  \"mode\": \"auto\"\n}");

  // One bad part discards the whole selection: the unknown mode comes with a valid pack, yet that
  // pack must not survive the load.
  const char* bad[] = {
      R"({"mode":"manual","pack_id":"nobody"})",
      R"({"mode":"manual"})",
      R"({"mode":"sometimes","pack_id":"graddock"})",
      R"({"mode":3})",
      "not json",
  };
  for (const char* content : bad) {
    WriteFileOrDie(path, content, 0600);
    Selection s = LoadSelection(path);
    EXPECT_EQ(s.Mode, "auto") << content;
    EXPECT_EQ(s.PackID, "") << content;
    EXPECT_EQ(Effective(s, day0).ID, "zorvane") << content;
  }
}

TEST(Quotes, OneQuotePerUTCDayFromTheAssetFile) {
  std::vector<std::string> asked;
  // The reader knows one pack's file, padded with blank lines and spaces that must not turn into
  // quotes or shift the count of 18. It holds a reference to the local list of paths.
  SetAssetReader([&](const std::string& path) -> std::optional<std::string> {
    asked.push_back(path);
    if (path != "theme-assets/zorvane/quotes.txt") return std::nullopt;
    std::string text = "\n";
    for (int i = 0; i < 18; ++i) text += "  quote " + std::to_string(i) + "  \n\n";
    return text;
  });
  const Theme z = *ByID("zorvane");
  const base::Time day40 =
      base::Time::FromCivilUTC(1970, 1, 1, 0, 0, 0) + std::chrono::hours(24 * 40);
  EXPECT_EQ(QuoteOfTheDay(z, day40), "quote 4");  // 40 mod 18
  // 23 hours later it is still day 40 in UTC, so the quote must not move.
  EXPECT_EQ(QuoteOfTheDay(z, day40 + std::chrono::hours(23)), "quote 4");
  EXPECT_EQ(QuoteOfTheDay(*ByID("pellith"), day40), "");
  EXPECT_EQ(QuoteOfTheDay(z, day40), "quote 4");
  EXPECT_EQ(asked.size(), 2u);  // each pack's file is read once
  // Removing the reader must also drop what was cached from it, so the next call yields an empty
  // quote.
  SetAssetReader(nullptr);
  EXPECT_EQ(QuoteOfTheDay(z, day40), "");
}

TEST(RandomReadyLine, PicksAmongTheLines) {
  const Theme z = *ByID("zorvane");
  std::set<std::string> seen;
  // With six lines to choose from, 200 even draws practically cannot all give the same one.
  for (int i = 0; i < 200; ++i) {
    std::string line = RandomReadyLine(z);
    EXPECT_NE(std::find(z.ReadyLines.begin(), z.ReadyLines.end(), line), z.ReadyLines.end());
    seen.insert(line);
  }
  EXPECT_GT(seen.size(), 1u);
  Theme none = z;
  none.ReadyLines.clear();
  EXPECT_EQ(RandomReadyLine(none), "");
}

}  // namespace
}  // namespace vellicor::theme
