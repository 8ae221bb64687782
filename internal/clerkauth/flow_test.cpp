// The sign-in exchanges against a fake Frontend API, on a fake clock.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/clerkauth/clerkauth.h"
#include "internal/fakebackend/clerk.h"
#include "internal/testutil/testutil.h"

namespace vellicor::clerkauth {
namespace {

using namespace std::chrono_literals;
using fakebackend::FakeClerk;

TEST(DeriveFrontendAPI, Keys) {
  struct Case {
    std::string key, want, want_err;
  };
  const Case cases[] = {
      {"pk_live_Y2xlcmsudmVsbGljb3IuYXBwJA==", "https://clerk.vellicor.app", ""},
      {"pk_test_Y2xlcmsudmVsbGljb3IuYXBwJA==", "https://clerk.vellicor.app", ""},
      // Without the "=" fill.
      {"pk_live_Y2xlcmsudmVsbGljb3IuYXBwJA", "https://clerk.vellicor.app", ""},
      // No vendor prefix: decoded whole.
      {"Y2xlcmsuZXhhbXBsZS5jb20k", "https://clerk.example.com", ""},
      // Only one "$" goes ("a.b$$").
      {"pk_live_YS5iJCQ=", "https://a.b$", ""},
      {"pk_live_not*base64", "", "clerkauth: publishable key not base64: "},
      {kPublishableKey, "https://clerk.vellicor.app", ""},
  };
  for (const Case& c : cases) {
    auto got = DeriveFrontendAPI(c.key);
    // An empty want_err marks a key that must decode. For the others only the start of the error
    // is compared, because the decoder's own detail follows it.
    if (c.want_err.empty()) {
      ASSERT_TRUE(got.has_value()) << c.key << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.key;
    } else {
      ASSERT_FALSE(got.has_value()) << c.key;
      EXPECT_TRUE(base::HasPrefix(got.error().message(), c.want_err)) << got.error().message();
    }
  }
}

const char kClient[] =
    R"({"id":"cl","last_active_session_id":"sess_1","sessions":[{"id":"sess_1","status":"active",)"
    R"("user":{"id":"u1","primary_email_address_id":"e2","email_addresses":[)"
    R"({"id":"e1","email_address":"first@x.io"},{"id":"e2","email_address":"primary@x.io"}]}}]})";

// Gives each test its own folder, fake server and store, on a clock moved by hand. A test scripts
// answers, calls the store, then compares the result, the State, the saved file and the requests
// the fake recorded. On sets the standing answer for a method and path, and a later On replaces
// it; Once is served a single time ahead of it, after which the standing answer applies again.
class Clerk : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fake = FakeClerk::Start();
    ASSERT_TRUE(fake.has_value());
    fake_ = std::move(*fake);
    Reload();
  }
  // Builds a new store over the same folder, as a restart would: what the old one held only in
  // memory, such as a pending sign-in or a cached token, is gone. The base URL and the clock must
  // be set again each time, before first use, because a new store starts with the URL derived from
  // kPublishableKey and the monotonic clock.
  void Reload() {
    auto store = NewStore(dir_.path());
    ASSERT_TRUE(store.has_value()) << store.error().message();
    store_ = std::move(*store);
    store_->SetFrontendAPIBase(fake_->URL());
    store_->SetClock(&clock_);
  }
  base::Context Ctx() { return base::Context::Background().WithTimeout(10s); }
  // A file that cannot be read comes back as "(none)", so a test can assert that nothing was saved
  // with the same comparison it uses for content.
  std::string File() { return base::ReadFile(dir_.Join(kSessionFileName)).value_or("(none)"); }
  // The client answer hands out the token ct1 in its Authorization header. The sign-in id "si/1"
  // contains a slash, which the store has to send as si%2F1; unescaped, the request would miss the
  // path scripted for the attempt. Both a password and an e-mail code factor are offered, so the
  // e-mail code test can use the same script.
  void ScriptPasswordSignIn(const std::string& attempt_status = "complete") {
    fake_->On("POST", "/v1/client", 200, "{}", "Bearer ct1");
    fake_->On("POST", "/v1/client/sign_ins", 200,
              FakeClerk::Envelope(R"({"id":"si/1","status":"needs_first_factor",)"
                                  R"("supported_first_factors":[{"strategy":"password"},)"
                                  R"({"strategy":"email_code","email_address_id":"ea_1"}]})"));
    fake_->On("POST", "/v1/client/sign_ins/si%2F1/attempt_first_factor", 200,
              FakeClerk::Envelope(R"({"id":"si/1","status":")" + attempt_status +
                                  R"(","created_session_id":"sess_1"})"));
    fake_->On("GET", "/v1/client", 200, FakeClerk::Envelope(kClient));
  }
  void SignIn() {
    ScriptPasswordSignIn();
    // A failed ASSERT returns from this helper only; the calling test carries on after it.
    ASSERT_TRUE(store_->SignInPassword(Ctx(), "a@x.io", "pw").has_value());
  }
  size_t Count(const std::string& method, const std::string& path) {
    size_t n = 0;
    // Adds 1 for a request whose method and whole path match. The query is kept apart from the
    // path, so counting GET /v1/client finds the client reads and not the longer paths below it.
    for (const auto& r : fake_->Requests()) n += r.method == method && r.path == path;
    return n;
  }

  testutil::TempDir dir_;
  std::unique_ptr<FakeClerk> fake_;
  std::unique_ptr<Store> store_;
  base::FakeClock clock_{base::Time::FromUnix(1'700'000'000)};
};

TEST_F(Clerk, PasswordSignInSavesTheSession) {
  ScriptPasswordSignIn();
  ASSERT_TRUE(store_->SignInPassword(Ctx(), "a b+c@x.io", "p&w=1").has_value());
  const State s = store_->State();
  EXPECT_TRUE(s.SignedIn);
  EXPECT_EQ(s.Email, "primary@x.io");
  EXPECT_EQ(s.UserID, "u1");
  // Compared byte for byte: the order of the keys, the two-space indent and the lack of a final
  // newline are all part of the expectation.
  EXPECT_EQ(File(),
            "{\n  \"client_token\": \"ct1\",\n  \"session_id\": \"sess_1\",\n  \"user_id\": "
            "\"u1\",\n  \"email\": \"primary@x.io\"\n}");
  struct stat info {};
  ASSERT_EQ(stat(dir_.Join(kSessionFileName).c_str(), &info), 0);
  // The file holds the client token, so only its owner may read it. The mask drops the file type
  // bits that st_mode also carries.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  const auto reqs = fake_->Requests();
  // One request each to create the client, create the sign-in, attempt the password and read the
  // client, which is where the user id and the address come from.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_FALSE(reqs[0].Header("Authorization").has_value());  // no token yet
  EXPECT_EQ(reqs[0].body, "");
  for (size_t i = 0; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].query, "_is_native=1");
    if (i > 0) {
      EXPECT_EQ(reqs[i].Header("Authorization"), "Bearer ct1");
    }
  }
  EXPECT_EQ(reqs[1].Header("Content-Type"), "application/x-www-form-urlencoded");
  // In form encoding a space is sent as "+", so the "+" of the address must become %2B or it would
  // be read back as a space.
  EXPECT_EQ(reqs[1].body, "identifier=a+b%2Bc%40x.io");
  EXPECT_EQ(reqs[2].body, "password=p%26w%3D1&strategy=password");  // keys in order
  EXPECT_EQ(FakeClerk::Form(reqs[2])["password"], "p&w=1");

  // The state survives a restart; nothing else does.
  Reload();
  EXPECT_TRUE(store_->State().SignedIn);
}

