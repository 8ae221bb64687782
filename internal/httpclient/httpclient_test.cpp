#include "internal/httpclient/httpclient.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "internal/base/text.h"
#include "internal/fakebackend/fakebackend.h"
#include "internal/testutil/testutil.h"

namespace vellicor::httpclient {
namespace {

using namespace std::chrono_literals;
using base::Context;
using fakebackend::Reply;

std::unique_ptr<fakebackend::Server> StartServer() {
  auto s = fakebackend::Server::Start();
  EXPECT_TRUE(s.has_value()) << s.error().message();
  return s ? std::move(*s) : nullptr;
}

Request Get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

Reply Text(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Reply Redirect(int status, std::string location) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

TEST(HttpClient, GetAnswerAndWhatIsSent) {
  auto server = StartServer();
  Reply reply = Text(200, "hello");
  reply.headers.emplace_back("X-Multi", "a");
  reply.headers.emplace_back("x-multi", "b");
  server->On("GET", "/a/b%2Fc", reply);

  Request req = Get(server->URL() + "/a/b%2Fc?x=1&y=%20");
  req.headers.Add("X-Test", "yes");
  auto resp = DefaultClient().Do(Context::Background(), req);
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "hello");
  EXPECT_FALSE(resp->truncated);
  EXPECT_EQ(resp->final_url, req.url);
  EXPECT_EQ(resp->headers.Get("CONTENT-LENGTH"), "5");
  EXPECT_EQ(resp->headers.Values("X-Multi"), (std::vector<std::string>{"a", "b"}));

  const auto got = server->Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].path, "/a/b%2Fc");
  EXPECT_EQ(got[0].query, "x=1&y=%20");
  EXPECT_EQ(got[0].Header("X-Test"), "yes");
  EXPECT_TRUE(got[0].body.empty());
  for (const char* absent : {"Content-Type", "Content-Length", "Expect", "Accept",
                             "Transfer-Encoding", "Proxy-Connection"}) {
    EXPECT_FALSE(got[0].Header(absent).has_value()) << absent;
  }
}

TEST(HttpClient, MethodsAndBodies) {
  auto server = StartServer();
  const std::string big(2 << 20, 'x');  // large enough for curl's Expect: 100-continue
  struct Case {
    std::string method;
    std::optional<std::string> body;
    std::optional<std::string> content_type;  // set by the caller
    std::optional<std::string> want_type;     // seen by the server
  };
  const std::vector<Case> cases = {
      {"POST", R"({"a":1})", "application/json", "application/json"},
      {"POST", "raw", std::nullopt, std::nullopt},
      {"POST", std::nullopt, "application/json", std::nullopt},
      {"POST", "", std::nullopt, std::nullopt},
      {"POST", big, "application/octet-stream", "application/octet-stream"},
      {"PUT", "put-body", "text/plain", "text/plain"},
      {"PATCH", "{}", "application/json", "application/json"},
      {"DELETE", std::nullopt, std::nullopt, std::nullopt},
      {"GET", "get-with-body", std::nullopt, std::nullopt},
      {"OPTIONS", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + (c.body ? std::to_string(c.body->size()) : "no body"));
    server->On(c.method, "/m", Text(201, "ok"));
    const size_t before = server->RequestCount();
    Request req = Get(server->URL() + "/m");
    req.method = c.method;
    req.body = c.body;
    if (c.content_type) req.headers.Set("Content-Type", *c.content_type);
    auto resp = DefaultClient().Do(Context::Background(), req);
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    EXPECT_EQ(resp->status, 201);
    const auto got = server->Requests();
    ASSERT_EQ(got.size(), before + 1);
    const auto& r = got.back();
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.body, c.body.value_or(""));
    EXPECT_EQ(r.Header("Content-Type"), c.want_type);
    EXPECT_FALSE(r.Header("Expect").has_value());
    if (c.body) {
      EXPECT_EQ(r.Header("Content-Length"), std::to_string(c.body->size()));
    }
  }
}

TEST(HttpClient, HeadReadsNoBody) {
  auto server = StartServer();
  server->On("HEAD", "/h", Text(200, std::string(5000, 'b')));
  Request req = Get(server->URL() + "/h");
  req.method = "HEAD";
  auto resp = DefaultClient().Do(Context::Background(), req);
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->headers.Get("Content-Length"), "5000");
  EXPECT_TRUE(resp->body.empty());
}

