#include "cmd/vellicor/shell.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/testutil/testutil.h"

namespace vellicor::cmd {
namespace {

using testutil::ScopedEnv;
using testutil::TempDir;

TEST(ListenPort, FirstValidFlagThenEnvironmentThenDefault) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> env;
    int64_t want;
  };
  const Case cases[] = {
      {{"vellicor", "--port", "8080", "--port=9090"}, std::nullopt, 8080},
      {{"vellicor", "--port", "x", "--port=9090"}, std::nullopt, 9090},
      {{"vellicor", "--port"}, std::nullopt, 7654},
      {{"vellicor", "-port=0"}, std::nullopt, 0},
      {{"vellicor", "-port", "-5"}, std::nullopt, -5},
      {{"vellicor", "-port", "70000"}, std::nullopt, 70000},
      // The failed value is itself examined as the next argument.
      {{"vellicor", "--port", "--port=1234"}, std::nullopt, 1234},
      {{"vellicor", "--port=abc"}, std::string("4000"), 4000},
      {{"vellicor"}, std::string("12a"), 7654},
      {{"vellicor"}, std::string(""), 7654},
      {{"vellicor", "--port=+81"}, std::nullopt, 81},
      {{"vellicor", "port=5"}, std::nullopt, 7654},
  };
  for (const Case& c : cases) {
    ScopedEnv env("VELLICOR_PORT", c.env);
    EXPECT_EQ(ListenPort(c.args), c.want) << base::JoinStrings(c.args, " ");
  }
}

TEST(Flags, HelpAndVersionWords) {
  EXPECT_TRUE(WantsHelp({"vellicor", "x", "-h"}));
  EXPECT_TRUE(WantsHelp({"vellicor", "-help"}));
  EXPECT_FALSE(WantsHelp({"-h"}));  // the program name is not an argument
  EXPECT_FALSE(WantsHelp({"vellicor", "--helpme"}));
  EXPECT_TRUE(WantsVersion({"vellicor", "-V"}));
  EXPECT_TRUE(WantsVersion({"vellicor", "--port", "1", "-version"}));
  EXPECT_FALSE(WantsVersion({"vellicor", "-v"}));
  const std::string help = HelpText();
  for (const char* section : {"USAGE:", "FLAGS:", "ENVIRONMENT VARIABLES:", "BEHAVIOR NOTES:"}) {
    EXPECT_NE(help.find(section), std::string::npos) << section;
  }
  EXPECT_TRUE(base::HasPrefix(VersionLine(), "vellicor 0.3.41  (update v0.3.41)  "))
      << VersionLine();
}

TEST(BoolEnv, AcceptsOnlyTheBooleanWords) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, true}, {"1", true},   {"t", true},  {"TRUE", true},   {"True", true},
      {"0", false},         {"f", false},  {"F", false}, {"false", false}, {"False", false},
      {"yes", true},        {"off", true}, {"", true},   {" 0", true},     {"fAlse", true},
  };
  for (const auto& [value, want] : cases) {
    ScopedEnv env("VELLICOR_TEST_BOOL", value);
    EXPECT_EQ(BoolEnv("VELLICOR_TEST_BOOL", true), want) << value.value_or("(unset)");
  }
  ScopedEnv env("VELLICOR_TEST_BOOL", "garbage");
  EXPECT_FALSE(BoolEnv("VELLICOR_TEST_BOOL", false));
}

