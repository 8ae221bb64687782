/*
 * Sends typed JSON actions through a Dispatcher and checks the result's status, error code,
 * message and JSON text against literal expectations. Most tests use the Relay fixture, which
 * builds the dispatcher on a test engine with its own store, clock and job dispatcher in a
 * temporary directory. Do() wraps a payload as an action, Value() parses a succeeded result, and
 * tests then read the store to confirm what an action changed. Job control, status and page
 * sources are absent until a test hands in a pointer to its own local object, so without them the
 * "not available" answers can be tested. Some tests run real child processes, so they poll for
 * state instead of assuming it.
 */
#include "internal/actions/actions.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/fakebackend/fakebackend.h"
#include "internal/platform/process.h"
#include "internal/platform/spawn.h"
#include "internal/sources/sources.h"
#include "internal/store/sqlite.h"
#include "internal/store/store.h"
#include "internal/testutil/engine.h"
#include "internal/testutil/testutil.h"

namespace vellicor::actions {
namespace {

using namespace std::chrono_literals;
using base::json::Json;

// A job-control service over the store, as far as the tests need one.
class StoreJobControl : public JobControl {
 public:
  explicit StoreJobControl(store::Store& st) : st_(st) {}
  base::Result<std::vector<std::string>> List() override { return std::vector<std::string>{}; }
  base::Result<std::string> Get(const std::string& id) override {
    VL_ASSIGN_OR_RETURN(auto j, st_.GetJob(id));
    return R"({"id":")" + j.ID + R"("})";
  }
  // Changes just the enabled flag, since the patch carries no other field. The new state persists
  // in the store, so a test can check it through GetJob.
  base::Result<std::string> SetEnabled(const std::string& id, bool enabled) override {
    store::JobPatch patch;
    patch.Enabled = enabled;
    VL_ASSIGN_OR_RETURN(auto j, st_.UpdateJob(id, patch));
    // Counted after the update has gone through, so an unknown id leaves the counter as it was. A
    // test compares it with zero to prove that a refused action did not touch the job at all, not
    // even to enable it and turn it back.
    ++changes;
    return R"({"id":")" + j.ID + R"(","enabled":)" + (enabled ? "true" : "false") + "}";
  }
  // Matches a trimmed fragment anywhere in a job's name, ignoring ASCII case: " backup " finds
  // "Nightly Backup". Exactly one hit yields an id. A blank selector trims to nothing, is found in
  // every name and so matches all jobs.
  base::Result<std::string> Resolve(std::string_view selector) override {
    auto jobs = st_.ListJobs();
    std::vector<std::string> hits;
    std::string id;
    for (const auto& j : *jobs) {
      if (base::ToLowerASCII(j.Name).find(base::ToLowerASCII(base::TrimSpace(selector))) !=
          std::string::npos) {
        hits.push_back(j.Name);
        // Overwritten at each hit, so it holds the last match; that is the right answer only
        // because more than one hit returns an error below.
        id = j.ID;
      }
    }
    if (hits.size() > 1)
      return base::Unexpected(
          ErrAmbiguousJob.WrapAs("Ambiguous: " + base::JoinStrings(hits, ", ")));
    if (hits.empty())
      return base::Unexpected(ErrNoJobMatch.WrapAs("No job matching: " + std::string(selector)));
    return id;
  }
  // Refuses whatever draft it gets. The payload of the error carries the messages one by one, and
  // the dispatcher is expected to hand them on as the details of the failed result.
  base::Result<std::string> CreateDraft(std::string_view) override {
    return base::Unexpected(
        base::Error::WithPayload("name is required; command is required",
                                 ValidationMessages{{"name is required", "command is required"}}));
  }
  base::Result<std::string> UpdateDraft(const std::string&, std::string_view) override {
    return base::Unexpected(base::Error("job is enabled"));
  }
  // A negative verdict is still an answer: the action succeeds and the document says that the job
  // is not valid.
  base::Result<std::string> Validate(const std::string&) override {
    return std::string(R"({"valid":false})");
  }
  int changes = 0;

