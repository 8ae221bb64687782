// The session manager with scripted terminals (ring, viewers, tickets and
// reaping on a fake clock) and with real bash on real pseudo-terminals
// (environment, sizes, and sessions that end whole).
#include "internal/terminal/terminal.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <set>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/random.h"
#include "internal/base/text.h"
#include "internal/platform/process.h"
#include "internal/testutil/testutil.h"

namespace vellicor::terminal {
namespace {

using namespace std::chrono_literals;

// A terminal whose output the test feeds and whose process ends when the
// test says (or on Kill, with -1).
class ScriptedPty final : public Pty {
 public:
  void Feed(std::string bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    out_.push_back(std::move(bytes));
    cv_.notify_all();
  }
  void Exit(int code) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!code_) code_ = code;
    cv_.notify_all();
  }
  std::pair<uint16_t, uint16_t> size() {
    std::lock_guard<std::mutex> lock(mu_);
    return size_;
  }

  void Close() override {}
  void Kill() override { Exit(-1); }
  ReadResult Read(char* buf, size_t len, std::chrono::milliseconds timeout) override {
    std::unique_lock<std::mutex> lock(mu_);
    auto ready = [&] { return !out_.empty() || code_.has_value(); };
    if (timeout.count() < 0) {
      cv_.wait(lock, ready);
    } else {
      cv_.wait_for(lock, timeout, ready);
    }
    if (!out_.empty()) {
      std::string& front = out_.front();
      const size_t n = std::min(len, front.size());
      memcpy(buf, front.data(), n);
      front.erase(0, n);
      if (front.empty()) out_.pop_front();
      return {n, false};
    }
    // Once the process is gone and everything is read, the terminal ends.
    return {0, code_.has_value()};
  }
  base::Status Resize(uint16_t cols, uint16_t rows) override {
    std::lock_guard<std::mutex> lock(mu_);
    size_ = {cols, rows};
    return {};
  }
  int Wait() override {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return code_.has_value(); });
    return *code_;
  }
  base::Status Write(std::string_view) override { return {}; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> out_;
  std::optional<int> code_;
  std::pair<uint16_t, uint16_t> size_;
};

