// The relay's draft, resolve and status actions through the real
// job-control and status services over a real store.
#include "internal/actions/adapters.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/apidto/dto.h"
#include "internal/base/json.h"
#include "internal/bloomberg/bloomberg.h"
#include "internal/bloomberg/helper.h"
#include "internal/bloomberg/stream.h"
#include "internal/jobcontrol/service.h"
#include "internal/status/status.h"
#include "internal/store/store.h"
#include "internal/testutil/engine.h"
#include "internal/testutil/testutil.h"

namespace vellicor::actions {
namespace {

using base::json::Json;

// Wires the relay dispatcher to both services through the adapters, all over one engine, so a test
// sends an action as the relay would and then looks at the store directly.
class RelayServices : public ::testing::Test {
 protected:
  void SetUp() override {
    // The callback counts the service's change notices, which lets a test tell an action that
    // announced a change from one that did not.
    jobs_svc_ = std::make_unique<jobcontrol::Service>(engine_.store(), &engine_.clock(),
                                                      [this] { ++changes_; });
    jobs_svc_->WithDispatcher(&engine_.dispatcher());
    status_svc_ = status::Service::New(engine_.store(), &engine_.dispatcher(), &engine_.clock(),
                                       status::Agent{"0.3.41", "host", base::Time::Now()});
    jobs_ = std::make_unique<JobControlOf>(*jobs_svc_);
    status_ = std::make_unique<StatusOf>(*status_svc_);
    relay_ = std::make_unique<Dispatcher>(engine_.store(), engine_.clock(), engine_.dispatcher());
    // The relay gets plain pointers, so the fixture keeps owning both adapters.
    relay_->SetJobControl(jobs_.get());
    relay_->SetStatus(status_.get());
  }

  // The action id is the same each time. That does no harm here, because repeats are recognised in
  // the poller and these calls go straight to the dispatcher.
  Result Do(const std::string& type, const std::string& payload) {
    return relay_->Dispatch(Action{"a1", "c1", type, payload});
  }
  std::string Draft(const std::string& name) {
    return R"({"draft":{"name":")" + name +
           R"(","trigger_type":"command","command":"true","schedule_type":"manual"}})";
  }

  // The order of the members matters: they are destroyed from the last to the first, so the relay
  // goes before the adapters, the adapters before the services, and the engine and its folder
  // last.
  testutil::TempDir dir_;
  testutil::Engine engine_{dir_.path()};
  std::unique_ptr<jobcontrol::Service> jobs_svc_;
  std::unique_ptr<status::Service> status_svc_;
  std::unique_ptr<JobControlOf> jobs_;
  std::unique_ptr<StatusOf> status_;
  std::unique_ptr<Dispatcher> relay_;
  int changes_ = 0;
};

