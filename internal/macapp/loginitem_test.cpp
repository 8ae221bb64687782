/*
 * Checks the login item from its text to its files. The generators for the property list and the
 * autostart entry are compared byte for byte with literals; the fixture tests then switch the item
 * on and off in a temporary home folder and compare the files with the generators' output. A
 * change of format therefore shows in the first group, a change in which files are written, kept
 * or removed in the second.
 */
#include "internal/macapp/loginitem.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/base/files.h"
#include "internal/testutil/testutil.h"

namespace vellicor::macapp {
namespace {

// Markup characters, both kinds of quote and the tab must come out as references, the last three
// numeric. The tab is legal here, while the autostart entry refuses it.
TEST(LaunchAgentPlist, ExactBytesWithEscapes) {
  EXPECT_EQ(LaunchAgentPlist("/Apps/A&B <x>/'q'\t\"v\"/vellicor"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "\t<key>Label</key>\n"
            "\t<string>app.vellicor.daemon</string>\n"
            "\t<key>ProgramArguments</key>\n"
            "\t<array>\n"
            "\t\t<string>/Apps/A&amp;B &lt;x&gt;/&#39;q&#39;&#x9;&#34;v&#34;/vellicor</string>\n"
            "\t</array>\n"
            "\t<key>RunAtLoad</key>\n"
            "\t<true/>\n"
            "\t<key>AbandonProcessGroup</key>\n"
            "\t<true/>\n"
            "\t<key>ProcessType</key>\n"
            "\t<string>Interactive</string>\n"
            "</dict>\n"
            "</plist>\n");
}

TEST(AutostartEntry, ExecQuotedAndEscaped) {
  // Two passes shape each value. A double quote first becomes \" as part of a quoted word, then
  // \\" when backslashes are doubled for the string value; a backslash in the path ends up as
  // four. The doubled percent sign gains no backslash, so the second pass leaves it alone.
  const struct {
    const char* exe;
    const char* exec;
  } cases[] = {
      {"/opt/vellicor", R"("/opt/vellicor")"},
      {"/opt/My Apps/vellicor", R"("/opt/My Apps/vellicor")"},
      {R"(/opt/a"b/vellicor)", R"("/opt/a\\"b/vellicor")"},
      {"/opt/$HOME/vellicor", R"("/opt/\\$HOME/vellicor")"},
      {"/opt/100%/vellicor", R"("/opt/100%%/vellicor")"},
      {"/opt/back\\slash`/vellicor", R"("/opt/back\\\\slash\\`/vellicor")"},
  };
  for (const auto& c : cases) {
    auto entry = AutostartEntry(c.exe);
    ASSERT_TRUE(entry.has_value()) << c.exe;
    EXPECT_EQ(*entry, std::string("[Desktop Entry]\nType=Application\nName=Vellicor\nExec=") +
                          c.exec + "\n");
  }
  // Newline and tab fall below 0x20, and 0x7f is the one refused value above that range.
  for (const char* bad : {"/opt/a\nb", "/opt/a\tb", "/opt/\x7f"}) {
    EXPECT_FALSE(AutostartEntry(bad).has_value()) << bad;
  }
}

// The daemon's arguments follow the executable, each one a word of its own
// quoted as the executable is, so that it comes back as it was started.
TEST(AutostartEntry, ExecCarriesTheArguments) {
  // An empty argument must survive as "", or the arguments after it would move up one place. Shell
  // characters such as ~ ; | and # pass unchanged, as the quotes already cover them.
  const struct {
    std::vector<std::string> args;
    const char* exec;
  } cases[] = {
      {{}, R"("/opt/vellicor")"},
      {{"--port", "18431"}, R"("/opt/vellicor" "--port" "18431")"},
      {{"--port=18431"}, R"("/opt/vellicor" "--port=18431")"},
      {{""}, R"("/opt/vellicor" "")"},
      {{"a b", "it's", "~/x;y|z&", "#(*?)<>"},
       R"("/opt/vellicor" "a b" "it's" "~/x;y|z&" "#(*?)<>")"},
      {{"\"$HOME\"", "`x`", "50%", "c:\\d"},
       R"("/opt/vellicor" "\\"\\$HOME\\"" "\\`x\\`" "50%%" "c:\\\\d")"},
  };
  for (const auto& c : cases) {
    auto entry = AutostartEntry("/opt/vellicor", c.args);
    ASSERT_TRUE(entry.has_value()) << c.exec;
    EXPECT_EQ(*entry, std::string("[Desktop Entry]\nType=Application\nName=Vellicor\nExec=") +
                          c.exec + "\n");
  }
  // One bad argument refuses the whole entry, even after a good one.
  const std::vector<std::string> bad = {"--port", "1\n2"};
  EXPECT_FALSE(AutostartEntry("/opt/vellicor", bad).has_value());
}

// Points the home folder at a temporary one, so the real login item is not touched. The order of
// the members matters: home_ comes before home_env_, whose initializer reads its path, and is
// destroyed after it.
class LoginItem : public ::testing::Test {
 protected:
  // Computes paths without creating anything, so a test starts with no agents folder unless it
  // calls MakeAgentsFolder.
  void SetUp() override {
    agents_ = home_.Join("Library/LaunchAgents");
    current_ = agents_ + "/app.vellicor.daemon.plist";
    legacy_ = agents_ + "/com.tessivor.vellicor.plist";
    desktop_ = home_.Join(".config/autostart/app.vellicor.daemon.desktop");
  }
  void MakeAgentsFolder() { ASSERT_TRUE(base::MakeDirs(agents_, 0755).has_value()); }
  bool Exists(const std::string& p) {
    // symlink_status does not follow links, so a dangling link counts as present, as it does for
    // the lstat in the code under test.
    return std::filesystem::exists(std::filesystem::symlink_status(p));
  }

  testutil::TempDir home_;
  testutil::ScopedEnv home_env_{"HOME", home_.path()};
  // With this variable unset, the user's configuration folder is .config in the home folder, where
  // desktop_ expects the entry.
  testutil::ScopedEnv xdg_env_{"XDG_CONFIG_HOME", std::nullopt};
  std::string agents_, current_, legacy_, desktop_;
};

TEST_F(LoginItem, OnWritesBothFilesOffRemovesThem) {
  EXPECT_FALSE(LaunchAgentInstalled());
  ASSERT_TRUE(SetLaunchAgent(true, "/opt/v/vellicor").has_value());
  EXPECT_TRUE(LaunchAgentInstalled());
  EXPECT_EQ(testutil::ReadFileOrEmpty(current_), LaunchAgentPlist("/opt/v/vellicor"));
  EXPECT_EQ(testutil::ReadFileOrEmpty(desktop_), *AutostartEntry("/opt/v/vellicor"));
  for (const std::string& p : {current_, desktop_}) {
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    // The code sets the mode with fchmod after opening, so 0644 holds whatever the umask is.
    EXPECT_EQ(st.st_mode & 07777, 0644u) << p;
    EXPECT_FALSE(Exists(p + ".tmp"));
  }
  // Switching off does not read the executable, so an empty one will do.
  ASSERT_TRUE(SetLaunchAgent(false, "").has_value());
  EXPECT_FALSE(LaunchAgentInstalled());
  EXPECT_FALSE(Exists(current_));
  EXPECT_FALSE(Exists(desktop_));
  ASSERT_TRUE(SetLaunchAgent(false, "").has_value());  // nothing left: no error

  const std::vector<std::string> args = {"--port", "18431"};
  ASSERT_TRUE(SetLaunchAgent(true, "/opt/v/vellicor", args).has_value());
  EXPECT_EQ(testutil::ReadFileOrEmpty(desktop_), *AutostartEntry("/opt/v/vellicor", args));
  // The newlines on both sides pin the whole Exec line, so an extra word at its end would fail
  // too.
  EXPECT_NE(
      testutil::ReadFileOrEmpty(desktop_).find("\nExec=\"/opt/v/vellicor\" \"--port\" \"18431\"\n"),
      std::string::npos);
}

TEST_F(LoginItem, LegacyOnlyCountsAndIsRemoved) {
  MakeAgentsFolder();
  testutil::WriteFileOrDie(legacy_, "legacy");
  EXPECT_TRUE(LaunchAgentInstalled());
  ASSERT_TRUE(SetLaunchAgent(false, "").has_value());
  EXPECT_FALSE(Exists(legacy_));
  // The current file gets written because the legacy one is gone; had it stayed, it would count as
  // installed and the agent file would be skipped.
  ASSERT_TRUE(SetLaunchAgent(true, "/opt/vellicor").has_value());
  EXPECT_EQ(testutil::ReadFileOrEmpty(current_), LaunchAgentPlist("/opt/vellicor"));
  EXPECT_FALSE(Exists(legacy_));
}

TEST_F(LoginItem, BothAreRemoved) {
  MakeAgentsFolder();
  testutil::WriteFileOrDie(legacy_, "legacy");
  testutil::WriteFileOrDie(current_, "current");
  // Removal must go on to the second label after finding the first.
  ASSERT_TRUE(SetLaunchAgent(false, "").has_value());
  EXPECT_FALSE(Exists(legacy_));
  EXPECT_FALSE(Exists(current_));
}

// Switching on looks at whether an agent file exists, not at which executable it names.
TEST_F(LoginItem, AnotherExecutablesFileIsKept) {
  MakeAgentsFolder();
  testutil::WriteFileOrDie(current_, LaunchAgentPlist("/elsewhere/vellicor"));
  ASSERT_TRUE(SetLaunchAgent(true, "/opt/vellicor").has_value());
  EXPECT_EQ(testutil::ReadFileOrEmpty(current_), LaunchAgentPlist("/elsewhere/vellicor"));
}

TEST_F(LoginItem, AControlCharacterWritesNothing) {
  EXPECT_FALSE(SetLaunchAgent(true, "/opt/a\nb/vellicor").has_value());
  // Even the folder is absent: the entry is built, and refused, before the first write.
  EXPECT_FALSE(Exists(agents_));
  EXPECT_FALSE(Exists(desktop_));
}

TEST_F(LoginItem, AFileWhereTheFolderGoesFails) {
  // A regular file named Library makes creating the agents folder fail, and that error must reach
  // the caller.
  testutil::WriteFileOrDie(home_.Join("Library"), "not a folder");
  EXPECT_FALSE(SetLaunchAgent(true, "/opt/vellicor").has_value());
  EXPECT_FALSE(LaunchAgentInstalled());
}

}  // namespace
}  // namespace vellicor::macapp
