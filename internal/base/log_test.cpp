#include "internal/base/log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/testutil/testutil.h"

namespace vellicor::base {
namespace {

using namespace std::chrono_literals;

TEST(LogFile, RotatesWhileRunningWithoutLosingALine) {
  testutil::TempDir dir;
  const std::string path = dir.Join("vellicor.log");
  SetLogToStderr(false);
  constexpr int64_t kAbove = 16 * 1024;
  ASSERT_TRUE(SetLogFile(path, kAbove).has_value());
  // About 40 KiB of numbered lines: the file is rotated twice.
  constexpr int kLines = 400;
  for (int i = 0; i < kLines; ++i) Logf("test: line {:04} {}", i, std::string(60, 'x'));
  const std::string rotated = testutil::ReadFileOrEmpty(path + ".1");
  const std::string current = testutil::ReadFileOrEmpty(path);
  (void)SetLogFile("");
  SetLogToStderr(true);
  // ".1" holds the second part and the file the rest; neither is above the
  // limit by more than a line, and together they are the last lines
  // without a gap, none split.
  ASSERT_FALSE(rotated.empty()) << "never rotated";
  EXPECT_LE(static_cast<int64_t>(rotated.size()), kAbove + 200);
  EXPECT_LE(static_cast<int64_t>(current.size()), kAbove + 200);
  const std::string both = rotated + current;
  int next = -1;
  for (size_t at = 0; at < both.size();) {
    const size_t end = both.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "a line split across the files";
    const std::string line = both.substr(at, end - at);
    at = end + 1;
    int i = -1;
    const size_t p = line.find("test: line ");
    ASSERT_NE(p, std::string::npos) << line;
    ASSERT_EQ(sscanf(line.c_str() + p, "test: line %d", &i), 1) << line;
    if (next >= 0) {
      EXPECT_EQ(i, next) << "a line was lost before: " << line;
    } else {
      EXPECT_GT(i, 0) << "the first part should have gone with the second rotation";
    }
    next = i + 1;
  }
  EXPECT_EQ(next, kLines);
}

TEST(LogSummary, FirstLineThenOneAPeriodWithTheCount) {
  FakeClock clock(Time::FromCivilUTC(2026, 12, 17, 10, 0, 0, 0));
  LogSummary summary(1min, clock);
  testutil::LogCapture capture;

  EXPECT_TRUE(summary.Log("api: refused 1"));
  // A flood within the minute writes nothing more.
  for (int i = 0; i < 60000; ++i) EXPECT_FALSE(summary.Log("api: refused"));
  clock.Advance(59s);
  EXPECT_FALSE(summary.Log("api: refused"));
  clock.Advance(1s);
  EXPECT_TRUE(summary.Log("api: refused 2"));
  // Quiet afterwards: the next line after a period has nothing to count.
  clock.Advance(5min);
  EXPECT_TRUE(summary.Log("api: refused 3"));

  const std::vector<std::string> lines = capture.Matching("api: refused");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].ends_with(" api: refused 1")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" api: refused 2 (and 60001 more like it since " +
                                 FormatLogTime(Time::FromCivilUTC(2026, 12, 17, 10, 0, 0, 0)) +
                                 ")"))
      << lines[1];
  EXPECT_TRUE(lines[2].ends_with(" api: refused 3")) << lines[2];
}

}  // namespace
}  // namespace vellicor::base
