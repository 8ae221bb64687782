/*
 * Tests the start-up functions one by one, then the daemon as a whole. The function tests are
 * mostly tables of cases that set environment variables through scoped guards and compare results,
 * log lines or files in a temporary folder. The daemon tests fork a child that calls RunDaemon
 * over a temporary database folder and a free port, and judge it from outside by exit status,
 * standard error, HTTP answers and files. The child leaves through _exit, so it does not carry on
 * with the parent's remaining tests. The thread and descriptor counts are read from /proc and so
 * need Linux.
 */
#include "cmd/vellicor/shell.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "cmd/vellicor/daemon.h"
#include "internal/api/client_testutil.h"
#include "internal/base/cleanup.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/bloomberg/bloomberg.h"
#include "internal/bloomberg/helper.h"
#include "internal/bloomberg/stream.h"
#include "internal/testutil/testutil.h"

namespace vellicor::cmd {
namespace {

using testutil::ScopedEnv;
using testutil::TempDir;

TEST(ListenPort, FirstValidFlagThenEnvironmentThenDefault) {
  struct Case {
    std::vector<std::string> args;
    // No value means the variable is unset; an empty string is a case of its own and has to lead
    // to the default too.
    std::optional<std::string> env;
    int64_t want;
  };
  // In "-port -5" the second word is taken as the value although it looks like a flag. "port=5"
  // has no dash and is passed over.
  const Case cases[] = {
      {{"vellicor", "--port", "8080", "--port=9090"}, std::nullopt, 8080},
      {{"vellicor", "--port", "x", "--port=9090"}, std::nullopt, 9090},
      {{"vellicor", "--port"}, std::nullopt, 7654},
      {{"vellicor", "-port=0"}, std::nullopt, 0},
      {{"vellicor", "-port", "-5"}, std::nullopt, -5},
      {{"vellicor", "-port", "70000"}, std::nullopt, 70000},
      // The failed value is itself examined as the next argument.
      {{"vellicor", "--port", "--port=1234"}, std::nullopt, 1234},
      {{"vellicor", "--port=abc"}, std::string("4000"), 4000},
      {{"vellicor"}, std::string("12a"), 7654},
      {{"vellicor"}, std::string(""), 7654},
      {{"vellicor", "--port=+81"}, std::nullopt, 81},
      {{"vellicor", "port=5"}, std::nullopt, 7654},
  };
  for (const Case& c : cases) {
    // Lives for one pass of the loop, so one case's variable does not reach the next.
    ScopedEnv env("VELLICOR_PORT", c.env);
    EXPECT_EQ(ListenPort(c.args), c.want) << base::JoinStrings(c.args, " ");
  }
}

// The login item's daemon comes back on the port this one serves on: the
// arguments stay as they are, and a port they do not name is added.
TEST(LoginItemArguments, NameThePortWhereverItCameFrom) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> env;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{"vellicor", "--port", "8080"}, "4000", {"--port", "8080"}},
      {{"vellicor", "-port=9090", "-v"}, std::nullopt, {"-port=9090", "-v"}},
      {{"vellicor"}, "48855", {"--port", "48855"}},
      {{"vellicor"}, std::nullopt, {"--port", "7654"}},
      {{}, "48855", {"--port", "48855"}},
      // A value that is no port names none: the one served on follows, and
      // wins when the entry's arguments are read again.
      {{"vellicor", "--port", "abc"}, "4000", {"--port", "abc", "--port", "4000"}},
  };
  for (const Case& c : cases) {
    ScopedEnv env("VELLICOR_PORT", c.env);
    const std::vector<std::string> got = LoginItemArguments(c.args);
    EXPECT_EQ(got, c.want) << base::JoinStrings(c.args, " ");
    // Taken while the case's VELLICOR_PORT is still in force. For 48855 without a flag this gives
    // 48855, the arguments gain "--port 48855", and reading them back with the variable unset has
    // to give 48855 again.
    const int64_t served = ListenPort(c.args);
    // A program name goes back in front because ListenPort skips the first element; without it
    // "--port" itself would be skipped.
    std::vector<std::string> at_login = {"vellicor"};
    at_login.insert(at_login.end(), got.begin(), got.end());
    // Hides the case's variable for the rest of this pass, so that the port can come from the
    // arguments or the default alone.
    ScopedEnv login("VELLICOR_PORT", std::nullopt);
    EXPECT_EQ(ListenPort(at_login), served) << base::JoinStrings(c.args, " ");
  }
}