 private:
  store::Store& st_;
};

// Shared setup for tests that need a live dispatcher. The members are declared in order of
// dependence: the directory comes first because the engine is built from its path, and the
// dispatcher is last, so it is destroyed before the engine it refers to.
class Relay : public ::testing::Test {
 protected:
  void SetUp() override {
    relay_ = std::make_unique<Dispatcher>(engine_.store(), engine_.clock(), engine_.dispatcher());
  }
  store::Job AddJob(const std::string& name, const std::string& command,
                    const std::string& kind = "batch",
                    std::optional<std::string> description = std::nullopt) {
    store::Job j;
    j.Name = name;
    j.TriggerType = "command";
    j.Command = command;
    j.ScheduleType = "manual";
    j.Kind = kind;
    j.Description = std::move(description);
    // CreateJob fills in the job's ID, which is why the job is returned after the call and callers
    // can build payloads from job.ID. The returned job is a copy; later changes such as enabling
    // show up only when it is read from the store again.
    EXPECT_TRUE(engine_.store().CreateJob(j).has_value());
    return j;
  }
  Result Do(const std::string& type, const std::string& payload) {
    return relay_->Dispatch(Action{"a1", "c1", type, payload});
  }
  // Uses EXPECT and not ASSERT because a fatal assertion cannot be used in a function that returns
  // a value. After a failure the caller gets the parsed value or a null document, and the test
  // goes on.
  Json Value(const Result& r) {
    EXPECT_EQ(r.Status, kSucceeded) << (r.Err ? r.Err->Code + ": " + r.Err->Message : "");
    auto v = base::json::Parse(r.ResultJSON);
    EXPECT_TRUE(v.has_value()) << r.ResultJSON;
    return v.value_or(Json());
  }
  // A run of the job left "orphaned" that names `child` by its PID and
  // identity, as the run's own process; empty when the child is not found.
  std::string OrphanedRun(const store::Job& job, const platform::Child& child) {
    auto state = platform::InspectPid(child.pid());
    if (!state || !state->alive) return "";
    store::Run r;
    r.JobID = job.ID;
    r.Status = "running";
    r.TriggeredBy = "api";
    // The order matters: the run needs its ID before a process can be attached, and the process
    // must be recorded before the run is marked orphaned. The first step that fails ends the
    // chain.
    if (!engine_.store().CreateRun(r) ||
        !engine_.store().SetRunProcess(r.ID, child.pid(), state->identity) ||
        !engine_.store().MarkRunOrphaned(r.ID)) {
      return "";
    }
    return r.ID;
  }
  // Polls until the run has left "running" and returns the last status seen. A failed lookup gives
  // "?", which also ends the wait, so the caller's comparison fails with a visible value. If the
  // polling gives up, the result is still "running".
  std::string WaitFinished(const std::string& run_id) {
    std::string status;
    testutil::Eventually([&] {
      auto r = engine_.store().GetRun(run_id);
      status = r ? r->Status : "?";
      return status != "running";
    });
    return status;
  }

