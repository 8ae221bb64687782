// The job-control draft routes and the machine-facing status and action
// routes over real loopback HTTP, with exact codes and bodies.
#include <gtest/gtest.h>

#include "internal/api/server_fixture.h"
#include "internal/api/version.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/sources/sources.h"

namespace vellicor::api {
namespace {

using testing::RawResponse;
namespace json = base::json;

class RoutesTest : public testing::ServerFixture {
 protected:
  json::Json Doc(const RawResponse& res) {
    // A body that does not parse is recorded as a failure together with its text, and a default
    // document is returned, so the helper itself never ends the test.
    auto doc = json::Parse(res.body);
    EXPECT_TRUE(doc.has_value()) << res.body;
    return doc.value_or(json::Json());
  }
  // A draft job; returns its id.
  std::string Draft(const std::string& members) {
    // Callers pass the bare members; the braces are added here. The checks are EXPECTs, so a
    // refused draft is reported but the code still goes on to read the id.
    RawResponse res = Call("POST", "/api/job-control/jobs", "{" + members + "}");
    EXPECT_EQ(res.status, 201) << res.body;
    return Doc(res)["job"]["id"].get<std::string>();
  }
};

// A fragment of members without braces or outer commas, so callers can put a name before it and
// further members after it. The manual schedule starts nothing by itself, and the sleep keeps a
// triggered run alive while a test looks at it.
const char kCmd[] = R"("trigger_type":"command","command":"sleep 30","schedule_type":"manual")";

TEST_F(RoutesTest, DraftCreateAndItsRefusals) {
  struct Case {
    std::string body;
    int status;
    std::string body_or_detail;  // a detail, or a whole body when it starts with "{"
  };
  // The second and third cases differ only in the field name: with both an unknown field and a
  // second object, the unknown field is the one reported. The last case shows that validation
  // gathers all its errors into one report instead of stopping at the first.
  const Case cases[] = {
      {R"({"nme":"x"})", 422, "invalid request body: json: unknown field \"nme\""},
      {R"({"name":"a"} {"name":"b"})", 422,
       "invalid request body: request body must contain one JSON object"},
      {R"({"nme":"a"} {"name":"b"})", 422, "invalid request body: json: unknown field \"nme\""},
      {"", 422, "invalid request body: unexpected end of JSON input"},
      {R"({"kind":"daemon","stop_grace_seconds":0})", 422,
       R"({"valid":false,"warnings":null,"errors":["name is required","trigger_type must be command or http","invalid schedule: unknown schedule_type \"\"","kind must be batch or service","stop_grace_seconds must be between 1 and 300"],"checks_performed":null,"checks_not_performed":null})"},
  };
  for (const Case& c : cases) {
    RawResponse res = Call("POST", "/api/job-control/jobs", c.body);
    EXPECT_EQ(res.status, c.status) << c.body;
    // A validation report is compared as a whole body, including the newline that ends it; the
    // other cases compare only the detail.
    if (c.body_or_detail.starts_with("{")) {
      EXPECT_EQ(res.body, c.body_or_detail + "\n");
    } else {
      EXPECT_EQ(Detail(res), c.body_or_detail) << c.body;
    }
  }
  // Trailing white space is accepted; the job is created disabled with its
  // health check normalised.
  RawResponse created =
      Call("POST", "/api/job-control/jobs",
           std::string(R"({"name":"svc","kind":"service",)") + kCmd +
               R"(,"health_check":{"type":"http","url":"http://127.0.0.1:9/h"}}  )" + "\n");
  ASSERT_EQ(created.status, 201) << created.body;
  json::Json job = Doc(created)["job"];
  EXPECT_FALSE(job["enabled"].get<bool>());
  // The request gave no interval_s, so its presence shows that the stored health check was filled
  // in.
  EXPECT_TRUE(job["health_check"].contains("interval_s"));
  // The body is valid apart from the name, so the conflict gets 409 where a faulty draft gets 422.
  RawResponse taken =
      Call("POST", "/api/job-control/jobs", std::string(R"({"name":"svc",)") + kCmd + "}");
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(Detail(taken), "a job named 'svc' already exists");
}

TEST_F(RoutesTest, DraftReadUpdateValidateEnable) {
  const std::string id = Draft(std::string(R"("name":"a",)") + kCmd);
  RawResponse got = Call("GET", "/api/job-control/jobs/" + id);
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.body.find("health_check"), std::string::npos);  // none: left out
  // The suffix pins depends_on_job_id as the last member, written as null when unset, unlike
  // health_check, which is left out.
  EXPECT_TRUE(base::HasSuffix(got.body, ",\"depends_on_job_id\":null}\n")) << got.body;
  // The general jobs route differs from the draft route here: it writes the missing health check
  // as null.
  EXPECT_NE(Call("GET", "/api/jobs/" + id).body.find("\"health_check\":null"), std::string::npos);
  RawResponse list = Call("GET", "/api/job-control/jobs");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(Doc(list).size(), 1u);

