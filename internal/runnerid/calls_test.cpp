// The per-runner cloud calls against a loopback fake of the back end.
#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "internal/base/text.h"
#include "internal/fakebackend/fakebackend.h"
#include "internal/runnerid/runnerid.h"
#include "internal/testutil/testutil.h"

namespace vellicor::runnerid {
namespace {

using namespace std::chrono_literals;
using base::Context;
using fakebackend::JSONReply;
using fakebackend::Reply;

// The runner name of "acme", escaped as one path segment.
constexpr char kAcme[] = "/runners/my%20runner%2F1";

// Sets just the two members that SendNotify puts in every body; text, to and attachments_json stay
// empty and are therefore left out of the JSON. Used where a test is about the answer and not
// about what was sent.
NotifyRequest Notice() {
  NotifyRequest n;
  n.subject = "s";
  n.html = "h";
  return n;
}

// Sets no headers of its own, so it suits answers whose body is not JSON or is not meant to be
// read. The body is taken by value and moved into the reply.
Reply Text(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Every test starts with its own fake server, folder and store, so request counts begin at zero.
// The order of the two identities matters: "acme" comes first, and BusinessDay falls back to the
// first one when the preferred slug is unknown.
class RunnerCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = fakebackend::Server::Start();
    ASSERT_TRUE(server.has_value()) << server.error().message();
    server_ = std::move(*server);
    // The name "my runner/1" holds a space and a slash on purpose: each request for acme reaches
    // its route only if the name is escaped to my%20runner%2F1. The second entry has no runner_id,
    // which must not keep it from being used.
    testutil::WriteFileOrDie(
        dir_.Join("runner.json"),
        R"([{"org_slug":"acme","name":"my runner/1","token":"tok-acme","runner_id":"r1"},)"
        R"({"org_slug":"beta","name":"b","token":"tok-b"}])",
        0600);
    auto store = NewStore(dir_.path());
    ASSERT_TRUE(store.has_value()) << store.error().message();
    store_ = std::move(*store);
    store_->SetBackendURL(server_->URL());
  }

  // Holds only while the test has sent a single request; later checks use Requests().back(). With
  // no request it returns an empty one, so the caller's comparisons fail instead of back() running
  // on an empty vector. ASSERT_EQ cannot be used here because it needs a function that returns
  // void.
  fakebackend::Request Only() {
    const auto got = server_->Requests();
    EXPECT_EQ(got.size(), 1u);
    return got.empty() ? fakebackend::Request{} : got.back();
  }

  testutil::TempDir dir_;
  std::unique_ptr<fakebackend::Server> server_;
  std::unique_ptr<Store> store_;
};

// The two escapers differ in what they leave alone: $ & + : = @ stay as they are in a path segment
// but are escaped in a query value. A space becomes %20 in a path and + in a query, which is why a
// literal + must become %2B there.
TEST(Escaping, PathSegmentsAndQueryValues) {
  EXPECT_EQ(EscapePathSegment("az-AZ_09.~$&+:=@"), "az-AZ_09.~$&+:=@");
  EXPECT_EQ(EscapePathSegment("a b/c;d,e?f#g%h"), "a%20b%2Fc%3Bd%2Ce%3Ff%23g%25h");
  // Escaping goes byte by byte: é is the two UTF-8 bytes C3 A9 and gives two escapes, and a
  // control byte keeps its leading zero, as in %01.
  EXPECT_EQ(EscapePathSegment("é\x01"), "%C3%A9%01");
  // The explicit length 3 keeps the NUL and the b; built from the literal alone, the string would
  // end after the a.
  EXPECT_EQ(EscapePathSegment(std::string("a\0b", 3)), "a%00b");
  EXPECT_EQ(EscapeQueryValue("az-AZ_09.~"), "az-AZ_09.~");
  EXPECT_EQ(EscapeQueryValue("a b+c&d=e/f$@:é"), "a+b%2Bc%26d%3De%2Ff%24%40%3A%C3%A9");
}

// The odd spacing and the <x> in the body would change if either call parsed and rewrote the JSON
// or escaped it as SendNotify does, so comparing the bytes proves it is passed through.
TEST_F(RunnerCalls, PublishHealthAndJobsSendTheBytesAsGiven) {
  const std::string body = "{ \"a\" : [1, 2],\n \"b\": \"<x>\" }";
  struct Case {
    std::string path;
    std::function<base::Status()> call;
  };
  const std::vector<Case> cases = {
      {"/health", [&] { return store_->PublishHealth(Context::Background(), "acme", body); }},
      {"/jobs", [&] { return store_->PublishJobs(Context::Background(), "acme", body); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    server_->On("POST", kAcme + c.path, Text(200, "ignored"));
    // Both cases share one server, so each counts from where the last one stopped: before is 0 for
    // /health and 1 for /jobs. This also shows that one call sends exactly one request.
    const size_t before = server_->RequestCount();
    ASSERT_TRUE(c.call().has_value());
    const auto got = server_->Requests();
    ASSERT_EQ(got.size(), before + 1);
    const auto& r = got.back();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, kAcme + c.path);
    EXPECT_EQ(r.body, body);
    EXPECT_EQ(r.Header("Authorization"), "Bearer tok-acme");
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
  }
}

TEST_F(RunnerCalls, SendNotify) {
  server_->On("POST", std::string(kAcme) + "/notify", Text(200, ""));
  NotifyRequest req;
  req.subject = "Job <x> failed";
  req.html = "<b>failed</b> & more";
  ASSERT_TRUE(store_->SendNotify(Context::Background(), "acme", req).has_value());
  EXPECT_EQ(Only().body,
            R"({"subject":"Job \u003cx\u003e failed","html":"\u003cb\u003efailed\u003c/b\u003e )"
            R"(\u0026 more"})");
  // Only() must come before the second SendNotify below, which makes the count two.
  EXPECT_EQ(Only().Header("Content-Type"), "application/json");

