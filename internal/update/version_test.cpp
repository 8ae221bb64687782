/*
 * Tables of texts and expected results for the version rules, each run through the public
 * functions. They pin the edges of the accepted pattern, the exact error texts and the way
 * suffixes affect an update but not the order.
 */
#include "internal/update/version.h"

#include <gtest/gtest.h>

#include <string>

namespace vellicor::update {
namespace {

TEST(ParseVersion, ReadsTheThreeNumbersWhateverTheSuffix) {
  // Accepted oddities: a leading zero, a suffix of dots alone, and the largest int64 as a
  // component.
  struct Case {
    std::string text;
    int64_t major, minor, patch;
  } cases[] = {
      {"  v1.2.3\t", 1, 2, 3},    {"V1.2.3-rc.1+build.5", 1, 2, 3},
      {"01.2.3", 1, 2, 3},        {"1.2.3-..", 1, 2, 3},
      {"0.3.41+dirty", 0, 3, 41}, {"9223372036854775807.0.0", INT64_MAX, 0, 0},
  };
  for (const auto& c : cases) {
    auto v = ParseVersion(c.text);
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().message();
    EXPECT_EQ(v->major, c.major) << c.text;
    EXPECT_EQ(v->minor, c.minor) << c.text;
    EXPECT_EQ(v->patch, c.patch) << c.text;
  }
}

// Each malformed text breaks one rule, such as a bare mark, an underscore or a second "+". The
// message for " vv1.2.3" keeps the leading blank, which shows that the untrimmed argument is
// quoted. Twenty nines match the pattern but exceed int64, hence the other error, for the second
// number as well as the first.
TEST(ParseVersion, ErrorsQuoteTheArgumentAsGiven) {
  struct Case {
    std::string text, error;
  } cases[] = {
      {"1.2", R"(update: not a valid version: "1.2")"},
      {"v1.2.3.4", R"(update: not a valid version: "v1.2.3.4")"},
      {"1.2.3-", R"(update: not a valid version: "1.2.3-")"},
      {"1.2.3+", R"(update: not a valid version: "1.2.3+")"},
      {" vv1.2.3", R"(update: not a valid version: " vv1.2.3")"},
      {"1.2.3-rc_1", R"(update: not a valid version: "1.2.3-rc_1")"},
      {"1.2.3+a+b", R"(update: not a valid version: "1.2.3+a+b")"},
      {"", R"(update: not a valid version: "")"},
      {"99999999999999999999.0.0",
       R"(update: version component out of range in "99999999999999999999.0.0")"},
      {"1.99999999999999999999.0",
       R"(update: version component out of range in "1.99999999999999999999.0")"},
  };
  for (const auto& c : cases) {
    auto v = ParseVersion(c.text);
    ASSERT_FALSE(v.has_value()) << c.text;
    EXPECT_EQ(v.error().message(), c.error);
  }
}

TEST(CompareVersions, ByNumbersOnly) {
  // As text "1.10.0" would sort before "1.9.9"; as numbers 10 beats 9.
  EXPECT_EQ(CompareVersions("1.10.0", "1.9.9").value(), 1);
  EXPECT_EQ(CompareVersions("1.9.9", "1.10.0").value(), -1);
  EXPECT_EQ(CompareVersions("v2.0.0-rc1", "2.0.0").value(), 0);
  EXPECT_EQ(CompareVersions("0.3.41", "0.4.0").value(), -1);
  // Both arguments are malformed, and the error names the first.
  auto bad = CompareVersions("1.2", "x");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), R"(update: not a valid version: "1.2")");
}

// Every refusal with a suffixed candidate uses a higher number, 0.3.42 over 0.3.41, so the suffix
// alone must cause it. "Dev" is no development build, but it does not parse either and is refused
// for that.
TEST(IsNewer, SuffixesNeverWinAndDevNeverUpdates) {
  struct Case {
    std::string current, candidate;
    bool newer;
  } cases[] = {
      {"v0.3.41", "0.3.42", true},
      {"v0.3.41", "0.3.41", false},
      {"v0.3.41", "0.3.40", false},
      {"v0.3.41", "0.3.42-rc1", false},
      {"v0.3.41", "0.3.42+x", false},
      {"v0.3.41-rc1", "0.3.41", true},
      {"v0.3.41+dirty", "0.3.41", true},
      {"dev", "9.9.9", false},
      {"  ", "9.9.9", false},
      {"Dev", "9.9.9", false},
      {"garbage", "9.9.9", false},
      {"v0.3.41", "garbage", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsNewer(c.current, c.candidate), c.newer) << c.current << " -> " << c.candidate;
  }
}

TEST(Version, SuffixTestsAndNormalForm) {
  EXPECT_TRUE(IsPrerelease(" 1.2.3-rc1 "));
  // After "+" the same letters are a build part, not a pre-release.
  EXPECT_FALSE(IsPrerelease("1.2.3+rc1"));
  // Two numbers only: the text is malformed, so its suffix does not count.
  EXPECT_FALSE(IsPrerelease("1.2-rc1"));
  // The pre-release part stops at "+", which leaves "b" as the build part.
  EXPECT_TRUE(HasBuildMetadata("1.2.3-rc1+b"));
  EXPECT_FALSE(HasBuildMetadata("1.2.3"));
  EXPECT_TRUE(IsDev(" dev\n"));
  EXPECT_TRUE(IsDev(""));
  EXPECT_FALSE(IsDev("Dev"));
  EXPECT_EQ(NormalizeVersion("v0.3.41"), NormalizeVersion("0.3.41"));
  // Only one "v" is removed, even when another follows.
  EXPECT_EQ(NormalizeVersion("vv1"), "v1");
  EXPECT_EQ(NormalizeVersion("0.3.41-RC1"), "0.3.41-RC1");
}

}  // namespace
}  // namespace vellicor::update