TEST(HttpClient, InvalidRequestsAreRefusedBeforeSending) {
  auto server = StartServer();
  const std::string base = server->URL();
  struct Case {
    std::string name;
    Request req;
  };
  std::vector<Case> cases;
  auto add = [&](std::string name, auto edit) {
    Request r = Get(base + "/x");
    edit(r);
    cases.push_back({std::move(name), std::move(r)});
  };
  add("empty method", [](Request& r) { r.method = ""; });
  add("method with space", [](Request& r) { r.method = "GE T"; });
  add("method with newline", [](Request& r) { r.method = "GET\r\nX: y"; });
  add("method with slash", [](Request& r) { r.method = "GET/"; });
  add("empty URL", [](Request& r) { r.url = ""; });
  add("relative URL", [](Request& r) { r.url = "/x"; });
  add("no host", [](Request& r) { r.url = "http:///x"; });
  add("no authority", [](Request& r) { r.url = "http://"; });
  add("scheme only", [](Request& r) { r.url = "http:x"; });
  add("ftp scheme", [](Request& r) { r.url = "ftp://127.0.0.1/x"; });
  add("file scheme", [](Request& r) { r.url = "file:///etc/passwd"; });
  add("space in URL", [&](Request& r) { r.url = base + "/a b"; });
  add("bad port", [](Request& r) { r.url = "http://127.0.0.1:99999/"; });
  add("header value with newline",
      [](Request& r) { r.headers.Add("X-Evil", "a\r\nInjected: yes"); });
  add("header name with space", [](Request& r) { r.headers.Add("Bad Name", "v"); });
  add("empty header name", [](Request& r) { r.headers.Add("", "v"); });
  add("HEAD with body", [](Request& r) {
    r.method = "HEAD";
    r.body = "x";
  });
  add("eleven redirects", [](Request& r) { r.policy.max_redirects = 11; });
  add("negative redirects", [](Request& r) { r.policy.max_redirects = -1; });
  add("zero read cap", [](Request& r) { r.policy.max_body_bytes = 0; });
  add("zero time-out", [](Request& r) { r.policy.timeout = 0ms; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = DefaultClient().Do(Context::Background(), c.req);
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(KindOf(resp.error()), ErrorKind::kInvalidRequest) << resp.error().message();
    EXPECT_FALSE(Client::Validate(c.req).has_value());
  }
  EXPECT_EQ(server->RequestCount(), 0u);
  EXPECT_EQ(server->Connections(), 0);
}

TEST(HttpClient, TimeOutEndsAHungRequest) {
  auto server = StartServer();
  Reply hang;
  hang.hang = true;
  server->On("GET", "/slow", hang);
  Request req = Get(server->URL() + "/slow");
  req.policy.timeout = 200ms;
  auto resp = DefaultClient().Do(Context::Background(), req);
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(KindOf(resp.error()), ErrorKind::kTimeout) << resp.error().message();
  EXPECT_TRUE(IsTimeout(resp.error()));
  EXPECT_FALSE(resp.error().Is(base::ErrCanceled));
  // The server saw the client go away.
  EXPECT_TRUE(server->WaitForNoneHeld());
}

TEST(HttpClient, TimeOutCoversRedirectHops) {
  auto server = StartServer();
  Reply slow = Redirect(302, "/next");
  slow.delay = 150ms;
  server->On("GET", "/first", slow);
  Reply slow_next = Text(200, "late");
  slow_next.delay = 150ms;
  server->On("GET", "/next", slow_next);
  Request req = Get(server->URL() + "/first");
  req.policy.max_redirects = 1;
  req.policy.timeout = 200ms;  // each hop fits, both together do not
  auto resp = DefaultClient().Do(Context::Background(), req);
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(IsTimeout(resp.error())) << resp.error().message();
}

TEST(HttpClient, CancelAbortsATransferAtOnce) {
  auto server = StartServer();
  Reply hang;
  hang.hang = true;
  server->On("POST", "/hang", hang);
  Context ctx = Context::Background().WithCancel();
  Request req = Get(server->URL() + "/hang");
  req.method = "POST";
  req.body = "x";
  auto future = std::async(std::launch::async, [&] { return DefaultClient().Do(ctx, req); });
  ASSERT_TRUE(server->WaitForHeld(1));
  ctx.Cancel();
  // The transfer's wait is bounded far above this; only the wake-up on
  // cancel can end it in time.
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  auto resp = future.get();
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(resp.error().Is(base::ErrCanceled)) << resp.error().message();
  EXPECT_EQ(KindOf(resp.error()), ErrorKind::kCanceled);
  EXPECT_FALSE(IsTimeout(resp.error()));
  EXPECT_NE(resp.error().message().find("context canceled"), std::string::npos);
  EXPECT_TRUE(server->WaitForNoneHeld());
}

TEST(HttpClient, ContextDeadlineEndsTheTransfer) {
  auto server = StartServer();
  Reply hang;
  hang.hang = true;
  server->On("GET", "/hang", hang);
  Context ctx = Context::Background().WithTimeout(100ms);
  auto resp = DefaultClient().Do(ctx, Get(server->URL() + "/hang"));
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(resp.error().Is(base::ErrDeadlineExceeded)) << resp.error().message();
  EXPECT_TRUE(IsTimeout(resp.error()));
}

TEST(HttpClient, CancelledContextSendsNothing) {
  auto server = StartServer();
  Context ctx = Context::Background().WithCancel();
  ctx.Cancel();
  auto resp = DefaultClient().Do(ctx, Get(server->URL() + "/x"));
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(resp.error().Is(base::ErrCanceled));
  EXPECT_EQ(server->Connections(), 0);
}

TEST(HttpClient, RedirectLimits) {
  auto server = StartServer();
  // /r/N redirects to /r/N-1; /r/0 answers.
  for (int i = 1; i <= 12; ++i) {
    server->On("GET", "/r/" + std::to_string(i), Redirect(302, "/r/" + std::to_string(i - 1)));
  }
  server->On("GET", "/r/0", Text(200, "end"));
  struct Case {
    int hops;
    int limit;
    bool ok;
  };
  for (const Case c : {Case{0, 0, true}, Case{1, 1, true}, Case{3, 10, true}, Case{10, 10, true},
                       Case{11, 10, false}, Case{2, 1, false}}) {
    SCOPED_TRACE(fmt::format("{} hops, limit {}", c.hops, c.limit));
    Request req = Get(server->URL() + "/r/" + std::to_string(c.hops));
    req.policy.max_redirects = c.limit;
    auto resp = DefaultClient().Do(Context::Background(), req);
    if (c.ok) {
      ASSERT_TRUE(resp.has_value()) << resp.error().message();
      EXPECT_EQ(resp->status, 200);
      EXPECT_EQ(resp->body, "end");
      EXPECT_EQ(resp->final_url, server->URL() + "/r/0");
    } else {
      ASSERT_FALSE(resp.has_value());
      EXPECT_EQ(KindOf(resp.error()), ErrorKind::kTooManyRedirects) << resp.error().message();
    }
  }
  // With no redirects allowed the redirect itself is the answer.
  auto resp = DefaultClient().Do(Context::Background(), Get(server->URL() + "/r/1"));
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->status, 302);
  EXPECT_EQ(resp->headers.Get("location"), "/r/0");
}