  testutil::TempDir dir_;
  testutil::Engine engine_{dir_.path()};
  std::unique_ptr<Dispatcher> relay_;
};

// Checks the payload decoder alone: which objects it accepts, and the message for each refusal.
// Member names are compared with case, so "LIMIT" is unknown although "limit" is declared.
TEST(Decode, IsStrict) {
  const std::vector<Member> members = {
      {"job_id", MemberType::kText}, {"limit", MemberType::kInt}, {"x", MemberType::kNumber}};
  struct Case {
    std::string payload;
    std::string want_err;  // empty: success
  };
  // Both "{}" and "null" count as an object without members, but empty text is an error. An
  // integer member must be written as one: 1.5 and 1e3 are refused, although 1e3 is a whole
  // number. 99999999999999999999 is refused because it exceeds the int64 maximum of
  // 9223372036854775807.
  const Case cases[] = {
      {"{}", ""},
      {"null", ""},
      {R"( {"job_id":"j","limit":5,"x":1.5} )", ""},
      {R"({"limit":-3})", ""},
      {R"({"LIMIT":-3})", R"(json: unknown field "LIMIT")"},
      {R"({"Job_ID":"j"})", R"(json: unknown field "Job_ID")"},
      {"", "unexpected end of JSON input"},
      {"[]", "json: cannot read array as the payload object"},
      {R"({"limit":1.5})", R"(json: cannot read number member "limit" as an integer)"},
      {R"({"limit":"1"})", R"(json: cannot read string member "limit" as an integer)"},
      {R"({"limit":1e3})", R"(json: cannot read number member "limit" as an integer)"},
      {R"({"limit":99999999999999999999})", "as an integer"},
      {R"({"job_id":5})", R"(json: cannot read number member "job_id" as text)"},
      {R"({"other":1})", R"(json: unknown field "other")"},
      {R"({} {})", "payload must contain one JSON object"},
      {R"({} x)", "invalid character"},
  };
  for (const Case& c : cases) {
    auto got = Decode(c.payload, members);
    if (c.want_err.empty()) {
      EXPECT_TRUE(got.has_value()) << c.payload << ": " << got.error().message();
    } else {
      // Fatal, because the next check reads the error, which a successful result does not have.
      ASSERT_FALSE(got.has_value()) << c.payload;
      // The expected text need only occur somewhere in the message, so rows such as "as an
      // integer" and "invalid character" can give just a part of it.
      EXPECT_NE(got.error().message().find(c.want_err), std::string::npos)
          << c.payload << ": " << got.error().message();
    }
  }
}

TEST(RelayStopTimeout, ClampsTheGrace) {
  // A positive grace is capped at 300 seconds and 10 more are added: 1 gives 11, 300 gives 310,
  // and 500 is cut to 300 and gives 310 too. Zero and negative values count as a grace of 10,
  // hence 20.
  const std::pair<int64_t, int64_t> cases[] = {{0, 20}, {-5, 20}, {1, 11}, {300, 310}, {500, 310}};
  for (auto [grace, want] : cases) EXPECT_EQ(RelayStopTimeout(grace), std::chrono::seconds(want));
}

TEST(RedactBloombergToken, OnlyStreamJobs) {
  // The quotes are escaped because the marker is itself JSON stored inside a JSON string, the
  // job's description. Its kind is what sets a stream job apart from the plain job below.
  const std::string marker = R"({\"kind\":\"bbg-stream-v1\",\"channel\":\"c\"})";
  auto redacted = base::json::Parse(RedactBloombergToken(
      R"({"command":"py h stream --token 'abc' --x 1 --token 'x'","description":")" + marker +
      R"("})"));
  ASSERT_TRUE(redacted.has_value());
  // Both --token values are replaced, not just the first, and the arguments between them stay as
  // they were.
  EXPECT_EQ((*redacted)["command"], "py h stream --token '<redacted>' --x 1 --token '<redacted>'");
  const std::string plain = R"({"command":"deploy --token 'abc'","description":"nightly"})";
  // Text that is not a stream job comes back byte for byte, even with a --token in the command;
  // input that does not parse is returned unchanged as well.
  EXPECT_EQ(RedactBloombergToken(plain), plain);
  EXPECT_EQ(RedactBloombergToken("not json"), "not json");
}

// Runs one action per row against a dispatcher with no optional service attached. The rows also
// fix the order of checks: a bad payload is reported before a missing service, so list_job_runs
// without job_id gives "invalid_payload" and with it "status_unavailable". No row starts a run, so
// the rows do not affect one another.
TEST_F(Relay, FrameAndQueryTable) {
  // The default kind is "batch", which is why start_job and restart_job on this job are refused
  // with "invalid_job_kind".
  const store::Job job = AddJob("nightly", "true");
  struct Case {
    std::string type, payload, code, message;  // code empty: succeeded
  };
  const std::vector<Case> cases = {
      {"GET_JOB", "{}", "unsupported_action", R"(unsupported action_type "GET_JOB")"},
      {"get_job", "{}", "invalid_payload", "job_id is required"},
      {"get_job", R"({"job_id":"x","extra":1})", "invalid_payload",
       R"(json: unknown field "extra")"},
      {"get_job", R"({"job_id":"x"} {"job_id":"y"})", "invalid_payload",
       "payload must contain one JSON object"},
      {"get_job", "", "invalid_payload", "unexpected end of JSON input"},
      {"get_job", R"({"job_id":"nope"})", "job_control_error", "not found"},
      {"get_job", R"({"job_id":")" + job.ID + R"("})", "", ""},
      {"list_jobs", "null", "", ""},
      {"list_jobs", "{}", "", ""},
      {"list_jobs", "[]", "invalid_payload", "json: cannot read array as the payload object"},
      {"get_run", "{}", "invalid_payload", "run_id is required"},
      {"get_run", R"({"run_id":"nope"})", "run_not_found", "not found"},
      {"list_runs", R"({"limit":1.5})", "invalid_payload",
       R"(json: cannot read number member "limit" as an integer)"},
      {"get_status", "{}", "", ""},
      {"get_job_status", "{}", "invalid_payload", "job_id is required"},
      {"get_job_status", R"({"job_id":"x"})", "status_unavailable",
       "job status is not available on this runner"},
      {"get_job_statuses", "{}", "status_unavailable",
       "job status is not available on this runner"},
      {"list_job_runs", R"({"limit":5})", "invalid_payload", "job_id is required"},
      {"list_job_runs", R"({"job_id":"x"})", "status_unavailable",
       "job status is not available on this runner"},
      {"page_fetch", R"({"source":"s"})", "invalid_payload", "source and path are required"},
      {"page_fetch", R"({"source":"s","path":"/p"})", "sources_unavailable",
       "remote pages are not available on this runner"},
      {"bbg_lookup", R"({"security":"  ","field":"PX"})", "invalid_payload",
       "security and field are required"},
      {"bbg_lookup", R"({"security":"IBM","field":"PX"})", "bloomberg_unconfigured",
       "the Bloomberg helper is not available on this machine"},
      {"bbg_stream_start", R"({"security":"IBM","field":"PX","channel":"c","token":"t"})",
       "invalid_payload", "security, field, channel, token, and publish_url are required"},
      {"bbg_stream_start",
       R"({"security":"IBM","field":"PX","channel":"c","token":"t","publish_url":"http://x","min_interval_seconds":0.5})",
       "bloomberg_unconfigured", "the Bloomberg helper is not available on this machine"},
      {"bbg_stream_stop", R"({"channel":" "})", "invalid_payload", "channel is required"},
      // Stopping needs no helper: a stream left by an earlier install still goes.
      {"bbg_stream_stop", R"({"channel":"c"})", "job_not_found", "not found"},
      {"trigger_job", R"({"job_id":"a","job":"b"})", "invalid_payload",
       "job_id and job are mutually exclusive"},
      {"trigger_job", "{}", "invalid_payload", "job_id or job is required"},
      {"trigger_job", R"({"job_id":"nope"})", "job_not_found", "not found"},
      {"start_job", R"({"job_id":")" + job.ID + R"("})", "invalid_job_kind",
       "start is only available for service jobs; use trigger_job for tasks"},
      {"restart_job", R"({"job_id":")" + job.ID + R"("})", "invalid_job_kind",
       "restart is only available for service jobs; use trigger_job for tasks"},
      {"kill_job", R"({"job_id":")" + job.ID + R"("})", "not_running",
       "job is not currently running"},
      // Without job control: a clear failure, after the payload checks.
      {"enable_job", R"({"job_id":")" + job.ID + R"("})", "job_control_error",
       "job control is not available on this runner"},
      {"trigger_job", R"({"job":"night"})", "job_control_error",
       "job control is not available on this runner"},
      {"create_job_draft", R"({"job_id":"x","draft":{}})", "invalid_payload",
       "job_id is not allowed when creating a draft"},
      {"update_job_draft", R"({"job_id":"x","draft":{"bogus":1}})", "invalid_payload",
       R"(json: unknown field "bogus")"},
      // A member of the wrong type is the payload's fault, before the
      // service is asked.
      {"update_job_draft", R"({"job_id":"x","draft":{"name":5}})", "invalid_payload",
       R"(json: cannot unmarshal number into field "name" of type string)"},
      {"create_job_draft", R"({"draft":{"run_on_startup":"yes"}})", "invalid_payload",
       R"(json: cannot unmarshal string into field "run_on_startup" of type bool)"},
      {"validate_job", "{}", "invalid_payload", "job_id is required"},
  };
  for (const Case& c : cases) {
    const Result r = Do(c.type, c.payload);
    if (c.code.empty()) {
      EXPECT_EQ(r.Status, kSucceeded)
          << c.type << " " << c.payload << ": " << (r.Err ? r.Err->Message : "");
      EXPECT_TRUE(base::json::Valid(r.ResultJSON)) << r.ResultJSON;
      // A succeeded result has no error to look at, so the checks below, which read Err, are for
      // failures only.
      continue;
    }
    EXPECT_EQ(r.Status, kFailed) << c.type << " " << c.payload;
    // Ends the test here if there is no error, because the lines after it dereference it.
    ASSERT_TRUE(r.Err.has_value()) << c.type << " " << c.payload;
    EXPECT_EQ(r.Err->Code, c.code) << c.type << " " << c.payload;
    EXPECT_EQ(r.Err->Message, c.message) << c.type << " " << c.payload;
    EXPECT_TRUE(r.ResultJSON.empty());
  }
}

TEST_F(Relay, ListRunsDefaultsAndCaps) {
  const store::Job job = AddJob("many", "true");
  for (int i = 0; i < 120; ++i) {
    store::Run r;
    r.JobID = job.ID;
    r.Status = "success";
    r.TriggeredBy = "api";
    // Each run gets its own start second, from 1000 to 1119, so the newest-first order checked
    // below is unambiguous.
    r.StartedAt = base::Time::FromUnix(1000 + i);
    ASSERT_TRUE(engine_.store().CreateRun(r).has_value());
  }
  EXPECT_EQ(Value(Do("list_runs", "{}")).size(), 100u);
  // A negative limit is treated like a missing one and gives the default of 100. list_job_runs
  // differs: it refuses a limit outside its range.
  EXPECT_EQ(Value(Do("list_runs", R"({"limit":-3})")).size(), 100u);
  EXPECT_EQ(Value(Do("list_runs", R"({"limit":7})")).size(), 7u);
  const Json all = Value(Do("list_runs", R"({"limit":5000})"));
  EXPECT_EQ(all.size(), 120u);
  // The newest run comes first: the last one started at 1000 + 119 = 1119 seconds, which is 18
  // minutes and 39 seconds after the epoch.
  EXPECT_EQ(all[0]["started_at"], "1970-01-01T00:18:39Z");
  // A run without an exit code still has the member, with the value null.
  EXPECT_TRUE(all[0]["exit_code"].is_null());
}

TEST_F(Relay, ListRunsAnswersAtMostTenThousand) {
  const store::Job job = AddJob("busy", "true");
  // In one transaction of a second connection: the store syncs each run.
  auto conn = store::sqlite::Connection::Open(dir_.Join("vellicor.db"));
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE((*conn)->Exec("BEGIN").has_value());
  {
    // The statement has a block of its own so that it is gone before the connection closes; SQLite
    // refuses a plain close while a prepared statement is still open. ?1 is used twice, so each
    // run's id also serves as its owner token.
    auto q = (*conn)->Prepare(
        "INSERT INTO runs (id, job_id, status, owner_token, started_at, triggered_by) "
        "VALUES (?1, ?2, 'success', ?1, ?3, 'api')");
    ASSERT_TRUE(q.has_value());
    // Five runs more than the cap, so an answer of exactly kMaxListRuns shows that the list was
    // cut and did not simply run out.
    for (int i = 0; i < kMaxListRuns + 5; ++i) {
      (*q)->BindText(1, "run-" + std::to_string(i));
      (*q)->BindText(2, job.ID);
      (*q)->BindText(3, base::FormatStoreTime(base::Time::FromUnix(1000 + i)));
      ASSERT_TRUE((*q)->Run().has_value());
      (*q)->Reset();
    }
  }
  ASSERT_TRUE((*conn)->Exec("COMMIT").has_value());
  ASSERT_TRUE((*conn)->Close().has_value());
  // 9000000000000000000 still fits in an int64, so it passes the decoder and reaches the cap. A
  // larger number could be refused as a payload error and would not test the cap.
  EXPECT_EQ(Value(Do("list_runs", R"({"limit":9000000000000000000})")).size(),
            static_cast<size_t>(kMaxListRuns));
}

// A status service whose documents are what the test says.
class FixedStatus : public StatusSource {
 public:
  explicit FixedStatus(std::string doc) : doc_(std::move(doc)) {}
  base::Result<std::string> Get(const std::string& id) override {
    if (id == "gone") return base::Unexpected(ErrJobNotFound);
    return doc_;
  }
  base::Result<std::string> List() override { return doc_; }
  // The limit is ignored here, so a refusal of an out-of-range limit must come from the
  // dispatcher. The cursor "bad" stands for one that the service itself rejects.
  base::Result<std::string> Runs(const std::string&, const std::string& cursor, int64_t) override {
    if (cursor == "bad") return base::Unexpected(ErrInvalidCursor);
    return doc_;
  }