TEST_F(RelayServices, DraftsResolveAndStatusGoThroughTheServices) {
  // The draft has no name, so it is refused, and the message has to arrive in Details by way of
  // DraftError.
  Result bad = Do("create_job_draft", R"({"draft":{"trigger_type":"command"}})");
  ASSERT_EQ(bad.Status, "failed");
  EXPECT_EQ(bad.Err->Code, "job_control_error");
  EXPECT_FALSE(bad.Err->Details.empty());
  EXPECT_EQ(bad.Err->Details.front(), "name is required");

  Result made = Do("create_job_draft", Draft("Nightly Backup"));
  ASSERT_EQ(made.Status, "succeeded") << (made.Err ? made.Err->Message : "");
  const Json job = Json::parse(made.ResultJSON);
  ASSERT_TRUE(job.contains("job"));
  const std::string id = job["job"]["id"];
  // Exactly one: the refused draft announced nothing and the accepted one announced itself once.
  EXPECT_EQ(changes_, 1);
  ASSERT_EQ(Do("create_job_draft", Draft("Weekly Backup")).Status, "succeeded");

  // The selector is padded and in lower case, yet it has to match both "Nightly Backup" and
  // "Weekly Backup".
  Result ambiguous = Do("trigger_job", R"({"job":" backup "})");
  ASSERT_EQ(ambiguous.Status, "failed");
  EXPECT_EQ(ambiguous.Err->Code, "ambiguous_job");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(ambiguous.Err->Message.rfind("Ambiguous: ", 0), 0u) << ambiguous.Err->Message;
  Result none = Do("trigger_job", R"({"job":"nothing"})");
  EXPECT_EQ(none.Err->Code, "job_not_found");

  ASSERT_EQ(Do("enable_job", R"({"job_id":")" + id + R"("})").Status, "succeeded");
  // substr(1) drops the draft's opening brace, which joins the two texts into one object:
  // {"job_id":"...","draft":{...}}. The job was enabled just above, so the update is refused.
  Result busy = Do("update_job_draft", R"({"job_id":")" + id + R"(",)" + Draft("x").substr(1));
  ASSERT_EQ(busy.Status, "failed");
  EXPECT_EQ(busy.Err->Message, "job is enabled");

  Result doc = Do("get_job_status", R"({"job_id":")" + id + R"("})");
  ASSERT_EQ(doc.Status, "succeeded") << (doc.Err ? doc.Err->Message : "");
  EXPECT_NE(doc.ResultJSON.find(id), std::string::npos);
  // An unknown job and a bad cursor are the two errors that StatusError translates. The cursor is
  // tried on a job that exists, so that it alone is at fault.
  Result unknown = Do("get_job_status", R"({"job_id":"nope"})");
  EXPECT_EQ(unknown.Err->Code, "job_not_found");
  Result cursor = Do("list_job_runs", R"({"job_id":")" + id + R"(","cursor":"zz"})");
  EXPECT_EQ(cursor.Err->Code, "invalid_cursor");
}

// Replaces the lookup for one test.
class ScopedLookup {
 public:
  explicit ScopedLookup(bloomberg::LookupFunc fn) : old_(bloomberg::RunLookup) {
    bloomberg::RunLookup = std::move(fn);
  }
  // Runs also when an ASSERT leaves the test early, so the replacement does not leak into later
  // tests.
  ~ScopedLookup() { bloomberg::RunLookup = old_; }

 private:
  bloomberg::LookupFunc old_;
};

TEST_F(RelayServices, BloombergLookups) {
  const std::string payload = R"({"security":" IBM US Equity","field":"PX_LAST"})";
  // No helper path has been set yet, so the lookup is refused before the fake is even installed.
  Result unconfigured = Do("bbg_lookup", payload);
  ASSERT_TRUE(unconfigured.Err.has_value());
  EXPECT_EQ(unconfigured.Err->Code, "bloomberg_unconfigured");

  relay_->SetBloombergHelper("/cfg/bloomberg/bbg_helper.py");
  // Declared before the fake, which writes to it by reference, so it outlives the replaced lookup.
  std::vector<std::string> asked;
  ScopedLookup fake([&](const base::Context&, const std::string& helper,
                        const std::string& security,
                        const std::string& field) -> base::Result<bloomberg::LookupResult> {
    asked = {helper, security, field};
    if (field == "BAD") return base::Unexpected(base::Error("Field not valid"));
    return bloomberg::LookupResult{"IBM US Equity", "PX_LAST", Json(187.25),
                                   "2026-03-09T14:05:00Z"};
  });
  Result found = Do("bbg_lookup", payload);
  // The streamed message is evaluated only if the assertion fails, so the empty Err of a success
  // is not read.
  ASSERT_EQ(found.Status, kSucceeded) << found.Err->Message;
  EXPECT_EQ(
      found.ResultJSON,
      R"({"security":"IBM US Equity","field":"PX_LAST","value":187.25,"as_of":"2026-03-09T14:05:00Z"})");
  // The values as sent, untrimmed.
  EXPECT_EQ(asked, (std::vector<std::string>{"/cfg/bloomberg/bbg_helper.py", " IBM US Equity",
                                             "PX_LAST"}));
  // The fake refuses the field "BAD"; its text has to come back unchanged under the relay's code.
  Result failed = Do("bbg_lookup", R"({"security":"IBM","field":"BAD"})");
  ASSERT_TRUE(failed.Err.has_value());
  EXPECT_EQ(failed.Err->Code, "bbg_lookup_failed");
  EXPECT_EQ(failed.Err->Message, "Field not valid");
}