TEST(Flags, HelpAndVersionWords) {
  EXPECT_TRUE(WantsHelp({"vellicor", "x", "-h"}));
  EXPECT_TRUE(WantsHelp({"vellicor", "-help"}));
  EXPECT_FALSE(WantsHelp({"-h"}));  // the program name is not an argument
  EXPECT_FALSE(WantsHelp({"vellicor", "--helpme"}));
  EXPECT_TRUE(WantsVersion({"vellicor", "-V"}));
  EXPECT_TRUE(WantsVersion({"vellicor", "--port", "1", "-version"}));
  // The words are case-sensitive: "-V" asks for the version, "-v" does not.
  EXPECT_FALSE(WantsVersion({"vellicor", "-v"}));
  const std::string help = HelpText();
  for (const char* section : {"USAGE:", "FLAGS:", "ENVIRONMENT VARIABLES:", "BEHAVIOR NOTES:"}) {
    EXPECT_NE(help.find(section), std::string::npos) << section;
  }
  // Compares the front of the line alone, as the rest varies with the revision and state of the
  // build. The version is written out here, so a new version number has to be entered in this test
  // too.
  EXPECT_TRUE(base::HasPrefix(VersionLine(), "vellicor 0.3.41  (update v0.3.41)  "))
      << VersionLine();
}

TEST(BoolEnv, AcceptsOnlyTheBooleanWords) {
  // With true as the fallback, a false result proves that a false word was recognised, and near
  // misses such as " 0" or "fAlse" show up as true.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, true}, {"1", true},   {"t", true},  {"TRUE", true},   {"True", true},
      {"0", false},         {"f", false},  {"F", false}, {"false", false}, {"False", false},
      {"yes", true},        {"off", true}, {"", true},   {" 0", true},     {"fAlse", true},
  };
  for (const auto& [value, want] : cases) {
    ScopedEnv env("VELLICOR_TEST_BOOL", value);
    EXPECT_EQ(BoolEnv("VELLICOR_TEST_BOOL", true), want) << value.value_or("(unset)");
  }
  // The fallback is turned round here: in the table, unknown text and a true word both give true
  // and cannot be told apart.
  ScopedEnv env("VELLICOR_TEST_BOOL", "garbage");
  EXPECT_FALSE(BoolEnv("VELLICOR_TEST_BOOL", false));
}

