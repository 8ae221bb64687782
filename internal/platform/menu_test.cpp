#include "internal/platform/menu.h"

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "internal/base/files.h"
#include "internal/platform/menusocket.h"
#include "internal/testutil/testutil.h"

namespace vellicor::platform {
namespace {

using namespace std::chrono_literals;

MenuItem Item(std::string id, std::string parent = "", MenuItemKind kind = MenuItemKind::kItem) {
  MenuItem item;
  item.id = std::move(id);
  item.parent = std::move(parent);
  item.kind = kind;
  item.title = item.id;
  return item;
}

// A small tree: a top item, a submenu with a child, a separator.
void Fill(Menu& menu) {
  menu.Add(Item("top"));
  menu.Add(Item("sub"));
  menu.Add(Item("sub.child", "sub"));
  menu.Add(Item("sep", "", MenuItemKind::kSeparator));
  menu.Add(Item("box", "", MenuItemKind::kCheckbox));
}

TEST(HeadlessMenu, ClicksOnlyWhatARealMenuOffers) {
  HeadlessMenu menu;
  Fill(menu);
  int clicks = 0;
  for (const char* id : {"top", "sub.child", "box"}) {
    menu.OnClick(id, [&]() -> base::Status {
      ++clicks;
      return {};
    });
  }
  EXPECT_TRUE(menu.Click("top").has_value());
  EXPECT_TRUE(menu.Click("sub.child").has_value());
  EXPECT_EQ(clicks, 2);

  const struct {
    const char* id;
    std::function<void()> setup;
    const char* error;
  } cases[] = {
      {"nope", [] {}, "unknown item \"nope\""},
      {"sep", [] {}, "item \"sep\" is a separator"},
      // Nothing receives these clicks: a submenu's own entry, and an item
      // whose action is not attached yet.
      {"sub", [] {}, "item \"sub\" has no action"},
      {"late", [&] { menu.Add(Item("late")); }, "item \"late\" has no action"},
      {"top", [&] { menu.SetItemHidden("top", true); }, "item \"top\" is hidden"},
      {"box", [&] { menu.SetItemDisabled("box", true); }, "item \"box\" is disabled"},
      {"sub.child", [&] { menu.SetItemHidden("sub", true); }, "item \"sub.child\" is hidden"},
  };
  for (const auto& c : cases) {
    c.setup();
    auto s = menu.Click(c.id);
    ASSERT_FALSE(s.has_value()) << c.id;
    EXPECT_EQ(s.error().message(), c.error);
  }
  EXPECT_EQ(clicks, 2);
}

TEST(HeadlessMenu, ChangesRunOnTheLoopThreadAndStopAtQuit) {
  HeadlessMenu menu;
  std::promise<std::thread::id> ready_thread;
  std::atomic<bool> exited{false};
  std::thread::id loop_id;
  std::thread loop([&] {
    loop_id = std::this_thread::get_id();
    menu.Run(
        [&] {
          Fill(menu);
          ready_thread.set_value(std::this_thread::get_id());
        },
        [&] { exited = true; });
  });
  const std::thread::id ready_id = ready_thread.get_future().get();
  EXPECT_NE(ready_id, std::this_thread::get_id());
  // The change is applied (by the loop) before the call returns.
  menu.SetItemTitle("top", "Top");
  menu.SetItemChecked("box", true);
  EXPECT_EQ(menu.Item("top")->title, "Top");
  EXPECT_TRUE(menu.Item("box")->checked);
  auto snap = menu.Snapshot();
  ASSERT_EQ(snap["items"].size(), 5u);
  EXPECT_EQ(snap["items"][3]["kind"], "separator");
  EXPECT_EQ(snap["items"][2]["parent"], "sub");

  menu.Quit();
  menu.Quit();
  loop.join();
  EXPECT_TRUE(exited.load());
  // The menu has gone: changes return at once without effect.
  menu.SetItemTitle("top", "Later");
  EXPECT_EQ(menu.Item("top")->title, "Top");
  EXPECT_FALSE(menu.Click("top").has_value());
}

using testutil::ConnectUnix;

// Sends `line` (its own line ending included) on `fd` and reads one answer
// line; empty when the write fails or the server closes first.
std::string AnswerOn(int fd, const std::string& line) {
  if (!base::WriteAll(fd, line)) return "";
  std::string answer;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') answer += c;
  return answer;
}

// One request line and its answer line over a new connection.
std::string Ask(const std::string& path, const std::string& line) {
  base::UniqueFd fd = ConnectUnix(path);
  if (!fd.valid()) return "(no connection)";
  return AnswerOn(fd.get(), line);
}

class MenuSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Fill(menu_);
    menu_.OnClick("top", [this]() -> base::Status {
      ++clicks_;
      return {};
    });
    menu_.OnClick("box", [] { return base::Status(base::Unexpected(base::Error("no way"))); });
    path_ = dir_.Join("tray.sock");
    ASSERT_TRUE(socket_.Start(path_).has_value());
  }
  testutil::TempDir dir_;
  HeadlessMenu menu_;
  MenuSocket socket_{menu_};
  std::string path_;
  std::atomic<int> clicks_{0};
};

