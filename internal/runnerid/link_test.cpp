// Pairing, heartbeats, the heartbeat loop and the shutdown notice against a
// loopback fake of the back end.
#include <gtest/gtest.h>

#include <thread>

#include "internal/base/clock.h"
#include "internal/base/files.h"
#include "internal/base/json_writer.h"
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

// A reply that carries nothing but a status, for cases where the body does not matter; the other
// fields keep their defaults.
Reply Status(int status) {
  Reply r;
  r.status = status;
  return r;
}

// Each test gets its own directory, fake back end and store, seeded with two organisations. acme
// already has a runner_id and beta has none, so tests can cover both kinds of record. The server
// must be running before Load, which reads its URL.
class Link : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = fakebackend::Server::Start();
    ASSERT_TRUE(server.has_value()) << server.error().message();
    server_ = std::move(*server);
    Load(R"([{"org_slug":"acme","name":"a","token":"tok-a","runner_id":"r1"},)"
         R"({"org_slug":"beta","name":"b","token":"tok-b"}])");
  }
  // Replaces runner.json and opens a new store on it, so the store holds what was parsed from the
  // file and no state from earlier calls. The back end URL belongs to the store and has to be set
  // again each time.
  void Load(const std::string& content) {
    testutil::WriteFileOrDie(dir_.Join("runner.json"), content, 0600);
    auto store = NewStore(dir_.path());
    ASSERT_TRUE(store.has_value()) << store.error().message();
    store_ = std::move(*store);
    store_->SetBackendURL(server_->URL());
  }
  // A missing file reads as "(none)", which then shows up as a plain mismatch in the comparison.
  std::string File() { return base::ReadFile(dir_.Join("runner.json")).value_or("(none)"); }
  // Each call starts a fresh 10 second limit, so a request that gets no answer fails the test and
  // does not hang it.
  Context Ctx() { return Context::Background().WithTimeout(10s); }

  // Members are destroyed in reverse order: the store goes first, while the server and directory
  // it uses still exist.
  testutil::TempDir dir_;
  std::unique_ptr<fakebackend::Server> server_;
  std::unique_ptr<Store> store_;
};

TEST_F(Link, StartPairingStatuses) {
  struct Case {
    Reply reply;
    std::string want_err;  // empty: success
  };
  // The first row has an unknown key and an expires_at that is no date: the key is ignored and the
  // text handed on unparsed. The second row holds valid JSON but still fails, because a 200 is not
  // the 201 that means a session was created.
  const Case cases[] = {
      {JSONReply(201, R"({"id":"s1","machine_name":"m","secret":"x","pairing_url":"https://p/1",)"
                      R"("expires_at":"later","extra":1})"),
       ""},
      {JSONReply(200, R"({"id":"s1"})"), "start pairing: HTTP 200"},
      {JSONReply(503, "busy"), "start pairing: HTTP 503"},
      {JSONReply(201, "<html>"), "start pairing: invalid JSON"},
  };
  for (const Case& c : cases) {
    server_->Once("POST", "/runner-pairing/sessions", c.reply);
    auto got = store_->StartPairing(Ctx(), "my mac");
    if (c.want_err.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(got->id, "s1");
      EXPECT_EQ(got->pairing_url, "https://p/1");
      EXPECT_EQ(got->expires_at, "later");
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(base::HasPrefix(got.error().message(), c.want_err)) << got.error().message();
    }
  }
  // Four rows give exactly four requests, so the 503 was not retried.
  const auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].body, R"({"machine_name":"my mac"})");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  // Starting a pairing sends no token, although the store already holds two identities that have
  // one.
  EXPECT_FALSE(reqs[0].Header("Authorization").has_value());
}

