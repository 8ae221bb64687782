// The job, run, status and auth routes over real loopback HTTP, with a real
// store file, the real dispatcher and executor running real /bin/sh
// children.
#include "internal/api/server.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "internal/api/client_testutil.h"
#include "internal/api/server_fixture.h"
#include "internal/apidto/dto.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/clerkauth/clerkauth.h"
#include "internal/executor/runner.h"
#include "internal/platform/process.h"
#include "internal/platform/spawn.h"
#include "internal/runlog/runlog.h"
#include "internal/scheduler/clock.h"
#include "internal/scheduler/dispatcher.h"
#include "internal/store/store.h"
#include "internal/testutil/testutil.h"

namespace vellicor::api {
namespace {

using testing::Exchange;
using testing::RawResponse;
using testing::Req;
namespace json = base::json;

// Bound to the fixture's own token, so the headers built in the Authorized tests and the value the
// fixture hands to WithTerminal are the same 64-character string.
const std::string& kToken = testing::kFixtureToken;

// Adds to the fixture what HTTP alone cannot set up here: run rows as an earlier daemon would have
// left them, written straight into store_. The tests then judge mostly by what the routes answer.
// Each TEST_F gets a fresh fixture, with its own folder, store and server, so job names may repeat
// between tests and lists start empty.
class ServerTest : public testing::ServerFixture {
 protected:
  // A run row of the job left "orphaned" by an earlier daemon, naming `pid`
  // and its process identity.
  std::string OrphanedRun(const std::string& job_id, int64_t pid,
                          const std::string& identity = "") {
    // The order matters: CreateRun gives the row its id, which the two calls after it need, and
    // the row is "running" with a process before it is marked orphaned.
    store::Run run;
    run.JobID = job_id;
    run.Status = "running";
    run.TriggeredBy = "api";
    EXPECT_TRUE(store_->CreateRun(run).has_value());
    EXPECT_TRUE(store_->SetRunProcess(run.ID, pid, identity).has_value());
    EXPECT_TRUE(store_->MarkRunOrphaned(run.ID).has_value());
    return run.ID;
  }

  // What a stop route answers for a job with an orphaned run.
  struct StopCase {
    std::string route;  // with {id} for the job
    // The kind of job the caller has to create for this route. ExpectStopAnswer does not read it.
    std::string kind;
    int status;
    std::string member;  // the member of the answer that tells
    json::Json want;
    std::string row = "stopped";  // the run's status after it
  };
  // Checks both sides of a stop: the answer's status and one telling member, then the run's row as
  // a fresh GET shows it. It returns void because ASSERT_TRUE needs that; a failed parse ends this
  // call only, and the caller's loop goes on to its next case.
  void ExpectStopAnswer(const StopCase& c, const std::string& id, const std::string& run_id) {
    std::string route = c.route;
    // The 4 is the length of "{id}": "/api/jobs/{id}/stop" becomes "/api/jobs/<the id>/stop". A
    // route without the placeholder makes replace throw std::out_of_range.
    route.replace(route.find("{id}"), 4, id);
    RawResponse res = Call("POST", route);
    EXPECT_EQ(res.status, c.status) << route << ": " << res.body;
    auto doc = json::Parse(res.body);
    ASSERT_TRUE(doc.has_value()) << res.body;
    EXPECT_EQ((*doc)[c.member], c.want) << route << ": " << res.body;
    EXPECT_EQ(apidto::ParseRunDTO(Call("GET", "/api/runs/" + run_id).body)->Status, c.row) << route;
  }

