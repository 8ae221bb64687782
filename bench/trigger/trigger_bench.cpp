// The way from a trigger to a running process, measured from outside: the
// client sends POST /api/jobs/{id}/trigger on a fresh loopback connection
// and waits until the job's command ("echo run > FIFO") has written to a
// FIFO it holds open; in between, the same client starts the same command
// itself with posix_spawn and waits the same way. The daemon's database
// lives on the real disk ($VELLICOR_BENCH_DIR, else /var/tmp): the run
// row's sync is part of the way.
//
// A trigger cannot be cheaper than the three things it must do besides the
// spawn, each timed here on its own in the same rounds: a request on a
// fresh loopback connection (GET /api/health until its whole answer is
// read, which also counts the answer's way back), and the commit of one
// run row, durable, in a database of the daemon's schema on the same disk.
// Their sum with the direct spawn is the floor the trigger is set against.
// All of them alternate, so that the machine's moods hit each alike.
//
// Then the same rounds again under a stream of run writes: two clients
// trigger a job of their own ("true") back to back, so that the daemon
// commits a run's row, process and end all the time. Beside the trigger,
// these rounds time reads that meet those commits: GET /api/jobs/{id} (a
// job read from the store) and GET /api/jobs (the job list).
//
//   trigger_bench [rounds, default 300] [daemon program, default the built one]
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/bench.h"
#include "internal/base/files.h"
#include "internal/daemontoken/daemontoken.h"
#include "internal/store/store.h"
#include "internal/testutil/daemon.h"
#include "internal/testutil/testutil.h"

extern char** environ;

namespace vellicor::bench {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "trigger bench: %s\n", what.c_str());
  std::exit(1);
}

// Waits until the command wrote its line into the FIFO, and reads it.
void AwaitLine(int fifo) {
  pollfd p{fifo, POLLIN, 0};
  if (poll(&p, 1, 10000) != 1) Die("no line from the command within 10 s");
  char buf[64];
  while (read(fifo, buf, sizeof buf) > 0) {
  }
}

// The trigger, on a fresh connection as a client would send it; the answer
// is read after the command ran, so that it is not part of the time.
int SendTrigger(int port, const std::string& job_id, const std::string& token) {
  base::UniqueFd fd = testutil::ConnectLoopback(port);
  if (!fd.valid()) Die("connect");
  const std::string req = fmt::format(
      "POST /api/jobs/{}/trigger HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer "
      "{}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
      job_id, port, token);
  if (write(fd.get(), req.data(), req.size()) != static_cast<ssize_t>(req.size())) Die("send");
  return fd.Release();
}

std::string ReadToEnd(int conn) {
  std::string answer;
  char buf[1024];
  ssize_t n;
  while ((n = read(conn, buf, sizeof buf)) > 0) answer.append(buf, static_cast<size_t>(n));
  return answer;
}

// The run id of the trigger's answer.
std::string CheckAnswer(int conn) {
  const std::string answer = ReadToEnd(conn);
  close(conn);
  if (answer.find("\"triggered\"") == std::string::npos) Die("trigger answered: " + answer);
  const std::string key = "\"run_id\":\"";
  const size_t at = answer.find(key);
  if (at == std::string::npos) Die("no run id in: " + answer);
  const size_t from = at + key.size();
  return answer.substr(from, answer.find('"', from) - from);
}

// GET on a fresh connection, until the server closes it: the answer.
std::string Get(int port, const std::string& path, const std::string& token = "") {
  base::UniqueFd fd = testutil::ConnectLoopback(port);
  if (!fd.valid()) Die("connect");
  const std::string auth = token.empty() ? "" : "Authorization: Bearer " + token + "\r\n";
  const std::string req = fmt::format(
      "GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}Connection: close\r\n\r\n", path, port, auth);
  if (write(fd.get(), req.data(), req.size()) != static_cast<ssize_t>(req.size())) Die("send");
  std::string answer = ReadToEnd(fd.get());
  if (answer.rfind("HTTP/1.1 200", 0) != 0) Die("GET " + path + " answered: " + answer);
  return answer;
}

// Until the daemon has recorded the run's end, so that its writes do not
// fall into the next measurement.
void AwaitSettled(int port, const std::string& token, const std::string& run_id) {
  const auto give_up = Clock::now() + std::chrono::seconds(10);
  while (Get(port, "/api/runs/" + run_id, token).find("\"status\":\"running\"") !=
         std::string::npos) {
    if (Clock::now() > give_up) Die("run " + run_id + " still running after 10 s");
    usleep(200);
  }
}

store::Job PingJob(const std::string& name, const std::string& command) {
  store::Job job;
  job.Name = name;
  job.TriggerType = "command";
  job.Command = command;
  job.ScheduleType = "manual";
  job.OverlapPolicy = "allow";
  job.Enabled = true;
  return job;
}

