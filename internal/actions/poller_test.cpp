/*
 * Drives the action poller against a fake HTTP back end and checks back-off, result encoding and
 * the bounded store of recent results. The fixture writes two registrations, runs
 * PollAndDispatchActions on its own thread and gives it a recording handler. Tests queue one-off
 * replies to claims, start the thread, wait with Eventually until enough result POSTs have
 * arrived, and then compare what the handler ran with what was posted. The handler blocks on
 * actions of type "hold" until Release, which lets a test act while one is still running. The
 * back-off, encoding and RecentResults tests need neither server nor thread.
 */
#include "internal/actions/poller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/fakebackend/fakebackend.h"
#include "internal/testutil/testutil.h"

namespace vellicor::actions {
namespace {

using namespace std::chrono_literals;
using fakebackend::JSONReply;
using fakebackend::Reply;

Reply Status(int status) {
  Reply r;
  r.status = status;
  return r;
}

// The first failure waits one interval and each further one doubles it until the cap. From 750ms
// the sixth failure gives 24s; the seventh would give 48s and is cut to 30s. An interval already
// above the cap, such as 45s, is cut from the first failure on.
TEST(ActionPollBackoff, DoublesUpToThirtySeconds) {
  struct Case {
    base::Duration interval;
    std::vector<base::Duration> want;  // after the 1st, 2nd, ... failure
  };
  const Case cases[] = {
      {750ms, {750ms, 1500ms, 3s, 6s, 12s, 24s, 30s, 30s}},
      {100ms, {100ms, 200ms, 400ms, 800ms, 1600ms, 3200ms, 6400ms, 12800ms, 25600ms, 30s, 30s}},
      {45s, {30s, 30s}},
  };
  for (const Case& c : cases) {
    for (size_t i = 0; i < c.want.size(); ++i) {
      // The failure count starts at 1, so want[0] belongs to count 1.
      EXPECT_EQ(ActionPollBackoff(c.interval, static_cast<int64_t>(i + 1)), c.want[i])
          << base::FormatDuration(c.interval) << " failure " << i + 1;
    }
  }
  // Far past any doubling that would overflow.
  EXPECT_EQ(ActionPollBackoff(100ms, 1'000'000), 30s);
}

TEST(ToTypedActionResult, AlwaysCarriesAllThreeMembers) {
  // The member that does not apply is the JSON text null, not an empty string, so the body posted
  // later reads "error":null.
  auto ok = ToTypedActionResult(Result{kSucceeded, R"({"a":1})", std::nullopt});
  EXPECT_EQ(ok.result, R"({"a":1})");
  EXPECT_EQ(ok.error, "null");
  // Without details the error object leaves that member out; the next case, with one detail, shows
  // it as a list.
  auto bad = ToTypedActionResult(Result{kFailed, "", actions::Error{"c", "m", {}}});
  EXPECT_EQ(bad.result, "null");
  EXPECT_EQ(bad.error, R"({"code":"c","message":"m"})");
  auto details = ToTypedActionResult(Result{kFailed, "", actions::Error{"c", "m", {"d1"}}});
  EXPECT_EQ(details.error, R"({"code":"c","message":"m","details":["d1"]})");
}

// Records what it carried out and how many ran at once.
class Recorder : public Handler {
 public:
  Result Dispatch(const Action& a) override {
    // Counted before the lock is taken, so a call that is held or waiting for the lock still
    // counts as running.
    const int now = ++running_;
    int seen = max_.load();
    // Raises the peak to now. A failed exchange reloads seen, so the loop also ends when another
    // thread has already stored a value at least as high.
    while (now > seen && !max_.compare_exchange_weak(seen, now)) {
    }
    {
      // The action is recorded before the wait, so a test can see that a held one has begun. The
      // wait gives up mu_, which lets Types, IDs and Release get in meanwhile.
      std::unique_lock<std::mutex> lock(mu_);
      types_.push_back(a.Type);
      ids_.push_back(a.ID);
      cv_.wait(lock, [&] { return !hold_ || a.Type != "hold"; });
    }
    // Stretches each call so that a second one running at the same time would show in max_.
    std::this_thread::sleep_for(20ms);
    --running_;
    if (a.Type == "bad")
      return Result{kFailed, "", actions::Error{"job_not_found", "not found", {}}};
    return Result{kSucceeded, result_json_, std::nullopt};
  }
  // Returns a copy made under the lock, since the poller thread may be appending.
  std::vector<std::string> Types() {
    std::lock_guard<std::mutex> lock(mu_);
    return types_;
  }
  std::vector<std::string> IDs() {
    std::lock_guard<std::mutex> lock(mu_);
    return ids_;
  }
  // Lets held actions go on, for good: hold_ is not set back. Changing it under the lock keeps a
  // waiter from missing the wake-up between testing its condition and going to sleep.
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      hold_ = false;
    }
    cv_.notify_all();
  }
  std::atomic<int> max_{0};
  // What every success answers; set before the poller starts.
  std::string result_json_ = R"({"ok":true})";