  for (const char* path :
       {"/api/job-control/jobs/nope", "/api/job-control/jobs/nope/validate",
        "/api/job-control/jobs/nope/enable", "/api/job-control/jobs/nope/disable"}) {
    // Only the first path ends in the id itself and is read with GET; the other three end in an
    // operation and are posted.
    RawResponse res = Call(std::string_view(path).ends_with("nope") ? "GET" : "POST", path);
    EXPECT_EQ(res.status, 404) << path;
    EXPECT_EQ(Detail(res), "job not found") << path;
  }
  // The body is a complete draft, so nothing but the unknown id can cause the refusal.
  RawResponse missing =
      Call("PUT", "/api/job-control/jobs/nope", std::string(R"({"name":"x",)") + kCmd + "}");
  EXPECT_EQ(missing.status, 404);

  RawResponse updated =
      Call("PUT", "/api/job-control/jobs/" + id, std::string(R"({"name":"renamed",)") + kCmd + "}");
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(Doc(updated)["job"]["name"], "renamed");

  RawResponse report = Call("POST", "/api/job-control/jobs/" + id + "/validate");
  ASSERT_EQ(report.status, 200);
  EXPECT_TRUE(Doc(report)["valid"].get<bool>());

  // Enabled: refused as such, even with a faulty draft.
  RawResponse on = Call("POST", "/api/job-control/jobs/" + id + "/enable");
  ASSERT_EQ(on.status, 200);
  EXPECT_TRUE(Doc(on)["enabled"].get<bool>());
  // This draft has no name and a bad kind, faults that creation answers with 422. Getting 409
  // shows that the enabled check comes before validation.
  RawResponse refused = Call("PUT", "/api/job-control/jobs/" + id, R"({"kind":"daemon"})");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(Detail(refused), "disable the job before updating its draft definition");

  // Running: refused until the run is over.
  const std::string run_id = Trigger(id);
  WaitRun(run_id, true);
  // Disabling first removes the refusal tested above, so the next one can only come from the run.
  // It also shows that disabling does not end a run in progress.
  ASSERT_EQ(Call("POST", "/api/job-control/jobs/" + id + "/disable").status, 200);
  RawResponse busy =
      Call("PUT", "/api/job-control/jobs/" + id, std::string(R"({"name":"renamed",)") + kCmd + "}");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(Detail(busy), "stop the running or orphaned job before updating its draft definition");
}

TEST_F(RoutesTest, DraftEnableSchedulesTheJob) {
  // With an interval of 3600 seconds no run comes due while the test looks at the clock.
  const std::string id = Draft(
      R"("name":"tick","trigger_type":"command","command":"true","schedule_type":"interval","schedule_config":{"seconds":3600})");
  // Drafts start disabled, so even one with an interval has no entry in the clock until it is
  // enabled.
  EXPECT_TRUE(clock_->Upcoming(0).empty());
  ASSERT_EQ(Call("POST", "/api/job-control/jobs/" + id + "/enable").status, 200);
  ASSERT_EQ(clock_->Upcoming(0).size(), 1u);
  ASSERT_EQ(Call("POST", "/api/job-control/jobs/" + id + "/disable").status, 200);
  EXPECT_TRUE(clock_->Upcoming(0).empty());
}

TEST_F(RoutesTest, StatusDocuments) {
  const std::string idle = CommandJob("idle", "true");
  const std::string busy = CommandJob("busy", "sleep 30");
  WaitRun(Trigger(busy), true);
  RawResponse list = Call("GET", "/v1/jobs/status");
  ASSERT_EQ(list.status, 200);
  json::Json doc = Doc(list);
  EXPECT_EQ(doc["schema"], "vellicor.job_status_list/v1");
  EXPECT_EQ(doc["agent"]["version"], std::string(Version()));
  ASSERT_EQ(doc["jobs"].size(), 2u);
  // The job created second is listed first, so the list does not follow the order of creation.
  EXPECT_EQ(doc["jobs"][0]["job"]["name"], "busy");
  EXPECT_EQ(doc["jobs"][0]["presentation"]["label"], "Running");
  EXPECT_EQ(doc["jobs"][0]["lifecycle"]["state"], "running");
  EXPECT_EQ(doc["jobs"][1]["presentation"]["label"], "Never run");

  RawResponse one = Call("GET", "/v1/jobs/" + idle + "/status");
  ASSERT_EQ(one.status, 200);
  EXPECT_EQ(Doc(one)["schema"], "vellicor.job_status/v1");
  RawResponse unknown = Call("GET", "/v1/jobs/nope/status");
  EXPECT_EQ(unknown.status, 404);
  // The capital letter matters: the status routes say "Job not found", while the draft and action
  // routes say "job not found".
  EXPECT_EQ(unknown.body, "{\"detail\":\"Job not found\"}\n");
}

