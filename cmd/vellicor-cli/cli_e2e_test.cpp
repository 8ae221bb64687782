// The real client binary against the real daemon binary: each test starts a
// daemon on a free loopback port with its own HOME, configuration folder and
// database, drives it with vellicor-cli as a script would (arguments, piped
// standard input, exit status) and checks the exact texts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/apidto/dto.h"
#include "internal/base/context.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/cli/text.h"
#include "internal/fakebackend/fakebackend.h"
#include "internal/httpclient/httpclient.h"
#include "internal/platform/spawn.h"
#include "internal/testutil/daemon.h"
#include "internal/testutil/testutil.h"

namespace vellicor {
namespace {

namespace json = base::json;
using namespace std::chrono_literals;

// The final newline is part of the text, so whole outputs can be compared: two failed commands
// print exactly two copies.
constexpr std::string_view kCannotReach = "Cannot reach Vellicor — is the server running?\n";

// Reads until end of file or an error other than an interrupted call, and returns what came so
// far. A pipe ends only when all its write ends are closed, so callers close their own copy of the
// write end first.
std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  while (true) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// The status stays -1 when the client did not start or was ended by a signal, so neither case can
// pass for an exit status of 0 or 1.
struct CLIResult {
  int status = -1;
  std::string out;
  std::string err;
};

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = daemon_.home();
    config_ = daemon_.config_home();
  }

  // The client gets the same environment changes as the daemon, less the entry for the database.
  testutil::EnvChanges BaseEnv() const {
    testutil::EnvChanges env = daemon_.Env();
    env.erase("VELLICOR_DB");
    return env;
  }

  // Starts the daemon and waits until it answers its health route.
  void StartDaemon() {
#ifndef VELLICOR_DAEMON_BIN
    GTEST_SKIP() << "the daemon is not part of this build";
#else
    auto started = daemon_.Start(VELLICOR_DAEMON_BIN);
    ASSERT_TRUE(started.has_value()) << started.error().message();
    // Set only after a successful start; RunCLI passes it to the client as --port.
    port_ = daemon_.port();
#endif
  }

  void StopDaemon() { daemon_.Stop(); }

  // One request to the daemon, as a test's own setup step.
  std::optional<httpclient::Response> Call(const std::string& method, const std::string& path,
                                           std::optional<std::string> body = std::nullopt) {
    auto resp = daemon_.Call(method, path, std::move(body));
    // Empty means that no response came at all. An HTTP error such as 409 is still a response, so
    // callers check the status as well.
    if (!resp) return std::nullopt;
    return std::move(*resp);
  }

  // Creates a job and returns it.
  apidto::JobDTO CreateJob(const std::string& name, const std::string& command,
                           const std::string& overlap = "skip") {
    // The manual schedule leaves starting the job to the test, which is why JobsListedAndRun can
    // expect exactly one run after one /run.
    json::Json body = {{"name", name},
                       {"trigger_type", "command"},
                       {"command", command},
                       {"schedule_type", "manual"},
                       {"overlap_policy", overlap}};
    auto r = Call("POST", "/api/jobs", json::Dump(body));
    EXPECT_TRUE(r.has_value());
    // EXPECT_TRUE records the failure but does not return, so this keeps the lines below from
    // reading an empty optional.
    if (!r) return {};
    EXPECT_EQ(r->status, 201) << r->body;
    auto job = apidto::ParseJobDTO(r->body);
    EXPECT_TRUE(job.has_value()) << r->body;
    return job.value_or(apidto::JobDTO{});
  }

  apidto::JobDTO GetJob(const std::string& id) {
    auto r = Call("GET", "/api/jobs/" + id);
    EXPECT_TRUE(r && r->status == 200);
    return r ? apidto::ParseJobDTO(r->body).value_or(apidto::JobDTO{}) : apidto::JobDTO{};
  }