 private:
  std::atomic<int> running_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = true;
  std::vector<std::string> types_;
  std::vector<std::string> ids_;
};

class Poller : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = fakebackend::Server::Start();
    ASSERT_TRUE(server.has_value());
    server_ = std::move(*server);
    // Written before the store is made on this directory. Organisation acme polls as runner a and
    // beta as runner b, and the runner names are what appears in the request paths.
    testutil::WriteFileOrDie(dir_.Join("runner.json"),
                             R"([{"org_slug":"acme","name":"a","token":"ta"},)"
                             R"({"org_slug":"beta","name":"b","token":"tb"}])",
                             0600);
    auto ids = runnerid::NewStore(dir_.path());
    ASSERT_TRUE(ids.has_value());
    ids_ = std::move(*ids);
    ids_->SetBackendURL(server_->URL());
    // The standing answer to a claim is 204, no action; replies queued with Once come ahead of it.
    for (const char* name : {"a", "b"}) {
      server_->On("GET", std::string("/runners/") + name + "/actions/next", Status(204));
    }
  }
  // Runs the poller on its own thread with short intervals, 100ms between claims and 50ms between
  // looks at the registrations. Whatever the thread reads without a lock, such as result_json_,
  // must be set before this.
  void Start() {
    poller_ = std::thread([this] {
      PollAndDispatchActions(ctx_, *ids_, recorder_, 100ms, PollOptions{.org_sync_interval = 50ms});
    });
  }
  void TearDown() override {
    // Release comes first: a held Dispatch waits on its condition variable and does not look at
    // the context, so cancelling alone would leave join waiting for ever. The join must come
    // before the members go, since the thread uses ids_, recorder_ and ctx_.
    recorder_.Release();
    ctx_.Cancel();
    if (poller_.joinable()) poller_.join();
  }
  // Builds the body of a claimed action. The id and type are pasted in without escaping, so they
  // must not hold quotes or backslashes.
  static Reply ActionReply(const std::string& id, const std::string& type) {
    return JSONReply(200, R"({"id":")" + id + R"(","correlation_id":"c","action_type":")" + type +
                              R"(","payload":{ "x" : 1 }})");
  }
  // The POST requests in the order the server recorded them; claims are GETs and are left out.
  std::vector<fakebackend::Request> Results() {
    std::vector<fakebackend::Request> out;
    for (auto& r : server_->Requests()) {
      if (r.method == "POST") out.push_back(r);
    }
    return out;
  }

  testutil::TempDir dir_;
  std::unique_ptr<fakebackend::Server> server_;
  std::unique_ptr<runnerid::Store> ids_;
  Recorder recorder_;
  base::Context ctx_ = base::Context::Background().WithCancel();
  std::thread poller_;
};

TEST_F(Poller, DispatchesOneAtATimeAndSubmitsEveryResult) {
  recorder_.Release();
  server_->Once("GET", "/runners/a/actions/next", ActionReply("x1", "ok"));
  server_->Once("GET", "/runners/b/actions/next", ActionReply("y1", "bad"));
  server_->On("POST", "/runners/a/actions/x1/result", JSONReply(200, "{}"));
  server_->On("POST", "/runners/b/actions/y1/result", JSONReply(200, "{}"));
  Start();
  ASSERT_TRUE(testutil::Eventually([&] { return Results().size() == 2; }));
  // Both organisations had an action to claim, yet no two calls of Dispatch overlapped.
  EXPECT_EQ(recorder_.max_.load(), 1);
  for (const auto& r : Results()) {
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    if (r.path == "/runners/a/actions/x1/result") {
      EXPECT_EQ(r.body, R"({"status":"succeeded","result":{"ok":true},"error":null})");
      EXPECT_EQ(r.Header("Authorization"), "Bearer ta");
    } else {
      // The failed action is posted as well, with a null result and the handler's error.
      EXPECT_EQ(
          r.body,
          R"({"status":"failed","result":null,"error":{"code":"job_not_found","message":"not found"}})");
    }
  }
  // Claims ask the back end to hold them.
  for (const auto& r : server_->Requests()) {
    if (r.method == "GET") {
      EXPECT_EQ(r.query, "wait=25");
    }
  }
}