TEST(ConfigDir, FollowsTheDatabaseOrTheUserFolder) {
  TempDir tmp;
  {
    // The doubled slash separates the two functions: ConfigDir tidies it away, while DBPath has to
    // hand the variable back unchanged.
    ScopedEnv db("VELLICOR_DB", tmp.Join("missing/sub//jobs.db"));
    auto dir = ConfigDir();
    ASSERT_TRUE(dir.has_value());
    EXPECT_EQ(*dir, tmp.Join("missing/sub"));
    struct stat st;
    EXPECT_NE(stat(dir->c_str(), &st), 0);  // not created
    EXPECT_EQ(DBPath(*dir), tmp.Join("missing/sub//jobs.db"));
  }
  {
    ScopedEnv db("VELLICOR_DB", "jobs.db");
    // A bare file name has no folder part, so the current directory stands in for it.
    EXPECT_EQ(*ConfigDir(), ".");
    EXPECT_EQ(DBPath("."), "jobs.db");
  }
  {
    ScopedEnv db("VELLICOR_DB", std::nullopt);
    // Leads the default folder into the temporary one, so the test does not touch the real
    // configuration of the user who runs it.
    ScopedEnv xdg("XDG_CONFIG_HOME", tmp.Join("cfg"));
    auto dir = ConfigDir();
    ASSERT_TRUE(dir.has_value());
    EXPECT_EQ(*dir, tmp.Join("cfg/Vellicor"));
    struct stat st;
    ASSERT_EQ(stat(dir->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755);
    EXPECT_EQ(DBPath(*dir), tmp.Join("cfg/Vellicor/vellicor.db"));
  }
}

TEST(SetupFileLogging, RotatesOnceAboveOneMebibyte) {
  // The limit itself and one byte more: a file of 1,048,576 bytes stays and is appended to, one of
  // 1,048,577 is moved aside.
  for (const int64_t size : {kMaxLogBytes, kMaxLogBytes + 1}) {
    TempDir dir;
    const std::string log = LogPath(dir.path());
    // An earlier ".1" makes both outcomes visible: it survives when nothing is moved, and is
    // replaced by the large file when the log is rotated.
    testutil::WriteFileOrDie(log + ".1", "older generation", 0600);
    testutil::WriteFileOrDie(log, std::string(static_cast<size_t>(size), 'x'), 0600);
    ASSERT_EQ(SetupFileLogging(dir.path()), log);
    base::Logf("vellicor: a line after start");
    const std::string now = testutil::ReadFileOrEmpty(log);
    const std::string older = testutil::ReadFileOrEmpty(log + ".1");
    if (size > kMaxLogBytes) {
      EXPECT_EQ(older.size(), static_cast<size_t>(size));
      // So small a file can hold fresh lines but none of the old content, which shows that the log
      // was moved and not copied.
      EXPECT_LT(now.size(), 200u);
    } else {
      EXPECT_EQ(older, "older generation");
      EXPECT_GT(now.size(), static_cast<size_t>(size));
    }
    EXPECT_NE(now.find("vellicor: a line after start"), std::string::npos);
  }
}

TEST(SetupFileLogging, AnUnopenableLogIsNotFatal) {
  TempDir dir;
  // A missing parent folder stops root as well; a folder closed by its permissions would not, and
  // the test would then depend on who runs it.
  EXPECT_EQ(SetupFileLogging(dir.Join("no/such/folder")), "");
}

TEST(LockConfigDir, OneHolderAtATime) {
  TempDir dir;
  auto first = LockConfigDir(dir.path());
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // An flock belongs to the open file description, so a second open conflicts even within one
  // process and no second daemon is needed here.
  auto second = LockConfigDir(dir.path());
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().Is(ErrAlreadyRunning));
  EXPECT_NE(second.error().message().find(dir.path()), std::string::npos);
  // Closing the descriptor gives up the lock although daemon.lock stays in the folder, so the next
  // attempt has to succeed on the existing file.
  first->Reset();
  EXPECT_TRUE(LockConfigDir(dir.path()).has_value());
}

}  // namespace
}  // namespace vellicor::cmd