TEST(HttpClient, RedirectMethodAndCredentialRules) {
  auto server = StartServer();
  auto other = StartServer();  // another host: "localhost" instead of 127.0.0.1
  const std::string other_url = fmt::format("http://localhost:{}", other->port());
  struct Case {
    int status;
    std::string target;
    std::string want_method;
    bool want_body;
    bool want_auth;
  };
  const std::vector<Case> cases = {
      {301, "/to", "GET", false, true}, {302, "/to", "GET", false, true},
      {303, "/to", "GET", false, true}, {307, "/to", "POST", true, true},
      {308, "/to", "POST", true, true}, {307, other_url + "/to", "POST", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} to {}", c.status, c.target));
    server->On("POST", "/from", Redirect(c.status, c.target));
    for (auto* s : {server.get(), other.get()}) {
      s->On("GET", "/to", Text(200, "got"));
      s->On("POST", "/to", Text(200, "got"));
    }
    fakebackend::Server* dest = c.target[0] == '/' ? server.get() : other.get();
    const size_t before = dest->RequestCount();
    Request req = Get(server->URL() + "/from");
    req.method = "POST";
    req.body = "payload";
    req.headers.Set("Content-Type", "text/plain");
    req.headers.Set("Authorization", "Bearer secret");
    req.policy.max_redirects = 3;
    auto resp = DefaultClient().Do(Context::Background(), req);
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    EXPECT_EQ(resp->body, "got");
    const auto got = dest->Requests();
    ASSERT_GT(got.size(), before);
    const auto& r = got.back();
    EXPECT_EQ(r.path, "/to");
    EXPECT_EQ(r.method, c.want_method);
    EXPECT_EQ(r.body, c.want_body ? "payload" : "");
    EXPECT_EQ(r.Header("Content-Type").has_value(), c.want_body);
    EXPECT_EQ(r.Header("Authorization").has_value(), c.want_auth);
  }
}

