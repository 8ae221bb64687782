#include "internal/api/httpserver.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/api/client_testutil.h"
#include "internal/api/server.h"
#include "internal/base/text.h"
#include "internal/testutil/testutil.h"

namespace vellicor::api {
namespace {

using testing::Conn;
using testing::Exchange;
using testing::RawResponse;
using testing::Req;

// An HttpServer on a free loopback port with a few plain handlers:
// "/slow" waits until Release, "/small" takes bodies up to 16 bytes, "/big"
// and "/slow" up to 8 MiB, every other path echoes what it got.
class HttpServerTest : public ::testing::Test {
 protected:
  void Start(ServerOptions options = {}) {
    auto l = Listener::ListenAnyPort("127.0.0.1");
    ASSERT_TRUE(l.has_value()) << l.error().message();
    port_ = l->port();
    server_ = std::make_unique<HttpServer>(
        options, [this](Request& r) { return Handle(r); },
        [](std::string_view, std::string_view target) -> uint64_t {
          if (base::HasPrefix(target, "/small")) return 16;
          if (base::HasPrefix(target, "/big") || base::HasPrefix(target, "/slow")) return 8 << 20;
          return kDefaultBodyLimit;
        },
        &AcceptPeer);
    serve_ = std::thread(
        [this, l = std::move(*l)]() mutable { served_ = server_->Serve(std::move(l)); });
  }

  void TearDown() override {
    Release();
    if (server_) server_->Shutdown();
    if (serve_.joinable()) serve_.join();
    server_.reset();
  }

  Response Handle(const Request& r) {
    if (r.path == "/slow") {
      std::unique_lock<std::mutex> lock(mu_);
      ++slow_waiting_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
      return JSONResponse(200, "\"slow\"");
    }
    if (r.path == "/shared") {
      Response res;
      res.SetHeader("Content-Type", "application/json");
      res.shared_body = shared_;
      return res;
    }
    return JSONResponse(200, fmt::format(R"({{"method":"{}","path":"{}","body":{}}})", r.method,
                                         r.path, r.body.size()));
  }

  void AwaitSlow(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(10), [&] { return slow_waiting_ >= n; }));
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

  int port_ = 0;
  std::shared_ptr<const std::string> shared_ =
      std::make_shared<const std::string>(std::string(100000, 'x') + "\n");
  std::unique_ptr<HttpServer> server_;
  std::thread serve_;
  base::Status served_;
  std::mutex mu_;
  std::condition_variable cv_;
  int slow_waiting_ = 0;
  bool released_ = false;
};

TEST_F(HttpServerTest, KeepsConnectionsAliveAndAnswersHeadWithoutBody) {
  Start();
  Conn c(port_);
  ASSERT_TRUE(c.ok());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.Send(Req("POST", "/echo?x=1", "hello")));
    RawResponse res = c.Read();
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "{\"method\":\"POST\",\"path\":\"/echo\",\"body\":5}\n");
    EXPECT_EQ(res.Header("Content-Type"), "application/json");
  }
  ASSERT_TRUE(c.Send(Req("HEAD", "/echo")));
  RawResponse head = c.Read(/*head=*/true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), "42");
  EXPECT_EQ(head.body, "");
  ASSERT_TRUE(c.Send(Req("GET", "/echo", "", "Connection: close\r\n")));
  EXPECT_EQ(c.Read().status, 200);
  EXPECT_TRUE(c.ClosedByPeer());
}

// A body shared with a cache goes out whole, as often as asked, and the
// cache's text is left as it was.
TEST_F(HttpServerTest, SendsASharedBodyWithoutTakingIt) {
  Start();
  Conn c(port_);
  ASSERT_TRUE(c.ok());
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(c.Send(Req("GET", "/shared")));
    RawResponse res = c.Read();
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.Header("Content-Type"), "application/json");
    EXPECT_EQ(res.body, *shared_);
  }
  ASSERT_TRUE(c.Send(Req("HEAD", "/shared")));
  RawResponse head = c.Read(/*head=*/true);
  EXPECT_EQ(head.Header("Content-Length"), "100001");
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(shared_->size(), 100001u);
}

