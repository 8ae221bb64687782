/*
 * Runs publications against a real job store and clock and a fake HTTP backend, then checks the
 * JSON bodies that the backend recorded. Two tests call the publishing function directly, to pin
 * down the exact bytes, the member order and how jobs, runs and streams are joined. The last one
 * drives the background publisher and uses held replies to keep a post in flight while more
 * triggers arrive.
 */
#include "internal/telemetry/telemetry.h"

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/fakebackend/fakebackend.h"
#include "internal/runnerid/runnerid.h"
#include "internal/store/store.h"
#include "internal/testutil/engine.h"
#include "internal/testutil/testutil.h"

namespace vellicor::telemetry {
namespace {

using namespace std::chrono_literals;
using base::json::Json;
using fakebackend::JSONReply;
using fakebackend::Reply;

// Each test must call Identities before it publishes, as ids_ is null until then.
class Snapshot : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = fakebackend::Server::Start();
    ASSERT_TRUE(server.has_value());
    server_ = std::move(*server);
    // The path holds the identity's name, "a" or "b" in these tests, and not its org_slug.
    server_->On("POST", "/runners/a/jobs", JSONReply(200, "{}"));
    server_->On("POST", "/runners/b/jobs", JSONReply(200, "{}"));
  }
  // Writes the identity file, then opens a new store on it, so a second call in one test replaces
  // the earlier set. The old store is destroyed, so don't call this while a Publisher refers to
  // it.
  void Identities(const std::string& json) {
    testutil::WriteFileOrDie(dir_.Join("runner.json"), json, 0600);
    auto ids = runnerid::NewStore(dir_.path());
    ASSERT_TRUE(ids.has_value());
    ids_ = std::move(*ids);
    ids_->SetBackendURL(server_->URL());
  }
  // The returned job carries the id that CreateJob fills in on `j`; AddRun and the stream check
  // depend on it.
  store::Job AddJob(const std::string& name, std::optional<std::string> description = std::nullopt,
                    const std::string& schedule = "manual") {
    store::Job j;
    j.Name = name;
    j.Description = std::move(description);
    j.TriggerType = "command";
    j.Command = "true";
    j.ScheduleType = schedule;
    if (schedule == "interval") j.ScheduleConfig = R"({"seconds":300})";
    j.Enabled = true;
    EXPECT_TRUE(engine_.store().CreateJob(j).has_value());
    return j;
  }
  void AddRun(const store::Job& j, const std::string& status, base::Time started) {
    store::Run r;
    r.JobID = j.ID;
    r.Status = status;
    r.StartedAt = started;
    r.TriggeredBy = "api";
    ASSERT_TRUE(engine_.store().CreateRun(r).has_value());
  }
  // Parses the recorded requests in the order they arrived. A body that doesn't parse fails the
  // test and is left out, which shifts the later indexes.
  std::vector<Json> Bodies() {
    std::vector<Json> out;
    for (const auto& r : server_->Requests()) {
      auto v = base::json::Parse(r.body);
      EXPECT_TRUE(v.has_value()) << r.body;
      if (v) out.push_back(*v);
    }
    return out;
  }

  // Must come before engine_, whose initialiser uses its path.
  testutil::TempDir dir_;
  testutil::Engine engine_{dir_.path()};
  std::unique_ptr<fakebackend::Server> server_;
  std::unique_ptr<runnerid::Store> ids_;
};