TEST_F(Clerk, ErrorTexts) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string want;
  };
  // The long message is preferred to the short one when present, and the code follows in
  // parentheses. An empty error body falls back to the HTTP status, while a body that is not JSON
  // is reported as a decoding failure. In the last case the request succeeds with 200 but its
  // payload is a list, so the error names the decoding of the sign-in and not the request.
  const Case cases[] = {
      {"message", 422,
       FakeClerk::Errors("Couldn't find your account.", "", "form_identifier_not_found"),
       "clerkauth: POST /v1/client/sign_ins: Couldn't find your account. "
       "(form_identifier_not_found)"},
      {"long message", 422, FakeClerk::Errors("short", "The long one.", "code_x"),
       "clerkauth: POST /v1/client/sign_ins: The long one. (code_x)"},
      {"empty 500", 500, "", "clerkauth: POST /v1/client/sign_ins: HTTP 500"},
      {"html 500", 500, "<html>", "clerkauth: POST /v1/client/sign_ins: decode response: "},
      {"not a sign-in", 200, FakeClerk::Envelope("[1]"), "clerkauth: decode sign_in: "},
  };
  fake_->On("POST", "/v1/client", 200, "{}", "Bearer ct1");
  for (const Case& c : cases) {
    fake_->Once("POST", "/v1/client/sign_ins", c.status, c.body);
    auto st = store_->SignInPassword(Ctx(), "a@x.io", "pw");
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_TRUE(base::HasPrefix(st.error().message(), c.want))
        << c.name << ": " << st.error().message();
  }
  // A client token was received here, yet nothing is written: without a session there is nothing
  // worth saving.
  EXPECT_EQ(File(), "(none)");
}