TEST_F(HttpServerTest, RefusesOversizedAndMalformedRequestsWithADetail) {
  Start();
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string detail_prefix;
  };
  const Case cases[] = {
      {"declared body too large", Req("POST", "/small", std::string(17, 'x')), 413,
       "request body exceeds the limit of 16 bytes"},
      {"chunked body too large",
       "POST /small HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
       "a\r\n0123456789\r\na\r\n0123456789\r\n0\r\n\r\n",
       413, "request body exceeds the limit of 16 bytes"},
      {"default limit",
       "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: " +
           std::to_string(kDefaultBodyLimit + 1) + "\r\n\r\n",
       413, "request body exceeds the limit of 1048576 bytes"},
      {"garbage", "GARBAGE\r\n\r\n", 400, "malformed request: "},
      {"bad length", "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: abc\r\n\r\n", 400,
       "malformed request: "},
      {"absolute target", "GET http://127.0.0.1/echo HTTP/1.1\r\nHost: a\r\n\r\n", 400,
       "malformed request: the target must be an absolute path"},
      {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: a\r\n\r\n", 400,
       "malformed request: invalid escape in the path"},
      {"huge head",
       "GET /echo HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(70000, 'b') + "\r\n\r\n", 431,
       "request header fields too large"},
  };
  for (const Case& c : cases) {
    Conn conn(port_);
    ASSERT_TRUE(conn.ok());
    conn.Send(c.request);
    RawResponse res = conn.Read();
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_TRUE(base::HasPrefix(res.body, "{\"detail\":\"" + c.detail_prefix))
        << c.name << ": " << res.body;
    EXPECT_TRUE(conn.ClosedByPeer()) << c.name;
  }
  // The server still serves, "OPTIONS *" included.
  EXPECT_EQ(Exchange(port_, Req("GET", "/echo")).status, 200);
  EXPECT_EQ(Exchange(port_, "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n").status, 200);
  EXPECT_EQ(Exchange(port_, Req("POST", "/small", std::string(16, 'x'))).status, 200);
}

TEST_F(HttpServerTest, ReadsHeadsAndBodiesUnderTimeouts) {
  ServerOptions o;
  o.head_timeout = std::chrono::milliseconds(200);
  o.body_timeout = std::chrono::milliseconds(200);
  Start(o);
  Conn idle(port_);
  Conn partial_head(port_);
  Conn partial_body(port_);
  ASSERT_TRUE(partial_head.Send("GET /echo HTTP/1.1\r\nHost: 127"));
  ASSERT_TRUE(partial_body.Send("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc"));
  EXPECT_TRUE(idle.ClosedByPeer(std::chrono::seconds(5)));
  EXPECT_TRUE(partial_head.ClosedByPeer(std::chrono::seconds(5)));
  EXPECT_TRUE(partial_body.ClosedByPeer(std::chrono::seconds(5)));
}

TEST_F(HttpServerTest, AnswersExpectContinueBeforeTheBody) {
  Start();
  Conn c(port_);
  ASSERT_TRUE(c.Send(
      "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  RawResponse cont = c.Read();
  EXPECT_EQ(cont.status, 100);
  ASSERT_TRUE(c.Send("abcd"));
  RawResponse res = c.Read();
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"method\":\"POST\",\"path\":\"/echo\",\"body\":4}\n");
}

TEST_F(HttpServerTest, SlowHandlersDoNotStallOtherConnections) {
  Start();
  Conn slow1(port_), slow2(port_);
  ASSERT_TRUE(slow1.Send(Req("GET", "/slow")));
  ASSERT_TRUE(slow2.Send(Req("GET", "/slow")));
  AwaitSlow(2);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Exchange(port_, Req("GET", "/echo")).status, 200);
  Release();
  EXPECT_EQ(slow1.Read().body, "\"slow\"\n");
  EXPECT_EQ(slow2.Read().body, "\"slow\"\n");
}

TEST_F(HttpServerTest, ShutdownClosesEveryConnectionAtOnce) {
  Start();
  Conn idle(port_);
  Conn busy(port_);
  ASSERT_TRUE(idle.Send(Req("GET", "/echo")));
  ASSERT_EQ(idle.Read().status, 200);
  ASSERT_TRUE(busy.Send(Req("GET", "/slow")));
  AwaitSlow(1);
  server_->Shutdown();
  serve_.join();
  ASSERT_FALSE(served_.has_value());
  EXPECT_TRUE(served_.error().Is(ErrServerClosed));
  EXPECT_TRUE(idle.ClosedByPeer());
  EXPECT_TRUE(busy.ClosedByPeer());
  EXPECT_FALSE(Conn(port_).ok());  // the listener is gone
  Release();
  server_->WaitForHandlers();
}

// A chunked body on a route that allows more than 1 MiB may be large, so it
// takes a place for a large body from its head on; this one is complete at
// once.
std::string ChunkedPost(std::string_view target) {
  return fmt::format(
      "POST {} HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
      target);
}

// The head of a body above 1 MiB whose client waits for "100 Continue".
std::string LargeHeadExpectingContinue(std::string_view target, size_t length) {
  return fmt::format(
      "POST {} HTTP/1.1\r\nHost: a\r\nContent-Length: {}\r\nExpect: 100-continue\r\n\r\n", target,
      length);
}