TEST(HttpClient, RedirectsOnlyToHTTP) {
  auto server = StartServer();
  server->On("GET", "/ftp", Redirect(302, "ftp://127.0.0.1/x"));
  server->On("GET", "/file", Redirect(302, "file:///etc/passwd"));
  for (const char* path : {"/ftp", "/file"}) {
    Request req = Get(server->URL() + path);
    req.policy.max_redirects = 5;
    auto resp = DefaultClient().Do(Context::Background(), req);
    ASSERT_FALSE(resp.has_value()) << path;
    EXPECT_EQ(KindOf(resp.error()), ErrorKind::kBadRedirect) << resp.error().message();
  }
}

TEST(HttpClient, ProxyVariablesAreIgnored) {
  auto server = StartServer();
  auto proxy = StartServer();
  server->On("GET", "/direct", Text(200, "direct"));
  proxy->On("GET", "/direct", Text(200, "via proxy"));
  testutil::ScopedEnv v1("http_proxy", proxy->URL());
  testutil::ScopedEnv v2("HTTP_PROXY", proxy->URL());
  testutil::ScopedEnv v3("https_proxy", proxy->URL());
  testutil::ScopedEnv v4("ALL_PROXY", proxy->URL());
  testutil::ScopedEnv v5("all_proxy", proxy->URL());
  testutil::ScopedEnv v6("no_proxy", std::nullopt);
  testutil::ScopedEnv v7("NO_PROXY", std::nullopt);
  Client client;
  auto resp = client.Do(Context::Background(), Get(server->URL() + "/direct"));
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->body, "direct");
  EXPECT_EQ(proxy->Connections(), 0);
}

TEST(HttpClient, ConnectionReuseFollowsThePolicy) {
  auto server = StartServer();
  server->On("GET", "/x", Text(200, "x"));
  Client client;
  for (bool reuse : {true, false}) {
    SCOPED_TRACE(reuse ? "reuse" : "no reuse");
    const int conns_before = server->Connections();
    const size_t reqs_before = server->RequestCount();
    for (int i = 0; i < 3; ++i) {
      Request req = Get(server->URL() + "/x");
      req.policy.reuse_connections = reuse;
      auto resp = client.Do(Context::Background(), req);
      ASSERT_TRUE(resp.has_value()) << resp.error().message();
    }
    const auto got = server->Requests();
    ASSERT_EQ(got.size(), reqs_before + 3);
    if (reuse) {
      EXPECT_EQ(got[reqs_before + 1].remote_port, got[reqs_before].remote_port);
      EXPECT_EQ(got[reqs_before + 2].remote_port, got[reqs_before].remote_port);
      EXPECT_EQ(server->Connections() - conns_before, 1);
    } else {
      EXPECT_NE(got[reqs_before + 1].remote_port, got[reqs_before].remote_port);
      EXPECT_EQ(server->Connections() - conns_before, 3);
    }
  }
}

TEST(HttpClient, ReadCap) {
  auto server = StartServer();
  const std::string body(100000, 'z');
  server->On("GET", "/big", Text(200, body));
  struct Case {
    size_t cap;
    bool discard;
    size_t want_size;
    bool want_truncated;
  };
  for (const Case c : {Case{100, false, 100, true}, Case{99999, false, 99999, true},
                       Case{100000, false, 100000, false}, Case{1 << 20, false, 100000, false},
                       Case{100, true, 0, true}, Case{1 << 20, true, 0, false}}) {
    SCOPED_TRACE(fmt::format("cap {} discard {}", c.cap, c.discard));
    Request req = Get(server->URL() + "/big");
    req.policy.max_body_bytes = c.cap;
    req.policy.discard_body = c.discard;
    auto resp = DefaultClient().Do(Context::Background(), req);
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body.size(), c.want_size);
    EXPECT_EQ(resp->truncated, c.want_truncated);
    if (!c.discard) {
      EXPECT_EQ(resp->body, body.substr(0, c.want_size));
    }
  }
}