TEST_F(RoutesTest, RunHistoryPages) {
  const std::string a = CommandJob("a", "true");
  const std::string b = CommandJob("b", "true");
  // Two finished runs of one job are the least that fill two pages at limit=1. Each is waited for
  // before the next step, so the history no longer changes while it is paged.
  WaitRun(Trigger(a));
  WaitRun(Trigger(a));
  const std::string b_run = Trigger(b);
  WaitRun(b_run);
  const std::string limit_error = "{\"detail\":\"limit must be an integer between 1 and 200\"}\n";
  // 0 and 201 lie just outside the range of 1 to 200; the others are a word and a negative number.
  // All four get the same message.
  for (const char* limit : {"0", "201", "abc", "-3"}) {
    RawResponse res = Call("GET", "/v1/jobs/" + a + "/runs?limit=" + limit);
    EXPECT_EQ(res.status, 400) << limit;
    EXPECT_EQ(res.body, limit_error) << limit;
  }
  EXPECT_EQ(Call("GET", "/v1/jobs/nope/runs?limit=0").body, limit_error);  // judged first

  RawResponse first = Call("GET", "/v1/jobs/" + a + "/runs?limit=1");
  ASSERT_EQ(first.status, 200);
  json::Json page = Doc(first);
  EXPECT_EQ(page["schema"], "vellicor.job_runs/v1");
  EXPECT_EQ(page["limit"], 1);
  ASSERT_EQ(page["runs"].size(), 1u);
  // The cursor is a string while older or further runs remain. With two runs and a limit of 1, the
  // first page must have one.
  ASSERT_TRUE(page["next_cursor"].is_string());
  RawResponse second = Call(
      "GET", "/v1/jobs/" + a + "/runs?limit=1&cursor=" + page["next_cursor"].get<std::string>());
  ASSERT_EQ(second.status, 200);
  json::Json last = Doc(second);
  ASSERT_EQ(last["runs"].size(), 1u);
  // The second page must go on after the run already shown, not repeat it.
  EXPECT_NE(last["runs"][0]["run_id"], page["runs"][0]["run_id"]);
  // Both runs have now been handed out, so the cursor is null, which tells a client to stop.
  EXPECT_TRUE(last["next_cursor"].is_null());
  EXPECT_EQ(last["runs"][0]["outcome"], "succeeded");

  // A cursor of another job's page, and one that is no cursor at all.
  RawResponse b_page = Call("GET", "/v1/jobs/" + b + "/runs?limit=1");
  ASSERT_EQ(b_page.status, 200);
  const std::string invalid = "{\"detail\":\"invalid cursor\"}\n";
  RawResponse foreign = Call("GET", "/v1/jobs/" + a + "/runs?cursor=r1." +
                                        std::string("YWI"));  // a run that does not exist
  EXPECT_EQ(foreign.status, 400);
  EXPECT_EQ(foreign.body, invalid);
  // Build a cursor naming b's run: the page of a job with one more run.
  WaitRun(Trigger(b));
  // With its second run, b has more than one page at limit=1, so next_cursor is a string. That
  // cursor is well formed and names a real run, so when a's history refuses it, the reason is that
  // it belongs to another job.
  const std::string b_cursor =
      Doc(Call("GET", "/v1/jobs/" + b + "/runs?limit=1"))["next_cursor"].get<std::string>();
  RawResponse crossed = Call("GET", "/v1/jobs/" + a + "/runs?cursor=" + b_cursor);
  EXPECT_EQ(crossed.status, 400);
  EXPECT_EQ(crossed.body, invalid);
  EXPECT_EQ(Call("GET", "/v1/jobs/" + a + "/runs?cursor=garbage").body, invalid);
  // With neither limit nor cursor given, nothing is refused earlier and the unknown job itself is
  // reported.
  RawResponse unknown = Call("GET", "/v1/jobs/nope/runs");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "{\"detail\":\"Job not found\"}\n");
}