// Two handlers that hold large bodies keep a third large body waiting,
// unread (no "100 Continue" goes out), until one returns; then it is read
// and served. Places come back when handlers return and when a connection
// ends in the middle of its body.
TEST_F(HttpServerTest, LargeBodiesWaitForOneOfTwoPlaces) {
  Start();
  Conn held1(port_), held2(port_);
  ASSERT_TRUE(held1.Send(ChunkedPost("/slow")));
  ASSERT_TRUE(held2.Send(ChunkedPost("/slow")));
  AwaitSlow(2);
  EXPECT_EQ(server_->LargeBodies().held, 2u);

  constexpr size_t kLength = 2 << 20;
  Conn waiting(port_);
  ASSERT_TRUE(waiting.Send(LargeHeadExpectingContinue("/big", kLength)));
  ASSERT_TRUE(testutil::Eventually([&] { return server_->LargeBodies().waiting == 1; }));
  // Small bodies need no place.
  EXPECT_EQ(Exchange(port_, Req("POST", "/big", std::string(1000, 'x'))).status, 200);
  EXPECT_EQ(server_->LargeBodies().held, 2u);

  Release();
  EXPECT_EQ(waiting.Read().status, 100);
  ASSERT_TRUE(waiting.Send(std::string(kLength, 'x')));
  RawResponse res = waiting.Read();
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body,
            fmt::format("{{\"method\":\"POST\",\"path\":\"/big\",\"body\":{}}}\n", kLength));
  EXPECT_EQ(held1.Read().status, 200);
  EXPECT_EQ(held2.Read().status, 200);
  ASSERT_TRUE(testutil::Eventually([&] { return server_->LargeBodies().held == 0; }));

  {
    Conn gone(port_);
    ASSERT_TRUE(
        gone.Send("POST /big HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "3\r\nabc\r\n"));
    ASSERT_TRUE(testutil::Eventually([&] { return server_->LargeBodies().held == 1; }));
  }
  EXPECT_TRUE(testutil::Eventually([&] { return server_->LargeBodies().held == 0; }));
}

// A large body that finds no place before its body time-out is answered
// 503 unread, and its connection closes; the places are still there for
// later bodies once their handlers return.
TEST_F(HttpServerTest, AnswersBusyWhenNoPlaceForALargeBodyComesInTime) {
  ServerOptions o;
  o.body_timeout = std::chrono::milliseconds(200);
  Start(o);
  Conn held1(port_), held2(port_);
  ASSERT_TRUE(held1.Send(ChunkedPost("/slow")));
  ASSERT_TRUE(held2.Send(ChunkedPost("/slow")));
  AwaitSlow(2);

  Conn refused(port_);
  ASSERT_TRUE(refused.Send(LargeHeadExpectingContinue("/big", 2 << 20)));
  RawResponse busy = refused.Read(false, std::chrono::seconds(30));
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, "{\"detail\":\"server busy\"}\n");
  EXPECT_TRUE(refused.ClosedByPeer());

  Release();
  EXPECT_EQ(held1.Read().status, 200);
  EXPECT_EQ(held2.Read().status, 200);
  EXPECT_EQ(Exchange(port_, ChunkedPost("/big")).status, 200);
}

TEST(Listener, RefusesPortsOutOfRange) {
  for (int port : {0, -1, 65536, 70000}) {
    auto l = Listener::Listen("127.0.0.1", port);
    ASSERT_FALSE(l.has_value()) << port;
    EXPECT_EQ(l.error().message(), fmt::format("port {} out of range", port));
  }
  auto a = Listener::ListenAnyPort("127.0.0.1");
  ASSERT_TRUE(a.has_value());
  auto b = Listener::Listen("127.0.0.1", a->port());
  ASSERT_FALSE(b.has_value());
  EXPECT_TRUE(base::HasPrefix(b.error().message(),
                              fmt::format("listen tcp 127.0.0.1:{}: bind: ", a->port())))
      << b.error().message();
}

// A connection from another user is closed before anything is read, with
// one log line; the job routes would otherwise run commands for anyone. A
// flood of them still writes one line a minute, so that another user
// cannot grow the owner's log without bound.
TEST_F(HttpServerTest, RefusesConnectionsOfOtherUsers) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  Start();
  testutil::LogCapture log;
  int result[2];
  ASSERT_EQ(pipe(result), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(result[0]);
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    Conn c(port_);
    // The answer the other user got: 'A' an HTTP answer, 'C' a closed
    // connection, 'N' no connection at all.
    char verdict = 'N';
    if (c.ok()) {
      c.Send(Req("GET", "/echo"));
      verdict = c.Read().status != 0 ? 'A' : 'C';
    }
    for (int i = 0; i < 200 && verdict == 'C'; ++i) {
      Conn again(port_);
      if (again.ok()) {
        again.Send(Req("GET", "/echo"));
        if (again.Read().status != 0) verdict = 'A';
      }
    }
    [[maybe_unused]] ssize_t n = write(result[1], &verdict, 1);
    _exit(0);
  }
  close(result[1]);
  char verdict = '?';
  ASSERT_EQ(read(result[0], &verdict, 1), 1);
  close(result[0]);
  waitpid(pid, nullptr, 0);
  EXPECT_EQ(verdict, 'C');
  int refused = 0;
  for (const auto& line : log.Matching("api: refused connection from 127.0.0.1:")) {
    if (line.find("uid 65534") != std::string::npos) ++refused;
  }
  EXPECT_EQ(refused, 1);
  // This user is still served.
  EXPECT_EQ(Exchange(port_, Req("GET", "/echo")).status, 200);
}

}  // namespace
}  // namespace vellicor::api