// A manager on a fake clock whose sessions are ScriptedPtys.
struct ScriptedManager {
  base::FakeClock clock{base::Time::FromUnix(1'700'000'000)};
  std::vector<ScriptedPty*> ptys;  // owned by their sessions
  std::mutex mu;
  Manager mgr{Manager::Options{&clock, nullptr, [this](const Spec&) {
                                 auto p = std::make_unique<ScriptedPty>();
                                 std::lock_guard<std::mutex> lock(mu);
                                 ptys.push_back(p.get());
                                 return base::Result<std::unique_ptr<Pty>>(std::move(p));
                               }}};

  Info Start() {
    auto info = mgr.Create(Spec{});
    EXPECT_TRUE(info.has_value()) << info.error().message();
    return info ? *info : Info{};
  }
  ScriptedPty& pty(size_t i) {
    std::lock_guard<std::mutex> lock(mu);
    return *ptys.at(i);
  }
  std::shared_ptr<Session> Open(const std::string& id) {
    auto t = mgr.IssueTicket(id);
    EXPECT_TRUE(t.has_value());
    return t ? mgr.Redeem(t->text) : nullptr;
  }
};

TEST(Manager, CreateChecksInOrder) {
  testutil::TempDir dir;
  const std::string file = dir.Join("file");
  testutil::WriteFileOrDie(file, "x");
  testutil::ScopedEnv path("PATH", dir.path());  // no pwsh here
  ScriptedManager m;
  struct Case {
    Spec spec;
    std::string want;
  } cases[] = {
      {{.Preset = "bash", .Cwd = file}, "unknown preset \"bash\""},
      {{.Preset = "pwsh", .Cwd = file}, "PowerShell 7 (pwsh) is not installed on this machine"},
      {{.Preset = "launcher", .Command = " \t ", .Cwd = file}, "launcher has no command"},
      {{.Preset = "shell", .Cwd = file}, "cwd is not a directory"},
      {{.Preset = "claude", .Cwd = dir.Join("missing")}, "cwd is not a directory"},
  };
  for (const Case& c : cases) {
    auto info = m.mgr.Create(c.spec);
    ASSERT_FALSE(info.has_value()) << c.want;
    EXPECT_EQ(info.error().message(), c.want);
  }

  // An empty preset is a shell named after it, in the home folder, at the
  // default size.
  auto info = m.mgr.Create(Spec{});
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->Preset, "shell");
  EXPECT_EQ(info->Name, "shell");
  EXPECT_EQ(info->Cwd, getenv("HOME"));
  EXPECT_EQ(info->ID.size(), 16u);
  EXPECT_EQ(info->StartedAt, m.clock.Now());

  for (int i = 1; i < kMaxSessions; ++i) m.Start();
  auto ninth = m.mgr.Create(Spec{});
  ASSERT_FALSE(ninth.has_value());
  EXPECT_EQ(ninth.error().message(), "too many terminal sessions");
  // An ended session still listed leaves its slot free.
  m.pty(3).Exit(0);
  ASSERT_TRUE(testutil::Eventually([&] {
    for (const Info& i : m.mgr.List()) {
      if (i.Exited) return true;
    }
    return false;
  }));
  EXPECT_TRUE(m.mgr.Create(Spec{.Name = "  ninth  "}).has_value());
  EXPECT_EQ(m.mgr.List().size(), 9u);
}

TEST(Session, ResizeBounds) {
  ScriptedManager m;
  const Info info = m.Start();
  auto s = m.Open(info.ID);
  ASSERT_NE(s, nullptr);
  struct Case {
    uint16_t cols, rows;
    bool ok;
  } cases[] = {{1, 10, false},    {2, 1, true},   {1000, 1000, true},
               {1001, 10, false}, {10, 0, false}, {10, 1001, false}};
  for (const Case& c : cases) {
    auto st = s->Resize(c.cols, c.rows);
    EXPECT_EQ(st.has_value(), c.ok) << c.cols << "x" << c.rows;
    if (!c.ok) {
      EXPECT_EQ(st.error().message(), "bad size");
    }
  }
  EXPECT_EQ(m.pty(0).size(), (std::pair<uint16_t, uint16_t>{1000, 1000}));
}

TEST(Session, ReplayKeepsTheLastRingFullAndViewersGetEveryByteOnce) {
  ScriptedManager m;
  const Info info = m.Start();
  auto s = m.Open(info.ID);
  ASSERT_NE(s, nullptr);
  auto early = s->Subscribe();  // sees everything live
  std::string all;
  for (int i = 0; i < 300'000; ++i) all.push_back(static_cast<char>('a' + i % 23));
  // In uneven pieces, some larger than a read.
  for (size_t pos = 0; pos < all.size();) {
    const size_t n = std::min<size_t>(all.size() - pos, 7'000 + pos % 20'000);
    m.pty(0).Feed(all.substr(pos, n));
    pos += n;
  }
  std::string got;
  while (got.size() < all.size()) {
    Chunk c;
    ASSERT_EQ(early.queue->Pop(&c), ViewerQueue::Next::kChunk);
    got += *c;
  }
  EXPECT_EQ(got, all);
  auto late = s->Subscribe();
  EXPECT_EQ(late.replay.size(), kRingSize);
  EXPECT_EQ(late.replay, all.substr(all.size() - kRingSize));
  EXPECT_EQ(s->Snapshot().Clients, 2);
  late.cancel();
  late.cancel();
  EXPECT_EQ(s->Snapshot().Clients, 1);
}

TEST(Session, StalledViewerIsDroppedOthersGetEveryByte) {
  ScriptedManager m;
  const Info info = m.Start();
  auto s = m.Open(info.ID);
  auto stalled = s->Subscribe();
  auto reader = s->Subscribe();
  std::string sent, got;
  for (size_t i = 0; i < kViewerQueueChunks + 10; ++i) {
    const std::string chunk = fmt::format("chunk {:04} ", i);
    sent += chunk;
    m.pty(0).Feed(chunk);
    // Read each chunk before the next is fed, so that the pump reads them
    // one by one and this viewer never falls behind.
    Chunk c;
    ASSERT_EQ(reader.queue->Pop(&c), ViewerQueue::Next::kChunk);
    got += *c;
  }
  EXPECT_EQ(got, sent);
  // The stalled viewer has its 256 chunks, then the end of its queue, while
  // the session runs on.
  size_t n = 0;
  Chunk c;
  while (stalled.queue->Pop(&c) == ViewerQueue::Next::kChunk) ++n;
  EXPECT_EQ(n, kViewerQueueChunks);
  EXPECT_FALSE(s->Snapshot().Exited);
  EXPECT_EQ(s->Snapshot().Clients, 1);
}

TEST(Manager, TicketsAndReapingFollowTheClock) {
  ScriptedManager m;
  const Info a = m.Start();
  const Info b = m.Start();
  EXPECT_FALSE(m.mgr.IssueTicket("0123456789abcdef").has_value());

  auto t = m.mgr.IssueTicket(a.ID);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->text.size(), 64u);
  EXPECT_EQ(t->expires, m.clock.Now() + 60s);
  EXPECT_NE(m.mgr.Redeem(t->text), nullptr);
  EXPECT_EQ(m.mgr.Redeem(t->text), nullptr) << "a ticket is spent by its first use";

  auto late = m.mgr.IssueTicket(a.ID);
  m.clock.Advance(61s);
  EXPECT_EQ(m.mgr.Redeem(late->text), nullptr);
  // Spent by the failed use too.
  m.clock.Advance(-61s);
  EXPECT_EQ(m.mgr.Redeem(late->text), nullptr);

  // An ended session stays listed for an hour, then goes at the next reap.
  m.pty(1).Exit(3);
  ASSERT_TRUE(testutil::Eventually([&] {
    for (const Info& i : m.mgr.List()) {
      if (i.ID == b.ID) return i.Exited && i.ExitCode == 3;
    }
    return false;
  }));
  m.clock.Advance(kExitedKeep);
  EXPECT_EQ(m.mgr.List().size(), 2u) << "an hour exactly is not more than an hour";
  auto ended_ticket = m.mgr.IssueTicket(b.ID);
  ASSERT_TRUE(ended_ticket.has_value()) << "ended but listed sessions take viewers";
  m.clock.Advance(1s);
  auto list = m.mgr.List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ID, a.ID);