TEST_F(MenuSocketTest, AnswersMenuAndClicks) {
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto snap = base::json::Parse(Ask(path_, "{\"op\":\"menu\"}\n"));
  ASSERT_TRUE(snap.has_value());
  EXPECT_EQ(base::json::Dump(*snap), base::json::Dump(menu_.Snapshot()));

  const struct {
    std::string line, answer;
  } cases[] = {
      {R"({"op":"click","id":"top"})"
       "\n",
       R"({"ok":true})"},
      {R"({"op":"click","id":"sep"})"
       "\n",
       R"({"error":"item \"sep\" is a separator"})"},
      {R"({"op":"click","id":"sub"})"
       "\n",
       R"({"error":"item \"sub\" has no action"})"},
      // An action that failed at once.
      {R"({"op":"click","id":"box"})"
       "\n",
       R"({"error":"no way"})"},
      {R"({"op":"click","id":"gone"})"
       "\r\n",
       R"({"error":"unknown item \"gone\""})"},
      {R"({"op":"click"})"
       "\n",
       R"({"error":"click needs a text \"id\""})"},
      {R"({"op":"fly"})"
       "\n",
       R"({"error":"unknown op \"fly\""})"},
      {"[1]\n", R"({"error":"a request is an object with a text \"op\""})"},
      {std::string(5000, 'x') + "\n", R"({"error":"line longer than 4096 bytes"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Ask(path_, c.line), c.answer) << c.line.substr(0, 40);
  EXPECT_TRUE(Ask(path_, "{nope\n").starts_with(R"({"error":"bad JSON: )"));
  EXPECT_EQ(clicks_.load(), 1);
}

TEST_F(MenuSocketTest, ALongLineIsSkippedAndTheConnectionGoesOn) {
  base::UniqueFd fd = ConnectUnix(path_);
  ASSERT_TRUE(fd.valid());
  // Sent in pieces, as a slow writer would.
  ASSERT_TRUE(base::WriteAll(fd.get(), std::string(3000, 'x')).has_value());
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(
      base::WriteAll(fd.get(), std::string(3000, 'y') + "}\n{\"op\":\"click\",\"id\":\"top\"}\n")
          .has_value());
  std::string answers;
  char c;
  while (std::count(answers.begin(), answers.end(), '\n') < 2 && read(fd.get(), &c, 1) == 1)
    answers += c;
  EXPECT_EQ(answers, "{\"error\":\"line longer than 4096 bytes\"}\n{\"ok\":true}\n");
}

// Whether the server closed the connection within `limit`.
bool ClosedWithin(int fd, std::chrono::milliseconds limit) {
  pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char c;
  return read(fd, &c, 1) == 0;
}

// A socket with an idle time no test run reaches, so that only the room
// rule acts, and its sixteen places taken.
class FullMenuSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    Fill(menu_);
    ASSERT_TRUE(sock_.Start(path_).has_value());
  }
  // Sixteen connections, each set up by `hold` once it is open.
  void TakeEveryPlace(const std::function<void(int fd)>& hold) {
    for (int i = 0; i < 16; ++i) {
      conns_.push_back(ConnectUnix(path_));
      ASSERT_TRUE(conns_.back().valid());
      hold(conns_.back().get());
    }
  }
  testutil::TempDir dir_;
  HeadlessMenu menu_;
  MenuSocket sock_{menu_, std::chrono::hours(1)};
  const std::string path_ = dir_.Join("tray.sock");
  std::vector<base::UniqueFd> conns_;
};

