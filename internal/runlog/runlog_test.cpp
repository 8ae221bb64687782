#include "internal/runlog/runlog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/testutil/testutil.h"

namespace vellicor::runlog {
namespace {

using testutil::TempDir;

base::Context Ctx(const std::string& run_id) {
  return WithRunID(base::Context::Background(), run_id);
}

// Replaces secret by secret, longest first, every occurrence from the left.
std::string ReplaceLongestFirst(std::string text, std::vector<std::string> secrets) {
  std::stable_sort(secrets.begin(), secrets.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& s : secrets) {
    std::string out;
    size_t from = 0;
    for (size_t at; (at = text.find(s, from)) != std::string::npos; from = at + s.size()) {
      out.append(text, from, at - from);
      out += "***";
    }
    out.append(text, from);
    text = std::move(out);
  }
  return text;
}

void SetMtime(const std::string& path, base::Time t) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = t.Unix();
  times[0].tv_nsec = times[1].tv_nsec = t.Nanosecond();
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class RunlogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logs_ = dir_.Join("config/runs");
    ASSERT_TRUE(SetDir(logs_));
  }
  std::string FileOf(const std::string& run_id) { return logs_ + "/" + run_id + ".log"; }
  std::string Read(const std::string& run_id) { return testutil::ReadFileOrEmpty(FileOf(run_id)); }

  // Writes `text` through a fresh log of run_id in the given pieces.
  std::string WriteInPieces(const std::string& run_id, std::string_view text,
                            const std::vector<size_t>& cuts) {
    auto log = Open(Ctx(run_id));
    EXPECT_TRUE(log);
    if (!log) return {};
    size_t from = 0;
    for (size_t cut : cuts) {
      EXPECT_TRUE(log->Write(text.substr(from, cut - from)));
      from = cut;
    }
    EXPECT_TRUE(log->Write(text.substr(from)));
    EXPECT_TRUE(log->Close());
    return Read(run_id);
  }

  TempDir dir_;
  std::string logs_;
};