  // The PID of a process that has ended and been reaped.
  static int64_t DeadPID() {
    const pid_t pid = fork();
    // _exit and not exit: the child is a copy of the test process and must not run its exit
    // handlers or flush its buffered output a second time.
    if (pid == 0) _exit(0);
    // Without this the child would stay a zombie, which still holds its PID and can look alive to
    // a liveness check.
    waitpid(pid, nullptr, 0);
    return pid;
  }
};

// Follows one job through its life and checks that deleting it takes its runs along. The steps
// build on each other: the run must have ended before the delete, which is refused for a running
// job.
TEST_F(ServerTest, CreateTriggerReadDisableDelete) {
  // The <tag> in the output is there for the escaping check below.
  const std::string id = CommandJob("hello", "echo hi; echo '<tag>'");
  RawResponse listed = Call("GET", "/api/jobs");
  ASSERT_EQ(listed.status, 200);
  auto jobs = apidto::ParseJobDTOList(listed.body);
  ASSERT_TRUE(jobs.has_value());
  ASSERT_EQ(jobs->size(), 1u);
  EXPECT_EQ(jobs->at(0).Name, "hello");
  EXPECT_EQ(jobs->at(0).OverlapPolicy, "skip");  // the store's default
  EXPECT_TRUE(jobs->at(0).Enabled);

  const std::string run_id = Trigger(id);
  apidto::RunDTO run = WaitRun(run_id);
  EXPECT_EQ(run.Status, "success");
  EXPECT_EQ(run.ExitCode, 0);
  EXPECT_EQ(run.TriggeredBy, "api");
  // WaitOutput gives back the last text it saw, even after its time is up, so a mismatch here
  // prints the actual output.
  EXPECT_EQ(WaitOutput(run_id, "hi\n<tag>\n"), "hi\n<tag>\n");
  EXPECT_NE(Call("GET", "/api/runs/" + run_id).body.find("\\u003ctag\\u003e"), std::string::npos);
  auto runs = apidto::ParseRunDTOList(Call("GET", "/api/jobs/" + id + "/runs").body);
  ASSERT_TRUE(runs.has_value());
  ASSERT_EQ(runs->size(), 1u);
  EXPECT_FALSE(runs->at(0).Output.has_value());  // lists carry no output

  RawResponse disabled = Call("POST", "/api/jobs/" + id + "/disable");
  EXPECT_EQ(disabled.status, 200);
  EXPECT_FALSE(apidto::ParseJobDTO(disabled.body)->Enabled);
  EXPECT_EQ(Call("DELETE", "/api/jobs/" + id).status, 204);
  RawResponse gone = Call("GET", "/api/jobs/" + id);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "{\"detail\":\"job not found\"}\n");
  EXPECT_EQ(Call("GET", "/api/runs/" + run_id).status, 404);  // its runs went with it
  // A second delete is not a quiet success: the job is unknown by now, so it answers 404 like any
  // other unknown id.
  EXPECT_EQ(Call("DELETE", "/api/jobs/" + id).status, 404);
}

TEST_F(ServerTest, DisableDropsAPendingRestart) {
  // A service that always restarts and ends at once: after its run ends a
  // restart waits for its timer.
  const std::string id =
      CommandJob("flappy", "exit 1", R"(,"kind":"service","restart_policy":"always")");
  const std::string run_id = Trigger(id);
  WaitRun(run_id);
  // The restart may be set up a little after WaitRun returns, so it is polled for. It is an ASSERT
  // because the last check would prove nothing if no restart had ever been pending.
  ASSERT_TRUE(testutil::Eventually([&] { return dispatcher_->RestartPending(id); },
                                   std::chrono::seconds(30)));
  ASSERT_EQ(Call("POST", "/api/jobs/" + id + "/disable").status, 200);
  // Not polled: once the disable has been answered, the restart must already be gone.
  EXPECT_FALSE(dispatcher_->RestartPending(id));
}

// Reads the list before and after each create, disable, rename and delete, with and without the
// filter, so a list kept from before a change would show up as wrong names.
TEST_F(ServerTest, JobListFollowsEveryChange) {
  // Returns the names in the order of the answer. An answer that does not parse is recorded as a
  // failure and gives an empty list.
  auto names = [&](const std::string& query) {
    std::vector<std::string> out;
    auto jobs = apidto::ParseJobDTOList(Call("GET", "/api/jobs" + query).body);
    EXPECT_TRUE(jobs.has_value());
    if (jobs) {
      for (const auto& j : *jobs) out.push_back(j.Name);
    }
    return out;
  };
  using Names = std::vector<std::string>;
  EXPECT_EQ(names(""), Names{});
  const std::string a = CommandJob("a", "true");
  EXPECT_EQ(names(""), Names{"a"});
  EXPECT_EQ(names("?enabled=1"), Names{"a"});
  const std::string b = CommandJob("b", "true");
  ASSERT_EQ(Call("POST", "/api/jobs/" + a + "/disable").status, 200);
  EXPECT_EQ(names(""), (Names{"a", "b"}));
  EXPECT_EQ(names("?enabled=1"), Names{"b"});
  // A filter value other than 1 or true, such as "yes", selects the disabled jobs. Here a is off
  // and b is on, so only a is listed.
  EXPECT_EQ(names("?enabled=yes"), Names{"a"});
  ASSERT_EQ(Call("PATCH", "/api/jobs/" + b, R"({"name":"c"})").status, 200);
  EXPECT_EQ(names(""), (Names{"a", "c"}));
  ASSERT_EQ(Call("DELETE", "/api/jobs/" + a).status, 204);
  EXPECT_EQ(names(""), Names{"c"});
  // Deleting a removed the one disabled job; c, the renamed b, is still enabled, so this filter
  // finds nothing.
  EXPECT_EQ(names("?enabled=yes"), Names{});
}

TEST_F(ServerTest, CreateRefusesWithClearDetails) {
  // Both jobs serve the cases below: svc is the name already taken and the dependency that is
  // accepted, batch the dependency that is refused.
  const std::string svc = CommandJob("svc", "sleep 1", R"(,"kind":"service")");
  const std::string batch = CommandJob("batch", "true");
  struct Case {
    std::string body;
    int status;
    std::string detail;
  };
  const Case cases[] = {
      {R"({"name":)", 422, "invalid request body: unexpected end of JSON input"},
      {R"({"name":"x","windowed":"yes"})", 422,
       "invalid request body: json: cannot unmarshal string into field \"windowed\" of type bool"},
      {R"({"name":"x","trigger_type":"command","schedule_type":"manual"})", 422,
       "command is required when trigger_type is 'command'"},
      {R"({"name":"svc","trigger_type":"command","command":"x","schedule_type":"manual"})", 409,
       "a job named 'svc' already exists"},
      {R"({"name":"d","trigger_type":"command","command":"x","schedule_type":"manual","depends_on_job_id":"nope"})",
       422, "depends_on_job_id: no job with id \"nope\""},
      // Input the store must never take.
      {R"({"name":"","trigger_type":"command","command":"x","schedule_type":"manual"})", 422,
       "name is required"},
      {R"({"name":"o","trigger_type":"command","command":"x","schedule_type":"manual","overlap_policy":"sometimes"})",
       422, "overlap_policy must be skip, queue, or allow"},
      {R"({"name":"z","trigger_type":"command","command":"true\u0000rm -rf x","schedule_type":"manual"})",
       422, "command must not contain a NUL character"},
      {R"({"name":"l","trigger_type":"command","schedule_type":"manual","command":")" +
           std::string(200 * 1024, 'x') + "\"}",
       422, "command must be at most 131072 bytes"},
  };
  for (const Case& c : cases) {
    RawResponse res = Call("POST", "/api/jobs", c.body);
    EXPECT_EQ(res.status, c.status) << c.body;
    EXPECT_EQ(Detail(res), c.detail) << c.body;
  }
  // A dependency on a batch job is refused by the scheduler's rule; one on
  // a service is stored, and an empty one means none.
  RawResponse on_batch = Call(
      "POST", "/api/jobs",
      R"({"name":"d1","trigger_type":"command","command":"x","schedule_type":"manual","depends_on_job_id":")" +
          batch + "\"}");
  EXPECT_EQ(on_batch.status, 422);
  // CommandJob itself expects a 201, so it checks the acceptance; the GET after it checks that the
  // dependency was really stored.
  const std::string dep = CommandJob("d2", "x", R"(,"depends_on_job_id":")" + svc + "\"");
  EXPECT_EQ(apidto::ParseJobDTO(Call("GET", "/api/jobs/" + dep).body)->DependsOnJobID, svc);
  const std::string none = CommandJob("d3", "x", R"(,"depends_on_job_id":"")");
  EXPECT_EQ(apidto::ParseJobDTO(Call("GET", "/api/jobs/" + none).body)->DependsOnJobID,
            std::nullopt);
}