TEST(HttpClient, TransportFailuresAreClassified) {
  auto server = StartServer();
  Reply reset;
  reset.reset = true;
  server->On("GET", "/reset", reset);
  Reply empty;
  empty.raw = "";
  server->On("GET", "/empty", empty);
  Reply partial;
  partial.raw = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc";
  server->On("GET", "/partial", partial);
  Reply garbage;
  garbage.raw = "this is not HTTP\r\n\r\n";
  server->On("GET", "/garbage", garbage);
  struct Case {
    std::string url;
    ErrorKind want;
    int want_status = 0;  // of an answer that had arrived
  };
  const std::vector<Case> cases = {
      {fmt::format("http://127.0.0.1:{}/", testutil::FreePort()), ErrorKind::kRefused},
      {server->URL() + "/reset", ErrorKind::kReset},
      {server->URL() + "/empty", ErrorKind::kEmptyReply},
      {server->URL() + "/partial", ErrorKind::kPartialBody, 200},
      {server->URL() + "/garbage", ErrorKind::kProtocol},
      {fmt::format("https://127.0.0.1:{}/", server->port()), ErrorKind::kTLS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Request req = Get(c.url);
    req.policy.timeout = 20s;  // a wrong guess here fails instead of hanging
    auto resp = DefaultClient().Do(Context::Background(), req);
    ASSERT_FALSE(resp.has_value());
    const auto* t = resp.error().As<TransportError>();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->kind, c.want) << KindName(t->kind) << ": " << resp.error().message();
    EXPECT_NE(t->curl_code, 0);
    EXPECT_EQ(t->status, c.want_status);
    EXPECT_TRUE(base::HasPrefix(resp.error().message(), "GET \"" + c.url + "\": "))
        << resp.error().message();
  }
  auto refused = DefaultClient().Do(Context::Background(),
                                    Get(fmt::format("http://127.0.0.1:{}/", testutil::FreePort())));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(base::ErrnoOf(refused.error()), 0);  // the errno lives in TransportError
  EXPECT_EQ(refused.error().As<TransportError>()->os_errno, ECONNREFUSED);
  EXPECT_NE(refused.error().message().find("refused"), std::string::npos)
      << refused.error().message();
}

// Setting curl up hands back the TLS library's one-off code (GlobalInit in
// httpclient.cpp); the transfers after it still speak TLS and still check
// the peer.
// After an update check the daemon lets go of its idle connections: the
// next request connects afresh, and works.
TEST(HttpClient, ReleaseIdleClosesTheIdleConnections) {
  auto server = StartServer();
  server->On("GET", "/x", Text(200, "x"));
  Client client;
  client.ReleaseIdle();  // before any transfer: nothing to do
  for (int i = 0; i < 2; ++i) {
    auto resp = client.Do(Context::Background(), Get(server->URL() + "/x"));
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
  }
  EXPECT_EQ(server->Connections(), 1);
  client.ReleaseIdle();
  auto resp = client.Do(Context::Background(), Get(server->URL() + "/x"));
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->body, "x");
  EXPECT_EQ(server->Connections(), 2);
}

TEST(HttpClient, HTTPSVerifiesThePeer) {
  const testutil::TempDir dir;
  auto cert = fakebackend::MakeTestCertificate(dir.path());
  ASSERT_TRUE(cert.has_value()) << cert.error().message();
  auto server = fakebackend::Server::StartTLS(*cert);
  ASSERT_TRUE(server.has_value()) << server.error().message();
  (*server)->On("GET", "/x", Text(200, "over TLS"));
  const std::string url = (*server)->URL() + "/x";

  Client trusting;
  trusting.SetCAFile(cert->cert_path);
  auto resp = trusting.Do(Context::Background(), Get(url));
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "over TLS");
  // Also with the TLS code given back again, as after an update check.
  trusting.ReleaseIdle();
  resp = trusting.Do(Context::Background(), Get(url));
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->body, "over TLS");

  // The system's trust store does not know the test's certificate.
  Client system_trust;
  auto refused = system_trust.Do(Context::Background(), Get(url));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(KindOf(refused.error()), ErrorKind::kTLS) << refused.error().message();
  EXPECT_EQ((*server)->RequestCount(), 2u);
}

