/*
 * Checks how the client picks its address, what it puts on the wire and what it prints when
 * something fails. The Target tests call the free functions directly, with Env supplying the
 * environment from a map. The APIClient tests build a TestSession, set replies on its daemon with
 * On and call the client through t.s().api; Requests() then shows what arrived and Take() what was
 * printed. A token file has to be written before the call under test, because Request reads it at
 * each exchange.
 */
#include "internal/cli/apiclient.h"

#include <gtest/gtest.h>

#include <map>

#include "internal/cli/session_testutil.h"
#include "internal/daemontoken/daemontoken.h"
#include "internal/testutil/testutil.h"

namespace vellicor::cli {
namespace {

using fakebackend::JSONReply;
using fakebackend::Reply;
using testing::TestSession;

Reply Redirect() {
  Reply r;
  r.status = 302;
  // The target is another host, so following it would leave the test daemon; the body "moved"
  // shows that the first answer is the one reported.
  r.headers = {{"Location", "http://example.com/"}};
  r.body = "moved";
  return r;
}

Reply Reset() {
  Reply r;
  r.reset = true;
  return r;
}

// Leaves the client waiting until its own deadline, so a test that uses this should shorten the
// timeout first.
Reply Hang() {
  Reply r;
  r.hang = true;
  return r;
}

// The bytes include the status line and headers, which lets a test promise a longer body than it
// sends.
Reply Raw(std::string bytes) {
  Reply r;
  r.raw = std::move(bytes);
  return r;
}

EnvLookup Env(std::map<std::string, std::string> vars) {
  // The lambda owns the map, so the returned pointers stay valid as long as the lookup itself
  // does. A missing name gives nullptr and an empty value gives "", which keeps unset and empty
  // apart.
  return [vars = std::move(vars)](const char* name) -> const char* {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  };
}

TEST(Target, HostResolution) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string pref;
    std::string want;
  };
  // The rows climb the order of precedence, then try odd flags. With "--host=" first, the empty
  // value is skipped, "-c" and "/jobs" match nothing, and "--host" takes "later". A final "--host"
  // with no value falls through to the default.
  const Case cases[] = {
      {{}, {}, "", "127.0.0.1"},
      {{}, {}, "pref-host", "pref-host"},
      {{}, {{"VELLICOR_HOST", "env-host"}}, "pref-host", "env-host"},
      {{}, {{"VELLICOR_HOST", ""}}, "pref-host", "pref-host"},
      {{"--host", "flag-host"}, {{"VELLICOR_HOST", "env-host"}}, "", "flag-host"},
      {{"-host=joined"}, {}, "", "joined"},
      {{"--host=", "-c", "/jobs", "--host", "later"}, {}, "", "later"},
      {{"--host="}, {{"VELLICOR_HOST", "env-host"}}, "", "env-host"},
      {{"--host"}, {}, "", "127.0.0.1"},
  };
  for (const Case& tc : cases) {
    Preferences p;
    p.default_host = tc.pref;
    EXPECT_EQ(ResolveHost(tc.args, Env(tc.env), p), tc.want);
  }
}

TEST(Target, PortResolution) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int64_t pref;
    int64_t want;
  };
  // In the row with "x", that word is consumed as the value of "--port" and does not parse, so the
  // search reaches 7700, which beats the variable's 7200. The "+7400" row fixes that a leading
  // plus is accepted.
  const Case cases[] = {
      {{}, {}, 0, 7654},
      {{}, {}, 7100, 7100},
      {{}, {{"VELLICOR_PORT", "7200"}}, 7100, 7200},
      {{}, {{"VELLICOR_PORT", "seven"}}, 7100, 7100},
      {{"--port", "x", "--port=7700"}, {{"VELLICOR_PORT", "7200"}}, 0, 7700},
      {{"-port", "7300"}, {}, 0, 7300},
      {{"-port=+7400"}, {}, 0, 7400},
      {{"--port", "abc"}, {}, 0, 7654},
  };
  for (const Case& tc : cases) {
    Preferences p;
    p.default_port = tc.pref;
    EXPECT_EQ(ResolvePort(tc.args, Env(tc.env), p), tc.want);
  }
}

TEST(Target, BaseURLAndTokenHosts) {
  EXPECT_EQ(BaseURL("127.0.0.1", 7654), "http://127.0.0.1:7654");
  EXPECT_EQ(BaseURL("::1", 7654), "http://[::1]:7654");
  for (const char* h : {"127.0.0.1", "localhost", "::1"}) EXPECT_TRUE(IsLoopbackTarget(h)) << h;
  for (const char* h : {"127.0.0.2", "LOCALHOST", "0:0:0:0:0:0:0:1", "example.com", ""}) {
    EXPECT_FALSE(IsLoopbackTarget(h)) << h;
  }
  // The percent sign is escaped as well, so an id that already contains "%2F" is not mistaken for
  // an escaped slash.
  EXPECT_EQ(EscapePathSegment("a b/c?d%"), "a%20b%2Fc%3Fd%25");
}