  req.text = "plain";
  req.to = "a@example.com";
  // Already JSON text: it goes into the body as the value of "attachments", not as a quoted
  // string.
  req.attachments_json =
      R"([{"filename":"a.txt","content_base64":"aGk=","content_type":"text/plain"},)"
      R"({"filename":"b.bin","content_base64":"AA=="}])";
  ASSERT_TRUE(store_->SendNotify(Context::Background(), "acme", req).has_value());
  EXPECT_EQ(server_->Requests().back().body,
            R"({"subject":"Job \u003cx\u003e failed","html":"\u003cb\u003efailed\u003c/b\u003e )"
            R"(\u0026 more","text":"plain","to":"a@example.com","attachments":[)"
            R"({"filename":"a.txt","content_base64":"aGk=","content_type":"text/plain"},)"
            R"({"filename":"b.bin","content_base64":"AA=="}]})");
}

TEST_F(RunnerCalls, RefusedNotificationCarriesStatusAndDetail) {
  const std::string page = "<html><body>" + std::string(10000, 'x') + "</body></html>";
  struct Case {
    Reply reply;
    int64_t want_status;
    std::string want_detail;
  };
  // The detail is the "detail" member, matched without regard to case, when it is a non-empty
  // string. In every other case it is the whole body: {"detail":5} and {"detail":""} are both
  // reported as they came.
  const std::vector<Case> cases = {
      {JSONReply(429, R"({"detail":"quota exceeded","other":1})"), 429, "quota exceeded"},
      {JSONReply(400, R"({"DETAIL":"case folded"})"), 400, "case folded"},
      {JSONReply(400, R"({"detail":""})"), 400, R"({"detail":""})"},
      {JSONReply(400, R"({"detail":5})"), 400, R"({"detail":5})"},
      {Text(500, page), 500, page},  // whole, however long
      {Text(502, ""), 502, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_status);
    server_->Once("POST", std::string(kAcme) + "/notify", c.reply);
    auto st = store_->SendNotify(Context::Background(), "acme", Notice());
    ASSERT_FALSE(st.has_value());
    // As gives a null pointer when the error is of another type, so the assertion below has to
    // come before the members are read.
    const NotifyError* e = st.error().As<NotifyError>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->status_code, c.want_status);
    EXPECT_EQ(e->detail, c.want_detail);
    // No "runnerid: send notify" in front, unlike a transport failure of the same call. For the
    // empty 502 body the message still ends in the colon and space: "HTTP 502: ".
    EXPECT_EQ(st.error().message(), fmt::format("HTTP {}: {}", c.want_status, c.want_detail));
  }
}

