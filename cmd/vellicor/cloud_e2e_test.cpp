// The whole daemon (the test build, pointed at a loopback fake of the cloud
// back end) with a registered organisation: its heartbeat, its jobs
// snapshots, a relayed action, and the shutdown notice.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/json.h"
#include "internal/fakebackend/fakebackend.h"
#include "internal/testutil/daemon.h"
#include "internal/testutil/testutil.h"

namespace vellicor::cmd {
namespace {

using namespace std::chrono_literals;
using base::json::Json;
using fakebackend::JSONReply;

// Runs the built daemon against a fake cloud back end held by the fixture and checks it from both
// sides: the requests the fake recorded and the answers of the daemon's own API. SetUp gives the
// fake its standing replies before a test starts the daemon; the test then registers runner "e2e"
// and drives the rest through Post or through actions queued on the fake. The daemon works in its
// own time, so effects are mostly awaited with Eventually over To(). A reply must be in place
// before the step that makes the daemon ask for it.
class CloudEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    auto backend = fakebackend::Server::Start();
    ASSERT_TRUE(backend.has_value());
    backend_ = std::move(*backend);
    backend_->On("POST", "/runners/e2e/heartbeat", JSONReply(200, R"({"runner_id":"r-42"})"));
    backend_->On("POST", "/runners/e2e/jobs", JSONReply(200, "{}"));
    // The action poll gets an empty 204 as its standing answer; a test puts one action in front of
    // it with Once.
    fakebackend::Reply none;
    none.status = 204;
    backend_->On("GET", "/runners/e2e/actions/next", none);
  }

  // Failures are recorded with EXPECT, since ASSERT cannot be used in a function that returns a
  // value. A failed call or an unparsable body yields a null Json, so callers check the fields
  // they need.
  Json Post(const std::string& path, const std::string& body) {
    auto r = daemon_.Call("POST", path, body);
    EXPECT_TRUE(r.has_value());
    if (!r) return Json();
    EXPECT_LT(r->status, 300) << path << ": " << r->body;
    return base::json::Parse(r->body).value_or(Json());
  }

  // The requests to `path` so far.
  std::vector<fakebackend::Request> To(const std::string& method, const std::string& path) {
    // Reads the log afresh on each call, which lets Eventually poll it. Method and path must match
    // exactly.
    std::vector<fakebackend::Request> out;
    for (auto& r : backend_->Requests()) {
      if (r.method == method && r.path == path) out.push_back(std::move(r));
    }
    return out;
  }

  std::unique_ptr<fakebackend::Server> backend_;
  testutil::TempDir root_;
  // Declared after root_ because it is built from that path; destruction runs in reverse, so the
  // daemon object goes before its directory and the fake.
  testutil::DaemonProcess daemon_{root_.path()};
};