TEST_F(Link, CompletePairingStoresOnlyAWholeClaimedIdentity) {
  struct Case {
    std::string body;
    std::string want_err;   // empty: success
    std::string want_file;  // runner.json afterwards
  };
  // The refused and pending rows must leave the file byte for byte as it was. The row that changes
  // it comes last, since the rows share one store.
  const std::string before = File();
  const Case cases[] = {
      // Still waiting: returned as it came, nothing stored.
      {R"({"status":"pending"})", "", before},
      // Claimed without a token: stores nothing, fails.
      {R"({"status":"claimed","org_slug":"gamma","name":"g","token":""})",
       "complete pairing: incomplete identity", before},
      // An empty slug would replace the legacy identity.
      {R"({"status":"claimed","org_slug":"","name":"g","token":"t"})",
       "complete pairing: incomplete identity", before},
      {"not json", "complete pairing: invalid JSON", before},
      // A claim for a known organisation replaces it in place.
      {R"({"status":"claimed","org_slug":"acme","name":"a2","token":"t2","runner_id":"r9"})", "",
       R"([{"org_slug":"acme","name":"a2","token":"t2","runner_id":"r9"},)"
       R"({"org_slug":"beta","name":"b","token":"tok-b"}])"},
  };
  for (const Case& c : cases) {
    // The session id is "s/1?x". It has to arrive as the single path segment s%2F1%3Fx; unescaped,
    // the slash would add a segment and the question mark would start a query.
    server_->Once("POST", "/runner-pairing/sessions/s%2F1%3Fx/result", JSONReply(200, c.body));
    auto got = store_->CompletePairing(Ctx(), "s/1?x", "sec");
    if (c.want_err.empty()) {
      EXPECT_TRUE(got.has_value()) << c.body << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value()) << c.body;
      EXPECT_TRUE(base::HasPrefix(got.error().message(), c.want_err)) << got.error().message();
    }
    // Comparing the whole text also fixes the key order and shows that beta, which has no
    // runner_id, is written back without that key.
    EXPECT_EQ(File(), c.want_file) << c.body;
  }
  EXPECT_EQ(server_->Requests().front().body, R"({"secret":"sec"})");

  // The body is valid JSON here, so it is the status alone that makes the call fail.
  server_->Once("POST", "/runner-pairing/sessions/s/result", JSONReply(404, "{}"));
  auto got = store_->CompletePairing(Ctx(), "s", "sec");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "complete pairing: HTTP 404");
}

TEST_F(Link, HeartbeatOutcomes) {
  struct Case {
    const char* name;
    std::string version;
    Reply reply;
    std::string want_err;  // empty: success
    std::string want_runner_id;
  };
  // The rows run in order on one store and build on each other. "new id" changes r1 to r2, and
  // "refused" then expects r2, which shows that the r3 in a 401 body is not taken up. A 200 whose
  // body is not JSON still counts as a successful heartbeat.
  const Case cases[] = {
      {"empty id", "", JSONReply(200, R"({"runner_id":""})"), "", "r1"},
      {"same id", "0.3.41", JSONReply(200, R"({"runner_id":"r1"})"), "", "r1"},
      {"not json", "0.3.41", JSONReply(200, "<html>"), "", "r1"},
      {"new id", "0.3.41", JSONReply(200, R"({"runner_id":"r2"})"), "", "r2"},
      {"refused", "0.3.41", JSONReply(401, R"({"runner_id":"r3"})"),
       "runnerid: heartbeat: HTTP 401", "r2"},
  };
  for (const Case& c : cases) {
    store_->SetDaemonVersion(c.version);
    server_->Once("POST", "/runners/a/heartbeat", c.reply);
    // Read again for every row, so the heartbeat is sent with the identity as stored now,
    // including an id learned by an earlier row.
    const Identity id = *store_->Get("acme");
    auto st = store_->Heartbeat(Ctx(), id);
    if (c.want_err.empty()) {
      EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_EQ(st.error().message(), c.want_err);
    }
    EXPECT_EQ(store_->Get("acme")->runner_id, c.want_runner_id) << c.name;
    const auto req = server_->Requests().back();
    EXPECT_EQ(req.Header("Authorization"), "Bearer tok-a");
    // Without a version there is nothing to report, so the request has neither a body nor a
    // Content-Type.
    if (c.version.empty()) {
      EXPECT_EQ(req.body, "") << c.name;
      EXPECT_FALSE(req.Header("Content-Type").has_value()) << c.name;
    } else {
      EXPECT_EQ(req.body, R"({"version":"0.3.41"})") << c.name;
    }
  }
  // The learned id is in the file, name, token and place kept; the
  // heartbeat records nothing itself.
  EXPECT_EQ(File(), R"([{"org_slug":"acme","name":"a","token":"tok-a","runner_id":"r2"},)"
                    R"({"org_slug":"beta","name":"b","token":"tok-b"}])");
  EXPECT_TRUE(store_->Status()[0].tried.IsZero());

  // The report is JSON text that goes in as an object, not as a quoted string, and loses its
  // spaces on the way. The version is still the one set by the last row.
  store_->SetSourcesReport([] { return std::optional<std::string>(R"({ "exists": false })"); });
  server_->Once("POST", "/runners/a/heartbeat", JSONReply(200, "{}"));
  ASSERT_TRUE(store_->Heartbeat(Ctx(), *store_->Get("acme")).has_value());
  EXPECT_EQ(server_->Requests().back().body, R"({"version":"0.3.41","sources":{"exists":false}})");

  // No back end at all: a transport failure, recorded by the loop as such.
  store_->SetBackendURL("http://127.0.0.1:" + std::to_string(testutil::FreePort()));
  auto st = store_->Heartbeat(Ctx(), *store_->Get("acme"));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::HasPrefix(st.error().message(), "runnerid: heartbeat: "))
      << st.error().message();
  const Context ctx = Context::Background().WithCancel();
  base::FakeClock clock(base::Time::FromUnix(5000));
  std::thread loop([&] { store_->RunHeartbeatLoop(ctx, 180s, clock, clock); });
  // The loop waits on the clock only after its first pass, so the failure is already recorded by
  // the time the context is cancelled.
  ASSERT_TRUE(clock.AwaitWaiters(1));
  ctx.Cancel();
  loop.join();
  const auto status = store_->Status();
  EXPECT_EQ(status[0].tried, base::Time::FromUnix(5000));
  EXPECT_FALSE(status[0].ok);
  EXPECT_TRUE(base::HasPrefix(status[0].err, "runnerid: heartbeat: ")) << status[0].err;
}