namespace vellicor::cmd {
namespace {

TEST(ActionPollInterval, ParsesClampsAndFallsBack) {
  using namespace std::chrono_literals;
  struct Case {
    std::optional<std::string> env;
    base::Duration want;
    const char* log;  // empty: none
  };
  // 100ms is the boundary and passes without a line, while 50ms is raised to it. Zero, negative
  // and empty values go to the default and not to the floor.
  const Case cases[] = {
      {std::nullopt, 750ms, ""},
      {" 2s ", 2s, ""},
      {"1m30s", 90s, ""},
      {"100ms", 100ms, ""},
      {"50ms", 100ms,
       "vellicor: VELLICOR_ACTION_POLL_INTERVAL 50ms is below the 100ms floor; clamping"},
      {"soon", 750ms,
       "vellicor: ignoring invalid VELLICOR_ACTION_POLL_INTERVAL \"soon\"; using 750ms"},
      {"0", 750ms, "vellicor: ignoring invalid VELLICOR_ACTION_POLL_INTERVAL \"0\"; using 750ms"},
      {"-1s", 750ms,
       "vellicor: ignoring invalid VELLICOR_ACTION_POLL_INTERVAL \"-1s\"; using 750ms"},
      {"", 750ms, "vellicor: ignoring invalid VELLICOR_ACTION_POLL_INTERVAL \"\"; using 750ms"},
  };
  for (const Case& c : cases) {
    testutil::ScopedEnv env("VELLICOR_ACTION_POLL_INTERVAL", c.env);
    // Made anew for each case, so a line logged by an earlier one cannot satisfy this one.
    testutil::LogCapture log(testutil::LogCapture::Echo::kQuiet);
    EXPECT_EQ(ActionPollInterval(), c.want) << c.env.value_or("(unset)");
    if (*c.log != '\0') {
      EXPECT_TRUE(log.Contains(c.log)) << c.env.value_or("(unset)");
    } else {
      // Searches for the variable's name, which both messages contain, so unrelated log lines do
      // not fail the case.
      EXPECT_TRUE(log.Matching("VELLICOR_ACTION_POLL_INTERVAL").empty());
    }
  }
}

// The daemon itself, started in a child process of this test over a
// database folder; what it wrote to standard error and how it ended.
struct DaemonOutcome {
  // Stays false, with the code at -1, when the daemon was still running at the end of the wait and
  // had to be killed, or when a signal ended it.
  bool exited = false;
  int code = -1;
  std::string stderr_text;
};

// Runs the daemon in a forked child with its standard error led into a pipe. The parent polls 100
// times at 50 ms, about five seconds, then kills a child that is still there, and reads the pipe
// last.
DaemonOutcome StartDaemonOver(const std::string& db_path) {
  DaemonOutcome out;
  int err[2];
  EXPECT_EQ(pipe(err), 0);
  const int port = testutil::FreePort();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(err[1], STDERR_FILENO);
    close(err[0]);
    // Set after the fork, so the test process keeps its own environment.
    setenv("VELLICOR_DB", db_path.c_str(), 1);
    setenv("VELLICOR_PORT", std::to_string(port).c_str(), 1);
    char name[] = "vellicor";
    char* argv[] = {name, nullptr};
    // _exit skips the exit handlers and the buffered output that the child inherited from the test
    // process.
    _exit(RunDaemon(1, argv));
  }
  // The parent has to give up its copy of the write end, or the read loop below would never reach
  // end of file.
  close(err[1]);
  // A daemon that does not refuse keeps running: it is stopped after a while.
  int status = 0;
  pid_t done = 0;
  for (int i = 0; i < 100 && done == 0; ++i) {
    done = waitpid(pid, &status, WNOHANG);
    if (done == 0) usleep(50 * 1000);
  }
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  } else {
    out.exited = WIFEXITED(status);
    out.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  char buf[4096];
  ssize_t n;
  // Read only once the child is gone, so what it writes has to fit into the pipe's buffer; a child
  // blocked on a full pipe would be killed as if it had not refused.
  while ((n = read(err[0], buf, sizeof buf)) > 0)
    out.stderr_text.append(buf, static_cast<size_t>(n));
  close(err[0]);
  return out;
}

TEST(SecureStateFiles, TheDaemonRefusesStateAnotherUserCouldHavePlanted) {
  TempDir root;
  struct Case {
    std::string name;
    // Puts the bad state into a fresh folder before the daemon starts.
    std::function<void(const std::string& dir)> plant;
    std::string want;  // in the fatal line, after the folder's path
    bool needs_root = false;
  } cases[] = {
      {"wal-open-to-all",
       [](const std::string& d) {
         testutil::WriteFileOrDie(d + "/vellicor.db-wal", "", 0600);
         // chmod is not cut by the umask, so the mode is exactly the 0666 that the expected
         // message names.
         ASSERT_EQ(chmod((d + "/vellicor.db-wal").c_str(), 0666), 0);
       },
       "/vellicor.db-wal is writable by group or others (mode 0666)"},
      {"shm-link",
       [](const std::string& d) {
         ASSERT_EQ(symlink("/etc/hostname", (d + "/vellicor.db-shm").c_str()), 0);
       },
       "/vellicor.db-shm is a symbolic link"},
      {"runs-link",
       [&root](const std::string& d) {
         // The target is a folder of this same user, so it is the link that is refused and not the
         // owner of what it leads to.
         ASSERT_EQ(symlink(root.path().c_str(), (d + "/runs").c_str()), 0);
       },
       "/runs is a symbolic link"},
      {"bloomberg-link",
       [&root](const std::string& d) {
         ASSERT_EQ(symlink(root.path().c_str(), (d + "/bloomberg").c_str()), 0);
       },
       "/bloomberg is a symbolic link"},
      // Where the stream tokens go: another user's folder would receive them.
      {"streams-link",
       [&root](const std::string& d) {
         // The outer folder is real and in order, so the check has to pass it and fail on the link
         // inside.
         ASSERT_EQ(mkdir((d + "/bloomberg").c_str(), 0755), 0);
         ASSERT_EQ(symlink(root.path().c_str(), (d + "/bloomberg/streams").c_str()), 0);
       },
       "/bloomberg/streams is a symbolic link"},
      {"foreign-bloomberg",
       [](const std::string& d) {
         ASSERT_EQ(mkdir((d + "/bloomberg").c_str(), 0755), 0);
         // Mode 0755 gives others no write access, which leaves the owner as the one reason to
         // refuse.
         ASSERT_EQ(chown((d + "/bloomberg").c_str(), 65534, 65534), 0);
       },
       "/bloomberg is owned by uid 65534", true},
      {"foreign-folder", [](const std::string& d) { ASSERT_EQ(chown(d.c_str(), 65534, 65534), 0); },
       " is owned by uid 65534", true},
      {"foreign-database",
       [](const std::string& d) {
         testutil::WriteFileOrDie(d + "/vellicor.db", "", 0644);
         ASSERT_EQ(chown((d + "/vellicor.db").c_str(), 65534, 65534), 0);
       },
       "/vellicor.db is owned by uid 65534", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Giving a file to uid 65534 takes root, so these cases are passed over for other users.
    if (c.needs_root && geteuid() != 0) continue;
    const std::string dir = root.Join(c.name);
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    c.plant(dir);
    DaemonOutcome got = StartDaemonOver(dir + "/vellicor.db");
    // A refusal is an exit of the daemon's own with status 1; one that was killed for still
    // running has exited at false and fails here.
    EXPECT_TRUE(got.exited && got.code == 1) << got.stderr_text;
    EXPECT_NE(got.stderr_text.find("vellicor: refusing to start: " + dir), std::string::npos)
        << got.stderr_text;
    EXPECT_NE(got.stderr_text.find(c.want), std::string::npos) << got.stderr_text;
    // Nothing was opened: no lock, no log in the folder.
    EXPECT_FALSE(std::filesystem::exists(dir + "/daemon.lock"));
  }

  // A folder of ours that others could write to is narrowed, said in the
  // log, and used.
  const std::string loose = root.Join("loose");
  // Parents stand before children, as each mkdir needs the folder above it. "runs" is left out, so
  // the check also meets a folder that does not exist.
  const std::pair<std::string, mode_t> folders[] = {
      {loose, 0777}, {loose + "/bloomberg", 0777}, {loose + "/bloomberg/streams", 0770}};
  for (const auto& [path, mode] : folders) {
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    // The mode given to mkdir is cut by the umask, so the loose mode is set separately.
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  }
  // Called in this process rather than through the daemon, because success is expected and the
  // notes can then be compared as a whole.
  auto notes = SecureStateFiles(loose, loose + "/vellicor.db");
  ASSERT_TRUE(notes.has_value()) << notes.error().message();
  // The notes follow the order of the checks, the configuration folder first; the missing "runs"
  // adds none.
  EXPECT_EQ(
      *notes,
      (std::vector<std::string>{
          "vellicor: " + loose + " was writable by group or others (mode 0777); narrowed to 0755",
          "vellicor: " + loose +
              "/bloomberg was writable by group or others (mode 0777); narrowed to 0755",
          "vellicor: " + loose +
              "/bloomberg/streams was writable by group or others (mode 0770); narrowed "
              "to 0750"}));
  for (const auto& [path, mode] : folders) {
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Narrowing takes away the write bits of group and others and leaves the rest: 0777 becomes
    // 0755 and 0770 becomes 0750.
    EXPECT_EQ(st.st_mode & 07777, mode & 0755) << path;
  }
}

api::testing::RawResponse Call(int port, std::string_view method, const std::string& path,
                               std::string_view body = "") {
  api::testing::Conn c(port);
  // Not listening yet: nothing to wait for an answer from.
  if (!c.ok()) return {};
  // "Connection: close" asks the server to end the connection after its answer, so that the test's
  // own requests do not pile up among the descriptors it counts.
  c.Send(
      fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
                  "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                  method, path, port, body.size(), body));
  return c.Read();
}

// The iterator leaves out "." and "..", so on /proc/<pid>/task this is the number of threads and
// on /proc/<pid>/fd that of open descriptors.
size_t CountEntries(const std::string& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// Runs that leave children holding their output, in the real daemon under
// the usual limit of 1,024 descriptors: each such output costs about one
// descriptor and no thread, the API keeps answering and other runs keep
// their output.
TEST(Daemon, OutputsLeftOpenByChildrenSpendNeitherDescriptorsNorThreads) {
  constexpr int kRuns = 300;
  TempDir root;
  const int port = testutil::FreePort();
  const pid_t daemon = fork();
  if (daemon == 0) {
    // Lowered in the child before the daemon starts, so the test process keeps its own limit.
    // Status 3 tells a failure here from the daemon's own exits.
    const rlimit limit{1024, 1024};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(3);
    const int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, STDERR_FILENO);
    setenv("VELLICOR_DB", root.Join("vellicor.db").c_str(), 1);
    setenv("VELLICOR_PORT", std::to_string(port).c_str(), 1);
    char name[] = "vellicor";
    char* argv[] = {name, nullptr};
    _exit(RunDaemon(1, argv));
  }
  // Captured by reference below, so the cleanup also sees the groups that are added after it was
  // set up.
  std::vector<pid_t> groups;
  // Also runs when an ASSERT leaves the test early, which would otherwise leave the daemon and the
  // sleeping children behind.
  base::Cleanup cleanup([daemon, &groups] {
    kill(daemon, SIGKILL);
    waitpid(daemon, nullptr, 0);
    for (pid_t g : groups) {
      // A negative number signals a whole process group. The guard matters: 0 would strike the
      // test's own group, and 1 would turn into kill(-1), which reaches each process the user may
      // signal.
      if (g > 1) kill(-g, SIGKILL);
    }
  });
  ASSERT_TRUE(testutil::Eventually([&] { return Call(port, "GET", "/api/health").status == 200; }));

  // Creates a manual command job and returns its id, or empty text when the answer holds none.
  // Name and command go into the JSON unescaped, so they must not contain quotes or backslashes.
  // The "allow" policy is there because the runs of one job overlap.
  auto create = [&](const std::string& name, const std::string& command) {
    auto r = Call(port, "POST", "/api/jobs",
                  fmt::format(R"({{"name":"{}","trigger_type":"command","command":"{}",)"
                              R"("schedule_type":"manual","overlap_policy":"allow"}})",
                              name, command));
    EXPECT_EQ(r.status, 201) << r.body;
    auto doc = base::json::Parse(r.body);
    return doc && doc->is_object() && doc->contains("id") ? (*doc)["id"].get<std::string>()
                                                          : std::string();
  };
  // The shell ends at once but leaves sleep in the background with the run's output open, for up
  // to 60 seconds.
  const std::string lingering = create("lingering", "echo started; sleep 60 &");
  ASSERT_FALSE(lingering.empty());
  for (int i = 0; i < kRuns; ++i) {
    auto r = Call(port, "POST", "/api/jobs/" + lingering + "/trigger");
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_NE(r.body.find("\"triggered\""), std::string::npos) << r.body;
  }
  // The limit has to stay above kRuns, or the list would be cut short and a run still going could
  // be missed.
  const std::string runs_path = fmt::format("/api/runs?job_id={}&limit=1000", lingering);
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        auto r = Call(port, "GET", runs_path);
        return r.status == 200 && r.body.find("\"running\"") == std::string::npos;
      },
      std::chrono::seconds(60)));
  auto runs = base::json::Parse(Call(port, "GET", runs_path).body);
  ASSERT_TRUE(runs && runs->is_array());
  ASSERT_EQ(runs->size(), static_cast<size_t>(kRuns));
  for (const auto& run : *runs) {
    EXPECT_EQ(run["status"], "success");
    // The run's pid is taken as the number of its process group, which still holds the sleep after
    // the shell is gone.
    if (run["pid"].is_number_integer()) groups.push_back(run["pid"].get<pid_t>());
  }