// Uses the real lookup function with a real child process; only the interpreter is replaced.
TEST_F(RelayServices, BloombergLookupEndToEnd) {
  auto helper = bloomberg::EnsureHelper(dir_.Join("config"));
  ASSERT_TRUE(helper.has_value()) << helper.error().message();
  relay_->SetBloombergHelper(*helper);
  // The interpreter stands in for Python without the binding; it checks
  // that it was handed the installed script.
  const std::string python = dir_.Join("python");
  // It prints its answer only if the first argument is an existing file and the second is
  // "lookup"; otherwise it exits with 9. The answer itself comes with exit status 0, so the
  // failure has to be read from the JSON and not from the status.
  testutil::WriteFileOrDie(python, R"(#!/bin/sh
[ -f "$1" ] && [ "$2" = lookup ] || exit 9
echo '{"ok": false, "error": "blpapi is not installed"}'
)",
                           0755);
  testutil::ScopedEnv env("VELLICOR_PYTHON", python);
  Result r = Do("bbg_lookup", R"({"security":"IBM US Equity","field":"PX_LAST"})");
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_EQ(r.Err->Code, "bbg_lookup_failed");
  EXPECT_EQ(r.Err->Message, "blpapi is not installed");
}

// Adds what a stream needs: an interpreter that keeps running, a token folder, and the host and
// port settings that must show up in the helper's arguments.
class BloombergStreams : public RelayServices {
 protected:
  void SetUp() override {
    RelayServices::SetUp();
    // The stream's interpreter: records its arguments, then runs as a
    // stream does until it is stopped, its command line in plain view.
    testutil::WriteFileOrDie(
        python_, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + dir_.Join("args") + "'\nsleep 60\n",
        0755);
    // Set for the whole process and not per relay, which is why TearDown clears it again.
    bloomberg::SetStreamTokenDir(token_dir_);
  }
  void TearDown() override {
    // The streams stop while their token folder is still set.
    engine_.Shutdown();
    bloomberg::SetStreamTokenDir("");
  }
  // Builds a complete start payload. The extra text begins with a comma and goes last, so a key it
  // repeats, such as "token" or "channel", replaces the value given earlier.
  std::string Start(const std::string& security, const std::string& extra = "") {
    return R"({"security":")" + security + R"(","field":"BID,ASK","channel":"desk/1","token":")" +
           token_ + R"(","publish_url":"https://x.example/p")" + extra + "}";
  }
  // Gives "" when the lookup fails, when no run is active, and when the active run is not in the
  // state "running", so callers need only test for empty.
  std::string RunningRun(const std::string& job_id) {
    auto run = engine_.store().ActiveRunForJob(job_id);
    return run && *run && (*run)->Status == "running" ? (*run)->ID : "";
  }

  // The space in the name makes the test fail if the interpreter's path reaches the shell
  // unquoted.
  const std::string python_ = dir_.Join("py thon");
  const std::string token_dir_ = dir_.Join("streams");
  // The channel's slash is escaped, so "desk/1" makes one file name and not a subfolder.
  const std::string token_file_ = dir_.Join("streams/desk%2F1.token");
  // Unique on the machine, so that a look at every process's command line
  // finds only ours.
  const std::string token_ =
      "tok-" + std::to_string(getpid()) + "-" + std::to_string(reinterpret_cast<uintptr_t>(this));
  // Has to follow python_, since members are initialised in the order of their declaration.
  testutil::ScopedEnv python_env_{"VELLICOR_PYTHON", python_};
  testutil::ScopedEnv host_{"VELLICOR_BLOOMBERG_HOST", "bbg.local"};
  testutil::ScopedEnv port_{"VELLICOR_BLOOMBERG_PORT", "8196"};
};