// A learned id is stored only if the record still matches the identity the heartbeat was sent
// with. Here the record is removed, given another token or renamed before the answer arrives, and
// in each case r-new is dropped and the change stays.
TEST_F(Link, ALearnedRunnerIdDoesNotUndoChangesMadeMeanwhile) {
  struct Case {
    const char* name;
    std::function<void()> meanwhile;
    std::string want_file;
  };
  const Case cases[] = {
      {"removed", [&] { ASSERT_TRUE(store_->Remove("acme").has_value()); },
       R"([{"org_slug":"beta","name":"b","token":"tok-b"}])"},
      {"new token",
       [&] {
         ASSERT_TRUE(store_->Set({"acme", "a", "tok-new", "r1"}).has_value());
       },
       R"([{"org_slug":"acme","name":"a","token":"tok-new","runner_id":"r1"},)"
       R"({"org_slug":"beta","name":"b","token":"tok-b"}])"},
      {"renamed",
       [&] {
         ASSERT_TRUE(store_->Set({"acme", "a3", "tok-a", "r1"}).has_value());
       },
       R"([{"org_slug":"acme","name":"a3","token":"tok-a","runner_id":"r1"},)"
       R"({"org_slug":"beta","name":"b","token":"tok-b"}])"},
  };
  for (const Case& c : cases) {
    // Every row changes the file, so each one starts again from the same two records.
    Load(R"([{"org_slug":"acme","name":"a","token":"tok-a","runner_id":"r1"},)"
         R"({"org_slug":"beta","name":"b","token":"tok-b"}])");
    const Identity sent = *store_->Get("acme");
    // The change lands while the heartbeat is in flight.
    server_->Once("POST", "/runners/a/heartbeat",
                  fakebackend::HeldReply(200, R"({"runner_id":"r-new"})"));
    // The heartbeat itself still succeeds when its id is thrown away.
    std::thread hb([&] { EXPECT_TRUE(store_->Heartbeat(Ctx(), sent).has_value()); });
    // Waiting until the server holds the request makes sure that it went out before the change is
    // made.
    ASSERT_TRUE(server_->WaitForHeld(1));
    c.meanwhile();
    server_->Release();
    hb.join();
    EXPECT_EQ(File(), c.want_file) << c.name;
  }
}

