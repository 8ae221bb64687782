/*
 * Tests the access layers and the routing without a socket: hand-built requests go straight to
 * Server::Handle, or to a Router alone for the capture rules. The order of the layers is part of
 * what is checked: CORS stands outermost, then the guard, then the routes, with the file server
 * behind them. Refusals are told apart by their bodies, since the guard answers with an "error"
 * key and the routes with "detail".
 */
#include "internal/api/guard.h"

#include <gtest/gtest.h>

#include "internal/api/server.h"
#include "internal/testutil/testutil.h"

namespace vellicor::api {
namespace {

// Fills the request fields that routing and guard read. The path stays percent-encoded, because
// the router decodes the captured segments itself.
Request Make(std::string method, std::string target,
             std::vector<std::pair<std::string, std::string>> headers) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  const size_t q = r.target.find('?');
  // Without a "?" q is npos, and substr then takes the whole target.
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  r.headers = std::move(headers);
  return r;
}

// The framework builds a new fixture for every test, so access rules set by WithAccess in one test
// do not reach the next.
class GuardTest : public ::testing::Test {
 protected:
  Response Send(std::string method, std::string target,
                std::vector<std::pair<std::string, std::string>> headers) {
    Request r = Make(std::move(method), std::move(target), std::move(headers));
    return server_.Handle(r);
  }
  Server server_{nullptr, nullptr, nullptr, nullptr};
};

TEST_F(GuardTest, HostMustNameTheLoopbackInterface) {
  // Given in mixed case on purpose of the comparison: the configuration stores "my-mac.local", and
  // the Host value is lowered before the lookup.
  server_.WithAccess(AccessConfigFrom("", "My-Mac.local"));
  const std::pair<const char*, int> cases[] = {
      {"LOCALHOST:7654", 200},
      {"[::1]:7654", 200},
      {"127.0.0.1", 200},
      {"::1", 200},
      {"[::1]", 200},
      {"localhost", 200},
      {"my-mac.local:7654", 200},
      {"127.0.0.2:7654", 403},
      {"0.0.0.0:7654", 403},
      {"", 403},
      {"example.com", 403},
      {"localhost.evil.com:7654", 403},
  };
  for (const auto& [host, status] : cases) {
    Response res = Send("GET", "/api/health", {{"Host", host}});
    EXPECT_EQ(res.status, status) << host;
    if (status == 403) {
      EXPECT_EQ(res.body, "{\"error\":\"host not allowed\"}\n") << host;
    }
  }
}

// The frame headers depend on the Content-Type of the answer: the two HTML pages get them, the
// JSON of the health route does not.
TEST_F(GuardTest, PagesRefuseEveryFrame) {
  // A browser that sends no Sec-Fetch-* headers passes the guard: the pages
  // themselves forbid being framed.
  struct Case {
    std::string target;
    bool page;
  };
  const Case cases[] = {
      {"/", true},
      {"/dashboard/", true},
      {"/api/health", false},
  };
  for (const Case& c : cases) {
    Response res = Send("GET", c.target, {{"Host", "127.0.0.1:7654"}});
    ASSERT_EQ(res.status, 200) << c.target;
    // Header returns an empty string for a header that is not set, so the empty expectation means
    // absence.
    EXPECT_EQ(res.Header("Content-Security-Policy"), c.page ? "frame-ancestors 'none'" : "")
        << c.target;
    EXPECT_EQ(res.Header("X-Frame-Options"), c.page ? "DENY" : "") << c.target;
  }
}

TEST_F(GuardTest, OriginAndFetchSiteRules) {
  struct Case {
    std::string host;
    std::vector<std::pair<std::string, std::string>> extra;
    std::string path;
    int status;
    // Left empty where the guard lets the request pass; the body is then not compared.
    std::string error;
  };
  const Case cases[] = {
      {"127.0.0.1:7654", {}, "/api/health", 200, ""},
      {"127.0.0.1:7654",
       {{"Sec-Fetch-Site", "same-site"}},
       "/api/health",
       403,
       "cross-site request not allowed"},
      {"127.0.0.1:7654",
       {{"Sec-Fetch-Site", "cross-site"}},
       "/api/health",
       403,
       "cross-site request not allowed"},
      {"127.0.0.1:7654", {{"Sec-Fetch-Site", "same-origin"}}, "/api/health", 200, ""},
      {"127.0.0.1:7654", {{"Sec-Fetch-Site", "none"}}, "/api/health", 200, ""},
      {"localhost:7654", {{"Origin", "http://LOCALHOST:7654"}}, "/api/health", 200, ""},
      {"localhost:7654",
       {{"Origin", "https://localhost:7654"}},
       "/api/health",
       403,
       "origin not allowed"},
      {"127.0.0.1:7654",
       {{"Origin", "http://localhost:7654"}},
       "/api/health",
       403,
       "origin not allowed"},
      {"127.0.0.1:7654", {{"Origin", "http://127.0.0.1:7654"}}, "/api/health", 200, ""},
      {"127.0.0.1:7654", {{"Origin", "null"}}, "/api/health", 403, "origin not allowed"},
      // Passes the guard; the stream route then refuses, the terminal being
      // off (its refusal is a {"detail"} body, not the guard's).
      {"127.0.0.1:7654", {{"Origin", "null"}}, "/api/terminal/ws", 403, ""},
      {"127.0.0.1:7654", {{"Origin", kHostedAppOrigin}}, "/api/health", 200, ""},
      // Not built in: any program on that port could drive us.
      {"127.0.0.1:7654",
       {{"Origin", "http://localhost:5173"}},
       "/api/health",
       403,
       "origin not allowed"},
  };
  for (const Case& c : cases) {
    auto headers = c.extra;
    headers.emplace_back("Host", c.host);
    Response res = Send("GET", c.path, headers);
    EXPECT_EQ(res.status, c.status) << c.host << " " << c.path << " " << c.extra.size();
    if (!c.error.empty()) {
      EXPECT_EQ(res.body, "{\"error\":\"" + c.error + "\"}\n");
    }
  }
}

// The host "evil.example" would be refused by the guard, but the CORS layer answers OPTIONS
// without calling the next layer, so the status is 204.
TEST_F(GuardTest, OptionsAnswersAtOnceWithCORSHeadersForAllowedOrigins) {
  server_.WithAccess(AccessConfigFrom("http://localhost:5173", ""));
  Response res =
      Send("OPTIONS", "/anything", {{"Host", "evil.example"}, {"Origin", "http://localhost:5173"}});
  EXPECT_EQ(res.status, 204);
  EXPECT_EQ(res.body, "");
  EXPECT_EQ(res.Header("Access-Control-Allow-Origin"), "http://localhost:5173");
  EXPECT_EQ(res.Header("Vary"), "Origin");
  EXPECT_EQ(res.Header("Access-Control-Allow-Methods"), "GET, POST, PUT, PATCH, DELETE, OPTIONS");
  EXPECT_EQ(res.Header("Access-Control-Allow-Headers"), "Content-Type, Authorization");
  EXPECT_EQ(res.Header("Access-Control-Allow-Private-Network"), "");

  res = Send(
      "OPTIONS", "/api/jobs",
      {{"Origin", "http://localhost:5173"}, {"Access-Control-Request-Private-Network", "true"}});
  EXPECT_EQ(res.Header("Access-Control-Allow-Private-Network"), "true");
  // The value is compared exactly, so "TRUE" does not count as "true".
  res = Send(
      "OPTIONS", "/api/jobs",
      {{"Origin", "http://localhost:5173"}, {"Access-Control-Request-Private-Network", "TRUE"}});
  EXPECT_EQ(res.Header("Access-Control-Allow-Private-Network"), "");

  // Another origin: 204 without CORS headers.
  res = Send("OPTIONS", "/api/jobs", {{"Origin", "http://other:1"}});
  EXPECT_EQ(res.status, 204);
  EXPECT_EQ(res.Header("Access-Control-Allow-Origin"), "");
}

// The guard's refusal travels back through the CORS layer, which adds its headers. Without them
// the browser would hide the 403 and its message from the page.
TEST_F(GuardTest, RefusalsFromAnAllowedOriginKeepTheCORSHeaders) {
  Response res =
      Send("GET", "/api/health", {{"Host", "bad.example"}, {"Origin", kHostedAppOrigin}});
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.Header("Access-Control-Allow-Origin"), kHostedAppOrigin);
}

