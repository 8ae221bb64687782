// Helpers shared by the executor's tests: jobs, an identity store served by
// a loopback back end, log capture, and waits on files and process groups.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/log.h"
#include "internal/fakebackend/fakebackend.h"
#include "internal/platform/process.h"
#include "internal/runnerid/runnerid.h"
#include "internal/store/store.h"
#include "internal/testutil/testutil.h"

namespace vellicor::executor::testhelp {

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

// Polls `ready` every 5 ms for up to `limit`; for states that no event
// announces (a file's content, another process's end).
inline bool Eventually(const std::function<bool()>& ready,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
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

// Collects log lines while alive.
class LogCapture {
 public:
  LogCapture() {
    base::SetLogHook([this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(line);
    });
  }
  ~LogCapture() { base::SetLogHook(nullptr); }
  bool Contains(std::string_view text) const {
    std::lock_guard<std::mutex> lock(mu_);
    for (const std::string& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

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

}  // namespace vellicor::executor::testhelp
