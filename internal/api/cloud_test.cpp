// The sign-in, Bloomberg, runner, pairing and relay routes over loopback
// HTTP, with the stores pointed at fakes of Clerk and the cloud back end.
#include "internal/api/cloud.h"

#include <gtest/gtest.h>

#include "internal/api/server_fixture.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/fakebackend/clerk.h"
#include "internal/fakebackend/fakebackend.h"

namespace vellicor::api {
namespace {

using namespace std::chrono_literals;
using base::json::Json;
using fakebackend::FakeClerk;
using fakebackend::JSONReply;
using testing::RawResponse;

// Each test starts with its own fake back end and fake Clerk. A test scripts their replies with On
// or Once, drives the server through Call, then checks the response, the stores (identity_, auth_)
// or what backend_->Requests() recorded. Scripted replies build up over a test, so the order of
// the steps inside one matters.
class Cloud : public testing::ServerFixture {
 protected:
  // The base SetUp has to run first, because the lines after it dereference identity_ and auth_,
  // which this class neither declares nor creates. Each fake is started before its URL is handed
  // to a store. A failed ASSERT here makes GoogleTest skip the test body, so tests can use
  // backend_ and clerk_ without checking them.
  void SetUp() override {
    ServerFixture::SetUp();
    auto backend = fakebackend::Server::Start();
    ASSERT_TRUE(backend.has_value());
    backend_ = std::move(*backend);
    identity_->SetBackendURL(backend_->URL());
    auto clerk = FakeClerk::Start();
    ASSERT_TRUE(clerk.has_value());
    clerk_ = std::move(*clerk);
    auth_->SetFrontendAPIBase(clerk_->URL());
  }
  // A body that does not parse is recorded as a failure with its raw text. The caller then carries
  // on with a default Json, so the checks that follow still run.
  Json Body(const RawResponse& res) {
    auto v = base::json::Parse(res.body);
    EXPECT_TRUE(v.has_value()) << res.body;
    return v.value_or(Json());
  }
  // The heartbeat reply is scripted before the call because registering sends a heartbeat straight
  // away. Both arguments are spliced into the JSON unescaped, so they must not hold quotes or
  // backslashes. The ASSERT leaves only this helper; the calling test goes on after a failure.
  void Register(const std::string& slug, const std::string& name) {
    backend_->On("POST", "/runners/" + name + "/heartbeat", JSONReply(200, "{}"));
    RawResponse res =
        Call("POST", "/api/runner/register",
             R"({"org_slug":")" + slug + R"(","name":")" + name + R"(","token":"t"})");
    ASSERT_EQ(res.status, 200) << res.body;
  }