TEST_F(RunnerCalls, FetchSecrets) {
  struct Case {
    std::string body;
    std::map<std::string, std::string> want;
  };
  // Keys are case-sensitive and the last duplicate wins, so A=1, A=2, a=3 gives A=2 and a=3. A
  // null value becomes an empty string, a null document an empty map, and text after the first
  // JSON value is ignored.
  const std::vector<Case> cases = {
      {R"({"API_KEY":"k1","Token":"t"})", {{"API_KEY", "k1"}, {"Token", "t"}}},
      {"{}", {}},
      {"null", {}},
      {R"({"A":"1","A":"2","a":"3"})", {{"A", "2"}, {"a", "3"}}},
      {R"({"A":null})", {{"A", ""}}},
      {R"({"A":"1"} trailing text is ignored)", {{"A", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    server_->Once("GET", std::string(kAcme) + "/secrets", JSONReply(200, c.body));
    auto secrets = store_->FetchSecrets(Context::Background(), "acme");
    ASSERT_TRUE(secrets.has_value()) << secrets.error().message();
    EXPECT_EQ(*secrets, c.want);
  }
  const auto r = server_->Requests().back();
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.Header("Authorization"), "Bearer tok-acme");
  // A GET carries neither a body nor a content type; the optional header must be absent, not
  // empty.
  EXPECT_FALSE(r.Header("Content-Type").has_value());
  EXPECT_TRUE(r.body.empty());

  // One value that is not a string fails the whole call; no partial map is returned. The check
  // stops at the prefix, which leaves the parser's own wording free to change.
  for (const std::string bad : {R"({"A":5})", R"(["A"])", R"("text")", R"({"A":{"b":1}})"}) {
    SCOPED_TRACE(bad);
    server_->Once("GET", std::string(kAcme) + "/secrets", JSONReply(200, bad));
    auto secrets = store_->FetchSecrets(Context::Background(), "acme");
    ASSERT_FALSE(secrets.has_value());
    EXPECT_TRUE(base::HasPrefix(secrets.error().message(), "runnerid: decode secrets: "))
        << secrets.error().message();
  }
}

TEST_F(RunnerCalls, ClaimNextTypedAction) {
  const std::string path = std::string(kAcme) + "/actions/next";
  // The payload keeps its bytes, white space and key order included.
  const std::string payload = R"({ "job":  "x", "n": [1, 2.50] })";
  // A standing answer, because the loop below claims six times. Correlation_ID shows that member
  // names match in any case, "unknown" that extra members are skipped, and the second object that
  // input after the first value is ignored.
  server_->On("GET", path,
              JSONReply(200, R"({"id":"a1","Correlation_ID":"c1","action_type":"run_job",)"
                             R"("unknown":true,"payload":)" +
                                 payload + "}\n{\"ignored\":1}"));
  struct Case {
    base::Duration wait;
    std::string want_query;
  };
  // The wait is cut down to whole seconds, and the query is dropped when nothing positive remains:
  // 1900ms gives wait=1, while 900ms becomes 0 and sends no query, like 0s and -5s.
  for (const Case& c : {Case{25s, "wait=25"}, Case{900ms, ""}, Case{1s, "wait=1"},
                        Case{1900ms, "wait=1"}, Case{0s, ""}, Case{-5s, ""}}) {
    SCOPED_TRACE(c.want_query);
    auto action = store_->ClaimNextTypedActionWait(Context::Background(), "acme", c.wait);
    ASSERT_TRUE(action.has_value()) << action.error().message();
    ASSERT_TRUE(action->has_value());
    EXPECT_EQ((*action)->id, "a1");
    EXPECT_EQ((*action)->correlation_id, "c1");
    EXPECT_EQ((*action)->action_type, "run_job");
    // Compared as text: a payload that had been parsed and written again would lose its double
    // spaces, and 2.50 could turn into 2.5.
    EXPECT_EQ((*action)->payload, payload);
    const auto r = server_->Requests().back();
    // path excludes the query but keeps the escapes, so it equals the registered route whatever
    // the wait was.
    EXPECT_EQ(r.path, path);
    EXPECT_EQ(r.query, c.want_query);
    EXPECT_EQ(r.Header("Authorization"), "Bearer tok-acme");
  }

  // 204, even with a body: no action, no error.
  server_->Once("GET", path, Text(204, "ignored"));
  // The result has two levels: the outer one tells whether the call worked, the inner one whether
  // there was an action. Here the first is set and the second is empty. The Once reply takes
  // precedence over the standing one for this path.
  auto none = store_->ClaimNextTypedActionWait(Context::Background(), "acme", 25s);
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_FALSE(none->has_value());

  // Missing members stay empty.
  server_->Once("GET", path, JSONReply(200, R"({"id":"only"})"));
  auto sparse = store_->ClaimNextTypedActionWait(Context::Background(), "acme", 0s);
  ASSERT_TRUE(sparse.has_value());
  EXPECT_EQ((*sparse)->id, "only");
  EXPECT_EQ((*sparse)->payload, "");

  // A missing member is accepted, but one of the wrong type is not: a numeric id fails the whole
  // answer.
  server_->Once("GET", path, JSONReply(200, R"({"id":7})"));
  auto bad = store_->ClaimNextTypedActionWait(Context::Background(), "acme", 0s);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(base::HasPrefix(bad.error().message(), "runnerid: decode typed action: "));
}

TEST_F(RunnerCalls, SubmitTypedActionResult) {
  const std::string path = std::string(kAcme) + "/actions/id%201%3Fx/result";
  server_->On("POST", path, Text(200, "ignored"));
  // The result is raw JSON and is compacted on the way out, so { "a" : [1, 2] } is sent as
  // {"a":[1,2]}. The empty third member, the error, is left out of the body.
  TypedActionResult result{"succeeded", "{ \"a\" : [1, 2] }", ""};
  ASSERT_TRUE(
      store_->SubmitTypedActionResult(Context::Background(), "acme", "id 1?x", result).has_value());
  auto r = Only();
  EXPECT_EQ(r.path, path);
  EXPECT_EQ(r.body, R"({"status":"succeeded","result":{"a":[1,2]}})");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");

  // Compacting drops the space between members but leaves string contents alone, so the escaped
  // quotes in "no \"x\"" arrive unchanged.
  result = {"failed", "", R"({"code":"job_not_found", "message":"no \"x\""})"};
  ASSERT_TRUE(
      store_->SubmitTypedActionResult(Context::Background(), "acme", "id 1?x", result).has_value());
  EXPECT_EQ(server_->Requests().back().body,
            R"({"status":"failed","error":{"code":"job_not_found","message":"no \"x\""}})");

  // A raw member that is not JSON fails before anything is sent.
  const size_t before = server_->RequestCount();
  for (const TypedActionResult& bad :
       {TypedActionResult{"succeeded", "{not json", ""}, TypedActionResult{"failed", "", "1 2"}}) {
    auto st = store_->SubmitTypedActionResult(Context::Background(), "acme", "x", bad);
    ASSERT_FALSE(st.has_value());
    // The error must not carry the prefix of a failed submit, since no request was made. "1 2"
    // belongs here because a raw member must be exactly one JSON value, and this is two.
    EXPECT_FALSE(base::HasPrefix(st.error().message(), "runnerid: submit typed action result"))
        << st.error().message();
  }
  EXPECT_EQ(server_->RequestCount(), before);

  // Nor does an id that would not stay one segment of the path.
  for (const char* id : {"", ".", "..", "id/1", "a%2Fb", "%2e%2e", "a%252Fb", "a\\b"}) {
    // Unlike "id 1?x" above, which escaping turns into one segment, these are refused outright.
    // Already escaped forms count too: %2e%2e decodes to "..", and a%252Fb yields a slash after
    // being decoded twice.
    auto st = store_->SubmitTypedActionResult(Context::Background(), "acme", id,
                                              TypedActionResult{"succeeded", "{}", ""});
    ASSERT_FALSE(st.has_value()) << id;
    EXPECT_EQ(st.error().message(),
              "runnerid: action id " + base::Quote(id) + " is not a safe path segment");
  }
  // before was taken ahead of both loops, so this covers the bad results and the bad ids together.
  EXPECT_EQ(server_->RequestCount(), before);
}