// Sixteen silent connections do not lock the owner out: the one idle the
// longest makes room for a new one.
TEST_F(FullMenuSocket, IdleConnectionsNeverLockTheOwnerOut) {
  // Answered: it was accepted, and is idle from now on.
  TakeEveryPlace([](int fd) {
    ASSERT_EQ(AnswerOn(fd, R"({"op":"menu"})"
                           "\n")
                  .substr(0, 1),
              "{");
  });
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(Ask(path_, R"({"op":"menu"})"
                       "\n")
                .substr(0, 1),
            "{");
  EXPECT_TRUE(ClosedWithin(conns_.front().get(), 30s)) << "the oldest idle one went";
  EXPECT_EQ(AnswerOn(conns_.back().get(), R"({"op":"menu"})"
                                          "\n")
                .substr(0, 1),
            "{")
      << "the newest stays";
}

// A menu served with a given idle time, and one connection to it (invalid
// when the socket did not start).
struct OneConnection {
  explicit OneConnection(std::chrono::milliseconds idle) : sock(menu, idle) {
    Fill(menu);
    if (sock.Start(dir.Join("tray.sock"))) fd = ConnectUnix(dir.Join("tray.sock"));
  }
  testutil::TempDir dir;
  HeadlessMenu menu;
  MenuSocket sock;
  base::UniqueFd fd;
};

// A connection that says nothing for the idle time is closed.
TEST(MenuSocket, DropsAnIdleConnection) {
  OneConnection one(200ms);
  ASSERT_TRUE(one.fd.valid());
  ASSERT_EQ(AnswerOn(one.fd.get(), "{\"op\":\"menu\"}\n").substr(0, 1), "{");
  EXPECT_TRUE(ClosedWithin(one.fd.get(), 30s));
}

// Asks for the menu on `fd` until the server holds more answers than a
// socket buffers, and reads none of them; returns once the server has
// read every request (none is left in the socket).
void LeaveAnswersUnread(int fd, const HeadlessMenu& menu) {
  const size_t answer = base::json::Dump(menu.Snapshot()).size() + 1;
  std::string requests;
  for (size_t sent = 0; sent < (2u << 20); sent += answer) requests += "{\"op\":\"menu\"}\n";
  ASSERT_TRUE(base::WriteAll(fd, requests).has_value());
  ASSERT_TRUE(testutil::Eventually([&] {
    int unread = 0;
    return ioctl(fd, SIOCOUTQ, &unread) == 0 && unread == 0;
  }));
}

// Sends `line` on a connection again and again, reading nothing, until
// the server closes it. Between two sends it waits for that hang-up (up to
// a few milliseconds, so that the lines keep coming), and a send that fails
// is the hang-up too.
class KeepSending {
 public:
  KeepSending(int fd, std::string line)
      : thread_([this, fd, line = std::move(line)](std::stop_token stop) {
          while (!stop.stop_requested()) {
            if (send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
                errno != EAGAIN && errno != EINTR) {
              closed_ = true;
              return;
            }
            pollfd p = {fd, POLLRDHUP, 0};
            if (poll(&p, 1, 10) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
              closed_ = true;
              return;
            }
          }
        }) {}
  bool closed() const { return closed_; }

