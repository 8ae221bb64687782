/*
 * Checks that Normalize turns raw launchers into trimmed entries with unique ids or refuses the
 * whole list with an exact message, and that LauncherStore keeps such a list in a JSON file. The
 * first two tests are tables of inputs run through Normalize alone. The store test works on one
 * temporary file, and its steps depend on order, since each starts from what the previous one left
 * on disk.
 */
#include "internal/terminal/launchers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/testutil/testutil.h"

namespace vellicor::terminal {
namespace {

// Every entry carries the same incoming id, so the expected ids can only match if Normalize
// derives them from the names.
std::vector<Launcher> Named(const std::vector<std::string>& names) {
  std::vector<Launcher> out;
  for (const auto& n : names) out.push_back(Launcher{"given-id", n, "make", ""});
  return out;
}

std::vector<std::string> IDs(const std::vector<Launcher>& list) {
  std::vector<std::string> out;
  for (const auto& l : list) out.push_back(l.ID);
  return out;
}

TEST(Launchers, IdsComeFromNamesAndStayUnique) {
  // A suffix must also avoid ids already taken: for "x", "x-2", "x" the third entry finds both "x"
  // and "x-2" in use and becomes "x-3".
  struct Case {
    std::vector<std::string> names;
    std::vector<std::string> ids;
  } cases[] = {
      {{"Build & Test", "build-test", "Build Test"},
       {"build-test", "build-test-2", "build-test-3"}},
      {{"x", "x-2", "x"}, {"x", "x-2", "x-3"}},
      {{"?!*", "  --  "}, {"launcher", "launcher-2"}},
      {{" Übung 1 "}, {"bung-1"}},
  };
  for (const Case& c : cases) {
    auto got = Normalize(Named(c.names));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(IDs(*got), c.ids);
  }
}

TEST(Launchers, LimitsAndTrimming) {
  // Exactly at the limit: padded to 43 characters it must still pass, so the length counts after
  // trimming, while one more letter is refused.
  const std::string forty(40, 'n');
  struct Case {
    std::vector<Launcher> list;
    std::string error;  // empty: accepted
  } cases[] = {
      {std::vector<Launcher>(24, Launcher{"", "n", "c", ""}), ""},
      {std::vector<Launcher>(25, Launcher{"", "n", "c", ""}), "too many launchers"},
      {{{"", "  " + forty + "\t", "c", ""}}, ""},
      {{{"", forty + "x", "c", ""}}, "launcher name is required (40 characters at most)"},
      {{{"", "   ", "c", ""}}, "launcher name is required (40 characters at most)"},
      {{{"", "n", std::string(1000, 'c'), ""}}, ""},
      {{{"", "n", std::string(1001, 'c'), ""}},
       "launcher command is required (1000 characters at most)"},
      {{{"", "n", " ", ""}}, "launcher command is required (1000 characters at most)"},
  };
  for (const Case& c : cases) {
    auto got = Normalize(c.list);
    EXPECT_EQ(got.has_value() ? "" : got.error().message(), c.error);
  }
  auto trimmed = Normalize({{"", " a ", " ls -l ", " /tmp "}});
  ASSERT_TRUE(trimmed.has_value());
  EXPECT_EQ(trimmed->at(0).Name, "a");
  EXPECT_EQ(trimmed->at(0).Command, "ls -l");
  EXPECT_EQ(trimmed->at(0).Cwd, "/tmp");
}

TEST(LauncherStore, ReplacesTheFileWholeWithOwnerOnlyMode) {
  testutil::TempDir dir;
  const std::string path = dir.Join("terminal-launchers.json");
  LauncherStore store(path);
  EXPECT_TRUE(store.List().empty());
  auto saved = store.Replace({{"", "Build", "make", ""}, {"", "Logs", "tail -f x", "/var/log"}});
  ASSERT_TRUE(saved.has_value());
  // Compared byte for byte: "cwd" is left out when empty, and no newline follows the closing
  // bracket.
  EXPECT_EQ(
      testutil::ReadFileOrEmpty(path),
      "[\n  {\n    \"id\": \"build\",\n    \"name\": \"Build\",\n    \"command\": \"make\"\n  },\n"
      "  {\n    \"id\": \"logs\",\n    \"name\": \"Logs\",\n    \"command\": \"tail -f x\",\n"
      "    \"cwd\": \"/var/log\"\n  }\n]");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask strips the file type bits, leaving only the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(store.List().size(), 2u);
  EXPECT_EQ(store.Get("logs")->Cwd, "/var/log");
  // Lookup goes by the id "logs", not by the name "Logs".
  EXPECT_FALSE(store.Get("Logs").has_value());

  // A refused list leaves the file alone; a broken file reads as none.
  EXPECT_FALSE(store.Replace({{"", "", "x", ""}}).has_value());
  EXPECT_EQ(store.List().size(), 2u);
  testutil::WriteFileOrDie(path, "{not json", 0600);
  EXPECT_TRUE(store.List().empty());
  // Replacing must succeed over the unparsable file, and an empty list is written as an empty
  // array.
  EXPECT_TRUE(store.Replace({}).has_value());
  EXPECT_EQ(testutil::ReadFileOrEmpty(path), "[]");
}

}  // namespace
}  // namespace vellicor::terminal