  // A killed session goes at once; its end is recorded with -1.
  auto viewer = m.Open(a.ID);
  auto sub = viewer->Subscribe();
  EXPECT_TRUE(m.mgr.Kill(a.ID));
  EXPECT_FALSE(m.mgr.Kill(a.ID));
  EXPECT_TRUE(m.mgr.List().empty());
  Chunk c;
  EXPECT_EQ(sub.queue->Pop(&c), ViewerQueue::Next::kEnded);
  EXPECT_TRUE(viewer->Snapshot().Exited);
  EXPECT_EQ(viewer->Snapshot().ExitCode, -1);
  // An ended session hands out its replay and an ended queue.
  auto after = viewer->Subscribe();
  EXPECT_EQ(after.queue->Pop(&c), ViewerQueue::Next::kEnded);
}

// The address space mapped by this process, in bytes.
int64_t MappedBytes() {
  const std::string status = testutil::ReadFileOrEmpty("/proc/self/status");
  const size_t at = status.find("VmSize:");
  if (at == std::string::npos) return -1;
  return std::stoll(status.substr(at + 7)) * 1024;
}

TEST(Manager, EndedSessionsAreFewAndKeepNoThreads) {
  pthread_attr_t attr;
  size_t stack = 0;
  ASSERT_EQ(pthread_getattr_default_np(&attr), 0);
  pthread_attr_getstacksize(&attr, &stack);
  pthread_attr_destroy(&attr);

  ScriptedManager m;
  const size_t n = kMaxEnded + 20;
  const int64_t before = MappedBytes();
  const struct mallinfo2 heap_before = mallinfo2();
  std::vector<std::string> ids;
  for (size_t i = 0; i < n; ++i) {
    const Info info = m.Start();
    ids.push_back(info.ID);
    auto s = m.Open(info.ID);
    ASSERT_NE(s, nullptr);
    m.pty(i).Feed("bye\r\n");
    m.pty(i).Exit(static_cast<int>(i % 7));
    ASSERT_TRUE(s->WaitEnded(10s));
    m.clock.Advance(1s);
  }
  const std::vector<Info> listed = m.mgr.List();
  // The newest ends stay listed, the older ones went.
  std::set<std::string> got, want(ids.end() - kMaxEnded, ids.end());
  for (const Info& info : listed) got.insert(info.ID);
  EXPECT_EQ(got, want);
  // Two threads a session left behind unjoined would keep their stacks
  // mapped: n sessions would add 2 n stacks.
  EXPECT_LT(MappedBytes() - before, static_cast<int64_t>(n * stack / 2))
      << "ended sessions keep their threads' stacks";
  // A session that printed five bytes holds a history of about that size,
  // not a whole ring.
  const struct mallinfo2 heap_after = mallinfo2();
  const auto held = [](const struct mallinfo2& mi) {
    return static_cast<int64_t>(mi.uordblks + mi.hblkhd);
  };
  EXPECT_LT(held(heap_after) - held(heap_before), static_cast<int64_t>(kMaxEnded * kRingSize / 4))
      << "ended sessions hold whole rings";
}