  // A failed request, a status other than 200 and a body that does not parse all give an empty
  // list, just as no runs do. Tests that go on to read a run therefore assert the size first.
  std::vector<apidto::RunDTO> Runs() {
    auto r = Call("GET", "/api/runs");
    if (!r || r->status != 200) return {};
    return apidto::ParseRunDTOList(r->body).value_or(std::vector<apidto::RunDTO>{});
  }

  // Waits until every run has finished.
  void AwaitRunsFinished() {
    // The steady clock keeps the 15 seconds right even if the system time is changed during the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
      // Only the status "running" keeps the wait going. With no runs listed it returns at once, so
      // a test calls this after the client has reported its trigger.
      bool running = false;
      for (const auto& r : Runs()) running = running || r.Status == "running";
      if (!running) return;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "runs did not finish";
  }

  // Runs the client with the arguments, standard input and extra
  // environment; the port of the test's daemon comes first on the line.
  CLIResult RunCLI(std::vector<std::string> args, const std::string& input = "",
                   testutil::EnvChanges extra_env = {}) {
    CLIResult result;
    auto env = BaseEnv();
    // The caller's entries go in last and so replace base entries of the same name.
    for (auto& [k, v] : extra_env) env[k] = v;
    int in[2], out[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    // From here on the descriptors have owners, so the early return after a failed spawn closes
    // them too.
    base::UniqueFd in_r(in[0]), in_w(in[1]), out_r(out[0]), out_w(out[1]);
    // Standard error goes to a file, not a second pipe: nobody has to drain it while the client
    // runs, so it cannot fill up and block the client.
    const std::string err_path = root_.Join("cli-stderr");
    // O_TRUNC matters when a test runs the client several times, since each run writes to this
    // same file and must not show the text of the one before.
    base::UniqueFd err(open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    platform::SpawnOptions opts;
    opts.path = VELLICOR_CLI_BIN;
    opts.argv = {opts.path, "--port", std::to_string(port_)};
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    opts.env = testutil::EnvironmentWith(env);
    opts.stdin_fd = in_r.get();
    opts.stdout_fd = out_w.get();
    opts.stderr_fd = err.get();
    auto child = platform::Spawn(opts);
    EXPECT_TRUE(child.has_value()) << child.error().message();
    if (!child) return result;
    // The child has its own copies now. Keeping out_w open here would stop ReadAll from ever
    // seeing the end, and keeping in_r open could leave the writer blocked on a full pipe after
    // the client has stopped reading.
    in_r.Reset();
    out_w.Reset();
    // Input is written on a thread while this one reads the output, so neither process waits for
    // ever on a full pipe. The thread takes over the descriptor through Release, and may hold the
    // input by reference because it is joined before the function returns.
    std::thread writer([fd = in_w.Release(), &input] {
      (void)base::WriteAll(fd, input);
      // Closing the last write end gives the client its end of input; with empty input this is all
      // it sees.
      close(fd);
    });
    // The output is drained before Wait: a client with more to print than the pipe holds would
    // block and never end if the order were reversed.
    result.out = ReadAll(out_r.get());
    writer.join();
    auto status = child->Wait();
    EXPECT_TRUE(status.has_value());
    if (status && status->exited) result.status = status->code;
    // Read after Wait, when the client has written all it will.
    result.err = testutil::ReadFileOrEmpty(err_path);
    return result;
  }

  // Declared before daemon_, which is built from its path. Members are destroyed in reverse order,
  // so the folder also outlives the daemon object that uses it.
  testutil::TempDir root_;
  testutil::DaemonProcess daemon_{root_.path()};
  std::string home_, config_;
  int port_ = 0;
};

TEST_F(EndToEnd, HelpWinsAndContactsNothing) {
  port_ = testutil::FreePort();
  const CLIResult r = RunCLI({"-h", "-c", "/jobs"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("vellicor-cli")) << r.out;
  // Status 0 without this text shows that /jobs was not tried, as nothing listens on the port.
  EXPECT_EQ(r.out.find("Cannot reach"), std::string::npos);
}

TEST_F(EndToEnd, UnreachableDaemon) {
  port_ = testutil::FreePort();  // nothing listens there
  CLIResult r = RunCLI({"-c", "/jobs", "-c", "/run backup"});
  EXPECT_EQ(r.status, 1);
  // One line for each command: a failure does not stop the commands after it, and the status is
  // still 1 at the end.
  EXPECT_EQ(r.out, std::string(kCannotReach) + std::string(kCannotReach));
  // /version reports "not connected" without an error line, yet the failed
  // probe still decides the status.
  r = RunCLI({"-c", "/version"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(
      r.out.ends_with("Daemon: not connected  ·  127.0.0.1:" + std::to_string(port_) + "\n"))
      << r.out;
  EXPECT_EQ(r.out.find("Cannot reach"), std::string::npos);
}

// Without a controlling terminal (as under cron) and with standard input on
// a device that is no terminal, the prompt cannot start: one error line and
// status 1, instead of an editor that reads nothing.
TEST_F(EndToEnd, NoTerminalForThePromptIsOneErrorLine) {
  port_ = testutil::FreePort();
  // /dev/null opens and reads without error but is not a terminal. Together with the new session
  // below it leaves the client no terminal to fall back on.
  base::UniqueFd null_in(open("/dev/null", O_RDONLY));
  ASSERT_TRUE(null_in.valid());
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  base::UniqueFd out_r(out[0]), out_w(out[1]);
  platform::SpawnOptions opts;
  opts.path = VELLICOR_CLI_BIN;
  opts.env = testutil::EnvironmentWith(BaseEnv());
  opts.stdin_fd = null_in.get();
  opts.stdout_fd = out_w.get();
  opts.new_session = true;  // no controlling terminal
  auto child = platform::Spawn(opts);
  ASSERT_TRUE(child.has_value());
  // As in RunCLI, this copy must go or ReadAll would wait for ever.
  out_w.Reset();
  const std::string printed = ReadAll(out_r.get());
  auto status = child->Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 1);
  // Counting line feeds proves that one line was printed and nothing followed it, such as a prompt
  // or a second error.
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
  EXPECT_TRUE(printed.starts_with("Cannot open interactive input: ")) << printed;
}

TEST_F(EndToEnd, JobsListedAndRun) {
  StartDaemon();
  // A skip or a fatal failure inside StartDaemon returns only from StartDaemon, so the test has to
  // stop itself here or it would go on with port 0.
  if (IsSkipped() || HasFatalFailure()) return;
  CreateJob("backup-db", "true");
  CreateJob("Backup", "true");
  // The name holds the escape sequence that clears a terminal's screen; the listing below must
  // show its escape byte as a question mark.
  CreateJob("sync \x1b[2Jnow", "true");

  CLIResult r = RunCLI({"-c", "/jobs"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(r.out.starts_with("Jobs (3)\n╭")) << r.out;
  EXPECT_NE(r.out.find("│ Name "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("│ backup-db "), std::string::npos) << r.out;
  // A job name cannot send escape sequences to the terminal, and a pipe
  // gets no colour at all.
  EXPECT_NE(r.out.find("sync ?[2Jnow"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);

  // The exact name wins over a fragment of another.
  r = RunCLI({"-c", "/run backup"});
  EXPECT_EQ(r.status, 0) << r.out;
  ASSERT_TRUE(r.out.starts_with("Triggered: Backup  run_id=")) << r.out;
  AwaitRunsFinished();
  const auto runs = Runs();
  // A single run shows that backup-db, whose name also contains "backup", was not started. The
  // typed word differs from "Backup" in case, so the exact match ignores case.
  ASSERT_EQ(runs.size(), 1u);
  // The 7 is the length of "run_id=", so the rest of the line is the ID; trimming takes off its
  // line feed.
  EXPECT_EQ(runs[0].ID, base::TrimSpace(r.out.substr(r.out.find("run_id=") + 7)));

  r = RunCLI({"-c", "/run ghost"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "No job matching: ghost\n");
  r = RunCLI({"-c", "/run ack"});  // Backup and backup-db: a warning only
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Ambiguous: Backup, backup-db\n");
  r = RunCLI({"-c", "/nope"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Unknown command: /nope  (type /help)\n");
}

TEST_F(EndToEnd, QueuedAndSkipped) {
  StartDaemon();
  if (IsSkipped() || HasFatalFailure()) return;
  // Thirty seconds is far longer than the client needs for its commands, so the second /run of
  // each job finds the first still running, and /kill still has something to end.
  CreateJob("slow-queue", "sleep 30", "queue");
  CreateJob("slow-skip", "sleep 30", "skip");
  CLIResult r = RunCLI({"-c", "/run slow-queue", "-c", "/run slow-queue", "-c", "/run slow-skip",
                        "-c", "/run slow-skip"});
  EXPECT_EQ(r.status, 0) << r.out;
  // Trimmed before splitting, as the last line feed would otherwise add an empty fifth element.
  const std::vector<std::string> lines = base::Split(base::TrimSpace(r.out), '\n');
  ASSERT_EQ(lines.size(), 4u) << r.out;
  EXPECT_TRUE(lines[0].starts_with("Triggered: slow-queue  run_id=")) << lines[0];
  EXPECT_EQ(lines[1], "Queued: slow-queue");
  EXPECT_TRUE(lines[2].starts_with("Triggered: slow-skip  run_id=")) << lines[2];
  EXPECT_EQ(lines[3],
            "Skipped: slow-skip (Job was running and overlap_policy prevented a new run)");

  r = RunCLI({"-c", "/kill slow-skip"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "Killed: slow-skip\n");
}

TEST_F(EndToEnd, HistoryAndRunsShown) {
  StartDaemon();
  if (IsSkipped() || HasFatalFailure()) return;
  const apidto::JobDTO job = CreateJob("quick", "exit 3");
  // The client's status tells whether the trigger was accepted, not how the job ended: it is 0
  // although the command exits with 3.
  ASSERT_EQ(RunCLI({"-c", "/run quick"}).status, 0);
  AwaitRunsFinished();
  const auto runs = Runs();
  ASSERT_EQ(runs.size(), 1u);
  const std::string started = cli::FormatShortTime(runs[0].StartedAt);  // TZ=UTC in both

  CLIResult r = RunCLI({"-c", "/history"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(r.out.starts_with("Last 1 runs\n")) << r.out;
  // Columns are as wide as their widest cell, heading included: "Job" is padded to the five
  // characters of "quick", and in the row below "3" is padded to the four of "Exit".
  EXPECT_NE(r.out.find("│ Started     Job   Status Exit Triggered "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("│ " + started + " quick failed 3    api       "), std::string::npos)
      << r.out;

  r = RunCLI({"-c", "/runs ls 5"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("│ " + runs[0].ID + " quick failed " + started + " "), std::string::npos)
      << r.out;

  r = RunCLI({"-c", "/runs resolve " + runs[0].ID});
  EXPECT_EQ(r.status, 1);
  // The run has already failed, so there is nothing to resolve; the daemon's answer is shown with
  // its status and its body unchanged.
  EXPECT_EQ(r.out, "API error 409: {\"detail\":\"run is already terminal (status failed)\"}\n");
  // Both commands go to one client, so the empty list also shows that the deletion was done before
  // the next command ran.
  r = RunCLI({"-c", "/runs rm " + runs[0].ID, "-c", "/runs"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "Deleted run " + runs[0].ID + "\nNo runs.\n");
  (void)job;
}

TEST_F(EndToEnd, EditChangesTheJob) {
  StartDaemon();
  if (IsSkipped() || HasFatalFailure()) return;
  const apidto::JobDTO job = CreateJob("nightly backup", "true");
  // The quotes keep the two words of the name together in the first edit. The later ones use
  // "nightly", a fragment that matches this job alone. The command's value is unquoted and still
  // keeps its space, as everything after the field name belongs to it.
  CLIResult r =
      RunCLI({"-c", "/edit \"nightly backup\" command /usr/local/bin/backup --full", "-c",
              "/edit nightly windowed T", "-c", "/edit nightly schedule_config {\"seconds\": 300}",
              "-c", "/edit nightly schedule_type interval", "-c", "/disable nightly"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out,
            "Updated: nightly backup  (command)\n"
            "Updated: nightly backup  (windowed)\n"
            "Updated: nightly backup  (schedule_config)\n"
            "Updated: nightly backup  (schedule_type)\n"
            "Disabled: nightly backup\n");
  // Read back from the daemon, so the checks do not rest on what the client printed.
  const apidto::JobDTO now = GetJob(job.ID);
  EXPECT_EQ(now.Command, "/usr/local/bin/backup --full");
  EXPECT_TRUE(now.Windowed);
  // Typed with a space after the colon and returned without it: the value is kept as JSON, not as
  // the text typed.
  EXPECT_EQ(now.ScheduleConfig, R"({"seconds":300})");
  EXPECT_EQ(now.ScheduleType, "interval");
  EXPECT_FALSE(now.Enabled);

  // "T" was accepted above but "yes" is not, and field names must match in case, so "Name" is
  // unknown.
  r = RunCLI({"-c", "/edit nightly windowed yes"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Invalid boolean for windowed: yes (use true/false)\n");
  r = RunCLI({"-c", "/edit nightly Name x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.starts_with("Unknown field \"Name\". Known fields: command, ")) << r.out;
  // The refused edits left the earlier value in place.
  EXPECT_TRUE(GetJob(job.ID).Windowed);
}

TEST_F(EndToEnd, OptionsAndThemeAreSaved) {
  // No daemon runs in this test: options and theme colours live in the client's own file.
  port_ = testutil::FreePort();
  CLIResult r = RunCLI({"-c", "/options MAX_MENU_ITEMS 7", "-c", "/theme Accent #ABCDEF", "-c",
                        "/options default_port 70000"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Saved max_menu_items = 7.\nSaved accent = #ABCDEF.\nInvalid port: 70000\n");
  const std::string path = config_ + "/Vellicor/cli_config.json";
  // The whole file is compared, so this also shows that the refused default_port was not written
  // while the two values before it were kept. MAX_MENU_ITEMS and Accent are stored in lower case.
  EXPECT_EQ(testutil::ReadFileOrEmpty(path),
            "{\n  \"max_menu_items\": 7,\n  \"theme\": {\n    \"accent\": \"#ABCDEF\"\n  }\n}\n");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // The next run starts with the saved values.
  r = RunCLI({"-c", "/options", "-c", "/theme accent"});
  // This is a new process, so the values can only have come from the file.
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("│ max_menu_items 7 "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("value           #ABCDEF"), std::string::npos) << r.out;
  r = RunCLI({"-c", "/theme reset"});
  EXPECT_EQ(r.out, "Reset all theme tokens to defaults.\n");
  // With no colours left the "theme" object goes too, and the other option stays.
  EXPECT_EQ(testutil::ReadFileOrEmpty(path), "{\n  \"max_menu_items\": 7\n}\n");
}

TEST_F(EndToEnd, PipedInputStopsAtQuit) {
  StartDaemon();
  if (IsSkipped() || HasFatalFailure()) return;
  CreateJob("quick", "true");
  // Four cases in one input: a line of blanks is passed over without an error, the carriage return
  // before a line feed is dropped, /quit ends the reading, and the /run after it must not happen.
  const CLIResult r = RunCLI({}, "  \n/jobs\r\n/quit\n/run quick\n");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(r.out.starts_with("Jobs (1)\n")) << r.out;
  EXPECT_EQ(r.out.find("Triggered"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  // Asks the daemon itself, in case a run was started without being printed.
  EXPECT_TRUE(Runs().empty());
}

TEST_F(EndToEnd, OverlongPipedLineFails) {
  port_ = testutil::FreePort();
  // The middle line has 70000 characters, over the limit of 65536. The command before it is
  // carried out and the one after it is not, so /import leaves no line in the output.
  const CLIResult r = RunCLI({}, "/export a\n" + std::string(70000, 'x') + "\n/import b\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "/export is not yet supported by this daemon.\n"
            "Input line too long (over 64 KiB); stopped reading.\n");
}

TEST_F(EndToEnd, StatusAndVersion) {
  StartDaemon();
  if (IsSkipped() || HasFatalFailure()) return;
  const CLIResult r = RunCLI({"-c", "/status", "-c", "/version"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(r.out.starts_with("Status\n")) << r.out;
  EXPECT_NE(r.out.find("│ scheduler       running"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("│ active runs     0"), std::string::npos) << r.out;
  // The version is spelled out here and has to change together with the daemon's.
  EXPECT_NE(r.out.find("Daemon: v0.3.41  ·  127.0.0.1:" + std::to_string(port_)), std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace vellicor

namespace vellicor {
namespace {

// A signal while the password is read without echo: the client ends as the
// signal says, and the terminal has its echo back.
TEST(SignInEcho, RestoredWhenASignalEndsTheClient) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    auto fake = fakebackend::Server::Start();
    ASSERT_TRUE(fake.has_value());
    (*fake)->On("GET", "/api/auth", fakebackend::JSONReply(200, R"({"signed_in":false})"));
    testutil::TempDir dir;
    // O_NOCTTY keeps the test process from taking this terminal as its own controlling terminal.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    base::UniqueFd m(master);
    // The other side can be opened only after grantpt and unlockpt, in this order.
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    // Kept open in the test as well, so that the terminal's settings can be read while the client
    // runs and after it has ended.
    base::UniqueFd slave(open(ptsname(master), O_RDWR | O_NOCTTY));
    ASSERT_TRUE(slave.valid());
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    base::UniqueFd out_r(out[0]), out_w(out[1]);
    platform::SpawnOptions opts;
    opts.path = VELLICOR_CLI_BIN;
    opts.argv = {opts.path, "--port", std::to_string((*fake)->port()), "-c", "/login"};
    opts.env =
        testutil::EnvironmentWith({{"HOME", dir.path()}, {"XDG_CONFIG_HOME", dir.Join("config")}});
    // Only the input is the terminal. The output is a pipe, so the question can be read apart from
    // what the terminal echoes.
    opts.stdin_fd = slave.get();
    opts.stdout_fd = out_w.get();
    auto child = platform::Spawn(opts);
    ASSERT_TRUE(child.has_value());
    out_w.Reset();
    // The address may be written before the client asks for it, as the terminal holds the line
    // until it is read.
    ASSERT_TRUE(base::WriteAll(master, "me@x.test\n").has_value());
    // The question is out and the echo is off: the client waits for the
    // password.
    std::string printed;
    // Both conditions are needed: a signal sent before the echo is off would prove nothing about
    // restoring it.
    ASSERT_TRUE(testutil::Eventually([&] {
      char buf[256];
      pollfd p{out_r.get(), POLLIN, 0};
      // The zero timeout keeps each check from blocking in read when no new text has come, so the
      // echo flag is looked at every time.
      if (poll(&p, 1, 0) == 1) {
        const ssize_t n = read(out_r.get(), buf, sizeof buf);
        if (n > 0) printed.append(buf, static_cast<size_t>(n));
      }
      termios t{};
      tcgetattr(slave.get(), &t);
      return printed.find("Password") != std::string::npos && (t.c_lflag & ECHO) == 0;
    })) << printed;
    ASSERT_TRUE(child->SignalGroup(sig));
    auto st = child->Wait();
    ASSERT_TRUE(st.has_value());
    // The client has to die of the signal itself. An ordinary exit, even with a failure code,
    // would hide from its parent that it was interrupted.
    EXPECT_FALSE(st->exited) << sig;
    EXPECT_EQ(st->signal, sig);
    termios t{};
    // The settings belong to the terminal and not to the process, so an echo left off would still
    // show here after the client is gone.
    ASSERT_EQ(tcgetattr(slave.get(), &t), 0);
    EXPECT_NE(t.c_lflag & ECHO, 0u) << "echo left off after signal " << sig;
  }
}

}  // namespace
}  // namespace vellicor