TEST(APIClient, SendsTheTokenOnlyToThisMachine) {
  auto dir = ConfigDir();
  ASSERT_TRUE(dir.has_value());
  const std::string token(64, 'a');
  // The file ends in a newline that must not reach the header: the checks below expect the 64
  // characters alone after "Bearer ".
  testutil::WriteFileOrDie(daemontoken::Path(*dir), token + "\n", 0600);
  TestSession t;
  t.daemon().On("GET", "/api/health", JSONReply(200, R"({"status":"ok","version":"0.3.41"})"));
  EXPECT_EQ(t.s().api.GetHealth(), "0.3.41");
  // "localhost" reaches the same server by name and is also this machine.
  t.s().api.SetTarget("localhost", t.daemon().port());
  EXPECT_EQ(t.s().api.GetHealth(), "0.3.41");
  // Any other spelling of a loopback host is treated as foreign.
  t.s().api.SetTarget("LOCALHOST", t.daemon().port());
  EXPECT_EQ(t.s().api.GetHealth(), "0.3.41");
  const auto reqs = t.daemon().Requests();
  // All three requests arrive, so the last one was sent without the token rather than refused.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer " + token);
  EXPECT_EQ(reqs[1].Header("Authorization"), "Bearer " + token);
  EXPECT_FALSE(reqs[2].Header("Authorization").has_value());
}

TEST(APIClient, GoesWithoutATokenWhenTheFileIsShort) {
  auto dir = ConfigDir();
  ASSERT_TRUE(dir.has_value());
  // With 31 characters the file yields no token, and the request must still go out and succeed.
  testutil::WriteFileOrDie(daemontoken::Path(*dir), std::string(31, 'a'), 0600);
  TestSession t;
  t.daemon().On("GET", "/api/health", JSONReply(200, R"({"version":"1"})"));
  EXPECT_TRUE(t.s().api.GetHealth().has_value());
  EXPECT_FALSE(t.daemon().Requests()[0].Header("Authorization").has_value());
}

TEST(APIClient, FailuresPrintOneLine) {
  struct Case {
    Reply reply;
    std::string want;
  };
  // An empty want stands for a message whose tail comes from the parser or the transport, so only
  // its start is fixed. In the 404 row the body's own newline must not add a second one, and in
  // the 500 row the escape byte must come out as "?" so that a daemon's text cannot steer the
  // terminal.
  const Case cases[] = {
      {JSONReply(404, "{\"error\":\"job not found\"}\n"),
       "API error 404: {\"error\":\"job not found\"}\n"},
      {Redirect(), "API error 302: moved\n"},
      {JSONReply(500, "\x1b[2Jboom"), "API error 500: ?[2Jboom\n"},
      {JSONReply(200, "[1,2"), ""},  // decoding: checked by prefix below
      {Reset(), "Cannot reach Vellicor — is the server running?\n"},
      // An answer whose body breaks off was still an answer.
      {Raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n[1,"), ""},
  };
  for (const Case& tc : cases) {
    // A new session for each row starts the request count and the error flag afresh.
    TestSession t;
    t.daemon().On("GET", "/api/jobs", tc.reply);
    EXPECT_FALSE(t.s().api.GetJobs().has_value());
    const std::string printed = t.Take();
    if (tc.want.empty()) {
      EXPECT_TRUE(printed.starts_with("Request failed: ")) << printed;
      EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1);
    } else {
      EXPECT_EQ(printed, tc.want);
    }
    EXPECT_TRUE(t.s().out.had_error());
    // A redirect is reported, never followed.
    EXPECT_EQ(t.daemon().RequestCount(), 1u);
  }
}

TEST(APIClient, TimeOutAndRefusal) {
  TestSession t;
  // Replaces the five-second default so that the hanging reply is given up quickly.
  t.s().api.set_timeout(std::chrono::milliseconds(200));
  t.daemon().On("GET", "/api/status", Hang());
  EXPECT_FALSE(t.s().api.GetStatus().has_value());
  EXPECT_EQ(t.Take(), "Request timed out.\n");

  // A port where nothing listens, and one that no address can have.
  for (int port : {1, 70000}) {
    t.s().api.SetTarget("127.0.0.1", port);
    EXPECT_FALSE(t.s().api.GetStatus().has_value());
    EXPECT_EQ(t.Take(), "Cannot reach Vellicor — is the server running?\n") << port;
  }
}

TEST(APIClient, DecodesTheRecords) {
  TestSession t;
  // The answer also holds "started_at", "theme" and "hostname", which StatusResult lacks; they
  // must be ignored rather than rejected.
  t.daemon().On(
      "GET", "/api/status",
      JSONReply(200,
                R"({"scheduler_running":true,"active_runs":2,"started_at":"2026-01-01T00:00:00Z",
                  "upcoming":[{"job_id":"j1","job_name":"backup","next_run_at":"2026-12-02T15:39:00Z"}],
                  "theme":{"id":"x"},"hostname":"h"})"));
  auto st = t.s().api.GetStatus();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->scheduler_running);
  EXPECT_EQ(st->active_runs, 2);
  ASSERT_EQ(st->upcoming.size(), 1u);
  EXPECT_EQ(st->upcoming[0].job_name, "backup");
  EXPECT_EQ(st->upcoming[0].next_run_at, base::Time::FromCivilUTC(2026, 12, 2, 15, 39, 0));

  t.daemon().On("GET", "/api/health", JSONReply(200, R"({"status":"ok"})"));
  EXPECT_FALSE(t.s().api.GetHealth().has_value());
  EXPECT_EQ(t.Take(), "");  // an answer without a version prints nothing
  EXPECT_FALSE(t.s().out.had_error());

  // The number is given as a string, which must be an error and not be converted.
  EXPECT_FALSE(ParseStatusResult(R"({"active_runs":"2"})").has_value());
  EXPECT_FALSE(ParseTriggerResult("[]").has_value());
  // "Signed_In" has to fill signed_in, so member names match without regard to case; "extra" is
  // ignored and the missing "user_id" is no error.
  auto auth = ParseAuthState(R"({"Signed_In":true,"email":"a@b.c","extra":1})");
  ASSERT_TRUE(auth.has_value());
  EXPECT_TRUE(auth->signed_in);
  EXPECT_EQ(auth->email, "a@b.c");
}