TEST_F(Poller, AnActionOfAnOrganisationRemovedWhileWaitingIsNotCarriedOut) {
  server_->Once("GET", "/runners/a/actions/next", ActionReply("x1", "hold"));
  server_->On("POST", "/runners/a/actions/x1/result", JSONReply(200, "{}"));
  Start();
  // Once the recorder has seen the action, acme is inside Dispatch and stays there until Release.
  ASSERT_TRUE(testutil::Eventually([&] { return recorder_.Types().size() == 1; }));
  // acme's action holds the dispatch lock; beta claims one meanwhile, then
  // beta is removed before the lock comes free.
  auto b_claims = [&] {
    const auto reqs = server_->Requests();
    return std::count_if(reqs.begin(), reqs.end(),
                         [](const auto& r) { return r.path == "/runners/b/actions/next"; });
  };
  // Counted before the reply is queued. A claim that slips in between raises the count but still
  // gets 204; the pause further down leaves time for the next claim to fetch y1.
  const auto before = b_claims();
  server_->Once("GET", "/runners/b/actions/next", ActionReply("y1", "ok"));
  ASSERT_TRUE(testutil::Eventually([&] { return b_claims() > before; }));
  // Claims come 100 ms apart: once they stop, beta holds its action and
  // waits for the lock.
  std::this_thread::sleep_for(300ms);
  // Two counts 300ms apart must agree. At one claim per 100ms about three more would have come if
  // beta were still polling.
  const auto waiting = b_claims();
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(b_claims(), waiting);
  ASSERT_TRUE(ids_->Remove("beta").has_value());
  recorder_.Release();
  ASSERT_TRUE(testutil::Eventually([&] { return Results().size() == 1; }));
  // Time for y1 to run and be posted if it were let through; without it the checks below could
  // pass too early.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(recorder_.Types(), std::vector<std::string>{"hold"});
  EXPECT_EQ(Results().size(), 1u);
}

TEST_F(Poller, FailedClaimsAreLoggedAndRetried) {
  recorder_.Release();
  testutil::LogCapture log(testutil::LogCapture::Echo::kQuiet);
  // Replies queued for one path are used in order, so the first claim fails with 500 and the retry
  // gets the action.
  server_->Once("GET", "/runners/a/actions/next", JSONReply(500, "down"));
  server_->Once("GET", "/runners/a/actions/next", ActionReply("x1", "ok"));
  server_->On("POST", "/runners/a/actions/x1/result", JSONReply(200, "{}"));
  Start();
  ASSERT_TRUE(testutil::Eventually([&] { return Results().size() == 1; }));
  // The message names the organisation and carries the status and body of the failed answer.
  EXPECT_TRUE(log.Contains(
      "executor: claim next typed action (acme): runnerid: claim next action: HTTP 500: down"));
}

TEST_F(Poller, AnActionDeliveredAgainIsAnsweredWithoutRunningTwice) {
  recorder_.Release();
  testutil::LogCapture log(testutil::LogCapture::Echo::kQuiet);
  server_->Once("GET", "/runners/a/actions/next", ActionReply("x1", "trigger_job"));
  server_->Once("GET", "/runners/a/actions/next", ActionReply("x1", "trigger_job"));
  server_->On("POST", "/runners/a/actions/x1/result", JSONReply(200, "{}"));
  Start();
  // Two results for one run: the repeat is answered too, so the back end is not left waiting for
  // it.
  ASSERT_TRUE(testutil::Eventually([&] { return Results().size() == 2; }));
  EXPECT_EQ(recorder_.Types(), std::vector<std::string>{"trigger_job"});
  const auto results = Results();
  EXPECT_EQ(results[0].body, results[1].body);
  EXPECT_TRUE(log.Contains("executor: typed action (acme/x1) delivered again"));
}