  std::unique_ptr<fakebackend::Server> backend_;
  std::unique_ptr<FakeClerk> clerk_;
};

TEST(CleanClerkErr, KeepsWhatTheUserShouldRead) {
  // Only the first ": " after a step is cut: "GET /v1/client: decode response: bad: worse" keeps
  // its two later colons. "not signed in" names no step and loses the prefix alone, while "some
  // other failure: with a colon" has no prefix and stays whole, colon included.
  const std::pair<std::string, std::string> cases[] = {
      {"clerkauth: POST /v1/client/sign_ins: Couldn't find your account. "
       "(form_identifier_not_found)",
       "Couldn't find your account. (form_identifier_not_found)"},
      {"clerkauth: not signed in", "not signed in"},
      {"clerkauth: sign-in did not complete (status \"needs_second_factor\")",
       "sign-in did not complete (status \"needs_second_factor\")"},
      {"clerkauth: GET /v1/client: decode response: bad: worse", "decode response: bad: worse"},
      {"some other failure: with a colon", "some other failure: with a colon"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanClerkErr(in), want) << in;
}

TEST_F(Cloud, SignInRoutes) {
  struct Case {
    std::string body;
    int status;
    std::string want;  // the "error" or "status" member
  };
  clerk_->On("POST", "/v1/client", 200, "{}", "Bearer ct");
  // This reply serves one request. The first three cases below must be refused before Clerk is
  // asked, or they would use it up and the fourth would not see its text. The fourth sends a
  // password and a code together, and Clerk's answer shows that the password is tried. The last
  // has a code but no earlier code request, so it gets 401.
  clerk_->Once("POST", "/v1/client/sign_ins", 422,
               FakeClerk::Errors("Couldn't find your account.", "", "form_identifier_not_found"));
  const Case cases[] = {
      {"", 400, "invalid request body"},
      {"[1]", 400, "invalid request body"},
      {R"({"code":"123"})", 400, "email is required"},
      {R"({"email":"a@x.io","password":"pw","code":"1"})", 401,
       "Couldn't find your account. (form_identifier_not_found)"},
      {R"({"email":"a@x.io","code":"123"})", 401, "no email-code sign-in in progress"},
  };
  for (const Case& c : cases) {
    RawResponse res = Call("POST", "/api/auth/signin", c.body);
    EXPECT_EQ(res.status, c.status) << c.body;
    EXPECT_EQ(Body(res)["error"], c.want) << c.body;
  }
  // A code request, then the code; the sign-in then shows in the state.
  clerk_->On("POST", "/v1/client/sign_ins", 200,
             FakeClerk::Envelope(R"({"id":"si","supported_first_factors":)"
                                 R"([{"strategy":"email_code","email_address_id":"e1"}]})"));
  // The ids tie the steps together: the sign-in "si" from the reply above appears in the prepare
  // and attempt paths, and the attempt yields session "s1". The client document then lists "s1" as
  // active, and its identifier becomes the email shown in the state.
  clerk_->On("POST", "/v1/client/sign_ins/si/prepare_first_factor", 200, "{}");
  clerk_->On("POST", "/v1/client/sign_ins/si/attempt_first_factor", 200,
             FakeClerk::Envelope(R"({"status":"complete","created_session_id":"s1"})"));
  clerk_->On("GET", "/v1/client", 200,
             FakeClerk::Envelope(R"({"sessions":[{"id":"s1","status":"active",)"
                                 R"("public_user_data":{"identifier":"a@x.io"}}]})"));
  // An email alone asks for a code. The next request carries no sign-in id, so the server has to
  // remember the pending sign-in between the two calls.
  RawResponse res = Call("POST", "/api/auth/signin", R"({"email":"a@x.io"})");
  EXPECT_EQ(Body(res)["status"], "needs_code");
  res = Call("POST", "/api/auth/signin", R"({"email":"a@x.io","code":"123"})");
  EXPECT_EQ(Body(res)["status"], "complete");
  // The whole text is compared, so member order and the final newline are part of what is checked.
  EXPECT_EQ(Call("GET", "/api/auth").body, "{\"signed_in\":true,\"email\":\"a@x.io\"}\n");

  clerk_->On("POST", "/v1/client/sessions/s1/tokens", 200, FakeClerk::Envelope(R"({"jwt":"J"})"));
  EXPECT_EQ(Body(Call("GET", "/api/auth/token"))["jwt"], "J");

  // Clerk fails to remove the session, yet the sign-out must still answer ok and drop the local
  // state: the next two calls see a signed-out user and a 401 for the token.
  clerk_->On("POST", "/v1/client/sessions/s1/remove", 500, "");
  res = Call("POST", "/api/auth/signout");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"ok\":true}\n");
  EXPECT_EQ(Call("GET", "/api/auth").body, "{\"signed_in\":false}\n");
  res = Call("GET", "/api/auth/token");
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(Body(res)["error"], "not signed in");
}

TEST_F(Cloud, BloombergProbeReadsTheEnvironment) {
  // 70000 is above the highest TCP port, 65535, so the default 8194 is expected instead. Both
  // variables are named objects, so the settings last until the test ends.
  testutil::ScopedEnv port("VELLICOR_BLOOMBERG_PORT", "70000");
  testutil::ScopedEnv detect("VELLICOR_BLOOMBERG_DETECT", "off");
  const Json b = Body(Call("GET", "/api/bloomberg"));
  EXPECT_EQ(b["port"], 8194);
  EXPECT_EQ(b["host"], "127.0.0.1");
  EXPECT_EQ(b["bbcomm"], false);
  // With detection off, only the open port can make Bloomberg available. Comparing the two members
  // avoids assuming whether something listens on 8194 on the test machine.
  EXPECT_EQ(b["available"], b["port_open"]);
}

TEST_F(Cloud, RegistrationsAndTheirFirstHeartbeat) {
  struct Case {
    std::string route, body;
    int status;
    std::string detail;
  };
  // Nothing is registered yet, so these cases also fix the order of the checks: renaming "a"
  // without a name gives 422 for the missing member, not 404 for the unknown organisation. The
  // details are compared as prefixes because the parser's own words follow "invalid request body:
  // ".
  const Case cases[] = {
      {"register", "nope", 422, "invalid request body: "},
      {"register", R"({"org_slug":"a","name":"n"})", 422, "org_slug, name, and token are required"},
      {"rename", R"({"org_slug":"a"})", 422, "org_slug and name are required"},
      {"rename", R"({"org_slug":"zz","name":"n"})", 404, "not registered for org zz"},
      {"unregister", "{}", 422, "org_slug is required"},
      {"unregister", R"({"org_slug":"zz"})", 404, "not registered for org zz"},
      {"health", R"({"org_slug":"a"})", 422, "org_slug and payload are required"},
  };
  for (const Case& c : cases) {
    RawResponse res = Call("POST", "/api/runner/" + c.route, c.body);
    EXPECT_EQ(res.status, c.status) << c.route << " " << c.body;
    EXPECT_TRUE(base::HasPrefix(Detail(res), c.detail)) << Detail(res);
  }

  Register("acme", "my mac");
  // The new runner's heartbeat goes out at once, not with the loop.
  ASSERT_TRUE(backend_->WaitForRequests(1));
  // The space in the name is escaped in the path. Being first in the list, this request also shows
  // that none of the refused calls above reached the back end.
  EXPECT_EQ(backend_->Requests()[0].path, "/runners/my%20mac/heartbeat");
  const Json list = Body(Call("GET", "/api/runner"));
  ASSERT_EQ(list["registrations"].size(), 1u);
  // The heartbeat has already arrived, but the list is still expected to show the runner as
  // unchecked and offline, with last_ok left out rather than null.
  EXPECT_EQ(list["registrations"][0]["checked"], false);
  EXPECT_EQ(list["registrations"][0]["online"], false);
  EXPECT_FALSE(list["registrations"][0].contains("last_ok"));

  EXPECT_EQ(Call("POST", "/api/runner/rename", R"({"org_slug":"acme","name":"m2"})").status, 200);
  EXPECT_EQ(identity_->Get("acme")->name, "m2");
  // Health for an organisation without identity sends nothing and succeeds;
  // with one, the payload goes on byte for byte.
  EXPECT_EQ(Call("POST", "/api/runner/health", R"({"org_slug":"zz","payload":{}})").status, 200);
  backend_->On("POST", "/runners/m2/health", JSONReply(200, "{}"));
  EXPECT_EQ(
      Call("POST", "/api/runner/health", R"({"org_slug":"acme","payload":{ "a" : [1] }})").status,
      200);
  // The uneven spacing is deliberate test data: parsing the payload and writing it out again would
  // change it and fail this check.
  EXPECT_EQ(backend_->Requests().back().body, R"({ "a" : [1] })");
  // A later On for the same route replaces the earlier reply, so the next call gets 503. Its
  // payload is the bare number 1, which shows that a payload need not be an object.
  backend_->On("POST", "/runners/m2/health", JSONReply(503, "{}"));
  EXPECT_EQ(Detail(Call("POST", "/api/runner/health", R"({"org_slug":"acme","payload":1})")),
            "publish health: runnerid: publish health: HTTP 503");

  EXPECT_EQ(Call("POST", "/api/runner/unregister", R"({"org_slug":"acme"})").status, 200);
  EXPECT_EQ(Body(Call("GET", "/api/runner"))["registrations"].size(), 0u);
}

TEST_F(Cloud, NotifyAndInboxPickTheOrganisation) {
  RawResponse res = Call("POST", "/api/notify", R"({"subject":"s","html":"h"})");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(Detail(res),
            "this machine isn't registered for any organization yet -- use the dashboard's "
            "\"Register this machine\" flow first");
  // Still without any registration, a missing html is reported first, so the members are checked
  // before an organisation is chosen.
  EXPECT_EQ(Detail(Call("POST", "/api/notify", R"({"subject":"s"})")),
            "subject and html are required");
  Register("acme", "a");
  Register("beta", "b");
  res = Call("POST", "/api/notify", R"({"subject":"s","html":"h"})");
  EXPECT_EQ(Detail(res),
            "this machine is registered for multiple organizations (acme, beta); specify org_slug");

  // The path holds the runner's name "b", not the slug "beta". The back end's refusal keeps its
  // status and detail, whereas the unknown "zz" below has no back end answer to pass on and
  // becomes a 502.
  backend_->Once("POST", "/runners/b/notify", JSONReply(413, R"({"detail":"too large"})"));
  res = Call("POST", "/api/notify", R"({"subject":"s","html":"h","org_slug":"beta"})");
  EXPECT_EQ(res.status, 413);
  EXPECT_EQ(Detail(res), "too large");
  res = Call("POST", "/api/notify", R"({"subject":"s","html":"h","org_slug":"zz"})");
  EXPECT_EQ(res.status, 502);
  EXPECT_EQ(Detail(res), "send notify: runnerid: not registered for org \"zz\"");

  // Attachments make bodies far larger than other routes accept.
  backend_->On("POST", "/runners/a/notify", JSONReply(200, "{}"));
  // 3 << 20 is 3,145,728 characters, three times the 1 MiB cap of the other routes. A run of 'A'
  // is also valid base64.
  const std::string big(3 << 20, 'A');
  res = Call(
      "POST", "/api/notify",
      R"({"subject":"s","html":"h","org_slug":"acme","attachments":[{"filename":"f","content_base64":")" +
          big + R"("}]})");
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(Body(res)["org_slug"], "acme");
  // Other routes keep the 1 MiB cap: a 413, or a reset when the server
  // closes while the body is still being sent; nothing reaches the back end.
  const size_t sent = backend_->Requests().size();
  const int refused = Call("POST", "/api/runner/health", R"({"x":")" + big + R"("})").status;
  EXPECT_TRUE(refused == 413 || refused == 0) << refused;
  EXPECT_EQ(backend_->Requests().size(), sent);

  // Unlike a notify, reading the inbox of an unknown organisation succeeds, with null messages.
  res = Call("GET", "/api/inbox?org_slug=unknown");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"messages\":null,\"org_slug\":\"unknown\"}\n");
  backend_->On(
      "GET", "/runners/a/inbox",
      JSONReply(
          200,
          R"({"messages":[{"id":"m1","subject":"hi","attachments":[{"filename":"x","size":3}]}]})"));
  const Json inbox = Body(Call("GET", "/api/inbox?org_slug=acme&since=a%20b"));
  EXPECT_EQ(inbox["messages"][0]["subject"], "hi");
  EXPECT_EQ(inbox["messages"][0]["attachments"][0]["size"], 3);
  // The value "a%20b" is decoded to "a b" and encoded again in form style as "a+b". The org_slug
  // only selects the runner and is not forwarded.
  EXPECT_EQ(backend_->Requests().back().query, "since=a+b");
}