TEST_F(RunnerCalls, AClaimedActionWhosePayloadTheParserRefusesIsStillClaimed) {
  const std::string path = std::string(kAcme) + "/actions/next";
  server_->Once("GET", path,
                JSONReply(200, R"({"id":"a1","action_type":"bbg_stream_start",)"
                               R"("payload":{"min_interval_seconds":1e400}})"));
  // 1e400 is valid JSON but lies beyond the range of a double, which ends near 1.8e308. The claim
  // must still hand over the id, since a result can be submitted only under it; the payload stays
  // unparsed text for the consumer to judge.
  auto action = store_->ClaimNextTypedActionWait(Context::Background(), "acme", 0s);
  ASSERT_TRUE(action.has_value()) << action.error().message();
  ASSERT_TRUE(action->has_value());
  EXPECT_EQ((*action)->id, "a1");
  EXPECT_EQ((*action)->payload, R"({"min_interval_seconds":1e400})");
}

TEST_F(RunnerCalls, FetchInbox) {
  const std::string path = std::string(kAcme) + "/inbox";
  // A null in either array still takes up a place as an entry with default members, so this answer
  // yields two messages and the first has two attachments. Unknown members and the text after the
  // object are ignored.
  server_->On("GET", path, JSONReply(200, R"({"messages":[{
      "id":"m1","from_address":"a@x","to_address":"b@y","subject":"Hi","text_body":"t",
      "html_body":"<p>h</p>","received_at":"2026-03-05T07:09:02Z","extra":[1],
      "attachments":[{"filename":"f.pdf","content_type":"application/pdf","size":12345},null]},
      null]} trailing)"));
  auto inbox = store_->FetchInbox(Context::Background(), "acme", "a b+c");
  ASSERT_TRUE(inbox.has_value()) << inbox.error().message();
  ASSERT_EQ(inbox->size(), 2u);
  const InboxMessage& m = (*inbox)[0];
  EXPECT_EQ(m.id, "m1");
  EXPECT_EQ(m.from, "a@x");
  EXPECT_EQ(m.to, "b@y");
  EXPECT_EQ(m.subject, "Hi");
  EXPECT_EQ(m.text, "t");
  EXPECT_EQ(m.html, "<p>h</p>");
  EXPECT_EQ(m.received_at, "2026-03-05T07:09:02Z");
  ASSERT_EQ(m.attachments.size(), 2u);
  EXPECT_EQ(m.attachments[0].filename, "f.pdf");
  EXPECT_EQ(m.attachments[0].content_type, "application/pdf");
  EXPECT_EQ(m.attachments[0].size, 12345);
  EXPECT_EQ((*inbox)[1].id, "");
  EXPECT_EQ(server_->Requests().back().query, "since=a+b%2Bc");

  // An empty since value drops the query entirely: the target equals the bare path, without
  // "?since=".
  ASSERT_TRUE(store_->FetchInbox(Context::Background(), "acme", "").has_value());
  EXPECT_EQ(server_->Requests().back().target, path);

  // No messages, whether the list is missing, null or empty and even when the whole document is
  // null, is a success with an empty inbox.
  for (const std::string empty : {"{}", R"({"messages":null})", "null", R"({"messages":[]})"}) {
    SCOPED_TRACE(empty);
    server_->Once("GET", path, JSONReply(200, empty));
    auto none = store_->FetchInbox(Context::Background(), "acme", "");
    ASSERT_TRUE(none.has_value()) << none.error().message();
    EXPECT_TRUE(none->empty());
  }
  // A wrong type at any depth fails the whole answer, down to the size of an attachment, which
  // must be an integer: 1.5 is refused, not rounded.
  for (const std::string bad : {R"({"messages":{}})", R"({"messages":[{"id":1}]})",
                                R"({"messages":[{"attachments":[{"size":1.5}]}]})", "[]"}) {
    SCOPED_TRACE(bad);
    server_->Once("GET", path, JSONReply(200, bad));
    auto none = store_->FetchInbox(Context::Background(), "acme", "");
    ASSERT_FALSE(none.has_value());
    EXPECT_TRUE(base::HasPrefix(none.error().message(), "runnerid: decode inbox: "))
        << none.error().message();
  }
}