// A repeat of an action that changed something gets the first result; any
// other action is carried out again, so none of its answer is kept.
TEST_F(Poller, OnlyActionsThatChangeSomethingAreAnsweredWithTheirFirstResult) {
  recorder_.Release();
  testutil::LogCapture log(testutil::LogCapture::Echo::kQuiet);
  // The flag says whether the first result is kept. Kept types must run once for two deliveries,
  // the others twice; a type unknown to the poller counts among the others.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"list_jobs", false},        {"get_job", false},         {"get_run", false},
      {"list_runs", false},        {"get_status", false},      {"get_job_status", false},
      {"get_job_statuses", false}, {"list_job_runs", false},   {"validate_job", false},
      {"page_fetch", false},       {"bbg_lookup", false},      {"no_such_action", false},
      {"start_job", true},         {"stop_job", true},         {"kill_job", true},
      {"restart_job", true},       {"trigger_job", true},      {"enable_job", true},
      {"disable_job", true},       {"create_job_draft", true}, {"update_job_draft", true},
      {"bbg_stream_start", true},  {"bbg_stream_stop", true},
  };
  for (const auto& [type, kept] : cases) {
    // The id is made from the type, so the two deliveries of a type share an id and no two types
    // do.
    server_->Once("GET", "/runners/a/actions/next", ActionReply("id-" + type, type));
    server_->Once("GET", "/runners/a/actions/next", ActionReply("id-" + type, type));
    server_->On("POST", "/runners/a/actions/id-" + type + "/result", JSONReply(200, "{}"));
  }
  Start();
  // A repeat is answered whether or not it runs again, so the 23 types give 46 results.
  ASSERT_TRUE(testutil::Eventually([&] { return Results().size() == 2 * cases.size(); }));
  const std::vector<std::string> ran = recorder_.Types();
  for (const auto& [type, kept] : cases) {
    EXPECT_EQ(std::count(ran.begin(), ran.end(), type), kept ? 1 : 2) << type;
    EXPECT_EQ(log.Contains("executor: typed action (acme/id-" + type + ") delivered again"), kept)
        << type;
  }
}

TEST_F(Poller, KeptResultsAreBoundedByTheirBytes) {
  recorder_.Release();
  // Five results of a quarter of the budget each: the first is gone by the
  // time it is delivered again, and runs again.
  recorder_.result_json_ = '"' + std::string(kActionReplayBytes / 4, 'r') + '"';
  // With quotes and keys, four such results already exceed the budget, so t1 is pushed out before
  // its second delivery.
  const std::vector<std::string> ids = {"t1", "t2", "t3", "t4", "t5", "t1"};
  for (const std::string& id : ids) {
    server_->Once("GET", "/runners/a/actions/next", ActionReply(id, "trigger_job"));
    server_->On("POST", "/runners/a/actions/" + id + "/result", JSONReply(200, "{}"));
  }
  Start();
  ASSERT_TRUE(testutil::Eventually([&] { return Results().size() == ids.size(); }));
  // The run order equals the delivery order, t1 at both ends; had its result been kept, the last
  // t1 would be missing.
  EXPECT_EQ(recorder_.IDs(), ids);
}

// Builds a result whose bulk, n bytes, sits in the member that shape names. Any shape other than
// "result" and "message" splits it over two details, so an odd n loses a byte.
Result Sized(std::string_view shape, size_t n) {
  if (shape == "result") return Result{kSucceeded, std::string(n, 'r'), std::nullopt};
  if (shape == "message") return Result{kFailed, "", actions::Error{"c", std::string(n, 'm'), {}}};
  return Result{kFailed, "",
                actions::Error{"c", "m", {std::string(n / 2, 'd'), std::string(n / 2, 'd')}}};
}