TEST_F(Clerk, ClientErrors) {
  // A new client must come with its token.
  fake_->Once("POST", "/v1/client", 200, "{}");
  auto st = store_->SignInPassword(Ctx(), "a@x.io", "pw");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "clerkauth: no client token from POST /v1/client");
  // A client read that is not a client.
  ScriptPasswordSignIn();
  // Here the attempt itself completes; "sessions" is a text where a list is expected, so the
  // failure comes from the client read that follows.
  fake_->On("GET", "/v1/client", 200, FakeClerk::Envelope(R"({"sessions":"x"})"));
  st = store_->SignInPassword(Ctx(), "a@x.io", "pw");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::HasPrefix(st.error().message(), "clerkauth: decode client: "))
      << st.error().message();
  EXPECT_EQ(File(), "(none)");
  // A transport failure names the step.
  store_->SetFrontendAPIBase("http://127.0.0.1:" + std::to_string(testutil::FreePort()));
  // The store already holds a client token from the attempts above, so it skips POST /v1/client
  // and the creation of the sign-in is the first request to fail.
  st = store_->StartEmailCode(Ctx(), "a@x.io");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::HasPrefix(st.error().message(), "clerkauth: POST /v1/client/sign_ins: "))
      << st.error().message();
}

TEST_F(Clerk, IncompleteSignInsSaveNothing) {
  // Two ways to end without a session: a status other than "complete", and "complete" with an
  // empty created_session_id. Both give the same error, which quotes the status, so the second one
  // reads as not completed with status "complete".
  for (const std::string status : {"needs_second_factor", "complete"}) {
    ScriptPasswordSignIn(status);
    if (status == "complete") {
      fake_->On("POST", "/v1/client/sign_ins/si%2F1/attempt_first_factor", 200,
                FakeClerk::Envelope(R"({"status":"complete","created_session_id":""})"));
    }
    auto st = store_->SignInPassword(Ctx(), "a@x.io", "pw");
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(),
              "clerkauth: sign-in did not complete (status \"" + status + "\")");
    EXPECT_EQ(File(), "(none)");
  }
  // A client without the new session: gone right after the sign-in.
  ScriptPasswordSignIn();
  fake_->On("GET", "/v1/client", 200, FakeClerk::Envelope(R"({"sessions":[]})"));
  auto st = store_->SignInPassword(Ctx(), "a@x.io", "pw");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "clerkauth: session not present after sign-in");
  EXPECT_EQ(File(), "(none)");
}