TEST_F(RunnerCalls, BusinessDay) {
  const std::string acme_path = std::string(kAcme) + "/borvex/business_day";
  struct Case {
    std::string body;
    std::optional<bool> want;
  };
  // There are three outcomes: true, false and "not stated". A null or missing member gives
  // nullopt, so callers can tell an answer of false from no answer.
  const std::vector<Case> cases = {
      {R"({"business_day":true})", true},
      {R"({"business_day":false,"calendar":"X"})", false},
      {R"({"Business_Day":true})", true},
      {R"({"business_day":null})", std::nullopt},
      {"{}", std::nullopt},
      {"null", std::nullopt},
      {"  {\"business_day\":true}  \n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    server_->Once("GET", acme_path, JSONReply(200, c.body));
    auto day = store_->BusinessDay(Context::Background(), "acme", "US NY", "2026-03-05");
    ASSERT_TRUE(day.has_value()) << day.error().message();
    EXPECT_EQ(*day, c.want);
  }
  const auto r = server_->Requests().back();
  EXPECT_EQ(r.query, "calendar=US+NY&date=2026-03-05");
  EXPECT_EQ(r.Header("Authorization"), "Bearer tok-acme");

  // Without an identity for the preferred organisation, the first one asks.
  for (const std::string preferred : {"unknown", ""}) {
    // The reply is registered on acme's path, so the fallback is proved by the call reaching it.
    server_->Once("GET", acme_path, JSONReply(200, R"({"business_day":false})"));
    auto day = store_->BusinessDay(Context::Background(), preferred, "XNYS", "2026-03-05");
    ASSERT_TRUE(day.has_value()) << day.error().message();
    EXPECT_EQ(*day, false);
  }
  server_->Once("GET", "/runners/b/borvex/business_day", JSONReply(200, R"({"business_day":1})"));
  // beta has an identity of its own, so its runner path and token are used and not the first
  // one's. The number 1 is not taken for true.
  auto beta = store_->BusinessDay(Context::Background(), "beta", "XNYS", "2026-03-05");
  ASSERT_FALSE(beta.has_value());
  EXPECT_TRUE(base::HasPrefix(beta.error().message(), "runnerid: business day: "));
  EXPECT_EQ(server_->Requests().back().Header("Authorization"), "Bearer tok-b");

  // The body must be one JSON value and nothing else; only 64 KiB are read.
  const std::string long_body =
      R"({"business_day":true,"pad":")" + std::string(70000, 'x') + R"("})";
  // The stricter reading differs from FetchSecrets, which ignores trailing text. long_body is
  // valid JSON of over 70000 bytes, but reading stops at 65536, inside the "pad" string, so what
  // was read does not parse.
  for (const std::string& bad :
       {std::string(R"({"business_day":true} trailing)"), long_body, std::string("not json")}) {
    server_->Once("GET", acme_path, JSONReply(200, bad));
    auto day = store_->BusinessDay(Context::Background(), "acme", "XNYS", "2026-03-05");
    ASSERT_FALSE(day.has_value());
    EXPECT_TRUE(base::HasPrefix(day.error().message(), "runnerid: business day: "))
        << day.error().message();
  }

  server_->Once("GET", acme_path, Text(503, "  busy\n"));
  auto busy = store_->BusinessDay(Context::Background(), "acme", "XNYS", "2026-03-05");
  ASSERT_FALSE(busy.has_value());
  // White space around the quoted body is trimmed: "  busy\n" ends the message as "busy".
  EXPECT_EQ(busy.error().message(), "runnerid: business day: HTTP 503: busy");
  EXPECT_EQ(busy.error().As<StatusError>()->status_code, 503);
}

TEST(RunnerCallsUnregistered, BusinessDayNeedsSomeIdentity) {
  testutil::TempDir dir;
  auto store = NewStore(dir.path());
  ASSERT_TRUE(store.has_value());
  auto server = fakebackend::Server::Start();
  ASSERT_TRUE(server.has_value());
  (*store)->SetBackendURL((*server)->URL());
  // The folder holds no runner.json, so there is no first identity to fall back to. The call fails
  // before it connects, which the connection count below confirms.
  auto day = (*store)->BusinessDay(Context::Background(), "acme", "XNYS", "2026-03-05");
  ASSERT_FALSE(day.has_value());
  EXPECT_EQ(day.error().message(),
            "runnerid: business day: this machine is not registered with Vellicor");
  // The wording differs from the per-organisation message, but both match ErrNotRegistered, so
  // callers should test for that and not for the text.
  EXPECT_TRUE(day.error().Is(ErrNotRegistered));
  EXPECT_EQ((*server)->Connections(), 0);
}

// What every call does with each kind of failure.
struct CallCase {
  std::string name;
  std::string method;
  std::string path;  // after /runners/<name>, without the query
  // Takes the store and slug as arguments, so one table serves registered, unknown and unusable
  // identities. Calls that return a value go through Drop to fit the Status type.
  std::function<base::Status(Store&, const Context&, std::string_view slug)> call;
  std::string prefix;         // of transport and status errors
  bool quotes_body = false;   // "HTTP %d: %s" instead of "HTTP %d"
  std::string decode_prefix;  // empty for calls that do not decode
  // If true, a slug without an identity gives ErrNotRegistered; if false, the call succeeds
  // without sending anything. The value for BusinessDay is not consulted, as it falls back to
  // another identity.
  bool unregistered_is_error = false;
};

// Throws the value away but passes the error on whole, so Is, As and KindOf still work on what the
// table's calls return.
template <typename T>
base::Status Drop(const base::Result<T>& r) {
  if (r) return {};
  return base::Unexpected(r.error());
}

// The shared failure tests below loop over this table, so a new call is covered by them once it
// has a row here. The arguments are valid and minimal, which leaves the server, the context or the
// identity as the cause of a failure.
std::vector<CallCase> AllCalls() {
  return {
      {"PublishHealth", "POST", "/health",
       [](Store& s, const Context& c, std::string_view o) { return s.PublishHealth(c, o, "{}"); },
       "runnerid: publish health", false, "", false},
      {"PublishJobs", "POST", "/jobs",
       [](Store& s, const Context& c, std::string_view o) { return s.PublishJobs(c, o, "{}"); },
       "runnerid: publish jobs", false, "", false},
      {"SendNotify", "POST", "/notify",
       [](Store& s, const Context& c, std::string_view o) { return s.SendNotify(c, o, Notice()); },
       "runnerid: send notify", false, "", true},
      {"FetchSecrets", "GET", "/secrets",
       [](Store& s, const Context& c, std::string_view o) { return Drop(s.FetchSecrets(c, o)); },
       "runnerid: fetch secrets", true, "runnerid: decode secrets", false},
      {"ClaimNextTypedActionWait", "GET", "/actions/next",
       [](Store& s, const Context& c, std::string_view o) {
         // Sends wait=25, yet the row's path has no query, because routes are matched on the path
         // alone.
         return Drop(s.ClaimNextTypedActionWait(c, o, 25s));
       },
       "runnerid: claim next action", true, "runnerid: decode typed action", false},
      {"SubmitTypedActionResult", "POST", "/actions/a1/result",
       [](Store& s, const Context& c, std::string_view o) {
         // The id must stay equal to the one in the row's path, or the fake would not find the
         // prepared reply.
         return s.SubmitTypedActionResult(c, o, "a1", TypedActionResult{"succeeded", "{}", ""});
       },
       "runnerid: submit typed action result", false, "", true},
      {"FetchInbox", "GET", "/inbox",
       [](Store& s, const Context& c, std::string_view o) { return Drop(s.FetchInbox(c, o, "x")); },
       "runnerid: fetch inbox", true, "runnerid: decode inbox", false},
      {"BusinessDay", "GET", "/borvex/business_day",
       [](Store& s, const Context& c, std::string_view o) {
         return Drop(s.BusinessDay(c, o, "XNYS", "2026-03-05"));
       },
       "runnerid: business day", true, "runnerid: business day", false},
  };
}

TEST_F(RunnerCalls, WrongStatusIsAnError) {
  for (const auto& c : AllCalls()) {
    SCOPED_TRACE(c.name);
    server_->Once(c.method, kAcme + c.path, Text(500, "boom"));
    auto st = c.call(*store_, Context::Background(), "acme");
    ASSERT_FALSE(st.has_value());
    // A refused notification has its own error type and no prefix, so the checks for StatusError
    // below do not apply to it.
    if (c.name == "SendNotify") {
      EXPECT_EQ(st.error().message(), "HTTP 500: boom");
      continue;
    }
    // For example "runnerid: publish health: HTTP 500", but "runnerid: fetch secrets: HTTP 500:
    // boom" for a call that quotes the body.
    EXPECT_EQ(st.error().message(), c.prefix + ": HTTP 500" + (c.quotes_body ? ": boom" : ""));
    ASSERT_NE(st.error().As<StatusError>(), nullptr);
    EXPECT_EQ(st.error().As<StatusError>()->status_code, 500);
  }
  // A 2xx other than the call's own code is wrong too.
  server_->Once("GET", std::string(kAcme) + "/secrets", JSONReply(201, "{}"));
  EXPECT_FALSE(store_->FetchSecrets(Context::Background(), "acme").has_value());
  server_->Once("POST", std::string(kAcme) + "/health", Text(204, ""));
  // 204 means "no action" to the claim call, but it is not a success for publishing.
  EXPECT_FALSE(store_->PublishHealth(Context::Background(), "acme", "{}").has_value());
}

TEST_F(RunnerCalls, QuotedBodiesAreCutButNotificationDetailIsNot) {
  const std::string huge = "é" + std::string(10000, 'y');
  for (const auto& c : AllCalls()) {
    // SendNotify has quotes_body unset and is checked separately after the loop. BusinessDay trims
    // the body it quotes and has its own check above.
    if (!c.quotes_body || c.name == "BusinessDay") continue;
    SCOPED_TRACE(c.name);
    server_->Once(c.method, kAcme + c.path, Text(500, huge));
    auto st = c.call(*store_, Context::Background(), "acme");
    ASSERT_FALSE(st.has_value());
    const std::string head = c.prefix + ": HTTP 500: ";
    ASSERT_TRUE(base::HasPrefix(st.error().message(), head));
    // The cut is counted in bytes, and nothing such as an ellipsis is added after it. The detail
    // of a notification, below, keeps all 10002 bytes.
    EXPECT_EQ(st.error().message().substr(head.size()), huge.substr(0, kMaxQuotedBody));
  }
  server_->Once("POST", std::string(kAcme) + "/notify", Text(500, huge));
  auto st = store_->SendNotify(Context::Background(), "acme", Notice());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().As<NotifyError>()->detail, huge);
}