// --- real shells ----------------------------------------------------------

// Real bash with a home of its own; the session's processes are found
// through /proc.
class RealShell : public ::testing::Test {
 protected:
  RealShell() : shell_("SHELL", "/bin/bash") {}

  // Reads the session's output until `want` shows up or 10 s passed.
  static bool Await(Session::Subscription& sub, std::string* seen, std::string_view want) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (seen->find(want) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      Chunk c;
      if (sub.queue->Pop(&c) != ViewerQueue::Next::kChunk)
        return seen->find(want) != std::string::npos;
      *seen += *c;
    }
    return true;
  }

  // Processes whose command line contains `marker`.
  static std::vector<pid_t> ProcessesWith(const std::string& marker) {
    std::vector<pid_t> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      const std::string name = e.path().filename();
      if (name.empty() || !isdigit(static_cast<unsigned char>(name[0]))) continue;
      std::string cmd = testutil::ReadFileOrEmpty("/proc/" + name + "/cmdline");
      std::replace(cmd.begin(), cmd.end(), '\0', ' ');
      auto st = platform::ReadProcStat(std::stoi(name));
      if (cmd.find(marker) != std::string::npos && st && !platform::IsGoneState(st->state)) {
        out.push_back(std::stoi(name));
      }
    }
    return out;
  }

  testutil::ScopedEnv shell_;
  Manager mgr_;
};

TEST_F(RealShell, EnvironmentDropsOurVariablesAndSetsTheTerminal) {
  testutil::ScopedEnv a("Vellicor_Secret", "1"), b("clerk_session", "2"), c("CLERK_X", "3"),
      d("TERM", "dumb"), e("COLORTERM", "no"), f("KEEP_ME", "yes"), g("MYVELLICOR_OK", "4");
  auto info =
      mgr_.Create(Spec{.Preset = "launcher", .Command = "env; stty size", .Cols = 77, .Rows = 11});
  ASSERT_TRUE(info.has_value()) << info.error().message();
  auto s = mgr_.Redeem(mgr_.IssueTicket(info->ID)->text);
  ASSERT_TRUE(s->WaitEnded(10s));
  std::string out = s->Subscribe().replay;
  std::erase(out, '\r');
  EXPECT_EQ(s->Snapshot().ExitCode, 0);
  for (const char* gone : {"Vellicor_Secret=", "clerk_session=", "CLERK_X=", "TERM=dumb",
                           "COLORTERM=no", "\nVELLICOR_"}) {
    EXPECT_EQ(out.find(gone), std::string::npos) << gone << " in\n" << out;
  }
  for (const char* kept : {"KEEP_ME=yes\n", "MYVELLICOR_OK=4\n", "TERM=xterm-256color\n",
                           "COLORTERM=truecolor\n", "11 77\n"}) {
    EXPECT_NE(out.find(kept), std::string::npos) << kept << " not in\n" << out;
  }

  const std::vector<std::string> env = ChildEnv(
      {"A=1", "vellicor_x=2", "Clerk_=3", "TERM=vt100", "=odd", "noequals", "COLORTERM=x", "B=2"});
  EXPECT_EQ(env, (std::vector<std::string>{"A=1", "=odd", "noequals", "B=2", "TERM=xterm-256color",
                                           "COLORTERM=truecolor"}));
}

