// The idle daemon, measured from outside: with 100 and with 10,000 jobs and
// nothing due, the CPU time all its threads spend over a quiet window (from
// /proc/PID/task/*/schedstat, in nanoseconds: clock ticks are far too coarse
// for this), per thread and in all; its resident and anonymous memory; and,
// with 10,000 jobs, its resident memory after one GET /api/jobs. Each memory
// figure comes with where it lies (from /proc/PID/smaps): the daemon's own
// code and data, the shared libraries', the main heap, the other threads'
// malloc arenas, the thread stacks, and what else is anonymous.
//
//   idle_bench [window seconds, default 20] [daemon program, default the built one]
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/api/fixture.h"
#include "bench/common/bench.h"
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

// Resident KiB of /proc/PID/smaps by where it lies, in a fixed order, and
// how much of each is anonymous.
struct Share {
  std::string what;
  int64_t rss = 0;
  int64_t anon = 0;
};
std::vector<Share> MemorySplit(pid_t pid) {
  // A thread's stack is the mapping its stack pointer lies in: the next to
  // last field of /proc/PID/task/TID/syscall.
  std::vector<uintptr_t> stack_pointers;
  const std::string tasks = fmt::format("/proc/{}/task", pid);
  if (DIR* dir = opendir(tasks.c_str())) {
    while (const dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      auto syscall = base::ReadFile(tasks + "/" + e->d_name + "/syscall");
      if (!syscall) continue;
      std::istringstream fields(*syscall);
      std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
      if (f.size() >= 3) stack_pointers.push_back(std::stoull(f[f.size() - 2], nullptr, 16));
    }
    closedir(dir);
  }
  char exe_buf[4096];
  const ssize_t n = readlink(fmt::format("/proc/{}/exe", pid).c_str(), exe_buf, sizeof exe_buf);
  const std::string exe(exe_buf, n > 0 ? static_cast<size_t>(n) : 0);

  std::vector<Share> split = {{"daemon code"},   {"daemon data"},     {"library code"},
                              {"library data"},  {"main heap"},       {"thread arenas"},
                              {"thread stacks"}, {"other anonymous"}, {"other"}};
  auto smaps = base::ReadFile(fmt::format("/proc/{}/smaps", pid));
  if (!smaps) return split;
  std::istringstream lines(*smaps);
  std::string line;
  Share* current = &split.back();
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string first, perms, offset, device, inode, path;
    words >> first;
    if (first.empty()) continue;
    if (first.back() == ':') {
      int64_t kib = 0;
      words >> kib;
      if (first == "Rss:") current->rss += kib;
      if (first == "Anonymous:") current->anon += kib;
      continue;
    }
    // A mapping's header: start-end perms offset device inode [path].
    words >> perms >> offset >> device >> inode >> path;
    const size_t dash = first.find('-');
    const uintptr_t start = std::stoull(first.substr(0, dash), nullptr, 16);
    const uintptr_t end = std::stoull(first.substr(dash + 1), nullptr, 16);
    const bool code = perms.find('x') != std::string::npos;
    size_t slot;
    if (path == exe) {
      slot = code ? 0 : 1;
    } else if (path.find(".so") != std::string::npos) {
      slot = code ? 2 : 3;
    } else if (path == "[heap]") {
      slot = 4;
    } else if (path.empty() || path == "[stack]") {
      bool stack = path == "[stack]";
      for (uintptr_t sp : stack_pointers) stack = stack || (sp >= start && sp < end);
      // glibc places each thread's arena at a multiple of 64 MiB.
      slot = stack ? 6 : (start % (uintptr_t{64} << 20) == 0 ? 5 : 7);
    } else {
      slot = 8;
    }
    current = &split[slot];
  }
  return split;
}

// "<label>: resident R MiB (anonymous A MiB)" and the split below it.
void PrintMemory(pid_t pid, const std::string& label) {
  std::printf("%s: resident %.1f MiB (anonymous %.1f MiB, file %.1f MiB)\n", label.c_str(),
              StatusKiB(pid, "VmRSS") / 1024.0, StatusKiB(pid, "RssAnon") / 1024.0,
              StatusKiB(pid, "RssFile") / 1024.0);
  for (const Share& s : MemorySplit(pid)) {
    if (s.rss == 0) continue;
    std::printf("    %-16s %6.2f MiB (anonymous %.2f)\n", s.what.c_str(), s.rss / 1024.0,
                s.anon / 1024.0);
  }
}

void Measure(const std::string& program, int jobs, int window_s) {
  const testutil::TempDir root("/tmp", "vellicor-idle-bench");
  testutil::DaemonProcess daemon(root.path());
  FillDatabase(daemon.db(), jobs, 0);
  MakeIntervalJobsManual(daemon.db());  // nothing may be due during the window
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
  PrintMemory(pid, fmt::format("{} jobs: idle", jobs));
  if (jobs <= 100) {
    std::printf(
        "%d jobs: goals: resident <= 16 MiB %s, anonymous < 4 MiB %s, idle CPU < 0.01 %% %s\n",
        jobs, StatusKiB(pid, "VmRSS") <= 16 * 1024 ? "met" : "MISSED",
        StatusKiB(pid, "RssAnon") < 4 * 1024 ? "met" : "MISSED",
        total < wall_ns * 1e-4 ? "met" : "MISSED");
  }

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
    PrintMemory(pid, fmt::format("{} jobs: after GET /api/jobs (HTTP {}, {} bytes)", jobs,
                                 resp->status, resp->body.size()));
    std::printf("%d jobs: goal: resident after the list < 32 MiB %s\n", jobs,
                StatusKiB(pid, "VmRSS") < 32 * 1024 ? "met" : "MISSED");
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