TEST_F(CloudEndToEnd, RegisteredRunnerHeartbeatsPublishesRelaysAndSaysGoodbye) {
#ifndef VELLICOR_TEST_DAEMON_BIN
  GTEST_SKIP() << "the daemon is not part of this build";
#else
  auto started = daemon_.Start(
      VELLICOR_TEST_DAEMON_BIN,
      {{"VELLICOR_TEST_BACKEND_URL", backend_->URL()}, {"VELLICOR_ACTION_POLL_INTERVAL", "100ms"}});
  ASSERT_TRUE(started.has_value()) << started.error().message();

  // A registration gets its heartbeat at once, with the daemon's version;
  // the runner id it learns lands in runner.json.
  Post("/api/runner/register", R"({"org_slug":"acme","name":"e2e","token":"tok"})");
  // ASSERT, because front() below needs at least one recorded heartbeat.
  ASSERT_TRUE(testutil::Eventually([&] { return !To("POST", "/runners/e2e/heartbeat").empty(); }))
      << daemon_.Output();
  const auto hb = To("POST", "/runners/e2e/heartbeat").front();
  EXPECT_EQ(hb.Header("Authorization"), "Bearer tok");
  EXPECT_NE(hb.body.find("\"version\":"), std::string::npos) << hb.body;
  // The id comes from the heartbeat's reply, so the file may change only after the request was
  // seen; hence a second wait.
  EXPECT_TRUE(testutil::Eventually([&] {
    return testutil::ReadFileOrEmpty(daemon_.config_dir() + "/runner.json").find("r-42") !=
           std::string::npos;
  }));

  // A job started over the API reaches the back end in a snapshot.
  const Json svc =
      Post("/api/jobs", R"({"name":"web","trigger_type":"command","command":"sleep 30",)"
                        R"("schedule_type":"manual","kind":"service"})");
  const std::string svc_id = svc.value("id", "");
  ASSERT_FALSE(svc_id.empty());
  Post("/api/jobs/" + svc_id + "/start", "");
  ASSERT_TRUE(testutil::Eventually([&] {
    for (const auto& r : To("POST", "/runners/e2e/jobs")) {
      auto doc = base::json::Parse(r.body);
      // Exactly one job holds only until "hello" is created below, so this wait has to come first.
      // Snapshots without the job are passed over.
      if (doc && (*doc)["jobs"].size() == 1 && (*doc)["jobs"][0]["name"] == "web") return true;
    }
    return false;
  })) << daemon_.Output();

  // A relayed trigger_job is claimed, run and answered with its run id.
  const Json batch = Post("/api/jobs", R"({"name":"hello","trigger_type":"command",)"
                                       R"("command":"echo hi","schedule_type":"manual"})");
  const std::string batch_id = batch.value("id", "");
  // Set before the action is queued, so that the daemon finds a reply waiting when it posts the
  // result.
  backend_->On("POST", "/runners/e2e/actions/act-1/result", JSONReply(200, "{}"));
  // The id is spliced into raw JSON: a batch_id of j1 ends the body with
  // "payload":{"job_id":"j1"}}.
  backend_->Once("GET", "/runners/e2e/actions/next",
                 JSONReply(200, R"({"id":"act-1","correlation_id":"c","action_type":"trigger_job",)"
                                R"("payload":{"job_id":")" +
                                    batch_id + R"("}})"));
  ASSERT_TRUE(testutil::Eventually(
      [&] { return !To("POST", "/runners/e2e/actions/act-1/result").empty(); }, 30s))
      << daemon_.Output();
  auto result = base::json::Parse(To("POST", "/runners/e2e/actions/act-1/result").front().body);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ((*result)["status"], "succeeded");
  EXPECT_TRUE((*result)["error"].is_null());
  const std::string run_id = (*result)["result"].value("run_id", "");
  ASSERT_FALSE(run_id.empty()) << result->dump();
  // Asks the daemon itself for the run, so the relayed id must name a run it really knows.
  auto run = daemon_.Call("GET", "/api/runs/" + run_id);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->status, 200);

  // SIGTERM: the back end hears "quit" even while its answer hangs, and the
  // daemon is gone soon after the 2 s notice deadline.
  backend_->On("POST", "/runners/e2e/shutdown", fakebackend::HeldReply());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(daemon_.Stop(), 0);
  // The bound is well above the 2 s deadline to leave room for the rest of the shutdown, yet fails
  // if the daemon waits on the held reply without limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  const auto notices = To("POST", "/runners/e2e/shutdown");
  // Counted after the daemon has stopped, so a repeated notice would show up here.
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].body, R"({"reason":"quit"})");
  EXPECT_NE(daemon_.Output().find("runnerid: announce shutdown (acme): "), std::string::npos);
#endif
}