TEST_F(RealShell, KillEndsTheWholeSessionAndItsViewers) {
  const std::string marker = fmt::format("{}", 3000 + getpid() % 1000);
  auto info = mgr_.Create(Spec{});
  ASSERT_TRUE(info.has_value()) << info.error().message();
  auto s = mgr_.Redeem(mgr_.IssueTicket(info->ID)->text);
  auto sub = s->Subscribe();
  std::string seen;
  // A background pipeline and a foreground job: under job control each has
  // a process group of its own.
  ASSERT_TRUE(s->Write("sleep " + marker + " | cat &\nsleep " + marker + "1\n").has_value());
  ASSERT_TRUE(testutil::Eventually([&] { return ProcessesWith("sleep " + marker).size() >= 2; }))
      << "the jobs did not start";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(mgr_.Kill(info->ID));
  Chunk c;
  while (sub.queue->Pop(&c) == ViewerQueue::Next::kChunk) {
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(s->Snapshot().Exited);
  EXPECT_EQ(s->Snapshot().ExitCode, -1);
  for (pid_t pid : ProcessesWith("sleep " + marker)) {
    auto st = platform::ReadProcStat(pid);
    ADD_FAILURE() << "left: " << pid << " " << st->comm << " " << st->state << " sid "
                  << st->session << " tty " << st->tty_nr;
  }
}

TEST_F(RealShell, ShellExitEndsTheSessionDespiteABackgroundHolder) {
  const std::string marker = fmt::format("{}", 5000 + getpid() % 1000);
  // Seven other live sessions, scripted.
  std::vector<std::unique_ptr<ScriptedPty>> spare;
  Manager mgr(Manager::Options{nullptr, nullptr,
                               [&](const Spec& spec) -> base::Result<std::unique_ptr<Pty>> {
                                 if (spec.Preset == "claude")
                                   return std::unique_ptr<Pty>(new ScriptedPty());
                                 return StartPTY(spec);
                               }});
  for (int i = 0; i < kMaxSessions - 1; ++i) ASSERT_TRUE(mgr.Create(Spec{.Preset = "claude"}));
  auto info = mgr.Create(Spec{});
  ASSERT_TRUE(info.has_value()) << info.error().message();
  auto s = mgr.Redeem(mgr.IssueTicket(info->ID)->text);
  auto sub = s->Subscribe();
  std::string seen;
  ASSERT_TRUE(s->Write("sleep " + marker + " &\n").has_value());
  ASSERT_TRUE(testutil::Eventually([&] { return !ProcessesWith("sleep " + marker).empty(); }));
  ASSERT_TRUE(s->Write("exit 0\n").has_value());
  ASSERT_TRUE(s->WaitEnded(10s)) << "a background holder of the terminal kept the session running";
  EXPECT_EQ(s->Snapshot().ExitCode, 0);
  Chunk c;
  while (sub.queue->Pop(&c) == ViewerQueue::Next::kChunk) {
  }
  EXPECT_TRUE(mgr.Create(Spec{.Preset = "claude"}).has_value())
      << "the ended session's slot is free";
  for (pid_t pid : ProcessesWith("sleep " + marker)) kill(pid, SIGKILL);
}

}  // namespace
}  // namespace vellicor::terminal