TEST(ConfigDir, FollowsTheDatabaseOrTheUserFolder) {
  TempDir tmp;
  {
    ScopedEnv db("VELLICOR_DB", tmp.Join("missing/sub//jobs.db"));
    auto dir = ConfigDir();
    ASSERT_TRUE(dir.has_value());
    EXPECT_EQ(*dir, tmp.Join("missing/sub"));
    struct stat st;
    EXPECT_NE(stat(dir->c_str(), &st), 0);  // not created
    EXPECT_EQ(DBPath(*dir), tmp.Join("missing/sub//jobs.db"));
  }
  {
    ScopedEnv db("VELLICOR_DB", "jobs.db");
    EXPECT_EQ(*ConfigDir(), ".");
    EXPECT_EQ(DBPath("."), "jobs.db");
  }
  {
    ScopedEnv db("VELLICOR_DB", std::nullopt);
    ScopedEnv xdg("XDG_CONFIG_HOME", tmp.Join("cfg"));
    auto dir = ConfigDir();
    ASSERT_TRUE(dir.has_value());
    EXPECT_EQ(*dir, tmp.Join("cfg/Vellicor"));
    struct stat st;
    ASSERT_EQ(stat(dir->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755);
    EXPECT_EQ(DBPath(*dir), tmp.Join("cfg/Vellicor/vellicor.db"));
  }
}

TEST(SetupFileLogging, RotatesOnceAboveOneMebibyte) {
  for (const int64_t size : {kMaxLogBytes, kMaxLogBytes + 1}) {
    TempDir dir;
    const std::string log = LogPath(dir.path());
    testutil::WriteFileOrDie(log + ".1", "older generation", 0600);
    testutil::WriteFileOrDie(log, std::string(static_cast<size_t>(size), 'x'), 0600);
    ASSERT_EQ(SetupFileLogging(dir.path()), log);
    base::Logf("vellicor: a line after start");
    const std::string now = testutil::ReadFileOrEmpty(log);
    const std::string older = testutil::ReadFileOrEmpty(log + ".1");
    if (size > kMaxLogBytes) {
      EXPECT_EQ(older.size(), static_cast<size_t>(size));
      EXPECT_LT(now.size(), 200u);
    } else {
      EXPECT_EQ(older, "older generation");
      EXPECT_GT(now.size(), static_cast<size_t>(size));
    }
    EXPECT_NE(now.find("vellicor: a line after start"), std::string::npos);
  }
}

TEST(SetupFileLogging, AnUnopenableLogIsNotFatal) {
  TempDir dir;
  EXPECT_EQ(SetupFileLogging(dir.Join("no/such/folder")), "");
}

TEST(LockConfigDir, OneHolderAtATime) {
  TempDir dir;
  auto first = LockConfigDir(dir.path());
  ASSERT_TRUE(first.has_value()) << first.error().message();
  auto second = LockConfigDir(dir.path());
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().Is(ErrAlreadyRunning));
  EXPECT_NE(second.error().message().find(dir.path()), std::string::npos);
  first->Reset();
  EXPECT_TRUE(LockConfigDir(dir.path()).has_value());
}

}  // namespace
}  // namespace vellicor::cmd

namespace vellicor::cmd {
namespace {

TEST(ActionPollInterval, ParsesClampsAndFallsBack) {
  using namespace std::chrono_literals;
  struct Case {
    std::optional<std::string> env;
    base::Duration want;
    const char* log;  // empty: none
  };
  const Case cases[] = {
      {std::nullopt, 750ms, ""},
      {" 2s ", 2s, ""},
      {"1m30s", 90s, ""},
      {"100ms", 100ms, ""},
      {"50ms", 100ms,
       "vellicor: VELLICOR_ACTION_POLL_INTERVAL 50ms is below the 100ms floor; clamping"},
      {"soon", 750ms,
       "vellicor: ignoring invalid VELLICOR_ACTION_POLL_INTERVAL \"soon\"; using 750ms"},
      {"0", 750ms, "vellicor: ignoring invalid VELLICOR_ACTION_POLL_INTERVAL \"0\"; using 750ms"},
      {"-1s", 750ms,
       "vellicor: ignoring invalid VELLICOR_ACTION_POLL_INTERVAL \"-1s\"; using 750ms"},
      {"", 750ms, "vellicor: ignoring invalid VELLICOR_ACTION_POLL_INTERVAL \"\"; using 750ms"},
  };
  for (const Case& c : cases) {
    testutil::ScopedEnv env("VELLICOR_ACTION_POLL_INTERVAL", c.env);
    testutil::LogCapture log(testutil::LogCapture::Echo::kQuiet);
    EXPECT_EQ(ActionPollInterval(), c.want) << c.env.value_or("(unset)");
    if (*c.log != '\0') {
      EXPECT_TRUE(log.Contains(c.log)) << c.env.value_or("(unset)");
    } else {
      EXPECT_TRUE(log.Matching("VELLICOR_ACTION_POLL_INTERVAL").empty());
    }
  }
}

}  // namespace
}  // namespace vellicor::cmd
