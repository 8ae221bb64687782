// The pairing routes over loopback: exchange answers, the bearer gate of
// the list and revocation, and a paired browser's token on protected
// routes.
#include <gtest/gtest.h>

#include "internal/api/server_fixture.h"
#include "internal/base/clock.h"
#include "internal/base/json.h"
#include "internal/browserpair/browserpair.h"
#include "internal/testutil/testutil.h"

namespace vellicor::api {
namespace {

using testing::Exchange;
using testing::kFixtureToken;
using testing::RawResponse;
using testing::Req;
namespace json = base::json;

// Runs the fixture's server with a real pairing manager, lent to it by raw pointer and kept here,
// so a test can ask the manager for a code and then redeem it over HTTP.
class PairingRoutes : public testing::ServerFixture {
 protected:
  void ConfigureServer(Server& server) override {
    auto m = browserpair::Manager::New(pair_dir_.Join("paired-browsers.json"), &clock_);
    ASSERT_TRUE(m.has_value());
    pairing_ = std::move(*m);
    server.WithBrowserPairing(pairing_.get());
  }

  // Req builds the request without a token. The first CRLF ends the request line, so the position
  // two past it is where the first header starts, and the bearer header goes in there.
  RawResponse WithBearer(std::string_view method, const std::string& target,
                         const std::string& token) {
    std::string req = Req(method, target);
    req.insert(req.find("\r\n") + 2, "Authorization: Bearer " + token + "\r\n");
    return Exchange(port_, req);
  }

  // Pairs a browser through the route; returns its answer.
  json::Json Pair(const std::string& label) {
    const std::string code = pairing_->NewCode().Code;
    RawResponse res = Call("POST", "/api/pair/exchange",
                           R"({"code":")" + code + R"(","label":")" + label + R"("})");
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value.
    // An unreadable answer comes back as a null Json.
    EXPECT_EQ(res.status, 200) << res.body;
    return json::Parse(res.body).value_or(json::Json());
  }

  // Members are destroyed in reverse order, so the manager goes before the clock whose address it
  // was given and before the directory of its file.
  testutil::TempDir pair_dir_;
  base::FakeClock clock_{base::Time::FromUnix(1'800'000'000)};
  std::unique_ptr<browserpair::Manager> pairing_;
};

TEST_F(PairingRoutes, ExchangeAnswersByOutcome) {
  const json::Json paired = Pair("laptop");
  ASSERT_TRUE(paired.is_object());
  std::vector<std::string> keys;
  for (auto it = paired.begin(); it != paired.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"expires_at", "id", "token"}));
  // The fake clock stands at 1,800,000,000, which is 2027-01-15T08:00:00Z; the token therefore
  // expires 30 days after the exchange.
  EXPECT_EQ(paired["expires_at"], "2027-02-14T08:00:00Z");