TEST_F(Cloud, PhonePairing) {
  RawResponse page = Call("GET", "/pair");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("Pair with iPhone"), std::string::npos);

  backend_->On(
      "POST", "/runner-pairing/sessions",
      JSONReply(
          201,
          R"({"id":"s1","machine_name":"m","secret":"x","pairing_url":"https://p/1","expires_at":"e"})"));
  RawResponse res = Call("POST", "/api/runner/pair/start");
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(Body(res)["pairing_url"], "https://p/1");
  // Here a 503 from the back end turns into a 502 with a prefix, while notify hands the same
  // status through.
  backend_->On("POST", "/runner-pairing/sessions", JSONReply(503, "{}"));
  res = Call("POST", "/api/runner/pair/start");
  EXPECT_EQ(res.status, 502);
  EXPECT_EQ(Detail(res), "start pairing: HTTP 503");

  EXPECT_EQ(Detail(Call("POST", "/api/runner/pair/result", R"({"id":"s1"})")),
            "id and secret are required");
  backend_->On(
      "POST", "/runner-pairing/sessions/s1/result",
      JSONReply(
          200,
          R"({"status":"claimed","org_slug":"acme","name":"m","token":"secret-token","runner_id":"r1"})"));
  backend_->On("POST", "/runners/m/heartbeat", JSONReply(200, "{}"));
  res = Call("POST", "/api/runner/pair/result", R"({"id":"s1","secret":"x"})");
  EXPECT_EQ(res.status, 200);
  // The token goes into the identity store but is blanked in the response. The next check searches
  // the raw body, so the token cannot slip out under another member either.
  EXPECT_EQ(Body(res)["token"], "");
  EXPECT_EQ(res.body.find("secret-token"), std::string::npos);
  EXPECT_EQ(identity_->Get("acme")->token, "secret-token");
  // The heartbeat is sent separately from the response, so the test polls for it. It searches all
  // requests because the pairing calls are recorded in the same list.
  EXPECT_TRUE(testutil::Eventually([&] {
    for (const auto& r : backend_->Requests()) {
      if (r.path == "/runners/m/heartbeat") return true;
    }
    return false;
  }));

  EXPECT_EQ(Call("GET", "/api/runner/pair/qr").status, 422);
  res = Call("GET", "/api/runner/pair/qr?value=https%3A%2F%2Fp%2F1");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.Header("Content-Type"), "image/png");
  EXPECT_EQ(res.Header("Cache-Control"), "no-store");
  // The last height byte is at index 23: 8 bytes of signature, 4 of chunk length, 4 of chunk type,
  // then 4 each for width and height. This is an ASSERT because be32 indexes the body without
  // checking.
  ASSERT_GT(res.body.size(), 24u);
  EXPECT_EQ(res.body.substr(1, 3), "PNG");
  // PNG stores numbers with the high byte first: 00 00 01 40 gives 256 + 64 = 320. The uint8_t
  // casts matter where char is signed, since a byte of 0x80 or more would otherwise spread its
  // sign over the higher bits.
  auto be32 = [&](size_t at) {
    return (uint8_t(res.body[at]) << 24) | (uint8_t(res.body[at + 1]) << 16) |
           (uint8_t(res.body[at + 2]) << 8) | uint8_t(res.body[at + 3]);
  };
  EXPECT_EQ(be32(16), 320u);  // IHDR width
  EXPECT_EQ(be32(20), 320u);  // and height
  // The largest QR code holds 2,331 bytes at level M, so 4,000 cannot be encoded, and the level is
  // not lowered to make room.
  res = Call("GET", "/api/runner/pair/qr?value=" + std::string(4000, 'x'));
  EXPECT_EQ(res.status, 500);
}