TEST_F(RunnerCalls, AnswersThatDoNotDecode) {
  for (const auto& c : AllCalls()) {
    // An empty decode_prefix marks a call that does not read the body of a 200, so a page of HTML
    // would not make it fail.
    if (c.decode_prefix.empty()) continue;
    SCOPED_TRACE(c.name);
    server_->Once(c.method, kAcme + c.path, JSONReply(200, "<html>not json</html>"));
    auto st = c.call(*store_, Context::Background(), "acme");
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(base::HasPrefix(st.error().message(), c.decode_prefix + ": "))
        << st.error().message();
  }
}

TEST_F(RunnerCalls, DecodeErrorsDoNotQuoteSecrets) {
  // The string is never closed, so parsing breaks off while inside the secret's value. A parser
  // message that echoed its last input would carry that value into the error, and from there into
  // logs.
  server_->Once("GET", std::string(kAcme) + "/secrets", JSONReply(200, R"({"A":"hunter2)"));
  auto secrets = store_->FetchSecrets(Context::Background(), "acme");
  ASSERT_FALSE(secrets.has_value());
  EXPECT_TRUE(base::HasPrefix(secrets.error().message(), "runnerid: decode secrets: "));
  EXPECT_EQ(secrets.error().message().find("hunter2"), std::string::npos)
      << secrets.error().message();
}

TEST_F(RunnerCalls, ReadsAreCapped) {
  // A secrets answer above 16 MiB is not read to its end.
  const std::string huge = R"({"A":")" + std::string(kMaxAnswerBytes, 'x') + R"("})";
  // The value alone fills the limit and the 8 bytes around it go over. The text is valid JSON, so
  // its size is the one thing that can make the call fail.
  server_->Once("GET", std::string(kAcme) + "/secrets", JSONReply(200, huge));
  auto secrets = store_->FetchSecrets(Context::Background(), "acme");
  ASSERT_FALSE(secrets.has_value());
  EXPECT_NE(secrets.error().message().find("answer exceeds 16777216 bytes"), std::string::npos)
      << secrets.error().message().substr(0, 200);
}

TEST_F(RunnerCalls, UnregisteredOrganisation) {
  for (const auto& c : AllCalls()) {
    if (c.name == "BusinessDay") continue;  // falls back to the first identity
    SCOPED_TRACE(c.name);
    auto st = c.call(*store_, Context::Background(), "nobody");
    // Without an identity the publishing and polling calls quietly do nothing, while sending a
    // notification or a result reports the error, since the caller would otherwise take it as
    // delivered.
    if (c.unregistered_is_error) {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), "runnerid: not registered for org \"nobody\"");
      EXPECT_TRUE(st.error().Is(ErrNotRegistered));
    } else {
      EXPECT_TRUE(st.has_value()) << st.error().message();
    }
  }
  // Slugs match exactly and the legacy slug is not a wildcard.
  EXPECT_FALSE(store_->SendNotify(Context::Background(), "ACME", {}).has_value());
  EXPECT_FALSE(store_->SendNotify(Context::Background(), "", {}).has_value());
  // Covers the whole test: neither the errors nor the quiet successes opened a connection.
  EXPECT_EQ(server_->Connections(), 0);
}

