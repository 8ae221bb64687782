// The relay's draft, resolve and status actions through the real
// job-control and status services over a real store.
#include "internal/actions/adapters.h"

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/executor/runner.h"
#include "internal/jobcontrol/service.h"
#include "internal/scheduler/clock.h"
#include "internal/scheduler/dispatcher.h"
#include "internal/status/status.h"
#include "internal/store/store.h"
#include "internal/testutil/testutil.h"

namespace vellicor::actions {
namespace {

using base::json::Json;

class RelayServices : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = store::Open(dir_.Join("vellicor.db"));
    ASSERT_TRUE(st.has_value());
    st_ = *st;
    runner_ = std::make_unique<executor::Runner>(nullptr);
    run_ = std::make_unique<scheduler::Dispatcher>(*st_, *runner_);
    clock_ = std::make_unique<scheduler::Clock>(*st_, *run_);
    jobs_svc_ = std::make_unique<jobcontrol::Service>(*st_, clock_.get(), [this] { ++changes_; });
    jobs_svc_->WithDispatcher(run_.get());
    status_svc_ = status::Service::New(*st_, run_.get(), clock_.get(),
                                       status::Agent{"0.3.41", "host", base::Time::Now()});
    jobs_ = std::make_unique<JobControlOf>(*jobs_svc_);
    status_ = std::make_unique<StatusOf>(*status_svc_);
    relay_ = std::make_unique<Dispatcher>(*st_, *clock_, *run_);
    relay_->SetJobControl(jobs_.get());
    relay_->SetStatus(status_.get());
  }
  void TearDown() override {
    relay_.reset();
    clock_.reset();
    (void)run_->Shutdown(base::Context::Background().WithTimeout(std::chrono::seconds(10)));
  }

  Result Do(const std::string& type, const std::string& payload) {
    return relay_->Dispatch(Action{"a1", "c1", type, payload});
  }
  std::string Draft(const std::string& name) {
    return R"({"draft":{"name":")" + name +
           R"(","trigger_type":"command","command":"true","schedule_type":"manual"}})";
  }

  testutil::TempDir dir_;
  std::shared_ptr<store::Store> st_;
  std::unique_ptr<executor::Runner> runner_;
  std::unique_ptr<scheduler::Dispatcher> run_;
  std::unique_ptr<scheduler::Clock> clock_;
  std::unique_ptr<jobcontrol::Service> jobs_svc_;
  std::unique_ptr<status::Service> status_svc_;
  std::unique_ptr<JobControlOf> jobs_;
  std::unique_ptr<StatusOf> status_;
  std::unique_ptr<Dispatcher> relay_;
  int changes_ = 0;
};

TEST_F(RelayServices, DraftsResolveAndStatusGoThroughTheServices) {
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
  EXPECT_EQ(changes_, 1);
  ASSERT_EQ(Do("create_job_draft", Draft("Weekly Backup")).Status, "succeeded");

  Result ambiguous = Do("trigger_job", R"({"job":" backup "})");
  ASSERT_EQ(ambiguous.Status, "failed");
  EXPECT_EQ(ambiguous.Err->Code, "ambiguous_job");
  EXPECT_EQ(ambiguous.Err->Message.rfind("Ambiguous: ", 0), 0u) << ambiguous.Err->Message;
  Result none = Do("trigger_job", R"({"job":"nothing"})");
  EXPECT_EQ(none.Err->Code, "job_not_found");

  ASSERT_EQ(Do("enable_job", R"({"job_id":")" + id + R"("})").Status, "succeeded");
  Result busy = Do("update_job_draft", R"({"job_id":")" + id + R"(",)" + Draft("x").substr(1));
  ASSERT_EQ(busy.Status, "failed");
  EXPECT_EQ(busy.Err->Message, "job is enabled");

  Result doc = Do("get_job_status", R"({"job_id":")" + id + R"("})");
  ASSERT_EQ(doc.Status, "succeeded") << (doc.Err ? doc.Err->Message : "");
  EXPECT_NE(doc.ResultJSON.find(id), std::string::npos);
  Result unknown = Do("get_job_status", R"({"job_id":"nope"})");
  EXPECT_EQ(unknown.Err->Code, "job_not_found");
  Result cursor = Do("list_job_runs", R"({"job_id":")" + id + R"(","cursor":"zz"})");
  EXPECT_EQ(cursor.Err->Code, "invalid_cursor");
}

}  // namespace
}  // namespace vellicor::actions