TEST_F(Clerk, EmailCodeFlow) {
  auto none = store_->VerifyEmailCode(Ctx(), "123");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "clerkauth: no email-code sign-in in progress");

  ScriptPasswordSignIn();
  fake_->On("POST", "/v1/client/sign_ins/si%2F1/prepare_first_factor", 200, "{}");
  ASSERT_TRUE(store_->StartEmailCode(Ctx(), "a@x.io").has_value());
  // The last request is the prepare step. Its address id must be the one listed with the
  // email_code factor in the sign-in answer.
  auto prep = fake_->Requests().back();
  EXPECT_EQ(FakeClerk::Form(prep)["email_address_id"], "ea_1");

  // A wrong code keeps the sign-in pending for another try.
  fake_->Once("POST", "/v1/client/sign_ins/si%2F1/attempt_first_factor", 422,
              FakeClerk::Errors("Incorrect code", "", "form_code_incorrect"));
  auto wrong = store_->VerifyEmailCode(Ctx(), "000");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_NE(wrong.error().message().find("Incorrect code (form_code_incorrect)"),
            std::string::npos);
  // The single 422 is used up, so this try gets the standing "complete" answer. It works without a
  // new StartEmailCode because the refused code left the pending id in place.
  ASSERT_TRUE(store_->VerifyEmailCode(Ctx(), "123").has_value());
  // A successful attempt is followed by the client read, so the request that carried the code is
  // the last but one.
  EXPECT_EQ(FakeClerk::Form(fake_->Requests()[fake_->Requests().size() - 2])["code"], "123");
  EXPECT_TRUE(store_->State().SignedIn);

  // No e-mail code factor on offer.
  fake_->On(
      "POST", "/v1/client/sign_ins", 200,
      FakeClerk::Envelope(R"({"id":"si2","supported_first_factors":[{"strategy":"password"}]})"));
  // The sign-in has to be created before this can fail, since the factors on offer are known only
  // from its answer.
  auto unavailable = store_->StartEmailCode(Ctx(), "b@x.io");
  ASSERT_FALSE(unavailable.has_value());
  EXPECT_EQ(unavailable.error().message(), "clerkauth: email_code not available for b@x.io");
}

TEST_F(Clerk, TokensAreReusedFor45Seconds) {
  auto out = store_->Token(Ctx());
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "clerkauth: not signed in");
  SignIn();
  const std::string path = "/v1/client/sessions/sess_1/tokens";
  fake_->On("POST", path, 200, FakeClerk::Envelope(R"({"jwt":"jwt-1"})"), "Bearer ct2");
  struct Step {
    base::Duration advance;
    size_t want_requests;
  };
  // Counted from the first fetch, the calls at 0 s, 10 s and 44.999 s share one request, and the
  // call at exactly 45 s makes the second. That fetch starts the count anew: 44 s later the token
  // is still reused, and 2 s after that, at 46 s, the third request goes out.
  const Step steps[] = {{0s, 1}, {10s, 1}, {34999ms, 1}, {1ms, 2}, {44s, 2}, {2s, 3}};
  for (const Step& s : steps) {
    clock_.Advance(s.advance);
    auto jwt = store_->Token(Ctx());
    ASSERT_TRUE(jwt.has_value()) << jwt.error().message();
    EXPECT_EQ(*jwt, "jwt-1");
    EXPECT_EQ(Count("POST", path), s.want_requests);
  }
  // The token answer rotated the client token; it is saved at once, not at
  // some later save.
  EXPECT_NE(File().find("\"ct2\""), std::string::npos) << File();
  // The latest fetch was made with the client token that an earlier token answer brought, not with
  // ct1 from the sign-in.
  EXPECT_EQ(fake_->Requests().back().Header("Authorization"), "Bearer ct2");

  // A whole-body answer works too; one without a jwt does not.
  clock_.Advance(46s);
  fake_->Once("POST", path, 200, R"({"jwt":"jwt-2"})");
  EXPECT_EQ(store_->Token(Ctx()).value_or(""), "jwt-2");
  clock_.Advance(46s);
  fake_->Once("POST", path, 200, FakeClerk::Envelope("{}"));
  EXPECT_EQ(store_->Token(Ctx()).error().message(), "clerkauth: no jwt in token response");
}

