// The idle daemon, measured from outside: with 100 and with 10,000 jobs and
// nothing due, the CPU time all its threads spend over a quiet window (from
// /proc/PID/task/*/schedstat, in nanoseconds: clock ticks are far too coarse
// for this), per thread and in all; its resident and anonymous memory; and,
// with 10,000 jobs, its resident memory after one GET /api/jobs.
//
//   idle_bench [window seconds, default 20] [daemon program, default the built one]
#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

#include "bench/api/fixture.h"
#include "internal/base/files.h"
#include "internal/daemontoken/daemontoken.h"
#include "internal/httpclient/httpclient.h"
#include "internal/testutil/daemon.h"
#include "internal/testutil/testutil.h"

namespace vellicor::bench {
namespace {

// Thread id -> (name, nanoseconds on a CPU so far).
struct ThreadTime {
  std::string name;
  int64_t ns = 0;
};
std::map<std::string, ThreadTime> ThreadTimes(pid_t pid) {
  std::map<std::string, ThreadTime> out;
  const std::string tasks = fmt::format("/proc/{}/task", pid);
  DIR* dir = opendir(tasks.c_str());
  if (!dir) Die("open " + tasks);
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string base = tasks + "/" + e->d_name;
    auto stat = base::ReadFile(base + "/schedstat");
    if (!stat) continue;  // the thread ended meanwhile
    auto comm = base::ReadFile(base + "/comm");
    std::string name = comm ? *comm : "?";
    while (!name.empty() && name.back() == '\n') name.pop_back();
    out[e->d_name] = ThreadTime{name, std::atoll(stat->c_str())};
  }
  closedir(dir);
  return out;
}

// A field of /proc/PID/status, in KiB.
int64_t StatusKiB(pid_t pid, const std::string& field) {
  auto status = base::ReadFile(fmt::format("/proc/{}/status", pid));
  if (!status) return -1;
  const size_t at = status->find(field + ":");
  if (at == std::string::npos) return -1;
  return std::atoll(status->c_str() + at + field.size() + 1);
}

void Measure(const std::string& program, int jobs, int window_s) {
  const testutil::TempDir root("/tmp", "vellicor-idle-bench");
  testutil::DaemonProcess daemon(root.path());
  FillDatabase(daemon.db(), jobs, 0);
  {
    // Nothing may be due during the window: interval jobs without a run
    // would all fire at start, so they become manual ones here.
    sqlite3* db = nullptr;
    if (sqlite3_open(daemon.db().c_str(), &db) != SQLITE_OK) Die("sqlite open");
    sqlite3_exec(db,
                 "UPDATE jobs SET schedule_type = 'manual', schedule_config = NULL "
                 "WHERE schedule_type = 'interval'",
                 nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  if (auto st = daemon.Start(program); !st) Die("start: " + st.error().message());
  std::this_thread::sleep_for(std::chrono::seconds(3));  // let start-up settle
  const pid_t pid = daemon.pid();

  const auto before = ThreadTimes(pid);
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(window_s));
  const auto after = ThreadTimes(pid);
  const double wall_ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
  int64_t total = 0;
  std::map<std::string, int64_t> by_thread;  // "tid name"
  for (const auto& [tid, t] : after) {
    auto it = before.find(tid);
    const int64_t ns = t.ns - (it == before.end() ? 0 : it->second.ns);
    total += ns;
    by_thread[tid + " " + t.name] += ns;
  }
  std::printf("%d jobs: idle CPU over %d s: %.4f %% of a core (%.1f us/s; %zu threads)\n", jobs,
              window_s, 100.0 * total / wall_ns, total / (wall_ns / 1e9) / 1e3, after.size());
  for (const auto& [name, ns] : by_thread) {
    if (ns > 0) std::printf("    %-24s %10.1f us over the window\n", name.c_str(), ns / 1e3);
  }
  std::printf("%d jobs: idle resident memory %.1f MiB (anonymous %.1f MiB)\n", jobs,
              StatusKiB(pid, "VmRSS") / 1024.0, StatusKiB(pid, "RssAnon") / 1024.0);

  if (jobs >= 10000) {
    auto token = daemontoken::Read(daemon.config_dir());
    httpclient::Request req;
    req.method = "GET";
    req.url = daemon.url() + "/api/jobs";
    req.policy.timeout = std::chrono::seconds(30);
    req.policy.max_body_bytes = size_t{256} << 20;
    if (token) req.headers.Set("Authorization", "Bearer " + *token);
    auto resp = httpclient::DefaultClient().Do(base::Context::Background(), req);
    if (!resp) Die("GET /api/jobs: " + resp.error().message());
    std::printf("%d jobs: resident memory after GET /api/jobs (HTTP %d, %zu bytes): %.1f MiB\n",
                jobs, resp->status, resp->body.size(), StatusKiB(pid, "VmRSS") / 1024.0);
  }
  daemon.Stop();
}

}  // namespace
}  // namespace vellicor::bench

int main(int argc, char** argv) {
  const int window_s = argc > 1 ? std::atoi(argv[1]) : 20;
  const std::string program = argc > 2 ? argv[2] : VELLICOR_DAEMON_BIN;
  vellicor::testutil::TempDir home("/tmp", "vellicor-idle-home");
  setenv("HOME", home.path().c_str(), 1);
  setenv("XDG_CONFIG_HOME", home.path().c_str(), 1);
  for (int jobs : {100, 10000}) vellicor::bench::Measure(program, jobs, window_s);
  return 0;
}