 private:
  std::string doc_;
};

TEST_F(Relay, StatusDocumentsAndResultsThatCannotBeEncoded) {
  // The spaces inside the braces are deliberate: the result is expected without them but with the
  // members in the same order, "schema" before "jobs".
  FixedStatus good(R"({ "schema": "vellicor.job_status_list/v1", "jobs": [] })");
  relay_->SetStatus(&good);
  Result r = Do("get_job_statuses", "{}");
  EXPECT_EQ(r.ResultJSON, R"({"schema":"vellicor.job_status_list/v1","jobs":[]})");
  struct Case {
    std::string type, payload, code, message;
  };
  // The first two rows turn errors of the service into action codes. The last two try the limit
  // just outside the allowed range of 1 to 200.
  const Case cases[] = {
      {"get_job_status", R"({"job_id":"gone"})", "job_not_found", "job not found"},
      {"list_job_runs", R"({"job_id":"j","cursor":"bad"})", "invalid_cursor", "invalid cursor"},
      {"list_job_runs", R"({"job_id":"j","limit":-1})", "invalid_limit",
       "limit must be an integer between 1 and 200"},
      {"list_job_runs", R"({"job_id":"j","limit":201})", "invalid_limit",
       "limit must be an integer between 1 and 200"},
  };
  for (const Case& c : cases) {
    r = Do(c.type, c.payload);
    ASSERT_TRUE(r.Err.has_value()) << c.payload;
    EXPECT_EQ(r.Err->Code, c.code) << c.payload;
    EXPECT_EQ(r.Err->Message, c.message) << c.payload;
  }
  // The upper bound itself is accepted.
  EXPECT_EQ(Do("list_job_runs", R"({"job_id":"j","limit":200})").Status, kSucceeded);

  // A document that is not JSON is a failure, never a success without value.
  FixedStatus broken(R"({"jobs": [)");
  relay_->SetStatus(&broken);
  r = Do("get_job_statuses", "{}");
  EXPECT_EQ(r.Status, kFailed);
  EXPECT_EQ(r.Err->Code, "job_control_error");
  EXPECT_TRUE(r.ResultJSON.empty());
}

// Follows a run from trigger to output with a real command, then stops a second one while it is
// still running. The two jobs are separate, so the finished run cannot be taken for the one to
// kill.
TEST_F(Relay, TriggerGetRunAndKillWithRealProcesses) {
  const store::Job quick = AddJob("quick", "printf hello");
  Json t = Value(Do("trigger_job", R"({"job_id":")" + quick.ID + R"("})"));
  EXPECT_EQ(t["status"], "triggered");
  EXPECT_EQ(t["job_name"], "quick");
  const std::string run_id = t["run_id"];
  EXPECT_EQ(WaitFinished(run_id), "success");
  ASSERT_TRUE(engine_.dispatcher()
                  .WaitIdle(base::Context::Background().WithTimeout(10s), quick.ID)
                  .has_value());
  Json run;
  testutil::Eventually([&] {
    // Polled because the output may become readable later than the final status. Value() checks
    // each answer, so every get_run on the way must succeed, not just the last.
    run = Value(Do("get_run", R"({"run_id":")" + run_id + R"("})"));
    return run.contains("output") && run["output"] == "hello";
  });
  EXPECT_EQ(run["output"], "hello");
  EXPECT_EQ(run["exit_code"], 0);
  EXPECT_FALSE(run.contains("output_truncated"));

  const store::Job slow = AddJob("slow", "sleep 30");
  t = Value(Do("trigger_job", R"({"job_id":")" + slow.ID + R"("})"));
  ASSERT_EQ(t["status"], "triggered");
  // Waits until the run has a PID, so that the kill meets a process that has really started. The
  // command sleeps for 30 seconds and should not end by itself first, which would give another
  // status.
  testutil::Eventually(
      [&] { return engine_.store().GetRun(t["run_id"].get<std::string>())->PID.has_value(); });
  EXPECT_EQ(Value(Do("kill_job", R"({"job_id":")" + slow.ID + R"("})"))["status"], "stopped");
  EXPECT_EQ(WaitFinished(t["run_id"]), "stopped");
}

// Walks one service job through stop, start, restart and stop, then covers lookup by name,
// enabling and drafts. The steps build on each other: the restart needs the run made by start_job,
// and the ambiguous name needs both backup jobs.
TEST_F(Relay, ControlActionsThroughJobControl) {
  StoreJobControl jobs(engine_.store());
  relay_->SetJobControl(&jobs);
  // The kind must be "service", or start_job and restart_job would be refused.
  store::Job svc = AddJob("web service", "sleep 30", "service");

  // stop_job of a service that is not running disables it and succeeds;
  // kill_job of the same job fails and leaves it as it is.
  ASSERT_TRUE(jobs.SetEnabled(svc.ID, true).has_value());
  EXPECT_EQ(Value(Do("stop_job", R"({"job_id":")" + svc.ID + R"("})"))["status"], "stopped");
  EXPECT_FALSE(engine_.store().GetJob(svc.ID)->Enabled);
  EXPECT_EQ(Do("kill_job", R"({"job_id":")" + svc.ID + R"("})").Err->Code, "not_running");

  // start_job of a disabled service enables and runs it.
  Json t = Value(Do("start_job", R"({"job_id":")" + svc.ID + R"("})"));
  EXPECT_EQ(t["status"], "triggered");
  EXPECT_EQ(t["job_id"], svc.ID);
  EXPECT_TRUE(engine_.store().GetJob(svc.ID)->Enabled);
  testutil::Eventually(
      [&] { return engine_.store().GetRun(t["run_id"].get<std::string>())->PID.has_value(); });

  // restart_job stops the old run and starts a new one.
  Json r = Value(Do("restart_job", R"({"job_id":")" + svc.ID + R"("})"));
  EXPECT_EQ(r["status"], "triggered");
  // The new run has its own id, so the old one can still be looked up and is expected to end as
  // "stopped".
  EXPECT_NE(r["run_id"], t["run_id"]);
  EXPECT_EQ(WaitFinished(t["run_id"]), "stopped");

  EXPECT_EQ(Value(Do("stop_job", R"({"job_id":")" + svc.ID + R"("})"))["status"], "stopped");
  EXPECT_EQ(WaitFinished(r["run_id"]), "stopped");

  // Names: a fragment, an ambiguous one, none.
  AddJob("Nightly Backup", "true");
  EXPECT_EQ(Value(Do("trigger_job", R"({"job":" backup "})"))["job_name"], "Nightly Backup");
  // A second name containing "backup" makes the fragment that worked a moment ago ambiguous. The
  // error lists both names with their original capitals.
  AddJob("weekly backup", "true");
  Result amb = Do("trigger_job", R"({"job":"backup"})");
  EXPECT_EQ(amb.Err->Code, "ambiguous_job");
  EXPECT_EQ(amb.Err->Message, "Ambiguous: Nightly Backup, weekly backup");
  EXPECT_EQ(Do("trigger_job", R"({"job":"zzz"})").Err->Code, "job_not_found");

  // Enable answers the view; an unknown id is a job-control error.
  EXPECT_EQ(Value(Do("enable_job", R"({"job_id":")" + svc.ID + R"("})"))["enabled"], true);
  // The same missing id gives "job_not_found" in trigger_job but "job_control_error" here, because
  // this error comes back from the job-control service.
  Result unknown = Do("enable_job", R"({"job_id":"nope"})");
  EXPECT_EQ(unknown.Err->Code, "job_control_error");
  EXPECT_EQ(unknown.Err->Message, "not found");

  // A refused draft carries its messages in details.
  Result draft = Do("create_job_draft", R"({"draft":{"description":"x"}})");
  EXPECT_EQ(draft.Err->Code, "job_control_error");
  EXPECT_EQ(draft.Err->Details,
            (std::vector<std::string>{"name is required", "command is required"}));
  // The job id "j" is not in the store; this job-control service refuses or answers without
  // looking it up, so only the passing on of its reply is tested.
  EXPECT_EQ(Do("update_job_draft", R"({"job_id":"j","draft":{}})").Err->Message, "job is enabled");
  EXPECT_EQ(Value(Do("validate_job", R"({"job_id":"j"})"))["valid"], false);
}

TEST_F(Relay, UnverifiedOrphanRefusesStart) {
  StoreJobControl jobs(engine_.store());
  relay_->SetJobControl(&jobs);
  const store::Job svc = AddJob("svc", "sleep 30", "service");
  // An orphaned run whose PID is alive (this test) but that has no
  // identity to prove it.
  store::Run r;
  r.JobID = svc.ID;
  r.Status = "running";
  r.TriggeredBy = "api";
  // The test's own PID is certain to be alive. It also makes a mistake plain: if start_job
  // signalled this process, the test itself would be hit.
  r.PID = getpid();
  ASSERT_TRUE(engine_.store().CreateRun(r).has_value());
  ASSERT_TRUE(engine_.store().MarkRunOrphaned(r.ID).has_value());
  Result res = Do("start_job", R"({"job_id":")" + svc.ID + R"("})");
  ASSERT_TRUE(res.Err.has_value());
  EXPECT_EQ(res.Err->Code, "ownership_unverified");
  EXPECT_EQ(res.Err->Message, "process ownership could not be verified; no process was terminated");
  EXPECT_FALSE(engine_.store().GetJob(svc.ID)->Enabled);  // nothing changed
  // The flag alone would also be false if the job had been enabled and disabled again; the counter
  // shows that no change was made.
  EXPECT_EQ(jobs.changes, 0);
}

TEST_F(Relay, KillOfAnOwnedOrphanIsAStop) {
  const store::Job job = AddJob("orphaned", "true");
  // An orphaned run whose process still runs and is provably the run's.
  auto child = platform::Spawn({.path = "/bin/sleep", .argv = {"/bin/sleep", "60"}});
  ASSERT_TRUE(child.has_value()) << child.error().message();
  // Records the identity read from the living process, which is what lets kill_job prove that the
  // PID still belongs to this run.
  const std::string run_id = OrphanedRun(job, *child);
  ASSERT_FALSE(run_id.empty());

  const Json done = Value(Do("kill_job", R"({"job_id":")" + job.ID + R"("})"));
  EXPECT_EQ(done["status"], "stopped");
  EXPECT_EQ(engine_.store().GetRun(run_id)->Status, "stopped");
  // The child's PID is used as the ID of its process group. If the group cannot be checked,
  // value_or(true) counts it as alive and the test fails instead of passing unnoticed.
  EXPECT_FALSE(platform::ProcessGroupAlive(child->pid()).value_or(true));
  // Nothing left to stop now.
  const Result again = Do("kill_job", R"({"job_id":")" + job.ID + R"("})");
  ASSERT_TRUE(again.Err.has_value());
  EXPECT_EQ(again.Err->Code, "not_running");
}

TEST_F(Relay, KillOfADeadOrphanSettlesItAndFindsNothingRunning) {
  const store::Job job = AddJob("orphaned", "true");
  // An orphaned run that names a process of its own which has ended since.
  auto child = platform::Spawn({.path = "/bin/sleep", .argv = {"/bin/sleep", "60"}});
  ASSERT_TRUE(child.has_value()) << child.error().message();
  // Must come before the kill: the identity can be read only while the process is alive, and
  // OrphanedRun returns an empty id for a dead one.
  const std::string run_id = OrphanedRun(job, *child);
  ASSERT_FALSE(run_id.empty());
  ASSERT_TRUE(child->SignalGroup(SIGKILL));
  // Reaps the child. Until then the killed process would remain as a zombie and keep its PID in
  // the process table.
  ASSERT_TRUE(child->Wait().has_value());

  const Result res = Do("kill_job", R"({"job_id":")" + job.ID + R"("})");
  ASSERT_TRUE(res.Err.has_value()) << res.ResultJSON;
  EXPECT_EQ(res.Err->Code, "not_running");
  EXPECT_EQ(res.Err->Message, "job is not currently running");
  EXPECT_EQ(engine_.store().GetRun(run_id)->Status, "stopped");  // settled all the same
}

// Covers two changes made to job text on its way out: tokens of stream jobs are hidden, and bytes
// that are not UTF-8 are replaced so that the result can be encoded as JSON.
TEST_F(Relay, StreamJobsAreRedactedAndInvalidTextRepaired) {
  AddJob("bbg:c1", "py h stream --token 'secret-token'", "service",
         R"({"kind":"bbg-stream-v1","security":"IBM","field":"PX","channel":"c1"})");
  AddJob("deploy", "deploy --token 'keep'");
  // The byte 0xFF cannot occur in valid UTF-8. It is expected back as the replacement character
  // U+FFFD, whose bytes are EF BF BD.
  AddJob(std::string("bad\xff") + "name", "true");
  const Result r = Do("list_jobs", "{}");
  const Json list = Value(r);
  // Fatal, since the checks below index three entries. They come in name order and not in order of
  // creation: "bad" sorts before "bbg:c1", and "deploy" is last.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["name"], "bad\xEF\xBF\xBDname");
  EXPECT_EQ(list[1]["command"], "py h stream --token '<redacted>'");
  EXPECT_EQ(list[2]["command"], "deploy --token 'keep'");
  // Searches the whole raw result, so a token that slipped out through some other member would be
  // found too.
  EXPECT_EQ(r.ResultJSON.find("secret-token"), std::string::npos);
}

}  // namespace
}  // namespace vellicor::actions