TEST_F(Clerk, RefreshReadsTheClientAtMostOncePerMinute) {
  ASSERT_TRUE(store_->Refresh(Ctx()).has_value());  // signed out: nothing
  EXPECT_EQ(fake_->Requests().size(), 0u);
  SignIn();
  // The sign-in reads the client too, so the counts below are taken relative to this one.
  const size_t after_sign_in = Count("GET", "/v1/client");
  ASSERT_TRUE(store_->Refresh(Ctx()).has_value());
  clock_.Advance(59s);
  ASSERT_TRUE(store_->Refresh(Ctx()).has_value());
  // The read made by the sign-in does not count as a refresh: the first Refresh still goes out,
  // and the one 59 s later is skipped, which makes one read.
  EXPECT_EQ(Count("GET", "/v1/client"), after_sign_in + 1);
  clock_.Advance(1s);
  fake_->Once("GET", "/v1/client", 503, "");
  // Exactly 60 s after the last read the interval is over, so this call goes out and meets the
  // 503.
  EXPECT_FALSE(store_->Refresh(Ctx()).has_value());
  // After a failed read the next call reads again at once.
  ASSERT_TRUE(store_->Refresh(Ctx()).has_value());
  // Three reads since the sign-in: the first refresh, the failed one and the repeat. A failure
  // must not start a new interval, or the repeat would have been skipped.
  EXPECT_EQ(Count("GET", "/v1/client"), after_sign_in + 3);

  // A session ended elsewhere signs out here, client token included.
  clock_.Advance(61s);
  fake_->On("GET", "/v1/client", 200,
            FakeClerk::Envelope(R"({"sessions":[{"id":"sess_1","status":"revoked"}]})"));
  ASSERT_TRUE(store_->Refresh(Ctx()).has_value());
  EXPECT_FALSE(store_->State().SignedIn);
  // Signing out overwrites the record with empty values and does not delete the file.
  EXPECT_EQ(File(),
            "{\n  \"client_token\": \"\",\n  \"session_id\": \"\",\n  \"user_id\": \"\",\n  "
            "\"email\": \"\"\n}");
}

TEST_F(Clerk, ASignInThatFailsAfterCompletingLeavesTheStateAsItWas) {
  // Clerk completes the attempt, but the client cannot be read afterwards.
  ScriptPasswordSignIn();
  // The password attempt is answered normally and only the client read after it fails, so the
  // store knows the new session's id but not its user.
  fake_->Once("GET", "/v1/client", 503, "");
  ASSERT_FALSE(store_->SignInPassword(Ctx(), "a@x.io", "pw").has_value());
  EXPECT_FALSE(store_->State().SignedIn);
  EXPECT_EQ(File(), "(none)");

  // Signed in, a second sign-in that fails the same way keeps the first
  // session.
  SignIn();
  const std::string saved = File();
  // The attempt now reports session s2, while the client read still lists only sess_1. The new
  // session is not found there, and the store must not have replaced the old one by then.
  fake_->On("POST", "/v1/client/sign_ins/si%2F1/attempt_first_factor", 200,
            FakeClerk::Envelope(R"({"id":"si/1","status":"complete","created_session_id":"s2"})"));
  ASSERT_FALSE(store_->SignInPassword(Ctx(), "b@x.io", "pw").has_value());
  const State s = store_->State();
  EXPECT_TRUE(s.SignedIn);
  EXPECT_EQ(s.Email, "primary@x.io");
  EXPECT_EQ(File(), saved);
  fake_->On("POST", "/v1/client/sessions/sess_1/tokens", 200,
            FakeClerk::Envelope(R"({"jwt":"jwt-1"})"));
  // The path scripted is that of sess_1, so a token comes back only if the store still uses the
  // first session's id.
  EXPECT_EQ(store_->Token(Ctx()).value_or(""), "jwt-1");
}

