/*
 * Checks how the update switches are read, written and chosen, and how the status record reacts to
 * updates. The settings tests use real files in a temporary directory, so parsing, layout and file
 * mode are all covered. The status test puts a fake clock behind Now, which lets it compare
 * timestamps exactly.
 */
#include "internal/update/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/base/clock.h"
#include "internal/testutil/testutil.h"
#include "internal/update/verify.h"

namespace vellicor::update {
namespace {

TEST(Settings, ReadRules) {
  testutil::TempDir dir;
  const std::string path = dir.Join("update_settings.json");
  struct Case {
    std::optional<std::string> content;
    bool check, install, read;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, true, true, false},
                                         {"{\"auto_install\": false}", false, false, true},
                                         {"{\"check_automatically\": true}", true, false, true},
                                         {"{\"auto_install\": fal", true, true, false},
                                         {"{\"auto_install\": \"no\"}", true, true, false}}) {
    // Clears the previous row's file, so a row without content sees no file.
    std::remove(path.c_str());
    if (c.content) testutil::WriteFileOrDie(path, *c.content);
    auto [s, read] = LoadSettings(path);
    EXPECT_EQ(s.CheckAutomatically, c.check) << c.content.value_or("(none)");
    EXPECT_EQ(s.AutoInstall, c.install) << c.content.value_or("(none)");
    EXPECT_EQ(read, c.read) << c.content.value_or("(none)");
  }
  // The exact text pins the key order, which is not alphabetical, and the missing final newline.
  ASSERT_TRUE(SaveSettings(path, Settings{true, false}).has_value());
  EXPECT_EQ(testutil::ReadFileOrEmpty(path),
            "{\n  \"check_automatically\": true,\n  \"auto_install\": false\n}");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Settings, EnvironmentByTheAPIRule) {
  testutil::TempDir dir;
  const std::string path = dir.Join("update_settings.json");
  struct Case {
    std::optional<std::string> value;
    bool want;
  };
  // No file exists at this path yet, so the answers come from the environment. Unset reads as on,
  // but set to empty reads as off.
  for (const Case& c : std::vector<Case>{
           {std::nullopt, true}, {"TRUE", true}, {"1", true}, {"yes", false}, {"", false}}) {
    testutil::ScopedEnv env("VELLICOR_AUTO_UPDATE", c.value);
    EXPECT_EQ(EffectiveSettings(path).AutoInstall, c.want) << c.value.value_or("(unset)");
  }
  // The variable says off and the file says on, so a true result can come just from the file.
  testutil::ScopedEnv env("VELLICOR_AUTO_UPDATE", "0");
  ASSERT_TRUE(SaveSettings(path, Settings{true, true}).has_value());
  EXPECT_TRUE(EffectiveSettings(path).AutoInstall) << "the file wins";
}

TEST(StatusReporter, EmptyValuesChangeNothing) {
  base::FakeClock clock(base::Time::FromUnix(1000));
  // Installed before the reporter is built, because its constructor already stamps the time.
  SetClock(&clock);
  StatusReporter r;
  EXPECT_EQ(r.Snapshot().Phase, "idle");
  clock.Advance(std::chrono::seconds(5));
  r.Set("", "x");
  EXPECT_EQ(r.Snapshot().Changed, base::Time::FromUnix(1000));
  r.Set(kPhaseFailed, "boom");
  r.SetLatest("");
  r.SetLatest("0.3.42");
  clock.Advance(std::chrono::seconds(5));
  r.SetLatest("0.3.43");
  const Status s = r.Snapshot();
  EXPECT_EQ(s.Phase, "failed");
  EXPECT_EQ(s.Detail, "boom");
  EXPECT_EQ(s.LatestVersion, "0.3.43");
  // The failed phase was set at 1005. The later version change at 1010 leaves that stamp alone.
  EXPECT_EQ(s.Changed, base::Time::FromUnix(1005));
  r.Set(kPhaseIdle, "");
  EXPECT_EQ(r.Snapshot().Detail, "");
  // Restores the real clock while the fake one, a local, still exists.
  SetClock(nullptr);

  EXPECT_EQ(PhaseFromStage("Downloading update..."), "downloading");
  EXPECT_EQ(PhaseFromStage("Verifying..."), "verifying");
  EXPECT_EQ(PhaseFromStage("Installing..."), "installing");
  EXPECT_EQ(PhaseFromStage("Restarting..."), "restarting");
  // Sharing a first word with a stage is not enough.
  EXPECT_EQ(PhaseFromStage("Installing without signature verification"), "");
}

}  // namespace
}  // namespace vellicor::update