TEST_F(RunlogTest, FolderAndFilesAreOwnerOnly) {
  struct stat st;
  ASSERT_EQ(stat(logs_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(Dir(), logs_);

  testutil::WriteFileOrDie(FileOf("r1"), "stale output\n", 0644);
  auto log = Open(Ctx("r1"));
  ASSERT_TRUE(log);
  ASSERT_EQ(stat(FileOf("r1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Read("r1"), "");  // emptied
  ASSERT_TRUE(log->Write("hello\n"));
  ASSERT_TRUE(log->Close());
  EXPECT_TRUE(log->Close());
  EXPECT_FALSE(log->Write("late"));
  EXPECT_EQ(Read("r1"), "hello\n");
}

TEST_F(RunlogTest, RunIDRule) {
  const struct {
    std::string id;
    bool valid;
  } cases[] = {
      {"0b8e7d6c-5a4f-4e3d-9c2b-1a0f9e8d7c6b", true},
      {std::string(64, 'a'), true},
      {"", false},
      {std::string(65, 'a'), false},
      {"a/b", false},
      {"..", false},
      {"run.1", false},
      {"run_1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(ValidRunID(c.id), c.valid);
    auto log = Open(Ctx(c.id));
    EXPECT_EQ(log != nullptr, c.valid);
    EXPECT_EQ(Tail(c.id).ok, c.valid);
  }
  EXPECT_EQ(RunID(base::Context::Background()), "");
  EXPECT_FALSE(Open(base::Context::Background()));
}

TEST(RunlogSetDir, FailureLeavesTheFolder) {
  TempDir dir;
  const std::string good = dir.Join("runs");
  ASSERT_TRUE(SetDir(good));
  testutil::WriteFileOrDie(dir.Join("file"), "x");
  EXPECT_FALSE(SetDir(dir.Join("file/runs")));
  EXPECT_EQ(Dir(), good);
}

TEST_F(RunlogTest, MaskingRules) {
  const struct {
    const char* name;
    std::vector<std::string> secrets;
    std::string text;
    std::string want;
  } cases[] = {
      {"3 bytes stay visible", {"abc"}, "x abc y", "x abc y"},
      {"4 bytes are masked", {"abcd"}, "x abcd y abcd", "x *** y ***"},
      {"longer of nested secrets masked whole", {"pass", "password1"}, "password1 pass", "*** ***"},
      {"repeated letters", {"aaaa"}, "aaaaaaaaa", "******a"},
      {"adjacent secrets", {"tok1", "tok2"}, "tok1tok2", "******"},
      {"no secrets", {}, "plain", "plain"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string run = "mask-" + std::to_string(n++);
    RegisterSecrets(run, c.secrets);
    EXPECT_EQ(WriteInPieces(run, c.text, {}), c.want);
    std::vector<std::string> registered;
    for (const auto& s : c.secrets) {
      if (s.size() >= 4) registered.push_back(s);
    }
    EXPECT_EQ(ReplaceLongestFirst(c.text, registered), c.want);
    Finish(run);
  }
}

TEST_F(RunlogTest, SecretSplitAcrossWritesNeverReachesTheFile) {
  const std::string run = "split";
  RegisterSecrets(run, {"hunter2-secret"});
  auto log = Open(Ctx(run));
  ASSERT_TRUE(log);
  ASSERT_TRUE(log->Write("pass=hunter2-"));
  EXPECT_EQ(Read(run), "pass=");  // the possible start of the secret is kept back
  ASSERT_TRUE(log->Write("secret!\nhunter"));
  EXPECT_EQ(Read(run), "pass=***!\n");
  ASSERT_TRUE(log->Close());  // an unfinished prefix is written at the end
  EXPECT_EQ(Read(run), "pass=***!\nhunter");

  // One byte at a time.
  const std::string text = "a hunter2-secret b hunter2-secre c";
  std::vector<size_t> cuts;
  for (size_t i = 1; i < text.size(); ++i) cuts.push_back(i);
  EXPECT_EQ(WriteInPieces(run, text, cuts), "a *** b hunter2-secre c");
  Finish(run);
}

TEST_F(RunlogTest, SecretsRegisteredLaterApplyToLaterWrites) {
  const std::string run = "later";
  auto log = Open(Ctx(run));
  ASSERT_TRUE(log);
  ASSERT_TRUE(log->Write("token-one\n"));
  RegisterSecrets(run, {"token-one"});
  ASSERT_TRUE(log->Write("token-one\n"));
  RegisterSecrets(run, {"token-two"});  // replaces the first list
  ASSERT_TRUE(log->Write("token-one token-two\n"));
  ASSERT_TRUE(log->Close());
  EXPECT_EQ(Read(run), "token-one\n***\ntoken-one ***\n");
  Finish(run);
}

// Writes of every size, from one byte to more than twice the longest
// secret, so that kept-back bytes meet both short and long next writes.
TEST_F(RunlogTest, WritesInAnyPiecesMatchTheWholeTextAndHideEverySecret) {
  const std::string run = "streamed";
  std::mt19937 rng(12345);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  for (int round = 0; round < 2000; ++round) {
    // A small alphabet makes secrets overlap one another and themselves.
    std::vector<std::string> secrets(1 + pick(4));
    for (auto& s : secrets) {
      s.resize(4 + pick(4));
      for (char& c : s) c = "abc"[pick(3)];
    }
    std::string text(pick(80), ' ');
    for (char& c : text) c = "abcx"[pick(4)];
    for (int k = pick(3); k > 0; --k) {
      text.insert(pick(static_cast<int>(text.size()) + 1), secrets[pick(secrets.size())]);
    }
    const std::string whole = Masker(secrets).MaskAll(text);
    for (const auto& s : secrets) ASSERT_EQ(whole.find(s), std::string::npos) << text << " " << s;

    std::vector<size_t> cuts;
    for (size_t at = 1 + pick(18); at < text.size(); at += 1 + pick(18)) cuts.push_back(at);
    RegisterSecrets(run, secrets);
    ASSERT_EQ(WriteInPieces(run, text, cuts), whole) << text;
  }
  Finish(run);
}

TEST(RunlogMasker, SameAsLongestFirstWhenSecretsDoNotOverlap) {
  std::mt19937 rng(777);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  for (int round = 0; round < 1000; ++round) {
    // Bracketed secrets cannot overlap one another partly; one secret may
    // still contain another.
    std::vector<std::string> secrets;
    for (int k = 1 + pick(20); k > 0; --k) {
      std::string s = "<";
      for (int len = 2 + pick(6); len > 0; --len) s += "ab"[pick(2)];
      s += ">";
      if (pick(4) == 0) s = "<" + s + ">";
      secrets.push_back(s);
    }
    std::string text;
    for (int k = pick(40); k > 0; --k) {
      text += pick(2) ? secrets[pick(secrets.size())] : std::string("ab<>x").substr(pick(5), 1);
    }
    ASSERT_EQ(Masker(secrets).MaskAll(text), ReplaceLongestFirst(text, secrets)) << text;
  }
}

TEST_F(RunlogTest, WatcherEmptiesTheFileAboveTheCap) {
  base::FakeClock clock(base::Time::FromCivilUTC(2026, 3, 5, 7, 9, 2, 700000000));
  auto log = Open(Ctx("big"));
  ASSERT_TRUE(log);
  base::Context ctx = base::Context::Background().WithCancel();
  std::jthread watcher([&] { Watch(ctx, *log, clock); });

  // Grown past the cap behind the log's back: the log keeps its own writes
  // below the cap (below), the watcher catches what others wrote.
  const std::string chunk(1024 * 1024, 'x');
  {
    base::UniqueFd other(open(log->path().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ASSERT_TRUE(other.valid());
    for (int i = 0; i < 9; ++i) ASSERT_TRUE(base::WriteAll(other.get(), chunk));
  }
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(kWatchInterval);

  const std::string marker =
      "[vellicor: output over 8388608 bytes, earlier lines dropped at 2026-03-05T07:09:07Z]\n";
  // The watcher's pass is not announced; the check below shows what it left.
  testutil::Eventually([&] { return Read("big") == marker; });
  ASSERT_EQ(Read("big"), marker);
  ASSERT_TRUE(log->Write("after\n"));
  ASSERT_TRUE(log->Close());
  EXPECT_EQ(Read("big"), marker + "after\n");

  ctx.Cancel();
  watcher.join();  // returns once its context ends
}

TEST_F(RunlogTest, NoLogEndsAboveTheCap) {
  // Output far above the cap, faster than any watcher looks: every write
  // that would pass the cap empties the file first, so it never ends above
  // the cap plus its marker, and it ends with the newest output.
  const std::string prefix = "[vellicor: output over 8388608 bytes, earlier lines dropped at ";
  for (bool parked : {false, true}) {
    SCOPED_TRACE(parked ? "parked" : "open");
    const std::string id = parked ? "flood-parked" : "flood";
    auto log = Open(Ctx(id));
    ASSERT_TRUE(log);
    if (parked) log->Park();
    std::string chunk(64 * 1024, 'x');
    chunk.back() = '\n';
    for (int i = 0; i < 300; ++i) {  // 19.2 MiB
      ASSERT_TRUE(log->Write(chunk));
      ASSERT_LE(std::filesystem::file_size(FileOf(id)), static_cast<uintmax_t>(kMaxFileBytes));
    }
    ASSERT_TRUE(log->Write("last line\n"));
    ASSERT_TRUE(log->Close());
    const std::string text = Read(id);
    EXPECT_LE(text.size(), static_cast<size_t>(kMaxFileBytes));
    EXPECT_TRUE(base::HasPrefix(text, prefix)) << text.substr(0, 100);
    EXPECT_TRUE(base::HasSuffix(text, chunk + "last line\n"));
  }
  // One write larger than the cap by itself leaves the marker alone.
  auto log = Open(Ctx("huge"));
  ASSERT_TRUE(log);
  ASSERT_TRUE(log->Write(std::string(kMaxFileBytes + 1, 'y')));
  ASSERT_TRUE(log->Close());
  EXPECT_TRUE(base::HasPrefix(Read("huge"), prefix));
  EXPECT_LT(Read("huge").size(), 200u);
}

TEST_F(RunlogTest, TailReturnsTheEndFromAWholeLine) {
  const std::string line_of_100 = std::string(99, 'a') + "\n";
  std::string twenty_k;
  while (twenty_k.size() < 20000) twenty_k += line_of_100;
  twenty_k.resize(20000);
  const std::string last = twenty_k.substr(20000 - TailBytes);

  const struct {
    const char* name;
    std::string content;
    std::string want;
    bool truncated;
  } cases[] = {
      {"short", "one\ntwo\n", "one\ntwo\n", false},
      {"exactly the tail size", std::string(TailBytes - 1, 'b') + "\n",
       std::string(TailBytes - 1, 'b') + "\n", false},
      {"longer, starts at a whole line", twenty_k, last.substr(last.find('\n') + 1), true},
      {"longer without newline", std::string(20000, 'c'), std::string(TailBytes, 'c'), true},
      {"longer, only a final newline", std::string(20000 - 1, 'd') + "\n",
       std::string(TailBytes - 1, 'd') + "\n", true},
      {"invalid UTF-8 runs", "ok \xff\xfe\xfd end \xc3\xa9 \xe2\x82", "ok ? end \xc3\xa9 ?", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string run = "tail-" + std::to_string(n++);
    testutil::WriteFileOrDie(FileOf(run), c.content, 0600);
    TailResult t = Tail(run);
    EXPECT_TRUE(t.ok);
    EXPECT_EQ(t.truncated, c.truncated);
    EXPECT_EQ(t.text, c.want);
  }
  EXPECT_FALSE(Tail("missing").ok);
}

TEST_F(RunlogTest, TailMasksSecretsOfALiveRun) {
  testutil::WriteFileOrDie(FileOf("live"), "key=sk-12345\n", 0600);
  RegisterSecrets("live", {"sk-12345"});
  EXPECT_EQ(Tail("live").text, "key=***\n");
  Finish("live");
  EXPECT_EQ(Tail("live").text, "key=sk-12345\n");
}

TEST_F(RunlogTest, PruningKeepsNewestAndOpenLogs) {
  const base::Time now = base::Time::Now();
  const base::Time old = now - std::chrono::hours(24 * 20);
  struct Case {
    const char* name;
    bool live_is_old;   // the open log's file was last written 20 days ago
    int first_removed;  // old-NNN.log from this index on are removed
  };
  const Case cases[] = {
      // The open log is the newest file and takes one of the 500 places.
      {"open log among the newest", false, 499},
      // Old and beyond the 500 newest, and still kept because it is open.
      {"open log old", true, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string logs = dir.Join("runs");
    ASSERT_TRUE(SetDir(logs));
    auto live = Open(Ctx("live"));
    ASSERT_TRUE(live);
    ASSERT_TRUE(live->Write("still running\n"));
    SetMtime(logs + "/live.log", c.live_is_old ? old : now);
    for (int i = 0; i < 600; ++i) {
      const std::string p = fmt::format("{}/old-{:03d}.log", logs, i);
      testutil::WriteFileOrDie(p, "x", 0600);
      SetMtime(p, now - std::chrono::minutes(i + 1));
    }
    testutil::WriteFileOrDie(logs + "/notes.txt", "keep", 0600);
    SetMtime(logs + "/notes.txt", old);
    ASSERT_EQ(mkdir((logs + "/folder.log").c_str(), 0700), 0);
    SetMtime(logs + "/folder.log", old);

    auto fresh = Open(Ctx("fresh"));  // prunes before it creates its file
    ASSERT_TRUE(fresh);
    for (int i = 0; i < 600; ++i) {
      const std::string p = fmt::format("{}/old-{:03d}.log", logs, i);
      EXPECT_EQ(access(p.c_str(), F_OK) == 0, i < c.first_removed) << p;
    }
    EXPECT_EQ(access((logs + "/live.log").c_str(), F_OK), 0);
    EXPECT_EQ(access((logs + "/notes.txt").c_str(), F_OK), 0);
    EXPECT_EQ(access((logs + "/folder.log").c_str(), F_OK), 0);
    EXPECT_EQ(access((logs + "/fresh.log").c_str(), F_OK), 0);
    ASSERT_TRUE(live->Write("more\n"));
    EXPECT_EQ(testutil::ReadFileOrEmpty(logs + "/live.log"), "still running\nmore\n");

    // Once closed, the old file is fair game.
    ASSERT_TRUE(live->Close());
    if (c.live_is_old) {
      SetMtime(logs + "/live.log", old);
      ASSERT_TRUE(Open(Ctx("another")));
      EXPECT_NE(access((logs + "/live.log").c_str(), F_OK), 0);
    }
  }
}

// Each prune goes by the times the files have now, also for files an
// earlier prune already looked at.
TEST_F(RunlogTest, PruningSeesFilesWrittenSinceTheLastPrune) {
  const base::Time now = base::Time::Now();
  for (int i = 0; i < 500; ++i) {
    const std::string p = FileOf(fmt::format("old-{:03d}", i));
    testutil::WriteFileOrDie(p, "x", 0600);
    SetMtime(p, now - std::chrono::minutes(i + 1));
  }
  ASSERT_TRUE(Open(Ctx("first")));  // 500 before it: nothing removed
  EXPECT_EQ(access(FileOf("old-499").c_str(), F_OK), 0);

  // The oldest file is written again; the next oldest is now the oldest.
  testutil::WriteFileOrDie(FileOf("old-499"), "written again", 0600);
  ASSERT_TRUE(Open(Ctx("second")));
  EXPECT_EQ(access(FileOf("old-499").c_str(), F_OK), 0);
  EXPECT_NE(access(FileOf("old-498").c_str(), F_OK), 0);
  EXPECT_EQ(access(FileOf("old-497").c_str(), F_OK), 0);

  // A file removed behind pruning's back leaves no gap in its count.
  ASSERT_EQ(unlink(FileOf("old-000").c_str()), 0);
  ASSERT_TRUE(Open(Ctx("third")));  // 501 before it, one of them gone
  EXPECT_EQ(access(FileOf("old-497").c_str(), F_OK), 0);
  ASSERT_TRUE(Open(Ctx("fourth")));  // 501 before it
  EXPECT_NE(access(FileOf("old-497").c_str(), F_OK), 0);
  EXPECT_EQ(access(FileOf("old-496").c_str(), F_OK), 0);
}

TEST_F(RunlogTest, PruningRemovesFilesOlderThanTwoWeeks) {
  const base::Time now = base::Time::Now();
  for (int i = 0; i < 5; ++i) {
    testutil::WriteFileOrDie(FileOf("r" + std::to_string(i)), "x", 0600);
    SetMtime(FileOf("r" + std::to_string(i)), now - std::chrono::hours(24 * (i == 2 ? 15 : 13)));
  }
  ASSERT_TRUE(SetDir(logs_));  // prunes too
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(access(FileOf("r" + std::to_string(i)).c_str(), F_OK) == 0, i != 2) << i;
  }
}

// The executor opens logs without the prune and prunes beside the start.
TEST_F(RunlogTest, AnUnprunedOpenLeavesTheFolderToPruneDir) {
  const base::Time now = base::Time::Now();
  for (int i = 0; i < 505; ++i) {
    const std::string p = FileOf(fmt::format("old-{:03d}", i));
    testutil::WriteFileOrDie(p, "x", 0600);
    SetMtime(p, now - std::chrono::minutes(i + 1));
  }
  auto log = Open(Ctx("quick"), nullptr, /*prune=*/false);
  ASSERT_TRUE(log);
  EXPECT_EQ(access(FileOf("old-504").c_str(), F_OK), 0);
  PruneDir();
  // 506 files: the six oldest go, the new one stays.
  for (int i = 0; i < 505; ++i) {
    EXPECT_EQ(access(FileOf(fmt::format("old-{:03d}", i)).c_str(), F_OK) == 0, i < 499) << i;
  }
  EXPECT_EQ(access(FileOf("quick").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace vellicor::runlog
