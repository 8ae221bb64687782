// An in-process API server over real loopback HTTP, for the tests of the
// routes: a real store file, the real dispatcher, executor and clock running
// real /bin/sh children. Test-only and header-only; link
// vellicor_api_testing.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "internal/api/client_testutil.h"
#include "internal/api/httpserver.h"
#include "internal/api/server.h"
#include "internal/apidto/dto.h"
#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/clerkauth/clerkauth.h"
#include "internal/executor/runner.h"
#include "internal/runlog/runlog.h"
#include "internal/runnerid/runnerid.h"
#include "internal/scheduler/clock.h"
#include "internal/scheduler/dispatcher.h"
#include "internal/store/store.h"
#include "internal/testutil/testutil.h"

namespace vellicor::api::testing {

// The daemon token the fixture's server is given.
inline const std::string kFixtureToken(64, 'c');

class ServerFixture : public ::testing::Test {
 protected:
  // Options of the server under test, set before it serves.
  virtual void ConfigureServer(Server&) {}

  void SetUp() override {
    auto st = store::Open(dir_.Join("vellicor.db"));
    ASSERT_TRUE(st.has_value()) << st.error().message();
    store_ = *st;
    ASSERT_TRUE(runlog::SetDir(dir_.Join("runs")).has_value());
    runner_ = std::make_unique<executor::Runner>(nullptr);
    dispatcher_ = std::make_unique<scheduler::Dispatcher>(*store_, *runner_);
    clock_ = std::make_unique<scheduler::Clock>(*store_, *dispatcher_);
    auto auth = clerkauth::NewStore(dir_.path());
    ASSERT_TRUE(auth.has_value());
    auth_ = std::move(*auth);
    auto identity = runnerid::NewStore(dir_.path());
    ASSERT_TRUE(identity.has_value());
    identity_ = std::move(*identity);
    server_ = std::make_unique<Server>(store_.get(), dispatcher_.get(), clock_.get(), auth_.get(),
                                       identity_.get());
    server_->WithTerminal(dir_.path(), kFixtureToken);
    ConfigureServer(*server_);
    auto l = Listener::ListenAnyPort("127.0.0.1");
    ASSERT_TRUE(l.has_value());
    port_ = l->port();
    serve_ = std::thread(
        [this, l = std::move(*l)]() mutable { (void)server_->ServeListener(std::move(l)); });
  }

  void TearDown() override {
    (void)server_->Shutdown();
    serve_.join();
    const base::Context ctx = base::Context::Background().WithTimeout(std::chrono::seconds(20));
    (void)dispatcher_->Shutdown(ctx);
    server_.reset();
    clock_.reset();
    dispatcher_.reset();
    (void)store_->Close();
  }

  RawResponse Call(std::string_view method, std::string_view target, std::string_view body = "") {
    return Exchange(port_, Req(method, target, body));
  }

  // Creates a job from the JSON members given; returns its id.
  std::string CreateJob(const std::string& members) {
    RawResponse res = Call("POST", "/api/jobs", "{" + members + "}");
    EXPECT_EQ(res.status, 201) << res.body;
    auto dto = apidto::ParseJobDTO(res.body);
    EXPECT_TRUE(dto.has_value());
    return dto ? dto->ID : "";
  }
  std::string CommandJob(const std::string& name, const std::string& command,
                         const std::string& extra = "") {
    return CreateJob(R"("name":")" + name + R"(","trigger_type":"command","command":")" + command +
                     R"(","schedule_type":"manual")" + extra);
  }

  // Triggers the job; returns the run id.
  std::string Trigger(const std::string& id) {
    RawResponse res = Call("POST", "/api/jobs/" + id + "/trigger");
    EXPECT_EQ(res.status, 200) << res.body;
    auto doc = base::json::Parse(res.body);
    EXPECT_TRUE(doc.has_value());
    EXPECT_EQ((*doc)["status"], "triggered") << res.body;
    return (*doc)["run_id"].get<std::string>();
  }

  // Polls the run until it has a process (until_pid) or has ended and the
  // dispatcher let go of its job, so that the next trigger is not refused
  // as an overlap.
  apidto::RunDTO WaitRun(const std::string& run_id, bool until_pid = false) {
    // Generous bounds: a busy machine starts and ends processes slowly.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      auto run = apidto::ParseRunDTO(Call("GET", "/api/runs/" + run_id).body);
      if (run && until_pid && run->PID.has_value()) return *run;
      if (run && !until_pid && run->Status != "running") {
        const base::Context ctx = base::Context::Background().WithTimeout(std::chrono::seconds(30));
        EXPECT_TRUE(dispatcher_->WaitIdle(ctx, run->JobID).has_value());
        return *run;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "run " << run_id << " did not get there";
    return {};
  }

  // The output of a finished run once its copy has reached the log: the
  // executor's copy thread may still be writing when the run row ends.
  std::string WaitOutput(const std::string& run_id, const std::string& want) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      auto run = apidto::ParseRunDTO(Call("GET", "/api/runs/" + run_id).body);
      got = run && run->Output ? *run->Output : "(none)";
      if (got == want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return got;
  }

  std::string Detail(const RawResponse& res) {
    auto doc = base::json::Parse(res.body);
    if (!doc || !doc->is_object() || !doc->contains("detail")) return "(no detail) " + res.body;
    return (*doc)["detail"].get<std::string>();
  }

  testutil::TempDir dir_;
  std::shared_ptr<store::Store> store_;
  std::unique_ptr<executor::Runner> runner_;
  std::unique_ptr<scheduler::Dispatcher> dispatcher_;
  std::unique_ptr<scheduler::Clock> clock_;
  std::unique_ptr<clerkauth::Store> auth_;
  std::unique_ptr<runnerid::Store> identity_;
  std::unique_ptr<Server> server_;
  std::thread serve_;
  int port_ = 0;
};

}  // namespace vellicor::api::testing