TEST(RecentResults, HoldNoMoreThanTheirBudgetDroppingTheOldestFirst) {
  const size_t eighth = kActionReplayBytes / 8;
  // The three shapes show that result text, error message and details each count towards the
  // budget.
  for (const std::string_view shape : {"result", "message", "details"}) {
    RecentResults recent;
    for (int i = 0; i < 100; ++i) {
      recent.Add("acme", "a" + std::to_string(i), Sized(shape, eighth));
      ASSERT_LE(recent.Bytes(), kActionReplayBytes) << shape << " after " << i;
    }
    // Eight eighths and their keys are over the budget: the seven newest stay.
    EXPECT_EQ(recent.Size(), 7u) << shape;
    EXPECT_GE(recent.Bytes(), 7 * eighth) << shape;
    // Of a0 to a99 the seven newest are a93 to a99, so a92 is the last one dropped.
    EXPECT_NE(recent.Find("acme", "a93"), nullptr) << shape;
    EXPECT_EQ(recent.Find("acme", "a92"), nullptr) << shape;
  }
}

TEST(RecentResults, KeepTheFirstResultOfAKeyAndAtMostTheirCount) {
  RecentResults recent;
  recent.Add("acme", "x", Sized("result", 1));
  // A second Add for a key is ignored. The two shapes differ in status, so the status found tells
  // which one was kept.
  recent.Add("acme", "x", Sized("message", 1));
  // The organisation is part of the key: the same id under beta is another entry.
  recent.Add("beta", "x", Sized("message", 1));
  ASSERT_NE(recent.Find("acme", "x"), nullptr);
  EXPECT_EQ(recent.Find("acme", "x")->Status, kSucceeded);
  ASSERT_NE(recent.Find("beta", "x"), nullptr);
  EXPECT_EQ(recent.Find("beta", "x")->Status, kFailed);

  // These entries fill the store to its count exactly, so both older "x" entries go and "0", the
  // oldest of the new ones, stays.
  for (size_t i = 0; i < kActionReplayCapacity; ++i) {
    recent.Add("acme", std::to_string(i), Sized("result", 1));
  }
  EXPECT_EQ(recent.Size(), kActionReplayCapacity);
  EXPECT_EQ(recent.Find("acme", "x"), nullptr);
  EXPECT_EQ(recent.Find("beta", "x"), nullptr);
  EXPECT_NE(recent.Find("acme", "0"), nullptr);

  // One larger than the whole budget is not kept, and pushes nothing out.
  const size_t bytes = recent.Bytes();
  // The result text alone equals the budget, and the key's bytes put the entry over it.
  recent.Add("acme", "huge", Sized("result", kActionReplayBytes));
  EXPECT_EQ(recent.Find("acme", "huge"), nullptr);
  EXPECT_EQ(recent.Size(), kActionReplayCapacity);
  EXPECT_EQ(recent.Bytes(), bytes);
}

TEST_F(Poller, AnActionWhoseIdIsNoSafePathSegmentIsSkipped) {
  recorder_.Release();
  testutil::LogCapture log(testutil::LogCapture::Echo::kQuiet);
  // Dot segments plain and percent-encoded, and a slash encoded once and twice. The id becomes a
  // segment of the result's URL path, where each of these could be read as something else.
  const std::vector<std::string> unsafe = {"..", ".", "%2e%2E", "a%2Fb", "a%252Fb"};
  for (const std::string& id : unsafe) {
    server_->Once("GET", "/runners/a/actions/next", ActionReply(id, "unsafe"));
  }
  server_->Once("GET", "/runners/a/actions/next", ActionReply("x1", "ok"));
  server_->On("POST", "/runners/a/actions/x1/result", JSONReply(200, "{}"));
  Start();
  ASSERT_TRUE(testutil::Eventually([&] { return Results().size() == 1; }));
  // The one POST is for x1: a skipped action is neither run nor answered, and the loop goes on to
  // the next claim.
  EXPECT_EQ(Results()[0].path, "/runners/a/actions/x1/result");
  EXPECT_EQ(recorder_.Types(), std::vector<std::string>{"ok"});
  for (const std::string& id : unsafe) {
    EXPECT_TRUE(log.Contains("executor: typed action (acme/" + base::Quote(id) +
                             ") skipped: its id is not a safe path segment"))
        << id;
  }
  // Nor does the store send such a result itself.
  auto st = ids_->SubmitTypedActionResult(
      ctx_, "acme", "..", ToTypedActionResult(Result{kSucceeded, "", std::nullopt}));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), R"(runnerid: action id ".." is not a safe path segment)");
  // The count is unchanged, so the refusal came before any request was sent.
  EXPECT_EQ(Results().size(), 1u);
}

}  // namespace
}  // namespace vellicor::actions