TEST_F(Cloud, AHangingFirstHeartbeatDoesNotHoldTheShutdown) {
  backend_->On("POST", "/runners/slow/heartbeat", fakebackend::HeldReply());
  RawResponse res =
      Call("POST", "/api/runner/register", R"({"org_slug":"acme","name":"slow","token":"t"})");
  ASSERT_EQ(res.status, 200) << res.body;
  // Shutting down before the heartbeat is in flight would prove nothing, so the test first waits
  // until the fake holds it.
  ASSERT_TRUE(backend_->WaitForHeld(1));
  // The heartbeat's own deadline is 30 s; the shutdown ends it at once.
  (void)server_->Shutdown();
  // The 20 s limit is below the heartbeat's own 30 s, so its deadline running out cannot pass for
  // the shutdown ending it.
  EXPECT_TRUE(backend_->WaitForNoneHeld(20s));
}

TEST_F(Cloud, NotifyPassesOnOnlyTheBackEndsRefusals) {
  Register("acme", "a");
  struct Case {
    fakebackend::Reply reply;
    int status;
    std::string detail;
  };
  // The redirect must be neither followed nor handed to the caller: it ends as a 502, and the loop
  // checks that no Location header comes back.
  fakebackend::Reply moved = JSONReply(302, "");
  moved.headers.emplace_back("Location", "https://elsewhere.example/");
  // A refusal passes with its own status, its detail taken from the JSON member or, as with
  // "down", from the raw body. Even 201 and 204 count as failures, so only a plain 200 would do
  // among the success codes tried here.
  const Case cases[] = {
      {JSONReply(413, R"({"detail":"too large"})"), 413, "too large"},
      {JSONReply(503, "down"), 503, "down"},
      {JSONReply(201, "{}"), 502, "send notify: HTTP 201: {}"},
      {JSONReply(204, ""), 502, "send notify: HTTP 204: "},
      {moved, 502, "send notify: HTTP 302: "},
  };
  for (const Case& c : cases) {
    // One reply per case, used up by the call below. That call names no organisation, which works
    // because exactly one is registered.
    backend_->Once("POST", "/runners/a/notify", c.reply);
    RawResponse res = Call("POST", "/api/notify", R"({"subject":"s","html":"h"})");
    EXPECT_EQ(res.status, c.status) << c.detail;
    EXPECT_EQ(Detail(res), c.detail);
    EXPECT_EQ(res.Header("Location"), "");
  }
}