TEST_F(Link, LoopRecordsEachPassAndHoldsOneTick) {
  base::FakeClock clock(base::Time::FromUnix(1'000'000));
  server_->On("POST", "/runners/a/heartbeat", JSONReply(200, "{}"));
  server_->On("POST", "/runners/b/heartbeat", JSONReply(401, "{}"));
  const Context ctx = Context::Background().WithCancel();
  // The same fake clock serves as tick source and as wall time.
  std::thread loop([&] { store_->RunHeartbeatLoop(ctx, 180s, clock, clock); });

  // The first pass runs at once, then the loop waits for its tick.
  ASSERT_TRUE(clock.AwaitWaiters(1));
  EXPECT_EQ(server_->RequestCount(), 2u);
  auto status = store_->Status();
  // Status follows the order of the file: 0 is acme, 1 is beta. The 401 for beta does not affect
  // the result for acme.
  EXPECT_TRUE(status[0].ok);
  EXPECT_EQ(status[0].last_ok, clock.Now());
  EXPECT_FALSE(status[1].ok);
  EXPECT_EQ(status[1].err, "runnerid: heartbeat: HTTP 401");
  EXPECT_TRUE(status[1].last_ok.IsZero());

  // Three ticks pass while a heartbeat hangs: one is held and runs as soon
  // as the pass ends, the other two are dropped.
  server_->Once("POST", "/runners/a/heartbeat", fakebackend::HeldReply(200));
  clock.Advance(180s);
  ASSERT_TRUE(server_->WaitForHeld(1));
  // Worked through from the start time: the second pass begins at 180 s and hangs while the ticks
  // at 360, 540 and 720 s go by. After the release one extra pass runs at 720 s, giving 2 + 2 + 2
  // = 6 requests, and the next tick is due at 900 s.
  clock.Advance(3 * 180s);
  server_->Release();
  ASSERT_TRUE(server_->WaitForRequests(6));
  // The sixth request can reach the server before the pass is over, so wait for the loop to be
  // back on the clock before moving time on.
  ASSERT_TRUE(clock.AwaitWaiters(1));
  EXPECT_EQ(server_->RequestCount(), 6u);
  // The next tick is the one after the time the held one ran.
  clock.Advance(179s);
  // The fake clock stands at 899 s. The short real pause gives a pass that came too early time to
  // show up in the count.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(server_->RequestCount(), 6u);
  clock.Advance(1s);
  ASSERT_TRUE(server_->WaitForRequests(8));

  ctx.Cancel();
  loop.join();
}

// Two separate clocks: the first one passed to the loop paces it, the second one only supplies the
// recorded times.
TEST_F(Link, TheLoopsPeriodIgnoresTheWallClock) {
  base::FakeClock ticks(base::Time::FromUnix(100));
  base::FakeClock wall(base::Time::FromUnix(1'000'000));
  server_->On("POST", "/runners/a/heartbeat", JSONReply(200, "{}"));
  server_->On("POST", "/runners/b/heartbeat", JSONReply(200, "{}"));
  const Context ctx = Context::Background().WithCancel();
  std::thread loop([&] { store_->RunHeartbeatLoop(ctx, 180s, ticks, wall); });
  ASSERT_TRUE(ticks.AwaitWaiters(1));
  ASSERT_EQ(server_->RequestCount(), 2u);
  // The time comes from the wall clock, not from the tick clock, which stands at 100.
  EXPECT_EQ(store_->Status()[0].tried, base::Time::FromUnix(1'000'000));
  // The system time is set back ten minutes: the next pass still comes one
  // period after the first, and is recorded at the new wall time.
  wall.Set(base::Time::FromUnix(1'000'000 - 600));
  ticks.Advance(180s);
  ASSERT_TRUE(server_->WaitForRequests(4));
  // Arrival of the requests does not mean the results are recorded; that is certain once the loop
  // waits again.
  ASSERT_TRUE(ticks.AwaitWaiters(1));
  EXPECT_EQ(store_->Status()[0].tried, base::Time::FromUnix(1'000'000 - 600));
  ctx.Cancel();
  loop.join();
}

TEST_F(Link, AnnounceShutdownTellsEveryOrganisationWithinTheDeadline) {
  server_->On("POST", "/runners/a/shutdown", Status(500));
  server_->On("POST", "/runners/b/shutdown", fakebackend::HeldReply(200));
  testutil::LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  // acme answers 500 at once while beta never answers, so the call lasts until the 300 ms limit
  // ends the wait for beta.
  store_->AnnounceShutdown("quit", 300ms);
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound leaves some slack for timing, and the upper one only shows that the hung
  // request does not hold up the call.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 5s);
  const auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.body, R"({"reason":"quit"})");
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
  }
  // The 500 is not logged; the hung notice is, once.
  EXPECT_EQ(log.Matching("runnerid: announce shutdown (beta): ").size(), 1u);
  EXPECT_TRUE(log.Matching("announce shutdown (acme)").empty());

  // With no organisations there is nobody to tell, so the call returns at once and does not use up
  // its 2 seconds.
  Load("[]");
  const auto start2 = std::chrono::steady_clock::now();
  store_->AnnounceShutdown("update", 2s);
  EXPECT_LT(std::chrono::steady_clock::now() - start2, 100ms);
}

}  // namespace
}  // namespace vellicor::runnerid