 private:
  std::atomic<bool> closed_{false};
  std::jthread thread_;
};

// Sixteen connections that ask without reading their answers do not lock
// the owner out: the one stalled the longest makes room, answers pending
// or not.
TEST_F(FullMenuSocket, UnreadAnswersNeverLockTheOwnerOut) {
  TakeEveryPlace([this](int fd) { LeaveAnswersUnread(fd, menu_); });
  ASSERT_FALSE(HasFatalFailure());
  const std::string answer = Ask(path_, "{\"op\":\"menu\"}\n");
  EXPECT_TRUE(answer.starts_with(R"({"icon_bytes":)")) << answer;
}

// A connection that only holds its place goes after the idle time, however
// often it sends: blank lines ask nothing, and requests whose answers stay
// unread are of no use to anyone.
TEST(MenuSocket, DropsAConnectionThatOnlyHoldsItsPlace) {
  const struct {
    const char* name;
    bool answers_unread;
    std::string line;
  } cases[] = {
      {"blank lines", false, "\n"},
      {"blank lines with answers unread", true, " \r\n"},
      {"requests with answers unread", true, "{\"op\":\"fly\"}\n"},
  };
  for (const auto& c : cases) {
    OneConnection one(300ms);
    ASSERT_TRUE(one.fd.valid());
    if (c.answers_unread) LeaveAnswersUnread(one.fd.get(), one.menu);
    KeepSending sender(one.fd.get(), c.line);
    EXPECT_TRUE(testutil::Eventually([&] { return sender.closed(); })) << c.name;
  }
}

TEST_F(MenuSocketTest, StaleSocketReplacedAndRemovedAtStop) {
  socket_.Stop();
  EXPECT_FALSE(std::filesystem::exists(path_));
  // A socket file left by a daemon that was killed.
  {
    base::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    ASSERT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  MenuSocket again(menu_);
  ASSERT_TRUE(again.Start(path_).has_value());
  EXPECT_EQ(Ask(path_, "{\"op\":\"click\",\"id\":\"top\"}\n"), R"({"ok":true})");
  again.Stop();
  // Anything else at the path is not ours to remove.
  testutil::WriteFileOrDie(path_, "a file");
  MenuSocket third(menu_);
  EXPECT_FALSE(third.Start(path_).has_value());
  EXPECT_EQ(testutil::ReadFileOrEmpty(path_), "a file");
}

TEST(MenuSocket, RefusesAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // A folder and socket the other user may reach, so that only the peer
  // check stands in its way.
  char tmpl[] = "/tmp/vellicor-menusock-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  HeadlessMenu menu;
  Fill(menu);
  menu.OnClick("top", [] { return base::Status(); });
  MenuSocket sock(menu);
  const std::string path = dir + "/tray.sock";
  ASSERT_TRUE(sock.Start(path).has_value());
  ASSERT_EQ(chmod(path.c_str(), 0666), 0);
  testutil::LogCapture log;
  const std::string verdict = testutil::RunAsNobody([&] {
    const std::string answer = Ask(path, "{\"op\":\"menu\"}\n");
    // The server may close before the request is even written.
    return answer.empty() ? std::string("closed") : answer;
  });
  EXPECT_EQ(verdict, "closed");
  EXPECT_TRUE(log.WaitFor("tray: control socket: refused a connection from uid 65534"));
  // The owner is still served.
  EXPECT_EQ(Ask(path, "{\"op\":\"click\",\"id\":\"top\"}\n"), R"({"ok":true})");
  sock.Stop();
  rmdir(dir.c_str());
}

}  // namespace
}  // namespace vellicor::platform
