/*
 * Checks the preferences from text to disk: parsing and formatting, the mode of the saved file,
 * option changes with their messages, and the choice of folder. The Preferences tests write into
 * the folder that ConfigDir gives under the surrounding environment, and they share its one file.
 * The FallbackDir tests change the environment so that ConfigDir has to use the temporary folder,
 * then prepare that folder in forms it must accept or refuse.
 */
#include "internal/cli/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "internal/base/paths.h"
#include "internal/testutil/testutil.h"

namespace vellicor::cli {
namespace {

// Permission bits including set-id and sticky. A path that cannot be read gives 0, which fails the
// comparisons below instead of stopping the test. stat follows links.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(Preferences, ParseTakesWhatIsValid) {
  struct Case {
    std::string text;
    int64_t max_items;
    std::string host;
    int64_t port;
  };
  // Each row holds the text and the three fields expected from it; 10, an empty host and port 0
  // are the defaults. In the rows with a bad member, the good one beside it must be lost too: 5
  // rows with a numeric host gives 10.
  const Case cases[] = {
      {R"({"max_menu_items": 25, "default_host": "10.0.0.5", "default_port": 7700})", 25,
       "10.0.0.5", 7700},
      {R"({"max_menu_items": 0})", 10, "", 0},
      {R"({"max_menu_items": -3})", 10, "", 0},
      // The editor's row count is 16-bit: a larger count is clamped.
      {R"({"max_menu_items": 65535})", 65535, "", 0},
      {R"({"max_menu_items": 65536})", 65535, "", 0},
      {R"({"max_menu_items": 9000000000})", 65535, "", 0},
      {R"({"default_port": 7700})", 10, "", 7700},
      {R"({"MAX_MENU_ITEMS": 12, "max_menu_items": 13})", 13, "", 0},  // last one wins
      {R"({"max_menu_items": null, "unknown": [1,2]})", 10, "", 0},
      // Anything that does not read as the stored form gives the defaults.
      {"", 10, "", 0},
      {"not json", 10, "", 0},
      {"[]", 10, "", 0},
      {R"({"max_menu_items": 2.5, "default_host": "h"})", 10, "", 0},
      {R"({"max_menu_items": 5, "default_host": 7})", 10, "", 0},
      {R"({"max_menu_items": 5, "theme": {"accent": 1}})", 10, "", 0},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a failure, and the printed text
  // tells which one failed.
  for (const Case& tc : cases) {
    const Preferences p = ParsePreferences(tc.text);
    EXPECT_EQ(p.max_menu_items, tc.max_items) << tc.text;
    EXPECT_EQ(p.default_host, tc.host) << tc.text;
    EXPECT_EQ(p.default_port, tc.port) << tc.text;
  }
}

TEST(Preferences, FormatLeavesOutEmptyFieldsAndSortsTheTheme) {
  Preferences p;
  EXPECT_EQ(FormatPreferences(p), "{\n  \"max_menu_items\": 10\n}\n");
  p.default_host = "a<b";
  p.default_port = 7700;
  // Given out of order, though the std::map sorts the keys before FormatPreferences sees them.
  p.theme = std::map<std::string, std::string>{{"success", "#00ff00"}, {"accent", "#ABCDEF"}};
  EXPECT_EQ(FormatPreferences(p),
            "{\n"
            "  \"max_menu_items\": 10,\n"
            "  \"default_host\": \"a\\u003cb\",\n"
            "  \"default_port\": 7700,\n"
            "  \"theme\": {\n"
            "    \"accent\": \"#ABCDEF\",\n"
            "    \"success\": \"#00ff00\"\n"
            "  }\n"
            "}\n");
  p.theme->clear();  // an empty map is left out too
  EXPECT_EQ(FormatPreferences(p).find("theme"), std::string::npos);
  EXPECT_EQ(ParsePreferences(FormatPreferences(p)).default_host, "a<b");
}

TEST(Preferences, SavedFileIsWholeAndWorldReadable) {
  auto dir = ConfigDir();
  ASSERT_TRUE(dir.has_value());
  // Shows that the user's normal folder is in use here and not the temporary fallback.
  EXPECT_EQ(*dir, *base::VellicorConfigDir());
  const std::string path = *dir + "/cli_config.json";
  Preferences p;
  p.default_port = 7001;
  ASSERT_TRUE(SavePreferences(p).has_value());
  EXPECT_EQ(ModeOf(path), 0644u);
  EXPECT_EQ(LoadPreferences().default_port, 7001);
  // No temporary file is left beside it.
  int files = 0;
  // Counts the names that begin with "cli_config", so the saved file itself accounts for the one
  // expected.
  for (const auto& e : std::filesystem::directory_iterator(*dir)) {
    files += e.path().filename().string().starts_with("cli_config") ? 1 : 0;
  }
  EXPECT_EQ(files, 1);
}

TEST(Preferences, ApplyOption) {
  struct Case {
    std::string key;
    std::string value;
    bool ok;
    std::string message;
  };
  const Case cases[] = {
      // The editor counts its rows in 16 bits: 65536 would show no menu.
      {"max_menu_items", "65535", true, "Saved max_menu_items = 65535."},
      {"max_menu_items", "65536", false, "Invalid number: 65536"},
      {"max_menu_items", "15", true, "Saved max_menu_items = 15."},
      {"max_menu_items", "0", false, "Invalid number: 0"},
      {"max_menu_items", "many", false, "Invalid number: many"},
      {"default_port", "0", false, "Invalid port: 0"},
      {"default_port", "70000", false, "Invalid port: 70000"},
      {"default_port", "7700", true, "Saved default_port = 7700."},
      {"default_host", "my host", true, "Saved default_host = my host."},
      {"colour", "x", false, "Unknown option: colour"},
  };
  // One object goes through all the cases, so their order matters: 15 has to be the last accepted
  // row count, and the refused values after it must leave it alone for the final checks.
  Preferences p;
  for (const Case& tc : cases) {
    const Outcome o = ApplyOption(p, tc.key, tc.value);
    EXPECT_EQ(o.ok, tc.ok) << tc.key << "=" << tc.value;
    EXPECT_EQ(o.message, tc.message);
  }
  EXPECT_EQ(p.max_menu_items, 15);
  EXPECT_EQ(p.default_port, 7700);
  // Read from disk, which shows that an accepted change was saved and not only set in memory.
  EXPECT_EQ(LoadPreferences().default_host, "my host");
}

TEST(Preferences, FailedSaveKeepsTheValueAndSaysSo) {
  auto dir = ConfigDir();
  ASSERT_TRUE(dir.has_value());
  // A folder where the file should be makes the rename fail.
  std::error_code ec;
  // An earlier test may have left a regular file of this name, and no folder could be created over
  // it. A missing file is fine, so this result is not looked at; the next call sets `ec` anew.
  std::filesystem::remove(*dir + "/cli_config.json", ec);
  std::filesystem::create_directories(*dir + "/cli_config.json/x", ec);
  ASSERT_FALSE(ec) << ec.message();
  Preferences p;
  const Outcome o = ApplyOption(p, "default_port", "7100");
  EXPECT_FALSE(o.ok);
  EXPECT_TRUE(o.message.starts_with("Failed to save config: ")) << o.message;
  EXPECT_EQ(p.default_port, 7100);
  // Clears the folder away so that later saves to the same path can succeed.
  std::filesystem::remove_all(*dir + "/cli_config.json", ec);
}

TEST(Preferences, OptionValueStrings) {
  Preferences p;
  EXPECT_EQ(OptionValueString(p, "max_menu_items"), "10");
  EXPECT_EQ(OptionValueString(p, "default_host"), "—");
  EXPECT_EQ(OptionValueString(p, "default_port"), "—");
  EXPECT_EQ(OptionValueString(p, "nope"), "");
}

// Member order matters: tmp_ must exist before tmpdir_ and want_ take its path, and as members are
// destroyed in reverse, it outlives them both. XDG_CONFIG_HOME is relative, so it does not count
// as a configuration directory, and with no HOME only the fallback is left.
class FallbackDir : public ::testing::Test {
 protected:
  testutil::TempDir tmp_;
  testutil::ScopedEnv home_{"HOME", std::nullopt};
  testutil::ScopedEnv xdg_{"XDG_CONFIG_HOME", "relative/not/used"};
  testutil::ScopedEnv tmpdir_{"TMPDIR", tmp_.path()};
  std::string want_ = tmp_.path() + "/Vellicor-" + std::to_string(geteuid());
};

TEST_F(FallbackDir, IsPrivateToTheUser) {
  auto dir = ConfigDir();
  ASSERT_TRUE(dir.has_value()) << dir.error().message();
  EXPECT_EQ(*dir, want_);
  EXPECT_EQ(ModeOf(want_), 0700u);
  Preferences p;
  p.max_menu_items = 4;
  // Save and load each call ConfigDir again, so this also covers the folder that already exists
  // and passes the checks.
  ASSERT_TRUE(SavePreferences(p).has_value());
  EXPECT_EQ(LoadPreferences().max_menu_items, 4);
}

TEST_F(FallbackDir, RefusesAFolderOthersCanWrite) {
  ASSERT_EQ(mkdir(want_.c_str(), 0700), 0);
  // A separate chmod is needed because mkdir's mode is reduced by the umask: under 022, asking for
  // 0777 would give 0755, which ConfigDir accepts.
  ASSERT_EQ(chmod(want_.c_str(), 0777), 0);
  EXPECT_FALSE(ConfigDir().has_value());
  EXPECT_FALSE(SavePreferences(Preferences{}).has_value());
  // Loading hides the refusal behind the defaults, while saving above reports it.
  EXPECT_EQ(LoadPreferences().max_menu_items, 10);
}

TEST_F(FallbackDir, RefusesASymbolicLink) {
  const std::string elsewhere = tmp_.Join("elsewhere");
  // The target is a private folder of this user and would pass every check by itself, so only the
  // link can be the reason for the refusal.
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  ASSERT_EQ(symlink(elsewhere.c_str(), want_.c_str()), 0);
  EXPECT_FALSE(ConfigDir().has_value());
}

TEST_F(FallbackDir, RefusesAFolderOfAnotherUser) {
  // The folder stays a real one with mode 0700, so the owner alone is wrong. An ordinary user
  // cannot give a folder away, hence the skip.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the folder away";
  ASSERT_EQ(mkdir(want_.c_str(), 0700), 0);
  ASSERT_EQ(chown(want_.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(ConfigDir().has_value());
}

}  // namespace
}  // namespace vellicor::cli