TEST_F(Clerk, TheStateDoesNotWaitForASignInInFlight) {
  ScriptPasswordSignIn();
  // Replaces the scripted answer with one that is held back until Release, which keeps the sign-in
  // inside its request.
  fake_->server().On("POST", "/v1/client/sign_ins", fakebackend::HeldReply());
  std::thread sign_in([&] {
    (void)store_->SignInPassword(base::Context::Background().WithTimeout(120s), "a@x.io", "pw");
  });
  // Once the request has arrived, the sign-in is known to hold the operation lock, so the two
  // calls below cannot slip in ahead of it.
  ASSERT_TRUE(fake_->server().WaitForHeld(1));
  // Both answer while the sign-in still waits for Clerk.
  auto state = std::async(std::launch::async, [&] { return store_->State().SignedIn; });
  auto refresh = std::async(std::launch::async, [&] { return store_->Refresh(Ctx()).has_value(); });
  EXPECT_EQ(state.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(refresh.wait_for(60s), std::future_status::ready);
  // The request is still held, which proves that both answers came during the sign-in and not
  // after its end.
  EXPECT_EQ(fake_->server().Held(), 1);
  fake_->server().Release();
  sign_in.join();
  EXPECT_FALSE(state.get());
  // A refresh skipped because another operation is under way reports success, not an error.
  EXPECT_TRUE(refresh.get());
}

TEST_F(Clerk, SignOut) {
  ASSERT_TRUE(store_->SignOut(Ctx()).has_value());
  // With no session there is nothing to end at Clerk, so no request is made, but the empty record
  // is written all the same.
  EXPECT_EQ(fake_->Requests().size(), 0u);
  EXPECT_NE(File().find("\"session_id\": \"\""), std::string::npos);

  SignIn();
  fake_->On("POST", "/v1/client/sessions/sess_1/remove", 500, "");
  auto st = store_->SignOut(Ctx());
  ASSERT_FALSE(st.has_value());  // Clerk's error is returned...
  EXPECT_EQ(st.error().message(), "clerkauth: POST /v1/client/sessions/sess_1/remove: HTTP 500");
  EXPECT_FALSE(store_->State().SignedIn);  // ...and the state is gone anyway
  EXPECT_EQ(StateJSON(store_->State()), R"({"signed_in":false})");
}

TEST_F(Clerk, IdsFromTheFileStayInOneSegment) {
  testutil::WriteFileOrDie(dir_.Join(kSessionFileName),
                           R"({"client_token":"ct","session_id":"../x?y","user_id":"","email":""})",
                           0600);
  Reload();
  fake_->On("POST", "/v1/client/sessions/..%2Fx%3Fy/tokens", 200,
            FakeClerk::Envelope(R"({"jwt":"j"})"));
  // No sign-in is needed: the client token and session id read from the file are enough to ask for
  // a token.
  auto jwt = store_->Token(Ctx());
  ASSERT_TRUE(jwt.has_value()) << jwt.error().message();
  // Compares the target with its escapes intact. The id "../x?y" must travel as "..%2Fx%3Fy"; left
  // as it is, its slash would start another path segment and its question mark would begin the
  // query.
  EXPECT_EQ(fake_->Requests().back().target, "/v1/client/sessions/..%2Fx%3Fy/tokens?_is_native=1");
}

}  // namespace
}  // namespace vellicor::clerkauth