namespace vellicor::actions {
namespace {

// Builds a canned answer for the fake origin. An empty content type leaves the header out
// altogether instead of sending it without a value.
fakebackend::Reply PageReply(int status, std::string content_type, std::string body) {
  fakebackend::Reply r;
  r.status = status;
  if (!content_type.empty()) r.headers.emplace_back("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

// Fetches pages from a local fake origin through a source listed in a JSON file. It checks one
// good page in full, then one failure per row, each with its code and message and, where the
// origin's status is the reason, a "status=" detail.
TEST_F(Relay, PageFetchFromListedSources) {
  auto server = fakebackend::Server::Start();
  ASSERT_TRUE(server.has_value());
  fakebackend::Server& origin = **server;
  origin.On("GET", "/docs/page", PageReply(200, "text/html; charset=utf-8", "<h1>ok</h1>"));
  origin.On("GET", "/docs/moved", PageReply(301, "text/html", ""));
  origin.On("GET", "/docs/missing", PageReply(404, "text/html", "no"));
  origin.On("GET", "/docs/latin", PageReply(200, "text/html; charset=ISO-8859-1", "x"));
  // One byte over the limit of 1048576, the smallest body that must be refused.
  origin.On("GET", "/docs/big", PageReply(200, "text/html", std::string(1048577, 'a')));
  origin.On("GET", "/docs/ff", PageReply(200, "text/html", "\xFF"));
  // This answer is held back until Release() is called, so the request runs into the time limit
  // however fast the machine is.
  origin.On("GET", "/docs/silent", fakebackend::HeldReply());
  const std::string path = dir_.Join("sources.json");
  testutil::WriteFileOrDie(path,
                           R"({"sources":[{"id":"site","base_url":")" + origin.URL() +
                               R"(","link_base":"https://l.example","allow_paths":["/docs"]}]})");
  // Only the silent site meets the short limit: a busy machine may take
  // longer than that to carry a megabyte over loopback.
  sources::Registry registry(path, 60s);
  // Reads the same source file, so the two registries differ only in their time limit.
  sources::Registry impatient(path, 300ms);
  relay_->SetSources(&registry);