// Follows one channel through its life: first start, replacement under the same job id, stop, and
// a second stop that finds nothing.
TEST_F(BloombergStreams, StartReplaceAndStop) {
  Result unconfigured = Do("bbg_stream_start", Start("IBM US Equity"));
  ASSERT_TRUE(unconfigured.Err.has_value());
  EXPECT_EQ(unconfigured.Err->Code, "bloomberg_unconfigured");
  relay_->SetBloombergHelper(dir_.Join("bbg_helper.py"));

  // Taken after the refused start, so the increase seen below comes from the successful one.
  const int changes_before = changes_;
  Result started = Do("bbg_stream_start", Start("IBM US Equity"));
  ASSERT_EQ(started.Status, kSucceeded) << started.Err->Code << ": " << started.Err->Message;
  const Json answer = Json::parse(started.ResultJSON);
  const std::string id = answer["job_id"];
  EXPECT_EQ(answer["name"], "bbg:desk/1");
  EXPECT_GT(changes_, changes_before);
  auto job = engine_.store().GetJob(id);
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(job->Kind, "service");
  EXPECT_TRUE(job->Enabled);
  EXPECT_TRUE(job->RunOnStartup);
  EXPECT_EQ(job->RestartPolicy, "on-failure");
  // The marker in the description is what tells a managed stream from a user's job that happens to
  // have the same name.
  auto marker = bloomberg::DecodeStreamMarker(job->Description);
  ASSERT_TRUE(marker.has_value());
  EXPECT_EQ(marker->Channel, "desk/1");
  EXPECT_EQ(marker->Security, "IBM US Equity");
  // The option is left out when the request names no interval; the replacement below does name
  // one.
  EXPECT_EQ(job->Command->find("--min-interval"), std::string::npos) << *job->Command;
  // Read without waiting, so the start action has to answer with the run already running.
  const std::string first_run = RunningRun(id);
  ASSERT_FALSE(first_run.empty());
  // The job engine runs the line through the shell; the helper gets the
  // values whole, with the channel left out.
  const std::string want_args =
      dir_.Join("bbg_helper.py") +
      "\nstream\n--security\nIBM US Equity\n--field\nBID,ASK\n--publish-url\n"
      "https://x.example/p\n--token-file\n" +
      token_file_ + "\n--host\nbbg.local\n--port\n8196\n";
  // The script writes its arguments after the run has begun, hence the wait. It prints one
  // argument per line, so "IBM US Equity" on a single line proves that the shell did not split it.
  EXPECT_TRUE(testutil::Eventually([&] {
    return testutil::ReadFileOrEmpty(dir_.Join("args")) == want_args;
  })) << testutil::ReadFileOrEmpty(dir_.Join("args"));
  // The token is in its owner-only file; no process's command line and no
  // job record holds it.
  EXPECT_EQ(testutil::ReadFileOrEmpty(token_file_), token_);
  struct stat info {};
  ASSERT_EQ(stat(token_file_.c_str(), &info), 0);
  // The mask removes the file type that st_mode also carries and leaves the permissions.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(job->Command->find(token_), std::string::npos) << *job->Command;
  EXPECT_EQ(testutil::ProcessesShowing(token_), 0);
  // The control for the check above: the same search does find the token file's path in a command
  // line, so finding no token there means something.
  EXPECT_GE(testutil::ProcessesShowing(token_file_), 1);

  // Again for the same channel: the old run stops, the job is rewritten and
  // started again under the same id.
  Result replaced =
      Do("bbg_stream_start", Start("MSFT US Equity", R"(,"min_interval_seconds":0.5)"));
  ASSERT_EQ(replaced.Status, kSucceeded) << replaced.Err->Code << ": " << replaced.Err->Message;
  EXPECT_EQ(Json::parse(replaced.ResultJSON)["job_id"], id);
  // The old run has to end as "stopped", and the different run id below shows that a new run took
  // its place.
  EXPECT_EQ(engine_.store().GetRun(first_run)->Status, "stopped");
  const std::string second_run = RunningRun(id);
  EXPECT_FALSE(second_run.empty());
  EXPECT_NE(second_run, first_run);
  job = engine_.store().GetJob(id);
  // Quoted, because the command is a shell line and the security contains spaces.
  EXPECT_NE(job->Command->find("'MSFT US Equity'"), std::string::npos) << *job->Command;
  EXPECT_NE(job->Command->find(" --min-interval '0.5'"), std::string::npos) << *job->Command;
  EXPECT_TRUE(job->Enabled);

  Result stopped = Do("bbg_stream_stop", R"({"channel":"desk/1"})");
  ASSERT_EQ(stopped.Status, kSucceeded) << stopped.Err->Message;
  EXPECT_EQ(stopped.ResultJSON, R"({"stopped":true})");
  EXPECT_NE(access(token_file_.c_str(), F_OK), 0);
  // Stopping a stream removes the job and its runs altogether; it does not merely disable it.
  EXPECT_TRUE(engine_.store().GetJob(id).error().Is(store::ErrNotFound));
  EXPECT_TRUE(engine_.store().GetRun(second_run).error().Is(store::ErrNotFound));
  Result again = Do("bbg_stream_stop", R"({"channel":"desk/1"})");
  ASSERT_TRUE(again.Err.has_value());
  EXPECT_EQ(again.Err->Code, "job_not_found");
  EXPECT_EQ(again.Err->Message, "not found");
}