TEST_F(CloudEndToEnd, BloombergHelperWatcherAndRelayedActions) {
#ifndef VELLICOR_TEST_DAEMON_BIN
  GTEST_SKIP() << "the daemon is not part of this build";
#else
  // A "terminal" port that accepts, and a Python that answers lookups and
  // otherwise runs as a stream until stopped.
  base::UniqueFd terminal(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The port stays 0, so bind picks a free one and getsockname below reads it back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(terminal.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Nothing calls accept: the kernel completes connections to a listening socket by itself, up to
  // the backlog.
  ASSERT_EQ(listen(terminal.get(), 16), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(terminal.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string python = root_.path() + "/python";
  // The second argument selects the mode, the fourth is the security and the sixth the field. The
  // quotes close around "$4" so that the shell expands it: IBM US Equity comes back as
  // "security":"IBM US Equity", which the lookup below checks.
  testutil::WriteFileOrDie(python, R"(#!/bin/sh
if [ "$2" = lookup ]; then
  echo '{"ok":true,"security":"'"$4"'","field":"'"$6"'","value":42,"as_of":"2026-03-09T14:05:00Z"}'
  exit 0
fi
sleep 60
)",
                           0755);
  auto started = daemon_.Start(VELLICOR_TEST_DAEMON_BIN,
                               {{"VELLICOR_TEST_BACKEND_URL", backend_->URL()},
                                {"VELLICOR_ACTION_POLL_INTERVAL", "100ms"},
                                {"VELLICOR_BLOOMBERG_DETECT", "1"},
                                {"VELLICOR_BLOOMBERG_PORT", std::to_string(ntohs(addr.sin_port))},
                                {"VELLICOR_PYTHON", python}});
  ASSERT_TRUE(started.has_value()) << started.error().message();
  const std::string helper = daemon_.config_dir() + "/bloomberg/bbg_helper.py";
  struct stat st {};
  // Checked without waiting, so the helper must be on disk by the time Start returns.
  ASSERT_EQ(stat(helper.c_str(), &st), 0) << daemon_.Output();
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  Post("/api/runner/register", R"({"org_slug":"acme","name":"e2e","token":"tok"})");
  // Queues one action and returns the daemon's posted result, or null if none came. Each call
  // needs a new id: To() searches the whole log, so a reused one would match the earlier result at
  // once. The payload is pasted in unquoted and must be valid JSON.
  auto relay = [&](const std::string& id, const std::string& type, const std::string& payload) {
    const std::string result_path = "/runners/e2e/actions/" + id + "/result";
    backend_->On("POST", result_path, JSONReply(200, "{}"));
    backend_->Once("GET", "/runners/e2e/actions/next",
                   JSONReply(200, R"({"id":")" + id + R"(","correlation_id":"c","action_type":")" +
                                      type + R"(","payload":)" + payload + "}"));
    EXPECT_TRUE(testutil::Eventually([&] { return !To("POST", result_path).empty(); }, 30s))
        << daemon_.Output();
    if (To("POST", result_path).empty()) return Json();
    return base::json::Parse(To("POST", result_path).front().body).value_or(Json());
  };

  const Json lookup = relay("act-1", "bbg_lookup", R"({"security":"IBM US Equity","field":"PX"})");
  EXPECT_EQ(lookup["status"], "succeeded") << lookup.dump();
  EXPECT_EQ(lookup["result"]["security"], "IBM US Equity") << lookup.dump();
  EXPECT_EQ(lookup["result"]["value"], 42);

  // Unique on the machine, so that a look at every command line finds only
  // this daemon's stream.
  const std::string token = "tok-e2e-" + std::to_string(getpid());
  const Json stream = relay("act-2", "bbg_stream_start",
                            R"({"security":"IBM US Equity","field":"BID,ASK","channel":"desk",)"
                            R"("token":")" +
                                token + R"(","publish_url":"https://x.example/p"})");
  ASSERT_EQ(stream["status"], "succeeded") << stream.dump();
  EXPECT_EQ(stream["result"]["name"], "bbg:desk");
  // What ps shows every local user holds no token, nor does the job list;
  // the token sits in a file of the owner's.
  const std::string token_file = daemon_.config_dir() + "/bloomberg/streams/desk.token";
  // The stream's command line names the token file. Waiting for it first gives the next check
  // meaning, since the token would also be absent if no stream were running yet.
  ASSERT_TRUE(testutil::Eventually([&] { return testutil::ProcessesShowing(token_file) >= 1; }))
      << daemon_.Output();
  EXPECT_EQ(testutil::ProcessesShowing(token), 0);
  // An exact match: even a trailing newline in the file would fail.
  EXPECT_EQ(testutil::ReadFileOrEmpty(token_file), token);
  ASSERT_EQ(stat(token_file.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions and the setuid, setgid and sticky
  // bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto jobs = daemon_.Call("GET", "/api/jobs", "");
  ASSERT_TRUE(jobs.has_value());
  EXPECT_EQ(jobs->body.find(token), std::string::npos) << jobs->body;
  // The stream's start publishes a snapshot with the watcher's status.
  ASSERT_TRUE(testutil::Eventually([&] {
    for (const auto& r : To("POST", "/runners/e2e/jobs")) {
      auto doc = base::json::Parse(r.body);
      // Snapshots without watcher status are skipped, as they can precede the one sought.
      if (!doc || !doc->contains("bloomberg")) continue;
      const Json& b = (*doc)["bloomberg"];
      if (b["available"] == true && b["streams"].size() == 1 &&
          b["streams"][0]["channel"] == "desk")
        return true;
    }
    return false;
  })) << daemon_.Output();

  const Json stop = relay("act-3", "bbg_stream_stop", R"({"channel":"desk"})");
  EXPECT_EQ(stop["status"], "succeeded") << stop.dump();
  // No wait here: the token file must be gone before the stop's result is posted.
  EXPECT_NE(access(token_file.c_str(), F_OK), 0);
  EXPECT_EQ(daemon_.Stop(), 0);
#endif
}

}  // namespace
}  // namespace vellicor::cmd