TEST_F(RoutesTest, JobActions) {
  const std::string supported =
      R"(["run_now","stop_run","start_service","stop_service","restart_service"])";
  // The same answer for a missing and an existing job shows that the verb is judged first. The
  // upper-case spelling shows that verbs are case-sensitive. The batch job created here is used
  // again below.
  for (const std::string& id : std::vector<std::string>{"nope", CommandJob("batch", "true")}) {
    RawResponse res = Call("POST", "/v1/jobs/" + id + "/actions/RUN_NOW");
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, R"({"detail":"unknown action","code":"unknown_action","supported":)" +
                            supported + "}\n");
  }
  RawResponse unknown = Call("POST", "/v1/jobs/nope/actions/run_now");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body,
            "{\"detail\":\"job not found\",\"code\":\"job_not_found\",\"action\":\"run_now\"}\n");

  // Only the batch job exists at this point, so the first entry of the list is that job.
  const std::string batch = apidto::ParseJobDTOList(Call("GET", "/api/jobs").body)->at(0).ID;
  // The verb is a known one, so it passes the first check and is refused for the job's kind: 409
  // rather than 400, and without a status member.
  RawResponse not_available = Call("POST", "/v1/jobs/" + batch + "/actions/start_service");
  EXPECT_EQ(not_available.status, 409);
  EXPECT_EQ(not_available.body,
            "{\"detail\":\"start_service is not available for batch jobs\",\"code\":\"action_not_"
            "available\",\"action\":\"start_service\"}\n");
  RawResponse ran = Call("POST", "/v1/jobs/" + batch + "/actions/run_now");
  ASSERT_EQ(ran.status, 200) << ran.body;
  json::Json result = Doc(ran);
  EXPECT_EQ(result["schema"], "vellicor.job_action_result/v1");
  EXPECT_EQ(result["outcome"], "triggered");
  // The result embeds the job's status document, so a client can show the new state without a
  // second request.
  EXPECT_EQ(result["status"]["job"]["id"], batch);

  // stop_service disables the service (the clock forgets it) and stops it.
  const std::string svc = CommandJob(
      "svc", "sleep 30",
      R"(,"kind":"service","schedule_type":"interval","schedule_config":{"seconds":3600})");
  WaitRun(Trigger(svc), true);
  // The service is enabled and on an interval, so it has one entry in the clock; this makes the
  // empty clock after the stop meaningful.
  ASSERT_EQ(clock_->Upcoming(0).size(), 1u);
  RawResponse stopped = Call("POST", "/v1/jobs/" + svc + "/actions/stop_service");
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_EQ(Doc(stopped)["outcome"], "stopped");
  EXPECT_TRUE(clock_->Upcoming(0).empty());
  // The empty clock alone would not prove that the change was kept, so the job is read back
  // through the general route.
  EXPECT_FALSE(apidto::ParseJobDTO(Call("GET", "/api/jobs/" + svc).body)->Enabled);
}

TEST_F(RoutesTest, SourcesWithoutARegistry) {
  // This fixture installs no registry, so the handler's fixed answer is expected, with an empty
  // path.
  RawResponse res = Call("GET", "/api/sources");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"path\":\"\",\"exists\":false,\"sources\":[]}\n");
}

class SourcesRouteTest : public testing::ServerFixture {
 protected:
  // Gives the server a registry on a file in the test's directory. The file is not created here,
  // so the first request finds none.
  void ConfigureServer(Server& server) override {
    registry_ = std::make_unique<sources::Registry>(dir_.Join("sources.json"));
    server.WithSources(registry_.get());
  }
  // The server receives only the raw pointer; ownership stays with the fixture.
  std::unique_ptr<sources::Registry> registry_;
};

TEST_F(SourcesRouteTest, ShowsTheFileAsItChanges) {
  const std::string path = dir_.Join("sources.json");
  // A missing file is no error: the answer is 200 with exists false, and the path tells where the
  // file is looked for.
  RawResponse missing = Call("GET", "/api/sources");
  EXPECT_EQ(missing.status, 200);
  EXPECT_EQ(missing.body, R"({"path":")" + path +
                              R"(","exists":false,"sources":[]})"
                              "\n");
  ::vellicor::testutil::WriteFileOrDie(
      path, R"({"sources":[{"id":"a","base_url":"https://a.example/","allow_paths":["/x"]}]})");
  RawResponse loaded = Call("GET", "/api/sources");
  EXPECT_EQ(loaded.body,
            R"({"path":")" + path +
                R"(","exists":true,"sources":[{"id":"a","base_url":"https://a.example",)"
                R"("allow_paths":["/x"],"content_types":["text/html","text/csv",)"
                R"("application/json"]}]})"
                "\n");
}

}  // namespace
}  // namespace vellicor::api