  Json page = Value(Do("page_fetch", R"({"source":"site","path":"/docs/page?q=1"})"));
  EXPECT_EQ(page["status"], 200);
  EXPECT_EQ(page["content_type"], "text/html; charset=utf-8");
  EXPECT_EQ(page["body"], "<h1>ok</h1>");
  // The count is in bytes of the body: 4 for the opening tag, 2 for the text and 5 for the closing
  // tag.
  EXPECT_EQ(page["bytes"], 11);
  EXPECT_TRUE(page["duration_ms"].is_number_integer());
  EXPECT_EQ(page["link_base"], "https://l.example");
  // The route was registered without a query, yet the recorded target shows that the query string
  // reached the origin unchanged.
  EXPECT_EQ(origin.Requests().at(0).target, "/docs/page?q=1");

  struct Case {
    std::string path, code, message, detail;
  };
  const std::vector<Case> cases = {
      {"/docs/moved", "redirect_not_followed",
       "site answered with a redirect (HTTP 301); redirects are not followed", "status=301"},
      {"/docs/missing", "upstream_status", "site returned HTTP 404", "status=404"},
      {"/docs/latin", "invalid_encoding", "site sent charset iso-8859-1; only UTF-8 is supported",
       ""},
      {"/docs/big", "too_large", "site's response is larger than 1048576 bytes", ""},
      {"/docs/ff", "invalid_encoding", "site's response is not valid UTF-8", ""},
      {"/docs/silent", "timeout", "site did not answer within 300ms", ""},
      {"/etc/passwd", "path_not_allowed",
       R"(path "/etc/passwd" is not under source "site"'s allow_paths)", ""},
  };
  for (const Case& c : cases) {
    // Chosen anew for each row, so the row after the silent page is back on the long limit.
    relay_->SetSources(c.code == "timeout" ? &impatient : &registry);
    Result r = Do("page_fetch", R"({"source":"site","path":")" + c.path + R"("})");
    ASSERT_EQ(r.Status, kFailed) << c.path;
    EXPECT_EQ(r.Err->Code, c.code) << c.path;
    EXPECT_EQ(r.Err->Message, c.message) << c.path;
    const std::vector<std::string> details =
        c.detail.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.detail};
    EXPECT_EQ(r.Err->Details, details) << c.path;
  }
  // Lets the held answer go once the timeout has been checked.
  origin.Release();
  // The path is one that "site" allows, so the refusal can only be due to the unknown source id.
  Result unknown = Do("page_fetch", R"({"source":"other","path":"/docs"})");
  ASSERT_EQ(unknown.Status, kFailed);
  EXPECT_EQ(unknown.Err->Code, "source_not_allowed");
}

}  // namespace
}  // namespace vellicor::actions