  struct Case {
    std::string body;
    int status;
    std::string detail;
  } cases[] = {
      {R"({"code":"ZZZZ-ZZZZ"})", 401, "invalid or expired pairing code"},
      {"", 400, "invalid request body"},
      // null reads as an empty object, as on every route: no code.
      {"null", 401, "invalid or expired pairing code"},
      {"[1]", 400, "invalid request body"},
      {R"({"code":5})", 400, "invalid request body"},
      // An object that does not end within the first 1,024 bytes.
      {R"({"label":")" + std::string(1100, 'x') + R"(","code":"A"})", 400, "invalid request body"},
  };
  // The first case sends no label and still gets as far as the code check, so the label is
  // optional. In the last one the label's closing quote is byte 1,111 (10 bytes of prefix, then
  // 1,100 of text), past the handler's cut.
  for (const auto& c : cases) {
    RawResponse res = Call("POST", "/api/pair/exchange", c.body);
    EXPECT_EQ(res.status, c.status) << c.body.substr(0, 40);
    EXPECT_EQ(Detail(res), c.detail);
    // A 401 here means a wrong code, not a missing token, so it must carry no bearer challenge.
    EXPECT_EQ(res.Header("WWW-Authenticate"), "");
  }
  // The answers are dropped because the guess at which 401 turns into 429 is not pinned here, only
  // that the next one is refused. Nothing in the test moves the fake clock, so a slow run cannot
  // outlast the wait.
  for (int i = 0; i < 10; ++i) (void)Call("POST", "/api/pair/exchange", R"({"code":"x"})");
  RawResponse locked = Call("POST", "/api/pair/exchange", R"({"code":"x"})");
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(Detail(locked), "too many wrong codes; wait a minute and ask for a new code");
}

TEST_F(PairingRoutes, BrowserTokenOpensTheListAndMayRevokeItself) {
  const json::Json paired = Pair("phone <1>");
  const std::string token = paired["token"];
  const std::string id = paired["id"];

  RawResponse anon = Call("GET", "/api/pair/browsers");
  EXPECT_EQ(anon.status, 401);
  EXPECT_EQ(anon.Header("WWW-Authenticate"), "Bearer");

  RawResponse listed = WithBearer("GET", "/api/pair/browsers", token);
  ASSERT_EQ(listed.status, 200) << listed.body;
  // No key or value of the listing may contain the word.
  EXPECT_EQ(listed.body.find("hash"), std::string::npos);
  auto doc = json::Parse(listed.body);
  ASSERT_TRUE(doc.has_value());
  ASSERT_EQ((*doc)["browsers"].size(), 1u);
  EXPECT_EQ((*doc)["browsers"][0]["label"], "phone <1>");
  EXPECT_EQ((*doc)["browsers"][0]["id"], id);

  // Dropping the first character and adding one at the end gives a wrong token of the right
  // length. The bearer check comes before the revocation, so the browser is still there for the
  // steps below.
  EXPECT_EQ(WithBearer("DELETE", "/api/pair/browsers/" + id, kFixtureToken.substr(1) + "x").status,
            401);
  RawResponse unknown = WithBearer("DELETE", "/api/pair/browsers/nope", token);
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(Detail(unknown), "no such paired browser");
  EXPECT_EQ(WithBearer("DELETE", "/api/pair/browsers/" + id, token).status, 204);
  // Revoked: its token opens nothing any more; the daemon token still does.
  EXPECT_EQ(WithBearer("GET", "/api/pair/browsers", token).status, 401);
  RawResponse empty = WithBearer("GET", "/api/pair/browsers", kFixtureToken);
  EXPECT_EQ(empty.status, 200);
  // The handler's own string has no newline; it is added when the response is built.
  EXPECT_EQ(empty.body, "{\"browsers\":[]}\n");
}

TEST_F(PairingRoutes, RefusedGuessesAreSummarisedInTheLog) {
  testutil::LogCapture log(testutil::LogCapture::Echo::kQuiet);
  pairing_->NewCode();
  for (int i = 0; i < 60; ++i) {
    const RawResponse res =
        Call("POST", "/api/pair/exchange", R"({"code":"WRONG-CODE","label":"x"})");
    // Both answers are accepted, as the guesses start as wrong codes and may become throttled on
    // the way.
    ASSERT_TRUE(res.status == 401 || res.status == 429) << res.status << " " << res.body;
  }
  // The first of each kind at most (an earlier test of this process may
  // have written it within the minute), not one a guess.
  EXPECT_LE(log.Matching("pairing: wrong or expired code").size(), 1u);
  EXPECT_LE(log.Matching("pairing: refused (too many wrong codes)").size(), 1u);
}

TEST_F(PairingRoutes, LabelsKeepNoControlCharacters) {
  // The raw string leaves the escapes for the server's JSON parser, which turns them into ESC, BEL
  // and a tab. Each comes back as one question mark, while the printable rest of the sequence
  // stays.
  Pair(R"(\u001b]0;evil\u0007 tab\there)");
  const RawResponse listed = WithBearer("GET", "/api/pair/browsers", kFixtureToken);
  ASSERT_EQ(listed.status, 200) << listed.body;
  const json::Json doc = json::Parse(listed.body).value_or(json::Json());
  ASSERT_EQ(doc["browsers"].size(), 1u) << listed.body;
  EXPECT_EQ(doc["browsers"][0]["label"], "?]0;evil? tab?here");
}

// WithBrowserPairing is not called here. The list and revocation requests carry no token and still
// get 404 rather than 401, because the handlers look for the manager before the bearer.
TEST(PairingRoutesAbsent, EveryRouteSaysPairingIsUnavailable) {
  Server server(nullptr, nullptr, nullptr, nullptr);
  for (auto [method, target] :
       {std::pair{"POST", "/api/pair/exchange"}, std::pair{"GET", "/api/pair/browsers"},
        std::pair{"DELETE", "/api/pair/browsers/abc"}}) {
    Request r;
    // Handle is called directly, with no HTTP parsing before it, so target and path are both
    // filled in by hand.
    r.method = method;
    r.target = target;
    r.path = target;
    r.headers.emplace_back("Host", "127.0.0.1:7654");
    Response res = server.Handle(r);
    EXPECT_EQ(res.status, 404) << target;
    EXPECT_EQ(res.body, "{\"detail\":\"browser pairing is not available on this build\"}\n");
  }
}

}  // namespace
}  // namespace vellicor::api