// Every refusal has to leave the user's job, the job list and the token folder as they were.
TEST_F(BloombergStreams, RefusalsChangeNothing) {
  relay_->SetBloombergHelper(dir_.Join("bbg_helper.py"));
  // A user's own job under the name that a stream for desk/1 would take. It carries no marker, so
  // neither start nor stop may touch it.
  store::Job own;
  own.Name = "bbg:desk/1";
  own.TriggerType = "command";
  own.Command = "echo mine";
  own.ScheduleType = "manual";
  own.Kind = "batch";
  ASSERT_TRUE(engine_.store().CreateJob(own).has_value());

  struct Case {
    std::string type, payload, code, message;
  };
  // The overflow case expects the byte where the number ends: without the token, 125 bytes precede
  // 1e400 and its five characters end at 130. 1e400 does not fit a double and fails in the parser,
  // whereas 1e308 fits and is caught by the range check. "IBM\\n" reaches the parser as a JSON
  // escape and becomes a real line break.
  const Case cases[] = {
      {"bbg_stream_start", Start("IBM US Equity"), "name_conflict",
       R"(job "bbg:desk/1" already exists and is not a managed Bloomberg stream)"},
      {"bbg_stream_stop", R"({"channel":"desk/1"})", "name_conflict",
       R"(job "bbg:desk/1" is not a managed Bloomberg stream)"},
      {"bbg_stream_start", Start("IBM\\n"), "invalid_payload",
       "security contains unsupported characters"},
      {"bbg_stream_start", Start("IBM", R"(,"token":"a'b")"), "invalid_payload",
       "token contains unsupported characters"},
      {"bbg_stream_start", Start("IBM", R"(,"min_interval_seconds":"1")"), "invalid_payload",
       R"(json: cannot read string member "min_interval_seconds" as a number)"},
      {"bbg_stream_start", Start("IBM", R"(,"min_interval_seconds":1e400)"), "invalid_payload",
       "invalid JSON at byte " + std::to_string(130 + token_.size()) +
           ": number overflow parsing '1e400'"},
      {"bbg_stream_start", Start("IBM", R"(,"channel":"a b")"), "invalid_payload",
       "channel contains unsupported characters"},
      // The token and the market data go only over https, or to the back
      // end itself.
      {"bbg_stream_start", Start("IBM", R"(,"publish_url":"http://127.0.0.1:1/x")"),
       "invalid_payload", bloomberg::kPublishURLOriginText},
      {"bbg_stream_start", Start("IBM", R"(,"min_interval_seconds":1e308)"), "invalid_payload",
       "min_interval_seconds must be between 0 and 86400"},
      {"bbg_stream_start", Start("IBM", R"(,"min_interval_seconds":-1)"), "invalid_payload",
       "min_interval_seconds must be between 0 and 86400"},
      {"bbg_stream_stop", R"({"channel":"  "})", "invalid_payload", "channel is required"},
  };
  for (const Case& c : cases) {
    Result r = Do(c.type, c.payload);
    ASSERT_TRUE(r.Err.has_value()) << c.payload;
    EXPECT_EQ(r.Err->Code, c.code) << c.payload;
    EXPECT_EQ(r.Err->Message, c.message) << c.payload;
  }
  // The refused starts carried valid fields besides the bad one, so a partial write would show
  // here as a changed job, a second job or a token file.
  auto job = engine_.store().GetJobByName("bbg:desk/1");
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(job->Command, "echo mine");
  EXPECT_EQ(job->Kind, "batch");
  auto jobs = engine_.store().ListJobs();
  EXPECT_EQ(jobs->size(), 1u);
  EXPECT_NE(access(token_file_.c_str(), F_OK), 0);
}

TEST_F(BloombergStreams, PlainHttpOnlyToTheBackEndItself) {
  relay_->SetBloombergHelper(dir_.Join("bbg_helper.py"));
  // Only this address may be used over plain http. The first request has the same host but port 1
  // instead of 4321 and is refused; the second matches in scheme, host and port, and its path is
  // free.
  relay_->SetBackendURL("http://127.0.0.1:4321");
  Result other = Do("bbg_stream_start", Start("IBM", R"(,"publish_url":"http://127.0.0.1:1/x")"));
  ASSERT_TRUE(other.Err.has_value());
  EXPECT_EQ(other.Err->Message, bloomberg::kPublishURLOriginText);
  Result own =
      Do("bbg_stream_start", Start("IBM", R"(,"publish_url":"http://127.0.0.1:4321/v1/p")"));
  ASSERT_EQ(own.Status, kSucceeded) << own.Err->Code << ": " << own.Err->Message;
}

TEST_F(BloombergStreams, DeletingTheJobRemovesItsTokenFile) {
  relay_->SetBloombergHelper(dir_.Join("bbg_helper.py"));
  // What the user changed before deleting: the file is found by what the
  // command reads, by the marker or by the name, whichever is left.
  const std::pair<const char*, const char*> edits[] = {
      {"as made", nullptr},
      {"description", R"({"description":"desk one feed"})"},
      {"description and name", R"({"description":"desk one feed","name":"desk one"})"},
      {"description and command", R"({"description":"desk one feed","command":"sleep 60"})"},
  };
  // Each round makes the stream anew, since the round before deleted the job. With the description
  // changed the marker is gone; changing the name too leaves only the command to go by, and
  // changing the command instead leaves only the name.
  for (const auto& [what, patch] : edits) {
    SCOPED_TRACE(what);
    Result started = Do("bbg_stream_start", Start("IBM US Equity"));
    ASSERT_EQ(started.Status, kSucceeded) << started.Err->Code << ": " << started.Err->Message;
    const std::string id = Json::parse(started.ResultJSON)["job_id"];
    // Proves that the file was there, so that its absence at the end is the work of the deletion.
    ASSERT_EQ(testutil::ReadFileOrEmpty(token_file_), token_);
    ASSERT_EQ(Do("stop_job", R"({"job_id":")" + id + R"("})").Status, kSucceeded);
    // The stop may be answered before the run has ended, so the edit and the deletion wait for
    // that.
    ASSERT_TRUE(testutil::Eventually([&] { return RunningRun(id).empty(); }));
    if (patch != nullptr) {
      auto req = apidto::ParseJobCreateRequest(patch);
      ASSERT_TRUE(req.has_value());
      auto patched = jobs_svc_->PatchJob(id, *req);
      ASSERT_TRUE(patched.has_value()) << patched.error().message();
      // Makes sure that the edit really removed the marker; otherwise the file could still be
      // found by it and the round would prove nothing.
      ASSERT_FALSE(bloomberg::DecodeStreamMarker(patched->Description));
    }
    auto deleted = jobs_svc_->DeleteJob(id);
    ASSERT_TRUE(deleted.has_value()) << deleted.error().message();
    EXPECT_NE(access(token_file_.c_str(), F_OK), 0);
  }
}

}  // namespace
}  // namespace vellicor::actions