TEST(APIClient, RequestShapes) {
  TestSession t;
  apidto::RunDTO run;
  run.ID = "r 1";
  run.Status = "interrupted";
  // Registered under the escaped path, so the call succeeds only if the space in "r 1" is sent as
  // %20.
  t.daemon().On("POST", "/api/runs/r%201/resolve", JSONReply(200, apidto::ToJSON(run)));
  t.daemon().On("PATCH", "/api/jobs/j1", JSONReply(200, apidto::ToJSON(testing::Job("j1", "a"))));
  // Registered without a query, though the client sends "?limit=-1"; the full target is checked at
  // the end.
  t.daemon().On("GET", "/api/runs", JSONReply(200, "[]"));

  ASSERT_TRUE(t.s().api.ResolveRun("r 1", "").has_value());
  ASSERT_TRUE(t.s().api.ResolveRun("r 1", "failed").has_value());
  ASSERT_TRUE(t.s().api.PatchJob("j1", R"({"windowed":true})").has_value());
  ASSERT_TRUE(t.s().api.GetRuns(-1).has_value());

  const auto reqs = t.daemon().Requests();
  ASSERT_EQ(reqs.size(), 4u);
  // Without a status: no body and no content type.
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_FALSE(reqs[0].Header("Content-Type").has_value());
  EXPECT_EQ(reqs[1].body, R"({"status":"failed"})");
  EXPECT_EQ(reqs[1].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[2].body, R"({"windowed":true})");
  EXPECT_EQ(reqs[3].target, "/api/runs?limit=-1");
}

TEST(APIClient, AuthPostReturnsAnyAnswerQuietly) {
  TestSession t;
  t.daemon().On("POST", "/api/auth/signin", JSONReply(401, R"({"error":"bad password"})"));
  base::json::Json body = {{"email", "a@b.c"}};
  auto answer = t.s().api.AuthPost("/api/auth/signin", &body);
  ASSERT_TRUE(answer.has_value());
  // The 401 counts as an answer, where Request would have printed it and returned nullopt.
  EXPECT_EQ(answer->status, 401);
  EXPECT_EQ(answer->body["error"], "bad password");
  EXPECT_FALSE(t.daemon().Requests()[0].Header("Authorization").has_value());
  t.s().api.SetTarget("127.0.0.1", 1);
  // No connection means no status to return, so this is the case that gives an error; the null
  // pointer sends the post without a body.
  EXPECT_FALSE(t.s().api.AuthPost("/api/auth/signout", nullptr).has_value());
  // Covers both calls above, since nothing was taken from the console between them.
  EXPECT_EQ(t.Take(), "");
  EXPECT_FALSE(t.s().out.had_error());
}

}  // namespace
}  // namespace vellicor::cli
