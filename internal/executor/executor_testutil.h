// Helpers shared by the executor's tests: jobs, an identity store served by
// a loopback back end, and checks on process groups. Polling and log
// capture come from testutil.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <memory>
#include <string>

#include "internal/fakebackend/fakebackend.h"
#include "internal/platform/process.h"
#include "internal/runnerid/runnerid.h"
#include "internal/store/store.h"
#include "internal/testutil/testutil.h"

namespace vellicor::executor::testing {

inline store::Job CommandJob(std::string name, std::string command) {
  store::Job job;
  job.ID = "job-" + name;
  job.Name = std::move(name);
  job.TriggerType = "command";
  job.Command = std::move(command);
  job.ScheduleType = "manual";
  job.OverlapPolicy = "skip";
  job.Kind = "batch";
  job.RestartPolicy = "never";
  job.Enabled = true;
  job.StopGraceSeconds = 10;
  return job;
}

inline bool GroupAlive(pid_t pgid) {
  auto alive = platform::ProcessGroupAlive(pgid);
  EXPECT_TRUE(alive.has_value());
  return alive && *alive;
}

// Kills a group the test left behind.
inline void KillGroup(pid_t pgid) {
  if (pgid > 1) (void)platform::SignalProcessGroup(pgid, SIGKILL);
}

// An identity store registered with organisation "acme" as runner "box",
// whose back end is a loopback fake.
struct Identities {
  Identities() {
    auto srv = fakebackend::Server::Start();
    EXPECT_TRUE(srv.has_value());
    server = std::move(*srv);
    testutil::WriteFileOrDie(dir.Join("runner.json"),
                             R"([{"org_slug":"acme","name":"box","token":"tok"}])", 0600);
    auto st = runnerid::NewStore(dir.path());
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().message());
    store = std::move(*st);
    store->SetBackendURL(server->URL());
  }
  void ServeSecrets(std::string json) {
    server->On("GET", "/runners/box/secrets", fakebackend::JSONReply(200, std::move(json)));
  }

  testutil::TempDir dir;
  std::unique_ptr<fakebackend::Server> server;
  std::unique_ptr<runnerid::Store> store;
};

}  // namespace vellicor::executor::testing
