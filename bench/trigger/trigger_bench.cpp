// The way from a trigger to a running process, measured from outside: the
// client sends POST /api/jobs/{id}/trigger on a fresh loopback connection
// and waits until the job's command ("echo run > FIFO") has written to a
// FIFO it holds open; in between, the same client starts the same command
// itself with posix_spawn and waits the same way. Both alternate, so that
// the machine's moods hit both alike. The daemon's database lives on the
// real disk ($VELLICOR_BENCH_DIR, else /var/tmp): the run row's sync is part
// of the way.
//
//   trigger_bench [rounds, default 300] [daemon program, default the built one]
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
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

void CheckAnswer(int conn) {
  std::string answer;
  char buf[1024];
  ssize_t n;
  while ((n = read(conn, buf, sizeof buf)) > 0) answer.append(buf, static_cast<size_t>(n));
  close(conn);
  if (answer.find("\"triggered\"") == std::string::npos) Die("trigger answered: " + answer);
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
  std::string job_id;
  {
    auto st = store::Open(daemon.db());
    if (!st) Die("open store: " + st.error().message());
    store::Job job;
    job.Name = "ping";
    job.TriggerType = "command";
    job.Command = command;
    job.ScheduleType = "manual";
    job.OverlapPolicy = "allow";
    job.Enabled = true;
    if (!(*st)->CreateJob(job)) Die("create job");
    job_id = job.ID;
    (void)(*st)->Close();
  }
  if (auto st = daemon.Start(program); !st) Die("start: " + st.error().message());
  auto token = daemontoken::Read(daemon.config_dir());
  if (!token) Die("no daemon token");

  std::vector<double> via_api, direct;
  for (int i = 0; i < rounds + 20; ++i) {
    const bool warm_up = i < 20;
    {
      const auto t0 = Clock::now();
      const int conn = SendTrigger(daemon.port(), job_id, *token);
      AwaitLine(fifo.get());
      if (!warm_up) via_api.push_back(Ms(Clock::now() - t0));
      CheckAnswer(conn);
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
  daemon.Stop();
  const double api50 = Percentile(via_api, 0.5), direct50 = Percentile(direct, 0.5);
  std::printf("%d rounds: API trigger until the command runs: p50 %.2f ms, p99 %.2f ms\n", rounds,
              api50, Percentile(via_api, 0.99));
  std::printf("%d rounds: direct spawn until the command runs: p50 %.2f ms, p99 %.2f ms\n", rounds,
              direct50, Percentile(direct, 0.99));
  std::printf("ratio of the p50s: %.2f\n", api50 / direct50);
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
