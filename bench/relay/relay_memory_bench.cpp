// The relay's memory under a back end that polls reads, measured from
// outside: the daemon (the test build, which points at a loopback fake of
// the cloud back end) with one registered organisation and 400 jobs answers
// 800 list_jobs actions of distinct ids, one after another as the back end
// hands them out; its resident memory (VmRSS) before the first and after the
// last answer, and again a few seconds later. A daemon that kept every
// answer to replay it grows by the size of all of them. The fake back end
// keeps every request it receives: this program itself grows by that much.
//
//   relay_memory_bench [actions, default 800] [jobs, default 400]
//                      [daemon program, default the built test daemon]
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "bench/api/fixture.h"
#include "bench/common/bench.h"
#include "internal/base/files.h"
#include "internal/fakebackend/fakebackend.h"
#include "internal/testutil/daemon.h"
#include "internal/testutil/testutil.h"

namespace vellicor::bench {
namespace {

using fakebackend::JSONReply;

// Each job's command, a script of this size: a list_jobs answer for 400
// jobs is then about 1.9 MB.
constexpr size_t kCommandBytes = 3000;

void PrintMemory(pid_t pid, const std::string& when) {
  std::printf("%-44s VmRSS %8.1f MiB (RssAnon %.1f MiB)\n", when.c_str(),
              StatusKiB(pid, "VmRSS") / 1024.0, StatusKiB(pid, "RssAnon") / 1024.0);
}

void Measure(const std::string& program, int actions, int jobs) {
  const testutil::TempDir root("/tmp", "vellicor-relay-bench");
  testutil::DaemonProcess daemon(root.path());
  FillDatabase(daemon.db(), jobs, 0);
  MakeIntervalJobsManual(daemon.db());  // nothing runs meanwhile
  {
    sqlite3* db = nullptr;
    if (sqlite3_open(daemon.db().c_str(), &db) != SQLITE_OK) Die("sqlite open");
    sqlite3_stmt* cmd = nullptr;
    sqlite3_prepare_v2(db, "UPDATE jobs SET command = ?", -1, &cmd, nullptr);
    std::string script;
    while (script.size() < kCommandBytes) script += "echo benchmark step && date\n";
    sqlite3_bind_text(cmd, 1, script.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(cmd) != SQLITE_DONE) Die(std::string("pad commands: ") + sqlite3_errmsg(db));
    sqlite3_finalize(cmd);
    sqlite3_close(db);
  }
  if (auto st =
          base::WriteFileAtomic(daemon.config_dir() + "/runner.json",
                                R"([{"org_slug":"acme","name":"bench","token":"tok"}])", 0600);
      !st) {
    Die("write runner.json: " + st.error().message());
  }

  auto backend = fakebackend::Server::Start();
  if (!backend) Die("fake back end: " + backend.error().message());
  fakebackend::Server& be = **backend;
  be.On("POST", "/runners/bench/heartbeat", JSONReply(200, R"({"runner_id":"r-1"})"));
  be.On("POST", "/runners/bench/jobs", JSONReply(200, "{}"));
  be.On("POST", "/runners/bench/shutdown", JSONReply(200, "{}"));
  std::atomic<bool> go{false};
  std::atomic<int> handed{0};
  std::atomic<int> answered{0};
  std::atomic<size_t> answer_bytes{0};
  be.On("GET", "/runners/bench/actions/next", [&](const fakebackend::Request&) {
    if (!go) return JSONReply(204, "");
    const int n = handed++;
    if (n >= actions) return JSONReply(204, "");
    return JSONReply(200, fmt::format(R"({{"id":"list-{}","correlation_id":"c",)"
                                      R"("action_type":"list_jobs","payload":{{}}}})",
                                      n));
  });
  for (int n = 0; n < actions; ++n) {
    be.On("POST", fmt::format("/runners/bench/actions/list-{}/result", n),
          [&](const fakebackend::Request& r) {
            answer_bytes = r.body.size();
            ++answered;
            return JSONReply(200, "{}");
          });
  }

  if (auto st = daemon.Start(program, {{"VELLICOR_TEST_BACKEND_URL", be.URL()},
                                       {"VELLICOR_ACTION_POLL_INTERVAL", "100ms"}});
      !st) {
    Die("start: " + st.error().message());
  }
  const pid_t pid = daemon.pid();
  std::this_thread::sleep_for(std::chrono::seconds(3));  // let start-up settle
  PrintMemory(pid, fmt::format("{} jobs, before the actions:", jobs));

  const auto t0 = std::chrono::steady_clock::now();
  go = true;
  while (answered < actions) {
    if (!daemon.running() || std::chrono::steady_clock::now() - t0 > std::chrono::minutes(15)) {
      Die(fmt::format("{} of {} answers came back", answered.load(), actions));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%d list_jobs answers of %.2f MB each in %.1f s\n", actions, answer_bytes / 1e6,
              secs);
  PrintMemory(pid, fmt::format("{} jobs, after {} list_jobs actions:", jobs, actions));
  std::this_thread::sleep_for(std::chrono::seconds(5));
  PrintMemory(pid, "5 s later:");
  daemon.Stop();
}

}  // namespace
}  // namespace vellicor::bench

int main(int argc, char** argv) {
  const int actions = argc > 1 ? std::atoi(argv[1]) : 800;
  const int jobs = argc > 2 ? std::atoi(argv[2]) : 400;
  const std::string program = argc > 3 ? argv[3] : VELLICOR_TEST_DAEMON_BIN;
  vellicor::bench::Measure(program, actions, jobs);
  return 0;
}
