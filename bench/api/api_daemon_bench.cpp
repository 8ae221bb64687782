// The daemon as users meet it, measured from outside:
//   - GET /api/health and GET /api/jobs (100 jobs) under wrk: requests per
//     second at 64 connections, 99th percentile latency at 8 connections;
//   - resident memory of the idle daemon after start;
//   - time from exec to the first answer of /api/health with 10,000 jobs
//     and 1,000,000 runs in the database.
// The daemon is pinned to two cores (the CI machine's size) and wrk to a
// core of its own, so that neither steals from the other.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/api/fixture.h"
#include "bench/common/bench.h"
#include "internal/base/files.h"

namespace vellicor::bench {
namespace {

constexpr const char* kDaemonCores = "0,1";
constexpr const char* kWrkCore = "2";
using Clock = std::chrono::steady_clock;

// One GET; true on a 200 answer.
bool HealthOK(int port) {
  const base::UniqueFd fd = testutil::ConnectLoopback(port);
  if (!fd.valid()) return false;
  const char req[] = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (write(fd.get(), req, sizeof req - 1) != static_cast<ssize_t>(sizeof req - 1)) return false;
  char buf[256];
  const ssize_t n = read(fd.get(), buf, sizeof buf - 1);
  return n > 12 && std::string(buf, 12) == "HTTP/1.1 200";
}

struct Daemon {
  pid_t pid = -1;
  int port = 0;
};

Daemon StartDaemon(const std::string& root) {
  Daemon d;
  d.port = testutil::FreePort();
  const std::string port = std::to_string(d.port);
  const std::string log = root + "/daemon.out";
  d.pid = fork();
  if (d.pid == 0) {
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    dup2(fd, 1);
    dup2(fd, 2);
    execlp("taskset", "taskset", "-c", kDaemonCores, VELLICOR_DAEMON_PATH, "--port", port.c_str(),
           nullptr);
    _exit(127);
  }
  return d;
}

// Milliseconds from the start until /api/health answered 200.
double WaitHealthy(const Daemon& d, Clock::time_point started) {
  for (;;) {
    if (HealthOK(d.port)) {
      return Ms(Clock::now() - started);
    }
    int status;
    if (waitpid(d.pid, &status, WNOHANG) == d.pid) Die("the daemon exited during start");
    if (Clock::now() - started > std::chrono::seconds(60)) Die("no health answer within 60 s");
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

void StopDaemon(Daemon& d) {
  kill(d.pid, SIGTERM);
  waitpid(d.pid, nullptr, 0);
  d.pid = -1;
}

std::string Run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) Die("popen " + cmd);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// "Requests/sec:  12345.67" and the "99%" line of --latency.
std::string Field(const std::string& wrk, const std::string& label) {
  const size_t at = wrk.find(label);
  if (at == std::string::npos) return "?";
  size_t start = wrk.find_first_not_of(" \t", at + label.size());
  size_t end = wrk.find_first_of("\r\n", start);
  return wrk.substr(start, end - start);
}

std::string Wrk(int port, const std::string& path, int connections, bool latency) {
  return Run(fmt::format("taskset -c {} wrk -t1 -c{} -d5s {} http://127.0.0.1:{}{} 2>&1", kWrkCore,
                         connections, latency ? "--latency" : "", port, path));
}

int64_t ResidentKiB(pid_t pid) {
  auto status = base::ReadFile(fmt::format("/proc/{}/status", pid));
  if (!status) return -1;
  const size_t at = status->find("VmRSS:");
  if (at == std::string::npos) return -1;
  return std::atoll(status->c_str() + at + 6);
}

}  // namespace
}  // namespace vellicor::bench

int main(int argc, char** argv) {
  using namespace vellicor::bench;
  namespace base = vellicor::base;
  namespace testutil = vellicor::testutil;
  // "--fill PATH": only write the large database (for profiling a start).
  if (argc == 3 && std::string(argv[1]) == "--fill") {
    FillDatabase(argv[2], 10000, 1000000);
    return 0;
  }
  const testutil::TempDir root_dir("/tmp", "vellicor-api-bench");
  const std::string& root = root_dir.path();
  setenv("HOME", (root + "/home").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root + "/home/.config").c_str(), 1);
  unsetenv("VELLICOR_PORT");
  std::printf("daemon on cores %s, wrk (1 thread) on core %s; %u cores online\n", kDaemonCores,
              kWrkCore, std::thread::hardware_concurrency());

  // Throughput, latency and idle memory with 100 jobs.
  {
    const std::string dir = root + "/small";
    (void)base::MakeDirs(dir, 0700);
    setenv("VELLICOR_DB", (dir + "/vellicor.db").c_str(), 1);
    FillDatabase(dir + "/vellicor.db", 100, 0);
    Daemon d = StartDaemon(root);
    const double ms = WaitHealthy(d, Clock::now());
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::printf(
        "idle resident memory after start: %.1f MiB (goal <= 16 MiB; first answer after %.0f ms)\n",
        ResidentKiB(d.pid) / 1024.0, ms);
    for (const char* path : {"/api/health", "/api/jobs"}) {
      const std::string rps = Field(Wrk(d.port, path, 64, false), "Requests/sec:");
      const std::string p99 = Field(Wrk(d.port, path, 8, true), "99%");
      std::printf("GET %-12s %12s req/s at 64 connections; p99 %s at 8 connections\n", path,
                  rps.c_str(), p99.c_str());
    }
    std::printf("resident memory after the load: %.1f MiB\n", ResidentKiB(d.pid) / 1024.0);
    StopDaemon(d);
  }

  // Start-up with a large database.
  {
    const std::string dir = root + "/large";
    (void)base::MakeDirs(dir, 0700);
    setenv("VELLICOR_DB", (dir + "/vellicor.db").c_str(), 1);
    const auto fill_start = Clock::now();
    FillDatabase(dir + "/vellicor.db", 10000, 1000000);
    std::printf("(filled 10,000 jobs and 1,000,000 runs in %.1f s)\n",
                std::chrono::duration<double>(Clock::now() - fill_start).count());
    std::vector<double> times;
    for (int i = 0; i < 5; ++i) {
      const auto started = Clock::now();
      Daemon d = StartDaemon(root);
      times.push_back(WaitHealthy(d, started));
      StopDaemon(d);
    }
    std::printf(
        "start-up to the first health answer, 10,000 jobs and 1,000,000 runs: median %.0f ms, "
        "max %.0f ms over 5 starts (goal < 300 ms)\n",
        Percentile(times, 0.5), Percentile(times, 1.0));
  }
  return 0;
}