TEST(AccessConfig, ListsFromTheEnvironment) {
  // Spaces are trimmed, and the empty pieces and the "*" are dropped, which leaves one origin
  // beside the built-in one.
  testutil::ScopedEnv origins("VELLICOR_ALLOWED_ORIGINS", " http://127.0.0.1:3000 , * ,,");
  testutil::ScopedEnv hosts("VELLICOR_ALLOWED_HOSTS", "My-Mac.local, *");
  AccessConfig c = AccessConfigFromEnv();
  EXPECT_EQ(c.allowed_origins, (std::set<std::string>{kHostedAppOrigin, "http://127.0.0.1:3000"}));
  EXPECT_EQ(c.extra_hosts, (std::set<std::string>{"my-mac.local"}));
  // "null" is no URL and can match only through the exact comparison with the allowed set, so it
  // has to be listed to be accepted.
  AccessConfig with_null = AccessConfigFrom("null", "");
  EXPECT_TRUE(OriginAllowed(with_null, "null", "127.0.0.1:7654"));
}

TEST(Routing, GetAnswersHeadAndOtherMethodsFallThrough) {
  Server server(nullptr, nullptr, nullptr, nullptr);
  Request head = Make("HEAD", "/api/health", {{"Host", "127.0.0.1"}});
  EXPECT_EQ(server.Handle(head).status, 200);
  // The route takes no POST, so the request falls through to the file server. The page tree has no
  // such path either, hence 404 and not 405.
  Request post = Make("POST", "/api/health", {{"Host", "127.0.0.1"}});
  Response res = server.Handle(post);
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "{\"detail\":\"not found\"}\n");
  Request health = Make("GET", "/api/health", {{"Host", "127.0.0.1"}});
  res = server.Handle(health);
  // The whole body is compared, so this text must change together with the version the server
  // reports.
  EXPECT_EQ(res.body, "{\"status\":\"ok\",\"version\":\"0.3.41\"}\n");
  EXPECT_EQ(res.Header("Content-Type"), "application/json");
}

TEST(Routing, CapturesDecodedSegments) {
  Router router;
  std::string seen;
  // The handler runs inside Serve, so the captured reference is filled by the time Serve returns.
  router.Handle("GET", "/api/jobs/{id}/runs", [&](const Request& r) {
    seen = r.Param("id");
    return NoContent();
  });
  // The encoded slash must not split the segment: the path is cut at its real slashes first and
  // "a%2Fb%20c" is decoded afterwards. Decoding first would give one segment too many and no
  // match.
  Request r = Make("GET", "/api/jobs/a%2Fb%20c/runs?limit=2", {});
  EXPECT_EQ(router.Serve(r).status, 204);
  EXPECT_EQ(seen, "a/b c");
  // A capture does not match an empty segment.
  Request empty = Make("GET", "/api/jobs//runs", {});
  EXPECT_EQ(router.Serve(empty).status, 404);
  // "%zz" is no valid escape; the request counts as not found and the handler is not called.
  Request bad = Make("GET", "/api/jobs/%zz/runs", {});
  EXPECT_EQ(router.Serve(bad).status, 404);
  EXPECT_EQ(r.Query("limit"), "2");
}

}  // namespace
}  // namespace vellicor::api