void Main(int rounds, const std::string& program) {
  const testutil::TempDir root(DiskDir("/var/tmp"), "vellicor-trigger-bench");
  const std::string fifo_path = root.path() + "/fifo";
  if (mkfifo(fifo_path.c_str(), 0600) != 0) Die("mkfifo");
  const base::UniqueFd fifo(open(fifo_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  // A writer of our own keeps the FIFO from reading as ended between runs.
  const base::UniqueFd keep(open(fifo_path.c_str(), O_WRONLY | O_CLOEXEC));
  const std::string command = "echo run > " + fifo_path;

  testutil::DaemonProcess daemon(root.path());
  // The bench's own rows go into the daemon's database, for a job of their
  // own, so that they meet the same file and log in the same state. They
  // are written as ended runs: no "running" row the daemon does not hold.
  auto db = store::Open(daemon.db());
  if (!db) Die("open store: " + db.error().message());
  store::Job job = PingJob("ping", command);
  store::Job floor_job = PingJob("floor", "true");
  store::Job stream_job = PingJob("stream", "true");
  if (!(*db)->CreateJob(job) || !(*db)->CreateJob(floor_job) || !(*db)->CreateJob(stream_job)) {
    Die("create job");
  }
  const auto row = [&] {
    store::Run run;
    run.JobID = floor_job.ID;
    run.Status = "success";
    run.TriggeredBy = "api";
    run.FinishedAt = base::Time::Now();
    const auto t0 = Clock::now();
    if (!(*db)->CreateRun(run)) Die("create run");
    return Ms(Clock::now() - t0);
  };
  if (auto st = daemon.Start(program); !st) Die("start: " + st.error().message());
  auto token = daemontoken::Read(daemon.config_dir());
  if (!token) Die("no daemon token");

  const auto line = [rounds](const char* what, const std::vector<double>& ms) {
    std::printf("%d rounds: %-44s p50 %.2f ms, p99 %.2f ms\n", rounds, what, Percentile(ms, 0.5),
                Percentile(ms, 0.99));
  };
  const auto timed_get = [&](const std::string& path, std::vector<double>& ms, bool keep) {
    const auto t0 = Clock::now();
    Get(daemon.port(), path, *token);
    if (keep) ms.push_back(Ms(Clock::now() - t0));
  };

  std::vector<double> via_api, direct, http, commit;
  for (int i = 0; i < rounds + 20; ++i) {
    const bool warm_up = i < 20;
    {
      const auto t0 = Clock::now();
      Get(daemon.port(), "/api/health");
      if (!warm_up) http.push_back(Ms(Clock::now() - t0));
    }
    {
      const double ms = row();
      if (!warm_up) commit.push_back(ms);
    }
    {
      const auto t0 = Clock::now();
      const int conn = SendTrigger(daemon.port(), job.ID, *token);
      AwaitLine(fifo.get());
      if (!warm_up) via_api.push_back(Ms(Clock::now() - t0));
      AwaitSettled(daemon.port(), *token, CheckAnswer(conn));
    }
    {
      const std::vector<std::string> args = {"/bin/sh", "-c", command};
      std::vector<char*> argv;
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      const auto t0 = Clock::now();
      pid_t pid;
      if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv.data(), environ) != 0) Die("spawn");
      AwaitLine(fifo.get());
      if (!warm_up) direct.push_back(Ms(Clock::now() - t0));
      waitpid(pid, nullptr, 0);
    }
  }
  line("API trigger until the command runs:", via_api);
  line("direct spawn until the command runs:", direct);
  line("GET /api/health on a fresh connection:", http);
  line("one run row committed on the same disk:", commit);
  const double api50 = Percentile(via_api, 0.5), direct50 = Percentile(direct, 0.5);
  const double floor50 = direct50 + Percentile(http, 0.5) + Percentile(commit, 0.5);
  std::printf("ratio of the p50s, API to direct spawn: %.2f\n", api50 / direct50);
  std::printf(
      "floor (direct spawn + request + row commit, p50s): %.2f ms = %.2f x the direct spawn\n",
      floor50, floor50 / direct50);
  std::printf("ratio of the p50s, API to that floor: %.2f (the daemon's own share: %.2f ms)\n",
              api50 / floor50, api50 - floor50);

  // Under a stream of run writes.
  std::atomic<bool> streaming{true};
  std::atomic<int64_t> streamed{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&] {
      while (streaming.load()) {
        CheckAnswer(SendTrigger(daemon.port(), stream_job.ID, *token));
        ++streamed;
      }
    });
  }
  std::vector<double> loaded_trigger, job_read, job_list;
  const auto stream_started = Clock::now();
  for (int i = 0; i < rounds + 20; ++i) {
    const bool warm_up = i < 20;
    timed_get("/api/jobs/" + job.ID, job_read, !warm_up);
    timed_get("/api/jobs", job_list, !warm_up);
    const auto t0 = Clock::now();
    const int conn = SendTrigger(daemon.port(), job.ID, *token);
    AwaitLine(fifo.get());
    if (!warm_up) loaded_trigger.push_back(Ms(Clock::now() - t0));
    AwaitSettled(daemon.port(), *token, CheckAnswer(conn));
  }
  const double stream_seconds =
      std::chrono::duration<double>(Clock::now() - stream_started).count();
  streaming = false;
  for (std::thread& t : writers) t.join();
  std::printf("under a stream of run writes (%.0f triggers/s of another job):\n",
              static_cast<double>(streamed.load()) / stream_seconds);
  line("API trigger until the command runs:", loaded_trigger);
  line("GET /api/jobs/{id} on a fresh connection:", job_read);
  line("GET /api/jobs on a fresh connection:", job_list);
  daemon.Stop();
  (void)(*db)->Close();
}

}  // namespace
}  // namespace vellicor::bench

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 300;
  const std::string program = argc > 2 ? argv[2] : VELLICOR_DAEMON_BIN;
  vellicor::testutil::TempDir home("/tmp", "vellicor-trigger-home");
  setenv("HOME", home.path().c_str(), 1);
  setenv("XDG_CONFIG_HOME", home.path().c_str(), 1);
  vellicor::bench::Main(rounds, program);
  return 0;
}