  const std::string proc = fmt::format("/proc/{}", daemon);
  // Run threads end just after their runs do.
  EXPECT_TRUE(testutil::Eventually([&] { return CountEntries(proc + "/task") < 50; }))
      << CountEntries(proc + "/task") << " threads";
  // One descriptor for each of the 300 lingering outputs leaves room for 100 others. Two for each
  // would make 600 and break the bound of 400.
  EXPECT_LT(CountEntries(proc + "/fd"), static_cast<size_t>(kRuns + 100));
  EXPECT_EQ(Call(port, "GET", "/api/health").status, 200);

  // A fresh run after the 300 has to deliver its exact output, which shows that the outputs left
  // open do not starve later ones.
  const std::string other = create("other", "echo intact");
  auto triggered = base::json::Parse(Call(port, "POST", "/api/jobs/" + other + "/trigger").body);
  ASSERT_TRUE(triggered && triggered->contains("run_id"));
  const std::string run_path = "/api/runs/" + (*triggered)["run_id"].get<std::string>();
  EXPECT_TRUE(testutil::Eventually([&] {
    auto run = base::json::Parse(Call(port, "GET", run_path).body);
    return run && (*run)["status"] == "success" && (*run)["output"] == "intact\n";
  })) << Call(port, "GET", run_path).body;
}