// Compares whole bodies byte for byte. The expected text uses the store's own order and the same
// AppendJobJSON, so this covers order, commas, brackets and completeness, not how a single record
// is written. The jobs are created as b, a, c so that creation order differs from name order.
TEST_F(ServerTest, JobListIsEveryRecordInOrderFromTheCacheToo) {
  CommandJob("b", "true");
  // A disabled job whose text holds <, >, & and quotes, so that the unfiltered list is shown to
  // include disabled jobs and texts that need escaping.
  CommandJob("a", "echo <a> && echo 'b'", R"(,"enabled":false)");
  CommandJob("c", "true", R"(,"kind":"service")");
  auto jobs = store_->ListJobs();
  ASSERT_TRUE(jobs);
  std::string want = "[";
  for (const store::Job& j : *jobs) {
    // The size is 1 while only "[" has been written, so the first record gets no comma and every
    // later one does. With no jobs the result would be "[]".
    if (want.size() > 1) want += ',';
    apidto::AppendJobJSON(want, j);
  }
  want += "]\n";
  // The first answer is rendered from the store, the second is the cached one.
  EXPECT_EQ(Call("GET", "/api/jobs").body, want);
  EXPECT_EQ(Call("GET", "/api/jobs").body, want);
}

TEST_F(ServerTest, ListFiltersByEnabled) {
  CommandJob("on", "true");
  CommandJob("off", "true", R"(,"enabled":false)");
  // An empty value is the same as no filter, 1 and true select the enabled jobs, and both "yes"
  // and "0" the disabled ones. The expected names are sorted, "off" before "on", although "on" was
  // created first.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"", {"off", "on"}},       {"?enabled=", {"off", "on"}}, {"?enabled=1", {"on"}},
      {"?enabled=true", {"on"}}, {"?enabled=yes", {"off"}},    {"?enabled=0", {"off"}},
  };
  for (const auto& [query, want] : cases) {
    auto jobs = apidto::ParseJobDTOList(Call("GET", "/api/jobs" + query).body);
    ASSERT_TRUE(jobs.has_value());
    std::vector<std::string> names;
    for (const auto& j : *jobs) names.push_back(j.Name);
    EXPECT_EQ(names, want) << query;
  }
}

// Sends a series of patches to one job, then checks that the stored record is the sum of the
// accepted ones, with nothing left from the refused ones.
TEST_F(ServerTest, PatchRules) {
  const std::string id = CommandJob("p", "true");
  struct Case {
    std::string body;
    int status;
    std::string detail;
  };
  // The order of the cases matters. The restart_policy and health_check refusals need the job to
  // be a batch job still, so they come before the patch that makes it a service. After that,
  // {"kind":"batch","restart_policy":"always"} is refused although the job is a service, because
  // the rule is applied to the record as it would become. The last command is 131073 bytes, one
  // more than allowed.
  const Case cases[] = {
      {R"({"description":""})", 200, ""},
      {R"({"description":null})", 200, ""},
      {R"({"trigger_type":"http"})", 422, "http_url is required when trigger_type is 'http'"},
      {R"({"trigger_type":"ftp"})", 422, "trigger_type must be 'command' or 'http'"},
      {R"({"command":""})", 422, "command is required when trigger_type is 'command'"},
      {R"({"restart_policy":"always"})", 422, "restart_policy is only supported for service jobs"},
      {R"({"stop_grace_seconds":0})", 422, "stop_grace_seconds must be between 1 and 300"},
      {R"({"schedule_type":"interval","schedule_config":{"seconds":0}})", 422, ""},
      {R"({"health_check":{"type":"http","url":"http://127.0.0.1:1/"}})", 422,
       "health_check is only supported for service jobs"},
      {R"({"kind":"service"})", 200, ""},  // singleton counts as set
      {R"({"kind":"batch","restart_policy":"always"})", 422,
       "restart_policy is only supported for service jobs"},
      {R"({"name":"p2","schedule_type":"interval","schedule_config":{"seconds":3600}})", 200, ""},
      // Input the store must never take.
      {R"({"name":"  "})", 422, "name is required"},
      {R"({"overlap_policy":"bogus"})", 422, "overlap_policy must be skip, queue, or allow"},
      {R"({"command":"echo a\u0000b"})", 422, "command must not contain a NUL character"},
      {R"({"command":")" + std::string(131073, 'x') + "\"}", 422,
       "command must be at most 131072 bytes"},
  };
  for (const Case& c : cases) {
    RawResponse res = Call("PATCH", "/api/jobs/" + id, c.body);
    EXPECT_EQ(res.status, c.status) << c.body << " -> " << res.body;
    // An empty detail in a refused case, as for the interval of 0 seconds, means that only the
    // status is checked.
    if (c.status != 200 && !c.detail.empty()) {
      EXPECT_EQ(Detail(res), c.detail) << c.body;
    }
  }
  auto job = apidto::ParseJobDTO(Call("GET", "/api/jobs/" + id).body);
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(job->Description, "");  // an empty text is stored, null left it
  EXPECT_EQ(job->Kind, "service");
  EXPECT_TRUE(job->Singleton);
  EXPECT_EQ(job->Name, "p2");
  // Re-registered with the new schedule.
  auto upcoming = clock_->Upcoming(0);
  // The job was manual until the patch to 3600 seconds, so a single entry shows that the accepted
  // schedule reached the clock and was registered once.
  ASSERT_EQ(upcoming.size(), 1u);
  EXPECT_EQ(upcoming[0].JobID, id);
  EXPECT_EQ(Call("PATCH", "/api/jobs/nope", "{}").status, 404);
}