TEST_F(Cloud, NotifyBodiesAreCheckedAndForwardedAsReceived) {
  Register("acme", "a");
  backend_->On("POST", "/runners/a/notify", JSONReply(200, "{}"));
  struct Case {
    std::string body;
    int status;
    std::string detail;
  };
  // The last case is accepted: member names match whatever their case, a null org_slug counts as
  // absent, and unknown members are ignored. Its empty detail matches any text as a prefix, so
  // only the status counts there.
  const Case cases[] = {
      {"nope", 422, "invalid request body: "},
      {"[1]", 422, "invalid request body: json: cannot read array as an object"},
      {R"({"subject":1,"html":"h"})", 422,
       R"(invalid request body: json: cannot read number member "subject" as text)"},
      {R"({"subject":"s","html":"h","attachments":{}})", 422,
       R"(invalid request body: json: cannot read object member "attachments" as a list)"},
      {R"({"subject":"s","html":"h","attachments":[1]})", 422,
       "invalid request body: json: cannot read number attachment as an object"},
      {R"({"subject":"s","html":"h","attachments":[{"filename":[]}]})", 422,
       R"(invalid request body: json: cannot read array member "filename" as text)"},
      {R"({"Subject":"s","HTML":"h","org_slug":null,"extra":[[1]]})", 200, ""},
  };
  for (const Case& c : cases) {
    RawResponse res = Call("POST", "/api/notify", c.body);
    EXPECT_EQ(res.status, c.status) << c.body << ": " << res.body;
    EXPECT_TRUE(base::HasPrefix(Detail(res), c.detail)) << c.body << ": " << Detail(res);
  }
  const std::string attachments =
      R"([{"filename":"a.txt","content_base64":"aGk=","content_type":"text/plain"},null,)"
      R"({"filename":"b","content_base64":"AA=="}])";
  RawResponse res = Call("POST", "/api/notify",
                         R"({"subject":"s","html":"h","attachments": )" + attachments + "}");
  ASSERT_EQ(res.status, 200) << res.body;
  // The space after "attachments": is gone while the list itself is unchanged, null entry
  // included: the outer object is written anew around the received list.
  EXPECT_EQ(backend_->Requests().back().body,
            R"({"subject":"s","html":"h","attachments":)" + attachments + "}");
}