TEST_F(RunnerCalls, RedirectsAreNotFollowed) {
  // The target would answer 200 with a body that every call accepts, so a followed redirect would
  // show up as an unexpected success. Both methods are registered because 307 keeps the method of
  // the request.
  server_->On("GET", "/elsewhere", JSONReply(200, "{}"));
  server_->On("POST", "/elsewhere", JSONReply(200, "{}"));
  for (const auto& c : AllCalls()) {
    SCOPED_TRACE(c.name);
    Reply redirect = Text(307, "moved");
    redirect.headers.emplace_back("Location", server_->URL() + "/elsewhere");
    server_->Once(c.method, kAcme + c.path, redirect);
    auto st = c.call(*store_, Context::Background(), "acme");
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().message().find("HTTP 307"), std::string::npos) << st.error().message();
  }
  for (const auto& r : server_->Requests()) EXPECT_NE(r.path, "/elsewhere");
}

TEST_F(RunnerCalls, CancellationMidRequest) {
  for (const auto& c : AllCalls()) {
    SCOPED_TRACE(c.name);
    Reply hang;
    hang.hang = true;
    server_->Once(c.method, kAcme + c.path, hang);
    Context ctx = Context::Background().WithCancel();
    // The call blocks until it is answered or cancelled, so it needs a thread of its own. That
    // thread uses ctx and c by reference; the future is declared after them and its destructor
    // waits for the thread, so they outlive it.
    auto result = std::async(std::launch::async, [&] { return c.call(*store_, ctx, "acme"); });
    // Waits until the server holds the request. Cancelling sooner could end the call before
    // anything was sent, which is a different path.
    ASSERT_TRUE(server_->WaitForHeld(1));
    ctx.Cancel();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    auto st = result.get();
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Is(base::ErrCanceled)) << st.error().message();
    EXPECT_TRUE(base::HasPrefix(st.error().message(), c.prefix + ": ")) << st.error().message();
    // The held request must be gone before the next round, or its WaitForHeld(1) could be
    // satisfied by this one.
    ASSERT_TRUE(server_->WaitForNoneHeld());
  }
}