TEST(HttpClient, PasswordsStayOutOfErrors) {
  auto resp = DefaultClient().Do(
      Context::Background(),
      Get(fmt::format("http://user:hunter2@127.0.0.1:{}/", testutil::FreePort())));
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().message().find("hunter2"), std::string::npos) << resp.error().message();
}

TEST(HttpClient, ManyThreadsShareOneClient) {
  auto server = StartServer();
  server->On("POST", "/echo",
             fakebackend::Handler([](const fakebackend::Request& r) { return Text(200, r.body); }));
  Client client;
  constexpr int kThreads = 8;
  constexpr int kPerThread = 25;
  std::vector<std::future<int>> results;
  for (int t = 0; t < kThreads; ++t) {
    results.push_back(std::async(std::launch::async, [&, t] {
      int ok = 0;
      for (int i = 0; i < kPerThread; ++i) {
        Request req = Get(server->URL() + "/echo");
        req.method = "POST";
        req.body = fmt::format("{}-{}", t, i);
        req.policy.reuse_connections = i % 2 == 0;
        auto resp = client.Do(Context::Background(), req);
        if (resp && resp->status == 200 && resp->body == *req.body) ++ok;
      }
      return ok;
    }));
  }
  for (auto& f : results) EXPECT_EQ(f.get(), kPerThread);
  EXPECT_EQ(server->RequestCount(), size_t{kThreads * kPerThread});
}

TEST(HttpClient, InterimAnswersAreSkipped) {
  auto server = StartServer();
  Reply r;
  r.raw =
      "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n"
      "HTTP/1.1 200 OK\r\nX-Final: 1\r\nContent-Length: 2\r\n\r\nok";
  server->On("GET", "/x", r);
  auto resp = DefaultClient().Do(Context::Background(), Get(server->URL() + "/x"));
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "ok");
  EXPECT_FALSE(resp->headers.Has("X-Interim"));
  EXPECT_EQ(resp->headers.Get("x-final"), "1");
}

// A server that sends a body after its 204 (a protocol fault) a moment
// later, on a connection it keeps open. Those bytes must not pass for the
// next answer: the client gives that connection up.
TEST(HttpClient, BytesAfterA204NeverPassForTheNextAnswer) {
  base::UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener.get(), 8), 0);
  ASSERT_EQ(getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string base_url = fmt::format("http://127.0.0.1:{}", ntohs(addr.sin_port));

  std::thread server([fd = listener.get()] {
    auto send_all = [](int c, std::string_view text) {
      return send(c, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    };
    int served = 0;
    while (served < 2) {
      base::UniqueFd c(accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
      if (!c.valid()) return;
      std::string in;
      char buf[4096];
      while (served < 2) {
        size_t end;
        while ((end = in.find("\r\n\r\n")) == std::string::npos) {
          const ssize_t n = read(c.get(), buf, sizeof buf);
          if (n <= 0) break;
          in.append(buf, static_cast<size_t>(n));
        }
        if (end == std::string::npos) break;  // the client closed this one
        in.erase(0, end + 4);
        if (served++ == 0) {
          (void)send_all(c.get(), "HTTP/1.1 204 No Content\r\nContent-Length: 7\r\n\r\n");
          std::this_thread::sleep_for(100ms);
          (void)send_all(c.get(), "ignored");
        } else {
          (void)send_all(c.get(), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        }
      }
    }
  });

  Client client;
  auto first = client.Do(Context::Background(), Get(base_url + "/a"));
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->status, 204);
  std::this_thread::sleep_for(200ms);  // the stray bytes have arrived
  auto second = client.Do(Context::Background(), Get(base_url + "/b"));
  shutdown(listener.get(), SHUT_RDWR);  // ends a wait in accept
  server.join();
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(second->status, 200);
  EXPECT_EQ(second->body, "ok");
}

}  // namespace
}  // namespace vellicor::httpclient