// The peak of the process's resident memory, in bytes, since the last
// ResetPeak.
int64_t PeakResident() {
  // Linux reports the peak as a line like "VmHWM: 2048 kB". The + 6 skips the label, stoll skips
  // the blanks and stops before the unit, and 2048 * 1024 gives 2,097,152 bytes. Without such a
  // line the result is 0.
  const std::string status = testutil::ReadFileOrEmpty("/proc/self/status");
  const size_t at = status.find("VmHWM:");
  return at == std::string::npos ? 0 : std::stoll(status.substr(at + 6)) * 1024;
}
// Writing 5 to this file makes Linux set the peak back to the current resident size.
void ResetPeak() { testutil::WriteFileOrDie("/proc/self/clear_refs", "5"); }

TEST_F(Cloud, ANotifyBodyOfManyValuesCostsMemoryLikeItsSize) {
  Register("acme", "a");
  backend_->On("POST", "/runners/a/notify", JSONReply(200, "{}"));
  // 30 MiB of empty lists: some 10 million values, about 70 bytes each as
  // a document.
  std::string body = R"({"subject":"s","html":"h","extra":[)";
  while (body.size() < (size_t{30} << 20)) body += "[],";
  // The loop leaves a trailing comma, so one more empty list is needed to keep the JSON valid.
  body += "[]]}";
  ResetPeak();
  // Read after the body is built, so the body's own memory is already in the baseline and only
  // what the request adds is measured.
  const int64_t before = PeakResident();
  RawResponse res = Call("POST", "/api/notify", body);
  EXPECT_EQ(res.status, 200) << res.body;
  // The limit is 300 MiB, ten times the body. Building every value as a document would take about
  // 700 MiB and fail.
  EXPECT_LT(PeakResident() - before, int64_t{300} << 20);
}