TEST_F(Snapshot, NothingIsSentWithoutIdentitiesAndNoJobsIsAnEmptyList) {
  Identities("[]");
  PublishJobsToAllOrgs(base::Context::Background(), *ids_, engine_.store(), engine_.clock(),
                       std::nullopt);
  EXPECT_EQ(server_->RequestCount(), 0u);

  Identities(R"([{"org_slug":"acme","name":"a","token":"t"}])");
  // The 500'000'000 nanoseconds are half a second, which shows that the fraction is written as
  // ".5" without trailing zeros.
  base::FakeClock time(base::Time::FromUnix(1'800'000'000, 500'000'000));
  PublishJobsToAllOrgs(base::Context::Background(), *ids_, engine_.store(), engine_.clock(),
                       std::nullopt, time);
  ASSERT_EQ(server_->RequestCount(), 1u);
  EXPECT_EQ(
      server_->Requests()[0].body,
      R"({"runner_id":"","runner_name":"a","updated_at":"2027-01-15T08:00:00.5Z","jobs":[]})");
}

TEST_F(Snapshot, JobsRunsNextFiresAndStreams) {
  Identities(R"([{"org_slug":"acme","name":"a","token":"t","runner_id":"r1"},)"
             R"({"org_slug":"beta","name":"b","token":"t"}])");
  server_->On("POST", "/runners/a/jobs", JSONReply(500, "down"));
  const store::Job plain = AddJob("a-plain");
  const store::Job timed = AddJob("b-timed", std::nullopt, "interval");
  // Only this job is registered with the clock, so it alone is expected to have a next fire time;
  // "a-plain" gets null.
  engine_.clock().Register(timed);
  const std::string marker =
      R"({"kind":"bbg-stream-v1","security":"IBM","field":"PX","channel":"c1"})";
  const store::Job stream = AddJob("bbg:c1", marker);
  AddJob("bbg:not-a-marker", "hello");
  AddJob("marker-without-prefix", marker);
  // Two runs for one job show that the newest is picked: the one at 2000 s, which is 33 min 20 s
  // after the epoch, hence "00:33:20" below.
  AddRun(plain, "success", base::Time::FromUnix(1000));
  AddRun(plain, "running", base::Time::FromUnix(2000));
  AddRun(stream, "running", base::Time::FromUnix(3000));

  PublishJobsToAllOrgs(base::Context::Background(), *ids_, engine_.store(), engine_.clock(),
                       std::nullopt);
  // The first organisation's failure does not keep the second from its copy.
  auto bodies = Bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0]["runner_id"], "r1");
  EXPECT_EQ(bodies[1]["runner_id"], "");
  EXPECT_EQ(bodies[1]["runner_name"], "b");
  EXPECT_EQ(bodies[0]["jobs"], bodies[1]["jobs"]);
  EXPECT_EQ(bodies[0]["updated_at"], bodies[1]["updated_at"]);

  // The indexes below rely on the store's order by name: a-plain, b-timed, bbg:c1,
  // bbg:not-a-marker, marker-without-prefix.
  const Json& jobs = bodies[1]["jobs"];
  ASSERT_EQ(jobs.size(), 5u);
  EXPECT_EQ(jobs[0]["name"], "a-plain");
  EXPECT_EQ(jobs[0]["last_run_status"], "running");
  EXPECT_EQ(jobs[0]["last_run_at"], "1970-01-01T00:33:20Z");
  EXPECT_TRUE(jobs[0]["next_run_at"].is_null());
  EXPECT_TRUE(jobs[1]["last_run_status"].is_null());
  EXPECT_TRUE(jobs[1]["next_run_at"].is_string());
  // Only the prefixed job with a marker is a stream; no status was given,
  // so the status members are zero.
  const Json& bbg = bodies[1]["bloomberg"];
  EXPECT_EQ(bbg["available"], false);
  EXPECT_EQ(bbg["checked_at"], "0001-01-01T00:00:00Z");
  ASSERT_EQ(bbg["streams"].size(), 1u);
  EXPECT_EQ(bbg["streams"][0]["channel"], "c1");
  EXPECT_EQ(bbg["streams"][0]["job_id"], stream.ID);
  EXPECT_EQ(bbg["streams"][0]["running"], true);
  // Joins the keys to check their order as well as their presence. The expected order isn't
  // alphabetical, so this needs a JSON type that keeps members as they were written.
  std::string keys;
  for (const auto& [k, v] : bbg.items()) keys += k + ",";
  EXPECT_EQ(keys, "available,bbcomm,terminal,port_open,host,port,checked_at,streams,");
}

TEST_F(Snapshot, PublisherRunsOneAtATimeAndMergesTriggers) {
  Identities(R"([{"org_slug":"acme","name":"a","token":"t"}])");
  Publisher pub(*ids_, engine_.store(), engine_.clock());
  // The first post hangs until Release, which keeps one publication in flight while the triggers
  // below arrive.
  server_->Once("POST", "/runners/a/jobs", fakebackend::HeldReply(200));
  pub.Trigger();
  ASSERT_TRUE(server_->WaitForHeld(1));
  // A change made during the post reaches the one queued publication.
  AddJob("late");
  for (int i = 0; i < 5; ++i) pub.Trigger();
  // Leaves time for a wrongly started second post to show up before the count is checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(server_->RequestCount(), 1u);  // never two at once
  server_->Release();
  // Two in total: the held publication and the single one that the five triggers merged into.
  ASSERT_TRUE(testutil::Eventually([&] { return pub.Completed() == 2; }));
  // Waits again to catch a third publication, which would mean the triggers had been counted one
  // by one.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(pub.Completed(), 2);
  auto bodies = Bodies();
  ASSERT_EQ(bodies.size(), 2u);
  // The second body has the job "late", added after the first snapshot was built, so the state was
  // read afresh.
  EXPECT_EQ(bodies[1]["jobs"].size(), 1u);

  // Stop cuts a hung post short.
  server_->Once("POST", "/runners/a/jobs", fakebackend::HeldReply(200));
  pub.Trigger();
  ASSERT_TRUE(server_->WaitForHeld(1));
  const auto start = std::chrono::steady_clock::now();
  pub.Stop();
  // Far below the 30 s of kPostTimeout, so passing means the post was cancelled and did not just
  // time out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  pub.Trigger();  // harmless after Stop
}

}  // namespace
}  // namespace vellicor::telemetry