TEST_F(ServerTest, RunningJobsKeepTheirDefinitionAndTheirSchedule) {
  const std::string id = CommandJob(
      "svc", "sleep 30",
      R"(,"kind":"service","schedule_type":"interval","schedule_config":{"seconds":3600})");
  // The interval of an hour registers the job with the clock without firing during the test, so
  // the one run is the triggered one.
  ASSERT_EQ(clock_->Upcoming(0).size(), 1u);
  const std::string run_id = Trigger(id);
  // Returns once the run has a process, while its sleep still goes on. What follows needs a job
  // that is really running.
  WaitRun(run_id, /*until_pid=*/true);

  RawResponse rename = Call("PATCH", "/api/jobs/" + id, R"({"name":"other"})");
  EXPECT_EQ(rename.status, 409);
  EXPECT_TRUE(base::HasPrefix(Detail(rename),
                              "stop the running or orphaned job before editing its definition"))
      << Detail(rename);
  // The refusal has to name the very run that blocks the edit, with the route that resolves it.
  EXPECT_NE(Detail(rename).find("POST /api/runs/" + run_id + "/resolve"), std::string::npos);
  // The health check may change while it runs.
  EXPECT_EQ(
      Call("PATCH", "/api/jobs/" + id, R"({"health_check":null,"run_on_startup":true})").status,
      200);

  // Taken after the accepted PATCH, so that only the DELETE lies between this reading and the next
  // one.
  const auto before = clock_->Upcoming(0);
  ASSERT_EQ(before.size(), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a re-count would show
  RawResponse del = Call("DELETE", "/api/jobs/" + id);
  EXPECT_EQ(del.status, 409);
  EXPECT_TRUE(base::HasPrefix(Detail(del), "stop the running job before deleting it"))
      << Detail(del);
  // A refused delete leaves the job scheduled as before, to the instant.
  auto upcoming = clock_->Upcoming(0);
  ASSERT_EQ(upcoming.size(), 1u);
  EXPECT_EQ(upcoming[0].JobID, id);
  // Exact equality is meant. A delete that dropped the job from the clock and then registered it
  // again would count the 3600 seconds from a later moment, at least 20 ms on.
  EXPECT_EQ(upcoming[0].NextRunAt, before[0].NextRunAt);

  RawResponse stop = Call("POST", "/api/jobs/" + id + "/stop");
  EXPECT_EQ(stop.status, 200) << stop.body;
  // A stop also disables the job, which is why the clock has no entry for it afterwards. The body
  // is compared whole, so the order of its members counts too.
  EXPECT_EQ(stop.body, "{\"enabled\":false,\"status\":\"stopped\",\"was_running\":true}\n");
  EXPECT_EQ(WaitRun(run_id).Status, "stopped");
  EXPECT_TRUE(clock_->Upcoming(0).empty());
  EXPECT_EQ(Call("DELETE", "/api/jobs/" + id).status, 204);
}

TEST_F(ServerTest, RunningServiceTakesItsWholeRecordBackWithANewHealthCheck) {
  // A form sends the whole record back, as GET showed it (texts escaped,
  // JSON members compacted, defaults filled in), to change one thing.
  const std::string id =
      CommandJob("svc", "sleep 30 && true",
                 R"(,"kind":"service","description":"<web> & co","schedule_type":"interval",)"
                 R"("schedule_config":{ "seconds" : 3600 },)"
                 R"("health_check":{"type":"http","url":"http://127.0.0.1:1/health"})");
  const std::string run_id = Trigger(id);
  WaitRun(run_id, /*until_pid=*/true);

  RawResponse got = Call("GET", "/api/jobs/" + id);
  ASSERT_EQ(got.status, 200);
  auto record = json::Parse(got.body);
  ASSERT_TRUE(record.has_value()) << got.body;
  // A reference into *record: setting the interval through it changes the record that is dumped
  // and sent next.
  json::Json& health = (*record)["health_check"];
  // The job was created without an interval, so the 30 is a default the server filled in. The
  // record sent back therefore holds members the caller never wrote.
  ASSERT_EQ(health["interval_s"], 30);
  health["interval_s"] = 60;
  RawResponse patched = Call("PATCH", "/api/jobs/" + id, json::Dump(*record));
  ASSERT_EQ(patched.status, 200) << patched.body;
  auto job = apidto::ParseJobDTO(patched.body);
  ASSERT_TRUE(job.has_value());
  // HealthCheck is JSON kept as text. An absent one is read as null, so it passes the parse and
  // fails at the interval check.
  auto stored_health = json::Parse(job->HealthCheck.value_or("null"));
  ASSERT_TRUE(stored_health.has_value());
  EXPECT_EQ((*stored_health)["interval_s"], 60);
  // These texts came out escaped and went back in. They must be stored as plain characters, or the
  // next comparison would take them for a change.
  EXPECT_EQ(job->Description, "<web> & co");
  EXPECT_EQ(job->Command, "sleep 30 && true");

  // Nothing changed, or a value the job already has: no edit either.
  for (const char* body : {"{}", R"({"overlap_policy":"skip"})", R"({"enabled":true})"}) {
    RawResponse res = Call("PATCH", "/api/jobs/" + id, body);
    EXPECT_EQ(res.status, 200) << body << ": " << res.body;
  }

  // The same record with another field changed is an edit of the definition.
  (*record)["command"] = "sleep 31";
  // The interval of 60 in *record is what the job has stored by now, so the command is the only
  // difference and must be what causes the 409.
  RawResponse edit = Call("PATCH", "/api/jobs/" + id, json::Dump(*record));
  EXPECT_EQ(edit.status, 409) << edit.body;
  EXPECT_TRUE(base::HasPrefix(Detail(edit),
                              "stop the running or orphaned job before editing its definition"))
      << Detail(edit);
  // The refusal applies to the whole patch: the stored command is still the old one.
  EXPECT_EQ(apidto::ParseJobDTO(Call("GET", "/api/jobs/" + id).body)->Command, "sleep 30 && true");

  ASSERT_EQ(Call("POST", "/api/jobs/" + id + "/stop").status, 200);
  EXPECT_EQ(WaitRun(run_id).Status, "stopped");
}

TEST_F(ServerTest, OrphanedRunsBlockUntilProvenDead) {
  const std::string id = CommandJob("o", "true");
  // PID 1 is alive and not this job's: live-unowned.
  const std::string live = OrphanedRun(id, 1);
  RawResponse del = Call("DELETE", "/api/jobs/" + id);
  EXPECT_EQ(del.status, 409);
  EXPECT_NE(Detail(del).find("run " + live + " is orphaned and its process is live-unowned"),
            std::string::npos)
      << Detail(del);
  EXPECT_NE(Detail(del).find("POST /api/runs/" + live + "/resolve"), std::string::npos);
  // The body is not valid JSON on purpose: a 409 and not a 400 shows which check comes first.
  RawResponse resolve = Call("POST", "/api/runs/" + live + "/resolve", "not json");
  EXPECT_EQ(resolve.status, 409);  // liveness first, the body after
  EXPECT_EQ(Detail(resolve),
            "run still names a live process (live-unowned); stop it with POST /api/jobs/{id}/stop "
            "before resolving");
  EXPECT_EQ(Call("DELETE", "/api/runs/" + live).status, 409);
  EXPECT_EQ(Detail(Call("DELETE", "/api/runs/" + live)),
            "refusing to delete a non-terminal run whose process is live-unowned; resolve it first "
            "(POST /api/runs/{id}/resolve)");
  // Settles the row directly in the store, since the route has just refused to. Left orphaned with
  // a live PID, it would go on blocking the edit and the delete of this job further down.
  ASSERT_TRUE(store_->ResolveRun(live, "interrupted").has_value());

  // A dead orphan does not block, and resolves as asked.
  const std::string dead = OrphanedRun(id, DeadPID());
  // All bodies go to the same run, in this order: the refused ones must leave it orphaned so that
  // the last can still resolve it, and that one makes it terminal for the second attempt below.
  const std::pair<std::string, std::pair<int, std::string>> bodies[] = {
      {"not json", {400, "invalid JSON body"}},
      {R"({"status":"success"})",
       {422, "status must be one of interrupted, failed, killed, stopped"}},
      {R"({"status":"failed"})", {200, ""}},
  };
  for (const auto& [body, want] : bodies) {
    RawResponse res = Call("POST", "/api/runs/" + dead + "/resolve", body);
    EXPECT_EQ(res.status, want.first) << body;
    if (want.first == 200) {
      EXPECT_EQ(apidto::ParseRunDTO(res.body)->Status, "failed");
      EXPECT_TRUE(apidto::ParseRunDTO(res.body)->FinishedAt.has_value());
    } else {
      EXPECT_EQ(Detail(res), want.second);
    }
  }
  RawResponse again = Call("POST", "/api/runs/" + dead + "/resolve");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(Detail(again), "run is already terminal (status failed)");

  const std::string bare = OrphanedRun(id, DeadPID());
  // With no body at all the run is resolved as "interrupted", whereas a body that is not JSON was
  // a 400 above.
  RawResponse plain = Call("POST", "/api/runs/" + bare + "/resolve");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(apidto::ParseRunDTO(plain.body)->Status, "interrupted");

  // A new orphan is needed here because the earlier ones are resolved and could not block
  // anything. With its process dead, the edit, the delete of the run and the delete of the job all
  // go through.
  const std::string dead_again = OrphanedRun(id, DeadPID());
  EXPECT_EQ(Call("PATCH", "/api/jobs/" + id, R"({"command":"echo changed"})").status, 200);
  EXPECT_EQ(Call("DELETE", "/api/runs/" + dead_again).status, 204);
  EXPECT_EQ(Call("DELETE", "/api/jobs/" + id).status, 204);
}

TEST_F(ServerTest, StopThatEndsAnOwnedOrphanSaysSo) {
  // A run an earlier daemon left "orphaned" whose process still runs and is
  // provably the run's: every stop ends it, records it stopped, and says
  // that it stopped something.
  const StopCase cases[] = {
      {"/v1/jobs/{id}/actions/stop_run", "batch", 200, "outcome", "stopped"},
      {"/v1/jobs/{id}/actions/stop_service", "service", 200, "outcome", "stopped"},
      {"/api/jobs/{id}/stop", "service", 200, "was_running", true},
      {"/api/jobs/{id}/kill", "batch", 200, "status", "killed"},
  };
  // Numbers the job names, orphan1, orphan2 and so on, since a second job of the same name would
  // be refused with a 409.
  int n = 0;
  for (const StopCase& c : cases) {
    const std::string id =
        CommandJob("orphan" + std::to_string(++n), "true", R"(,"kind":")" + c.kind + R"(")");
    // A real process that would run for 60 seconds. Its PID is used below as a process group id
    // too, which holds only while the child leads its own group.
    auto child = platform::Spawn({.path = "/bin/sleep", .argv = {"/bin/sleep", "60"}});
    ASSERT_TRUE(child.has_value()) << child.error().message();
    auto state = platform::InspectPid(child->pid());
    // The identity has to be read while the process is alive. Stored with the run, it ties the PID
    // to that run; PID 1 in the test above has none and counts as live-unowned.
    ASSERT_TRUE(state.has_value() && state->alive);
    ExpectStopAnswer(c, id, OrphanedRun(id, child->pid(), state->identity));
    // A check that fails counts as still alive, so an error here cannot pass for a stopped
    // process.
    EXPECT_FALSE(platform::ProcessGroupAlive(child->pid()).value_or(true)) << c.route;
  }
}

TEST_F(ServerTest, StopOfADeadOrphanSettlesItAndSaysNothingRan) {
  // A run an earlier daemon left "orphaned" whose process is gone: a stop
  // settles the row as stopped, and answers as for a job that was not
  // running, since nothing was.
  const StopCase cases[] = {
      {"/api/jobs/{id}/kill", "batch", 409, "detail", "job is not currently running"},
      {"/api/jobs/{id}/stop", "service", 200, "was_running", false},
      {"/v1/jobs/{id}/actions/stop_service", "service", 200, "outcome", "not_running"},
      // The job's status shows no run in progress, so no stop is tried.
      {"/v1/jobs/{id}/actions/stop_run", "batch", 409, "detail", "no run in progress", "orphaned"},
  };
  int n = 0;
  for (const StopCase& c : cases) {
    const std::string id =
        CommandJob("dead" + std::to_string(++n), "true", R"(,"kind":")" + c.kind + R"(")");
    // The kill answers 409 and still settles the row as "stopped". Only the stop_run case expects
    // "orphaned", through its extra last value, because that route gives up before it touches the
    // run.
    ExpectStopAnswer(c, id, OrphanedRun(id, DeadPID()));
  }
}

TEST_F(ServerTest, StartStopKillAnswers) {
  const std::string batch = CommandJob("b", "true");
  // Created disabled, so that the "enabled": true in the answer to start shows that starting also
  // enables the job.
  const std::string svc = CommandJob("s", "sleep 30", R"(,"kind":"service","enabled":false)");

  RawResponse start_batch = Call("POST", "/api/jobs/" + batch + "/start");
  EXPECT_EQ(start_batch.status, 409);
  EXPECT_EQ(Detail(start_batch), "start is only available for service jobs; use trigger for tasks");

  RawResponse stop_idle = Call("POST", "/api/jobs/" + batch + "/stop");
  // Stopping an idle job is not an error, unlike killing one: it answers was_running false, and it
  // disables the job all the same.
  EXPECT_EQ(stop_idle.body, "{\"enabled\":false,\"status\":\"stopped\",\"was_running\":false}\n");
  EXPECT_FALSE(apidto::ParseJobDTO(Call("GET", "/api/jobs/" + batch).body)->Enabled);
  RawResponse kill_idle = Call("POST", "/api/jobs/" + batch + "/kill");
  EXPECT_EQ(kill_idle.status, 409);
  EXPECT_EQ(Detail(kill_idle), "job is not currently running");
  EXPECT_EQ(Call("POST", "/api/jobs/nope/kill").status, 404);
  EXPECT_EQ(Call("POST", "/api/jobs/nope/stop").status, 404);
  EXPECT_EQ(Call("POST", "/api/jobs/nope/trigger").status, 404);

  // Trigger runs a disabled job too.
  EXPECT_EQ(WaitRun(Trigger(batch)).Status, "success");

  RawResponse start = Call("POST", "/api/jobs/" + svc + "/start");
  ASSERT_EQ(start.status, 200) << start.body;
  auto doc = json::Parse(start.body);
  EXPECT_EQ((*doc)["enabled"], true);
  EXPECT_EQ((*doc)["status"], "triggered");
  const std::string run_id = (*doc)["run_id"].get<std::string>();
  WaitRun(run_id, true);
  RawResponse kill = Call("POST", "/api/jobs/" + svc + "/kill");
  EXPECT_EQ(kill.status, 200) << kill.body;
  EXPECT_EQ(kill.body, "{\"status\":\"killed\"}\n");
  // The route answers "killed" but the run is recorded as "stopped". Both words are part of the
  // behaviour checked here.
  EXPECT_EQ(WaitRun(run_id).Status, "stopped");
  EXPECT_TRUE(
      apidto::ParseJobDTO(Call("GET", "/api/jobs/" + svc).body)->Enabled);  // kill leaves it
}

TEST_F(ServerTest, KillWhoseCallerDisconnectsKillsAtOnce) {
  // The group outlives SIGTERM and the grace is 60 s: only a caller that
  // gives up can cut the wait short, and then the group is killed at once.
  // The command marks when its trap is armed (a SIGTERM before that would end
  // it at once and prove nothing) and when a SIGTERM reached it.
  const std::string armed = dir_.Join("armed");
  // The command waits on a background sleep because the shell's wait returns at once on a trapped
  // signal; with a foreground sleep the trap would run only when that sleep ended. After the trap
  // the loop goes on, so the shell survives the SIGTERM.
  const std::string termed = dir_.Join("termed");
  // The fixture puts the command into JSON as it stands: no double quotes,
  // and the temporary folder's path holds no blank.
  const std::string id = CommandJob(
      "stubborn",
      "trap 'touch " + termed + "' TERM; touch " + armed + "; while :; do sleep 60 & wait; done",
      R"(,"stop_grace_seconds":60)");
  apidto::RunDTO run = WaitRun(Trigger(id), true);
  ASSERT_TRUE(run.PID.has_value());
  // The run's PID serves as the id of its process group, so the checks below cover the shell and
  // the sleeps it starts.
  const pid_t pgid = static_cast<pid_t>(*run.PID);
  const auto exists = [](const std::string& path) { return access(path.c_str(), F_OK) == 0; };
  ASSERT_TRUE(testutil::Eventually([&] { return exists(armed); }, std::chrono::seconds(30)));
  {
    testing::Conn c(port_);
    // The answer is deliberately not read: the kill is still waiting out the grace when the
    // connection goes away at the end of this block.
    ASSERT_TRUE(c.Send(Req("POST", "/api/jobs/" + id + "/kill")));
    ASSERT_TRUE(testutil::Eventually([&] { return exists(termed); }, std::chrono::seconds(30)));
    // Here a failed check counts as dead, and below as alive, so in both places an error fails the
    // test instead of passing it.
    ASSERT_TRUE(platform::ProcessGroupAlive(pgid).value_or(false));  // in its grace
  }                                                                  // the caller disconnects
  // Well inside the 60 s grace: only the disconnect can have ended it.
  EXPECT_TRUE(testutil::Eventually(
      [&] { return !platform::ProcessGroupAlive(pgid).value_or(true); }, std::chrono::seconds(30)));
  EXPECT_EQ(WaitRun(run.ID).Status, "stopped");
}

TEST_F(ServerTest, RunListingsAndSingleRuns) {
  const std::string id = CommandJob("r", "echo out");
  // Each run is waited for before the next trigger, so none is refused as an overlap and the
  // counts below can rely on three successful runs.
  for (int i = 0; i < 3; ++i) WaitRun(Trigger(id));
  // A limit of 0 gives no runs, while "abc" and -1 give all three, as if no limit had been set.
  // Runs of an unknown job are an empty list with a 200, whereas a single unknown run is a 404.
  const std::pair<std::string, size_t> cases[] = {
      {"/api/runs", 3},
      {"/api/runs?limit=abc", 3},
      {"/api/runs?limit=0", 0},
      {"/api/runs?limit=2", 2},
      {"/api/runs?limit=-1", 3},
      {"/api/runs?status=failed", 0},
      {"/api/runs?job_id=" + id + "&status=success", 3},
      {"/api/runs?job_id=other", 0},
      {"/api/jobs/" + id + "/runs?limit=1", 1},
      {"/api/jobs/unknown/runs", 0},
  };
  for (const auto& [target, want] : cases) {
    RawResponse res = Call("GET", target);
    EXPECT_EQ(res.status, 200) << target;
    auto runs = apidto::ParseRunDTOList(res.body);
    ASSERT_TRUE(runs.has_value()) << target;
    EXPECT_EQ(runs->size(), want) << target;
  }
  EXPECT_EQ(Detail(Call("GET", "/api/runs/nope")), "run not found");

  // An HTTP run has no log: neither output member is written.
  const std::string http = CreateJob(
      R"("name":"h","trigger_type":"http","http_url":"http://127.0.0.1:1/","schedule_type":"manual")");
  const std::string http_run = Trigger(http);
  // Whether the request succeeds does not matter: WaitRun returns for any status other than
  // "running".
  WaitRun(http_run);
  const std::string body = Call("GET", "/api/runs/" + http_run).body;
  // The open-ended "\"output" matches every member whose name starts with output, so one search
  // rules them all out.
  EXPECT_EQ(body.find("\"output"), std::string::npos) << body;
}

TEST_F(ServerTest, StatusAndAuth) {
  RawResponse status = Call("GET", "/api/status");
  ASSERT_EQ(status.status, 200);
  auto doc = json::Parse(status.body);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ((*doc)["scheduler_running"], true);
  EXPECT_EQ((*doc)["active_runs"], 0);
  EXPECT_EQ((*doc)["upcoming"], json::Json::array());
  EXPECT_EQ((*doc)["theme"]["quote"], "");
  EXPECT_TRUE(base::HasPrefix((*doc)["theme"]["ready_line"].get<std::string>(), "READY -- "));
  std::vector<std::string> keys;
  // The expected list is not alphabetical, so this checks the order in which the members are sent,
  // not just which ones there are.
  for (const auto& [k, v] : doc->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"scheduler_running", "active_runs", "started_at",
                                            "upcoming", "theme", "hostname"}));

  const std::string id = CommandJob(
      "tick", "sleep 30", R"(,"schedule_type":"interval","schedule_config":{"seconds":600})");
  // The sleep keeps this run active while the status is read, which gives the count of 1. It is
  // still running when the test ends; the fixture's TearDown shuts the dispatcher down.
  WaitRun(Trigger(id), true);
  doc = json::Parse(Call("GET", "/api/status").body);
  EXPECT_EQ((*doc)["active_runs"], 1);
  ASSERT_EQ((*doc)["upcoming"].size(), 1u);
  EXPECT_EQ((*doc)["upcoming"][0]["job_id"], id);
  EXPECT_EQ((*doc)["upcoming"][0]["job_name"], "tick");

  EXPECT_EQ(Call("GET", "/api/auth").body, "{\"signed_in\":false}\n");
}

// A request the guard refuses is answered on its head: its body, here
// announced at the notify route's limit and never sent, is not waited for,
// and the connection closes. An allowed origin still gets its CORS headers
// with the refusal; a page of this server still has its body read.
TEST_F(ServerTest, GuardRefusesOnTheHeadWithoutReadingTheBody) {
  struct Case {
    std::string name;
    std::string headers;
    std::string error;
    std::string allow_origin;
  };
  // The first two cases have an accepted host and fail on the origin or the fetch metadata. The
  // third has an allowed origin and fails on the host, so it is the one that expects an
  // Access-Control-Allow-Origin header with its 403.
  const Case cases[] = {
      {"foreign origin", "Host: 127.0.0.1\r\nOrigin: https://evil.example\r\n",
       "origin not allowed", ""},
      {"cross-site without origin", "Host: 127.0.0.1\r\nSec-Fetch-Site: cross-site\r\n",
       "cross-site request not allowed", ""},
      {"foreign host", fmt::format("Host: evil.example\r\nOrigin: {}\r\n", kHostedAppOrigin),
       "host not allowed", kHostedAppOrigin},
  };
  // Ends with the blank line that closes the head, and none of the 33554432 announced bytes
  // follow. A server that read the body first would leave the Read below waiting until its 30
  // seconds ran out.
  const std::string body_head =
      "Content-Type: application/json\r\nContent-Length: 33554432\r\n\r\n";
  for (const Case& c : cases) {
    // A new connection for each case, since the server closes it after a refusal.
    testing::Conn conn(port_);
    ASSERT_TRUE(conn.Send("POST /api/notify HTTP/1.1\r\n" + c.headers + body_head));
    RawResponse res = conn.Read(false, std::chrono::seconds(30));
    EXPECT_EQ(res.status, 403) << c.name;
    // The guard puts its reason in "error", where the routes use "detail", so the Detail helper
    // does not fit here.
    EXPECT_EQ(res.body, "{\"error\":\"" + c.error + "\"}\n") << c.name;
    EXPECT_EQ(res.Header("Access-Control-Allow-Origin"), c.allow_origin) << c.name;
    EXPECT_TRUE(conn.ClosedByPeer(std::chrono::seconds(30))) << c.name;
  }

  // A preflight is the CORS layer's to answer, whatever the guard would say.
  EXPECT_EQ(Exchange(port_, "OPTIONS /api/notify HTTP/1.1\r\nHost: evil.example\r\n\r\n").status,
            204);

  // The port is part of it because the listener takes any free one, and Host and Origin must both
  // name this very server.
  const std::string self = fmt::format("127.0.0.1:{}", port_);
  // In the format string {{}} stands for a literal {}, the two bytes that Content-Length
  // announces.
  RawResponse own =
      Exchange(port_, fmt::format("POST /api/notify HTTP/1.1\r\nHost: {}\r\nOrigin: http://{}\r\n"
                                  "Content-Length: 2\r\n\r\n{{}}",
                                  self, self));
  // A 400 from the route's own check of the fields shows that the guard let the request pass and
  // that the body was read.
  EXPECT_EQ(own.status, 400);
  EXPECT_EQ(Detail(own), "subject and html are required");
}

TEST(Authorized, OnlyTheDaemonTokenAsBearer) {
  // Null pointers will do here: the server does not listen, and only its check of the
  // Authorization header is called.
  Server server(nullptr, nullptr, nullptr, nullptr);
  auto with = [](std::string header) {
    Request r;
    r.headers.emplace_back("Authorization", std::move(header));
    return r;
  };
  // The header is the right one, yet it is refused: until WithTerminal has set a token, no bearer
  // can match.
  EXPECT_FALSE(server.Authorized(with("Bearer " + kToken)));  // no token held
  server.WithTerminal("/tmp", kToken);
  EXPECT_TRUE(server.Authorized(with("Bearer " + kToken)));
  EXPECT_EQ(server.Authorization(with("Bearer " + kToken)), Server::Bearer::kDaemonToken);
  // The scheme name is matched without regard to case.
  EXPECT_TRUE(server.Authorized(with("bearer " + kToken)));
  // 63 characters of the token and then a "d": the length is right and only the last character
  // differs, so comparing a prefix or the length alone would not be enough to pass.
  EXPECT_FALSE(server.Authorized(with("Bearer " + kToken.substr(0, 63) + "d")));
  EXPECT_FALSE(server.Authorized(with("Basic " + kToken)));
  EXPECT_FALSE(server.Authorized(with(kToken)));
  EXPECT_FALSE(server.Authorized(Request{}));
  EXPECT_EQ(server.Authorization(Request{}), Server::Bearer::kNone);
}

TEST(Authorized, RefusalNamesTheBearerScheme) {
  // BearerRequired needs no server. Its 401 carries the WWW-Authenticate header, which HTTP
  // requires with that status, so a client can tell which scheme to use.
  const Response res = BearerRequired();
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(res.Header("WWW-Authenticate"), "Bearer");
  EXPECT_EQ(res.Header("Content-Type"), "application/json");
  EXPECT_EQ(res.body, "{\"detail\":\"a paired browser or the daemon token is required\"}\n");
}

}  // namespace
}  // namespace vellicor::api