TEST(EncodeQR, TheWholeValueAtLevelM) {
  auto short_value = EncodeQR("https://p/1");
  ASSERT_TRUE(short_value.has_value());
  // The library's simple encoders raise the level when a short value leaves room, so a short value
  // is the one that shows the level being held at M.
  EXPECT_EQ(short_value->getErrorCorrectionLevel(), qrcodegen::QrCode::Ecc::MEDIUM);
  auto cut = EncodeQR("a");
  // The explicit length keeps the NUL and the "b"; without it the string would end after "a".
  auto whole = EncodeQR(std::string("a\0b", 3));
  ASSERT_TRUE(cut.has_value() && whole.has_value());
  // If the value were cut at the NUL, both codes would be identical. Both values fit the smallest
  // size, so the modules have to be compared one by one, and the loop stops after the first row
  // that differs.
  bool differs = cut->getSize() != whole->getSize();
  for (int y = 0; !differs && y < cut->getSize(); ++y) {
    for (int x = 0; x < cut->getSize(); ++x)
      differs |= cut->getModule(x, y) != whole->getModule(x, y);
  }
  EXPECT_TRUE(differs);
  EXPECT_EQ(whole->getErrorCorrectionLevel(), qrcodegen::QrCode::Ecc::MEDIUM);
}

}  // namespace
}  // namespace vellicor::api
