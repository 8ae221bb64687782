/*
 * Drives the fake server over real loopback sockets with hand-written HTTP/1.1 text, so that exact
 * bytes on the wire are under test. Each test starts its own server, scripts answers before it
 * sends anything, then checks both the reply text and what the server recorded. Tests of held
 * answers first wait until the server reports the hold, and only then release it, drop the client
 * or destroy the server. Without that wait the event could come before the request had arrived.
 */
#include "internal/fakebackend/fakebackend.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <future>

#include "internal/base/files.h"
#include "internal/testutil/testutil.h"

namespace vellicor::fakebackend {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<Server> StartServer() {
  auto s = Server::Start();
  EXPECT_TRUE(s.has_value()) << s.error().message();
  return s ? std::move(*s) : nullptr;
}

// Sends raw bytes on a new connection and reads until the server closes it.
std::string Exchange(int port, const std::string& bytes) {
  const base::UniqueFd fd = testutil::ConnectLoopback(port);
  if (!fd.valid()) return "connect failed";
  // The sending side stays open afterwards, so the read loop ends only when the server closes. A
  // request sent through here therefore needs "Connection: close" or some other cause for the
  // server to hang up.
  send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = recv(fd.get(), buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(FakeBackend, RecordsRequestsAndAnswersFromTheScript) {
  auto server = StartServer();
  server->On("POST", "/a%2Fb", JSONReply(201, R"({"ok":true})"));
  server->Once("POST", "/a%2Fb", JSONReply(500, "first"));
  server->Once("POST", "/a%2Fb", JSONReply(502, "second"));

  // Two requests on one connection (the first chunked), then one that asks
  // to close.
  const std::string req1 =
      "POST /a%2Fb?x=1%20 HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nX-Case: A\r\n\r\n"
      "3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\n\r\n";
  const std::string req2 = "POST /a%2Fb HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nfg";
  const std::string req3 =
      "POST /a%2Fb HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  // All three requests go out in one write, so the server must find where each one ends. The
  // answers have to come back as 500, 502, 201: both one-shots in order, then the standing one.
  const std::string out = Exchange(server->port(), req1 + req2 + req3);
  EXPECT_NE(out.find("HTTP/1.1 500 "), std::string::npos) << out;
  EXPECT_NE(out.find("HTTP/1.1 502 "), std::string::npos) << out;
  EXPECT_NE(out.find("HTTP/1.1 201 "), std::string::npos) << out;
  EXPECT_LT(out.find("500"), out.find("502"));
  EXPECT_LT(out.find("502"), out.find("201"));
  EXPECT_NE(out.find("Content-Type: application/json"), std::string::npos);

  const auto got = server->Requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/a%2Fb?x=1%20");
  EXPECT_EQ(got[0].path, "/a%2Fb");
  EXPECT_EQ(got[0].query, "x=1%20");
  // Chunks of 3 and 2 bytes join to "abcde"; sizes and the ";ext=1" extension are dropped.
  EXPECT_EQ(got[0].body, "abcde");
  EXPECT_EQ(got[0].Header("x-case"), "A");
  EXPECT_EQ(got[1].body, "fg");
  EXPECT_EQ(got[1].remote_port, got[0].remote_port);
  EXPECT_EQ(server->Connections(), 1);
}

TEST(FakeBackend, UnscriptedRequestsGet404) {
  auto server = StartServer();
  const std::string out =
      Exchange(server->port(), "GET /nothing HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(out.rfind("HTTP/1.1 404 ", 0), 0u) << out;
}

TEST(FakeBackend, HeldAnswerWaitsForRelease) {
  auto server = StartServer();
  Reply hang;
  hang.hang = true;
  hang.body = "late";
  server->On("GET", "/hold", hang);
  auto reply = std::async(std::launch::async, [&] {
    return Exchange(server->port(), "GET /hold HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  });
  ASSERT_TRUE(server->WaitForHeld(1));
  // A timeout here proves that the client is still waiting, so nothing has ended the exchange
  // before Release.
  EXPECT_EQ(reply.wait_for(50ms), std::future_status::timeout);
  server->Release();
  const std::string out = reply.get();
  EXPECT_NE(out.find("\r\n\r\nlate"), std::string::npos) << out;
  EXPECT_TRUE(server->WaitForNoneHeld());
}

TEST(FakeBackend, HeldAnswerEndsWhenTheClientLeaves) {
  auto server = StartServer();
  Reply hang;
  hang.hang = true;
  server->On("GET", "/hold", hang);
  // The test keeps the descriptor itself because Exchange would block until the server closes.
  base::UniqueFd fd = testutil::ConnectLoopback(server->port());
  ASSERT_TRUE(fd.valid());
  const std::string req = "GET /hold HTTP/1.1\r\nHost: h\r\n\r\n";
  send(fd.get(), req.data(), req.size(), MSG_NOSIGNAL);
  ASSERT_TRUE(server->WaitForHeld(1));
  fd.Reset();
  EXPECT_TRUE(server->WaitForNoneHeld());
}

TEST(FakeBackend, StopEndsHeldAnswers) {
  auto server = StartServer();
  Reply hang;
  hang.hang = true;
  server->On("GET", "/hold", hang);
  // The port is copied because the server is destroyed while this task may still be running.
  auto reply = std::async(std::launch::async, [port = server->port()] {
    return Exchange(port, "GET /hold HTTP/1.1\r\nHost: h\r\n\r\n");
  });
  ASSERT_TRUE(server->WaitForHeld(1));
  server.reset();  // must not wait for a release
  // Empty means closed without a byte; a failed connect would give "connect failed" instead.
  EXPECT_EQ(reply.get(), "");
}

}  // namespace
}  // namespace vellicor::fakebackend