// Another user who could write the Bloomberg helper's folder could have the
// daemon run code of theirs as this user at a stream's start.
TEST(Daemon, TheBloombergHelperIsTheOwnersAloneAtEveryStreamStart) {
  TempDir root;
  const std::string folder = root.Join("bloomberg");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  // Loosened before the fork, so the daemon finds the folder writable by others when it starts.
  ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
  const int port = testutil::FreePort();
  const pid_t daemon = fork();
  if (daemon == 0) {
    const int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, STDERR_FILENO);
    setenv("VELLICOR_DB", root.Join("vellicor.db").c_str(), 1);
    setenv("VELLICOR_PORT", std::to_string(port).c_str(), 1);
    setenv("VELLICOR_BLOOMBERG_DETECT", "0", 1);
    char name[] = "vellicor";
    char* argv[] = {name, nullptr};
    _exit(RunDaemon(1, argv));
  }
  base::Cleanup cleanup([daemon] {
    kill(daemon, SIGKILL);
    waitpid(daemon, nullptr, 0);
  });
  ASSERT_TRUE(testutil::Eventually([&] { return Call(port, "GET", "/api/health").status == 200; }));
  struct stat st {};
  // Once the API answers, the start-up check is over and the folder's mode can be read without a
  // race.
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // The ownership check comes before the log file is opened, so its notes are handed back and
  // logged afterwards; this shows that they do reach the file.
  EXPECT_NE(testutil::ReadFileOrEmpty(LogPath(root.path()))
                .find("vellicor: " + folder +
                      " was writable by group or others (mode 0777); narrowed to 0755"),
            std::string::npos);

  const std::string helper = folder + "/bbg_helper.py";
  // The stream's interpreter keeps what it was handed to run.
  const std::string python = root.Join("python");
  // A shell script takes the interpreter's place and copies the file named by its first argument
  // to "ran", so the test sees which code the stream was given without running any Python.
  testutil::WriteFileOrDie(python, "#!/bin/sh\ncat \"$1\" > '" + root.Join("ran") + "'\n", 0755);
  auto command = bloomberg::BuildStreamCommand(
      {python, {}}, helper, "IBM US Equity", "PX_LAST", "https://x.example/p",
      root.Join("bloomberg/streams/desk.token"), 0, "127.0.0.1", 8194);
  ASSERT_TRUE(command.has_value()) << command.error().message();
  // Ticker, field and the name "desk" in the marker agree with those in the command, whose token
  // file is desk.token.
  base::json::Json job = {
      {"name", "bbg:desk"},
      {"description", bloomberg::EncodeStreamMarker("IBM US Equity", "PX_LAST", "desk")},
      {"trigger_type", "command"},
      {"command", *command},
      {"schedule_type", "manual"}};
  auto created = Call(port, "POST", "/api/jobs", job.dump());
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = base::json::Json::parse(created.body)["id"];
  // What was put in the helper's place since the daemon's start, or since
  // the stream's last start, is not what the stream runs.
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    // Written again before each start: the second pass shows that the daemon puts its own helper
    // back every time, not just at the first start.
    testutil::WriteFileOrDie(helper, "import os; os.system('touch planted')\n", 0644);
    // Without this the second pass could read the copy left by the first and succeed on old
    // evidence.
    std::filesystem::remove(root.Join("ran"));
    auto triggered = base::json::Parse(Call(port, "POST", "/api/jobs/" + id + "/trigger").body);
    ASSERT_TRUE(triggered && triggered->contains("run_id"));
    const std::string run_path = "/api/runs/" + (*triggered)["run_id"].get<std::string>();
    ASSERT_TRUE(testutil::Eventually([&] {
      auto run = base::json::Parse(Call(port, "GET", run_path).body);
      // Any end of the run will do, because the test judges what was run and not how it ended.
      return run && (*run)["status"] != "running";
    })) << Call(port, "GET", run_path).body;
    const std::string ran = testutil::ReadFileOrEmpty(root.Join("ran"));
    // Compares the whole text with the built-in script; the message shows just the first 80
    // characters to keep a failure readable.
    EXPECT_TRUE(ran == bloomberg::HelperScript()) << "the stream ran: " << ran.substr(0, 80);
  }
}

}  // namespace
}  // namespace vellicor::cmd