TEST_F(RunnerCalls, TransportFailures) {
  // Nothing listens on the port of a stopped server.
  const std::string url = server_->URL();
  // The URL is copied first, as server_ is null from here on.
  server_.reset();
  store_->SetBackendURL(url);
  for (const auto& c : AllCalls()) {
    SCOPED_TRACE(c.name);
    auto st = c.call(*store_, Context::Background(), "acme");
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(base::HasPrefix(st.error().message(), c.prefix + ": ")) << st.error().message();
    // The kind can still be read through the added prefix, so callers need not search the message.
    EXPECT_EQ(httpclient::KindOf(st.error()), httpclient::ErrorKind::kRefused);
  }
}

TEST_F(RunnerCalls, RequestsThatCannotBeBuiltFailUnwrapped) {
  // A token that would split the header is refused, not sent.
  ASSERT_TRUE(store_->Set({"evil", "n", "tok\r\nX-Injected: 1", ""}).has_value());
  for (const auto& c : AllCalls()) {
    SCOPED_TRACE(c.name);
    // BusinessDay is included: "evil" has an identity, so there is no fallback to acme's usable
    // token.
    auto st = c.call(*store_, Context::Background(), "evil");
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(httpclient::KindOf(st.error()), httpclient::ErrorKind::kInvalidRequest);
    // Without the prefix this differs from a transport failure, where every call adds its own.
    EXPECT_FALSE(base::HasPrefix(st.error().message(), "runnerid:")) << st.error().message();
  }
  EXPECT_EQ(server_->Connections(), 0);
}

TEST_F(RunnerCalls, ProxyVariablesCannotDivertTokens) {
  auto proxy = fakebackend::Server::Start();
  ASSERT_TRUE(proxy.has_value());
  testutil::ScopedEnv v1("http_proxy", (*proxy)->URL());
  testutil::ScopedEnv v2("https_proxy", (*proxy)->URL());
  testutil::ScopedEnv v3("ALL_PROXY", (*proxy)->URL());
  testutil::ScopedEnv v4("HTTPS_PROXY", (*proxy)->URL());
  server_->On("GET", std::string(kAcme) + "/secrets", JSONReply(200, R"({"A":"1"})"));
  auto secrets = store_->FetchSecrets(Context::Background(), "acme");
  ASSERT_TRUE(secrets.has_value()) << secrets.error().message();
  // The proxy has no routes, but even an attempt to connect would be counted. The secrets above
  // came from server_, so the request went there directly despite the four variables.
  EXPECT_EQ((*proxy)->Connections(), 0);
}

}  // namespace
}  // namespace vellicor::runnerid
