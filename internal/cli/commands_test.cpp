/*
 * Runs command lines through Dispatch against a fake daemon with canned replies, then checks the
 * printed text, the error flag and, where it matters, the requests the daemon received. A
 * TestSession ties these together: ServeJobs and On set the answers, s() is the session given to
 * the commands, and Take hands over the output gathered since the last Take. The error flag is
 * separate from the output and stays set until clear_error. Helpers without a session, such as
 * SplitEditArgs and BuildFingerprintOf, are called directly.
 */
#include "internal/cli/commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "internal/cli/session_testutil.h"
#include "internal/cli/text.h"
#include "internal/testutil/testutil.h"

namespace vellicor::cli {
namespace {

using fakebackend::JSONReply;
using testing::Boxed;
using testing::Job;
using testing::TestSession;

// The daemon's answer to a trigger request. An empty run_id leaves the member out, so
// Trigger("queued") gives {"status":"queued"}. The words are pasted in without JSON escaping, so
// they must hold no quote or backslash.
std::string Trigger(std::string status, std::string run_id = "") {
  std::string body = R"({"status":")" + status + "\"";
  if (!run_id.empty()) body += R"(,"run_id":")" + run_id + "\"";
  return body + "}";
}

// A run with a fixed start, which the tables print as "12-02 15:39" under the fixture's UTC zone.
// Exit code and finish time stay unset; the tables show a dash for them until a test fills them
// in.
apidto::RunDTO MakeRun(std::string id, std::string job_id, std::string status) {
  apidto::RunDTO r;
  r.ID = std::move(id);
  r.JobID = std::move(job_id);
  r.Status = std::move(status);
  r.StartedAt = base::Time::FromCivilUTC(2026, 12, 2, 15, 39, 0);
  r.TriggeredBy = "api";
  return r;
}

class CommandTest : public ::testing::Test {
 protected:
  // The members exist before SetUp runs, so TZ is already UTC here; tzset makes the C library take
  // it up. Otherwise the expected times would depend on the machine's zone.
  void SetUp() override { tzset(); }
  // Declared before t_, so the zone is set before the session is built and stays set until the
  // session is gone.
  testutil::ScopedEnv tz_{"TZ", "UTC"};
  // googletest builds a new fixture for each test, so routes, recorded requests and the error flag
  // never carry over from one test to the next.
  TestSession t_;
};

TEST_F(CommandTest, DispatchWordsAndQuit) {
  // A blank line is not an error: it prints nothing and the caller goes on.
  EXPECT_TRUE(Dispatch(t_.s(), "   "));
  EXPECT_EQ(t_.Take(), "");
  // The command word is compared without regard to case, blanks before it are dropped, and words
  // after it do not stop a quit.
  for (const char* quit : {"/q", "/quit", "/EXIT", "  /Quit now"}) {
    EXPECT_FALSE(Dispatch(t_.s(), quit)) << quit;
  }
  // The slash is required: "jobs" is unknown although /jobs exists. The result is still true,
  // since a failed command must not end the session.
  EXPECT_TRUE(Dispatch(t_.s(), "jobs"));
  EXPECT_EQ(t_.Take(), "Unknown command: jobs  (type /help)\n");
  EXPECT_TRUE(t_.s().out.had_error());
  t_.ServeJobs({});
  EXPECT_TRUE(Dispatch(t_.s(), "/JOBS"));
  EXPECT_EQ(t_.Take(), "No jobs defined.\n");
  // Pins the size of the table. A command added or removed changes this count, and may also move
  // the row index checked in HelpTableAndDetail.
  EXPECT_EQ(Commands().size(), 23u);
}

TEST_F(CommandTest, UsageErrorsSendNothing) {
  struct Case {
    const char* line;
    const char* want;
  };
  // A known subcommand short of words prints its own usage, while an unknown one such as purge
  // gets the general /runs line. Field names of /edit must match in exact case: Name is refused
  // though name is in the list.
  const Case cases[] = {
      {"/run", "Usage: /run <job-name>\n"},
      {"/kill", "Usage: /kill <job-name>\n"},
      {"/enable", "Usage: /enable <job-name>\n"},
      {"/disable", "Usage: /disable <job-name>\n"},
      {"/edit", "Usage: /edit <job-name> <field> <value>  (or /edit help for field list)\n"},
      {"/edit backup command",
       "Usage: /edit <job-name> <field> <value>  (or /edit help for field list)\n"},
      {"/runs rm", "Usage: /runs rm <run-id>\n"},
      {"/runs resolve", "Usage: /runs resolve <run-id> [interrupted|failed|killed|stopped]\n"},
      {"/runs purge", "Usage: /runs [ls [n] | resolve <id> [status] | rm <id>]\n"},
      {"/connect host x", "Invalid port: x\n"},
      {"/edit backup Name x",
       "Unknown field \"Name\". Known fields: command, description, http_method, http_url, name, "
       "overlap_policy, run_on_startup, schedule_config, schedule_type, secrets_org_slug, "
       "windowed\n"},
  };
  for (const Case& tc : cases) {
    // The flag is sticky: without this, the error of the first case would make the had_error check
    // pass for all later ones.
    t_.s().out.clear_error();
    Dispatch(t_.s(), tc.line);
    EXPECT_EQ(t_.Take(), tc.want) << tc.line;
    EXPECT_TRUE(t_.s().out.had_error()) << tc.line;
  }
  // Words are checked before the job is looked up, so even /run and /edit leave the daemon alone
  // when the line is malformed.
  EXPECT_EQ(t_.daemon().RequestCount(), 0u);
  EXPECT_EQ(t_.s().api.host(), "127.0.0.1");  // the bad /connect kept the target
}

TEST_F(CommandTest, NotSupportedIsOnlyAWarning) {
  // Neither command looks at its arguments once it is marked unsupported. The message uses the
  // lower-case name, so /Personality is reported as /personality.
  Dispatch(t_.s(), "/export jobs.json");
  Dispatch(t_.s(), "/Personality list");
  EXPECT_EQ(t_.Take(),
            "/export is not yet supported by this daemon.\n"
            "/personality is not yet supported by this daemon.\n");
  EXPECT_FALSE(t_.s().out.had_error());
}

TEST_F(CommandTest, JobResolution) {
  struct Case {
    std::vector<apidto::JobDTO> jobs;
    const char* line;
    const char* triggered;  // id of the job triggered, or nullptr
    const char* printed;
    bool error;
  };
  // An equal name wins over names that merely contain the fragment: "backup" picks Backup (j2)
  // although backup-db comes first. Without an equal name, two containing ones are ambiguous,
  // which is only a warning. Words are joined with single spaces, so "nightly   backup" finds
  // "nightly backup" instead of stopping at the job called "nightly".
  const Case cases[] = {
      {{Job("j1", "backup-db"), Job("j2", "Backup")},
       "/run backup",
       "j2",
       "Triggered: Backup  run_id=r1\n",
       false},
      {{Job("j1", "backup-db"), Job("j2", "backup-logs")},
       "/run backup",
       nullptr,
       "Ambiguous: backup-db, backup-logs\n",
       false},
      {{Job("j1", "backup-db"), Job("j2", "sync")},
       "/run DB",
       "j1",
       "Triggered: backup-db  run_id=r1\n",
       false},
      {{Job("j1", "nightly backup"), Job("j2", "nightly")},
       "/run nightly   backup",
       "j1",
       "Triggered: nightly backup  run_id=r1\n",
       false},
      {{Job("j1", "sync")}, "/run Nope", nullptr, "No job matching: Nope\n", true},
  };
  for (const Case& tc : cases) {
    // A session for each case, so that the error flag starts clear and the request list holds this
    // case's requests alone.
    TestSession t;
    t.ServeJobs(tc.jobs);
    for (const auto& j : tc.jobs) {
      // Every job gets a trigger route, not just the expected one, so a wrong choice is answered
      // normally and shows up as a wrong path below.
      t.daemon().On("POST", "/api/jobs/" + j.ID + "/trigger",
                    JSONReply(200, Trigger("triggered", "r1")));
    }
    Dispatch(t.s(), tc.line);
    EXPECT_EQ(t.Take(), tc.printed) << tc.line;
    EXPECT_EQ(t.s().out.had_error(), tc.error) << tc.line;
    const auto reqs = t.daemon().Requests();
    if (tc.triggered) {
      // Request 0 fetches the job list and request 1 triggers. The size is asserted because the
      // next line indexes the list.
      ASSERT_EQ(reqs.size(), 2u);
      EXPECT_EQ(reqs[1].path, std::string("/api/jobs/") + tc.triggered + "/trigger");
    } else {
      // A name that resolves to no single job costs the lookup and nothing more.
      EXPECT_EQ(reqs.size(), 1u) << tc.line;
    }
  }
}

TEST_F(CommandTest, RunOutcomes) {
  struct Case {
    std::string answer;
    const char* printed;
  };
  // A run id is printed only when the answer has one, and a status the client does not know, such
  // as deferred, is shown as it came.
  const Case cases[] = {
      {Trigger("triggered", "run-7"), "Triggered: backup  run_id=run-7\n"},
      {Trigger("queued"), "Queued: backup\n"},
      // The daemon's reason is shown, whatever it is.
      {R"({"status":"skipped","message":"Job was running and overlap_policy prevented a new run"})",
       "Skipped: backup (Job was running and overlap_policy prevented a new run)\n"},
      {R"({"status":"skipped","message":"Job has an orphaned run; resolve it first"})",
       "Skipped: backup (Job has an orphaned run; resolve it first)\n"},
      {Trigger("deferred"), "deferred: backup\n"},
  };
  t_.ServeJobs({Job("j1", "backup")});
  for (const Case& tc : cases) {
    // Setting the same route again replaces its answer, while the job list served above stays in
    // place.
    t_.daemon().On("POST", "/api/jobs/j1/trigger", JSONReply(200, tc.answer));
    Dispatch(t_.s(), "/run backup");
    EXPECT_EQ(t_.Take(), tc.printed);
  }
  // The flag is not cleared inside the loop, so this covers every case: a queued, skipped or
  // unknown outcome is not an error.
  EXPECT_FALSE(t_.s().out.had_error());
}

TEST_F(CommandTest, EnableDisableKill) {
  apidto::JobDTO off = Job("j1", "backup");
  off.Enabled = false;
  t_.ServeJobs({Job("j1", "backup")});
  t_.daemon().On("POST", "/api/jobs/j1/enable",
                 JSONReply(200, apidto::ToJSON(Job("j1", "backup"))));
  t_.daemon().On("POST", "/api/jobs/j1/disable", JSONReply(200, apidto::ToJSON(off)));
  t_.daemon().On("POST", "/api/jobs/j1/kill", JSONReply(200, R"({"status":"killed"})"));
  // The fragment "back" is enough, as a single job name contains it; the output shows the full
  // name.
  Dispatch(t_.s(), "/enable back");
  Dispatch(t_.s(), "/disable back");
  Dispatch(t_.s(), "/kill back");
  EXPECT_EQ(t_.Take(), "Enabled: backup\nDisabled: backup\nKilled: backup\n");
  // An HTTP failure prints the status code and the raw body; the detail member is not picked out
  // of it.
  t_.daemon().On("POST", "/api/jobs/j1/kill",
                 JSONReply(409, R"({"detail":"job is not currently running"})"));
  Dispatch(t_.s(), "/kill backup");
  EXPECT_EQ(t_.Take(), "API error 409: {\"detail\":\"job is not currently running\"}\n");
}

// A stop can take the job's grace period: /kill waits longer than the 5 s of
// other requests, which would report a timeout while the kill goes on.
TEST_F(CommandTest, KillWaitsBeyondTheOrdinaryDeadline) {
  // Replies take 600 ms, well past this 100 ms limit, so any request bound by the session's
  // ordinary timeout must fail. /kill succeeds only because it sets its own, longer wait.
  t_.s().api.set_timeout(std::chrono::milliseconds(100));
  t_.ServeJobs({Job("j1", "backup")});
  fakebackend::Reply slow = JSONReply(200, R"({"status":"killed"})");
  slow.delay = std::chrono::milliseconds(600);
  t_.daemon().On("POST", "/api/jobs/j1/kill", slow);
  // The lambda is called on the spot and On gets the finished reply. The delay equals that of the
  // kill, so only the command makes the difference.
  t_.daemon().On("POST", "/api/jobs/j1/trigger", [&] {
    fakebackend::Reply r = JSONReply(200, Trigger("triggered", "r1"));
    r.delay = std::chrono::milliseconds(600);
    return r;
  }());
  Dispatch(t_.s(), "/run backup");
  EXPECT_EQ(t_.Take(), "Request timed out.\n");
  Dispatch(t_.s(), "/kill backup");
  EXPECT_EQ(t_.Take(), "Killed: backup\n");
}

TEST_F(CommandTest, JobsTable) {
  // One character more than the 40 columns of the name: it is cut to 39 and the ellipsis takes the
  // last column.
  apidto::JobDTO a = Job("j1", std::string(41, 'n'));
  a.ScheduleType = "cron";
  a.RunOnStartup = true;
  // The escape byte must come out as "?"; printed raw, a job name could clear the user's screen.
  apidto::JobDTO b = Job("j2", "evil\x1b[2J");
  b.Enabled = false;
  // Empty texts are shown as a dash, so the columns never look broken.
  b.ScheduleType = "";
  b.OverlapPolicy = "";
  t_.ServeJobs({a, b});
  CmdJobs(t_.s());
  EXPECT_EQ(
      t_.Take(),
      Boxed(
          "Jobs (2)",
          {"Name                                     Enabled Schedule Startup Windowed Overlap ",
           std::string(39, 'n') + "… yes     cron     yes     no       skip    ",
           "evil?[2J                                 no      —        no      no       —       "}));
}

TEST_F(CommandTest, HistoryAndRuns) {
  apidto::RunDTO a = MakeRun("r1", "j1", "success");
  a.ExitCode = 0;
  a.FinishedAt = base::Time::FromCivilUTC(2026, 12, 2, 15, 40, 0);
  // This job id is not in the served list, so the tables fall back to the id itself, cut to eight
  // columns: seven characters and the ellipsis.
  apidto::RunDTO b = MakeRun("r2", "0123456789abcdef", "failed");
  b.TriggeredBy = "";
  t_.ServeJobs({Job("j1", "backup")});
  t_.daemon().On("GET", "/api/runs",
                 JSONReply(200, apidto::ToJSON(std::vector<apidto::RunDTO>{a, b})));
  // "abc" is not a number, so the default of 20 applies rather than an error.
  Dispatch(t_.s(), "/history abc");
  EXPECT_EQ(t_.Take(), Boxed("Last 2 runs", {"Started     Job      Status  Exit Triggered ",
                                             "12-02 15:39 backup   success 0    api       ",
                                             "12-02 15:39 0123456… failed  —    —         "}));
  Dispatch(t_.s(), "/runs");
  EXPECT_EQ(t_.Take(), Boxed("Last 2 runs", {"ID Job      Status  Started     Finished    ",
                                             "r1 backup   success 12-02 15:39 12-02 15:40 ",
                                             "r2 0123456… failed  12-02 15:39 —           "}));
  Dispatch(t_.s(), "/history -5");
  Dispatch(t_.s(), "/runs ls x");
  Dispatch(t_.s(), "/runs LS 3");
  std::vector<std::string> limits;
  // The commands also fetch the job list for the names, so only requests to /api/runs are counted.
  for (const auto& r : t_.daemon().Requests()) {
    if (r.path == "/api/runs") limits.push_back(r.query);
  }
  // /history defaults to 20 and /runs to 30, also when the count is unreadable. A negative count
  // is passed on as it is, and LS is read like ls.
  EXPECT_EQ(limits,
            (std::vector<std::string>{"limit=20", "limit=30", "limit=-5", "limit=30", "limit=3"}));
  t_.daemon().On("GET", "/api/runs", JSONReply(200, "[]"));
  Dispatch(t_.s(), "/history");
  Dispatch(t_.s(), "/runs ls");
  // The output of the three commands before is still in the buffer, so only its end is compared.
  EXPECT_TRUE(t_.Take().ends_with("No run history.\nNo runs.\n"));
}

TEST_F(CommandTest, RunsResolveAndRemove) {
  apidto::RunDTO resolved = MakeRun("r1", "j1", "failed");
  t_.daemon().On("POST", "/api/runs/r1/resolve", JSONReply(200, apidto::ToJSON(resolved)));
  // A 204 answer has no body, so the delete must succeed without any JSON to read.
  fakebackend::Reply no_content;
  no_content.status = 204;
  t_.daemon().On("DELETE", "/api/runs/r1", no_content);
  Dispatch(t_.s(), "/runs resolve r1 failed");
  Dispatch(t_.s(), "/runs rm r1");
  EXPECT_EQ(t_.Take(), "Resolved r1 -> failed  (no process was touched)\nDeleted run r1\n");
  // The status given on the command line is sent as the only member of the body.
  EXPECT_EQ(t_.daemon().Requests()[0].body, R"({"status":"failed"})");
}

TEST_F(CommandTest, StatusWithUpcoming) {
  // The job name is empty here, so the Upcoming table must show the job id "j1" in its place.
  t_.daemon().On("GET", "/api/status", JSONReply(200, R"({"scheduler_running":true,"active_runs":1,
      "upcoming":[{"job_id":"j1","job_name":"","next_run_at":"2026-12-02T15:39:00Z"}]})"));
  // /status asks for the account separately, so it needs this second route.
  t_.daemon().On("GET", "/api/auth", JSONReply(200, R"({"signed_in":false})"));
  Dispatch(t_.s(), "/status");
  EXPECT_EQ(t_.Take(), Boxed("Status", {"scheduler       running", "active runs     1",
                                        "account         not signed in (/login)"}) +
                           Boxed("Upcoming", {"Job Next run    ", "j1  12-02 15:39 "}));
}

TEST_F(CommandTest, ConnectAndVersion) {
  Dispatch(t_.s(), "/connect");
  const std::string port = std::to_string(t_.daemon().port());
  EXPECT_NE(t_.Take().find("│ port            " + port), std::string::npos);
  // Without arguments /connect only shows the current target and does not probe it.
  EXPECT_EQ(t_.daemon().RequestCount(), 0u);

  t_.daemon().On("GET", "/api/status", JSONReply(200, R"({"scheduler_running":true})"));
  // A host alone keeps the port in use, so the fake daemon is still reached through its other
  // name.
  Dispatch(t_.s(), "/connect localhost");
  EXPECT_EQ(t_.Take(),
            "Target set: http://localhost:" + port + "\nReachable -- scheduler running\n");

  // The daemon reports its version without a "v"; /version adds it, so both lines read alike.
  t_.daemon().On("GET", "/api/health", JSONReply(200, R"({"status":"ok","version":"0.3.41"})"));
  Dispatch(t_.s(), "/version");
  std::string out = t_.Take();
  EXPECT_TRUE(out.starts_with("CLI:    v0.3.41  ·  ")) << out;
  EXPECT_TRUE(out.ends_with("Daemon: v0.3.41  ·  localhost:" + port + "\n")) << out;

  // Nothing is expected to listen on port 1, so this connect fails. Its output and error flag are
  // dropped next, so that what follows is due to /version alone.
  Dispatch(t_.s(), "/connect 127.0.0.1 1");
  t_.Take();
  t_.s().out.clear_error();
  Dispatch(t_.s(), "/version");
  out = t_.Take();
  EXPECT_TRUE(out.ends_with("Daemon: not connected  ·  127.0.0.1:1\n")) << out;
  // /version puts "not connected" on its own line in place of the usual message about an
  // unreachable daemon.
  EXPECT_EQ(out.find("Cannot reach"), std::string::npos);
  EXPECT_TRUE(t_.s().out.had_error());  // the failed probe still counts
}

TEST_F(CommandTest, HelpTableAndDetail) {
  // "run" is contained in both /run and /runs, and the table of matches is printed even though it
  // equals one of them.
  Dispatch(t_.s(), "/help run");
  std::string out = t_.Take();
  EXPECT_TRUE(out.starts_with("Commands\n")) << out;
  EXPECT_NE(out.find("│ /run  <name> "), std::string::npos) << out;
  EXPECT_NE(out.find("│ /runs [ls [n]|resolve <id> [status]|rm <id>] "), std::string::npos);
  // With a single match the detail view comes instead of the table; the slash and the case of the
  // argument do not matter.
  Dispatch(t_.s(), "/help /RUNS");
  out = t_.Take();
  EXPECT_TRUE(out.starts_with("/runs\n")) << out;
  EXPECT_NE(out.find("supported       yes"), std::string::npos) << out;
  Dispatch(t_.s(), "/help export");
  EXPECT_NE(t_.Take().find("supported       no"), std::string::npos);
  Dispatch(t_.s(), "/help zzz");
  EXPECT_EQ(t_.Take(), "No commands match.\n");
  Dispatch(t_.s(), "/help");
  out = t_.Take();
  EXPECT_NE(out.find("(not yet supported by this daemon)"), std::string::npos);
  EXPECT_NE(out.find("/quit"), std::string::npos);
  EXPECT_FALSE(t_.s().out.had_error());
  // Blanks and case are ignored, and the result points into the table itself. /quit is the last of
  // the 23 rows.
  EXPECT_EQ(FindCommand(" /Quit "), &Commands()[22]);
  // "/exit" quits through Dispatch but has no row of its own, so lookup does not find it.
  EXPECT_EQ(FindCommand("exit"), nullptr);
}

TEST_F(CommandTest, BuildTexts) {
  EXPECT_EQ(ShortCommitOf("0123456789ab"), "0123456");
  EXPECT_EQ(ShortCommitOf("abc"), "abc");
  // Without a revision the other build values are ignored, the dirty mark included.
  EXPECT_EQ(BuildFingerprintOf("", true, "2026-12-02T15:39:04Z"), "dev build");
  // The time is converted, not just cut: 16:39:04 at +01:00 is 15:39 UTC. In the next check
  // "2026-12" is no full time and is shown unchanged.
  EXPECT_EQ(BuildFingerprintOf("0123456789ab", true, "2026-12-02T16:39:04+01:00"),
            "0123456+dirty  2026-12-02T15:39");
  EXPECT_EQ(BuildFingerprintOf("0123456789ab", false, "2026-12"), "0123456  2026-12");
}

TEST_F(CommandTest, OpenStartsTheOpener) {
  std::vector<std::string> opened;
  // Records the address instead of starting a browser. The vector is captured by reference and
  // must outlive the commands that call this.
  t_.s().open_url = [&opened](const std::string& url) -> base::Status {
    opened.push_back(url);
    return {};
  };
  Dispatch(t_.s(), "/open");
  const std::string url = "http://127.0.0.1:" + std::to_string(t_.daemon().port()) + "/";
  EXPECT_EQ(opened, std::vector<std::string>{url});
  EXPECT_EQ(t_.Take(), "Opening " + url + "\n");
  // When the opener fails, the address is still printed so that the user can open it by hand, and
  // the failure counts as a warning only.
  t_.s().open_url = [](const std::string&) -> base::Status {
    return base::Unexpected(base::Error("spawn xdg-open: No such file or directory"));
  };
  Dispatch(t_.s(), "/open");
  EXPECT_EQ(t_.Take(),
            "Could not open a browser: spawn xdg-open: No such file or directory\n"
            "Opening " +
                url + "\n");
  EXPECT_FALSE(t_.s().out.had_error());
}

TEST(OpenWithXdgOpen, RunsTheProgramFoundInPath) {
  testutil::TempDir bin;
  const std::string record = bin.Join("opened");
  testutil::WriteFileOrDie(bin.Join("xdg-open"),
                           "#!/bin/sh\nprintf '%s' \"$1\" > " + record + ".tmp && mv " + record +
                               ".tmp " + record + "\n",
                           0755);
  // The script's directory comes first, so it wins over an installed opener; the system
  // directories stay because the script needs mv.
  testutil::ScopedEnv path("PATH", bin.path() + ":/usr/bin:/bin");
  ASSERT_TRUE(OpenWithXdgOpen("http://127.0.0.1:7654/").has_value());
  std::string got;
  // The call can return before the script has finished, so the file is polled rather than read
  // once.
  testutil::Eventually(
      [&] {
        got = testutil::ReadFileOrEmpty(record);
        return !got.empty();
      },
      std::chrono::seconds(30));
  EXPECT_EQ(got, "http://127.0.0.1:7654/");

  testutil::TempDir empty;
  // With an empty directory as the whole PATH there is no opener to find, and the call must report
  // that rather than succeed.
  testutil::ScopedEnv no_opener("PATH", empty.path());
  auto missing = OpenWithXdgOpen("http://127.0.0.1:7654/");
  ASSERT_FALSE(missing.has_value());
  EXPECT_FALSE(missing.error().message().empty());
}

TEST_F(CommandTest, ClearWritesNothingToAPipe) {
  Dispatch(t_.s(), "/clear");
  EXPECT_EQ(t_.Take(), "");
}

TEST(EditArgs, Split) {
  struct Case {
    const char* rest;
    bool ok;
    const char* fragment;
    const char* field;
    const char* value;
  };
  // Only the job word may be quoted. The value is the rest of the line, so its inner and trailing
  // blanks survive ("two  spaces  "), but a value of blanks alone counts as missing. An unclosed
  // quote refuses the whole line.
  const Case cases[] = {
      {"backup command /bin/true", true, "backup", "command", "/bin/true"},
      {"\"nightly backup\" command /usr/local/bin/backup --full", true, "nightly backup", "command",
       "/usr/local/bin/backup --full"},
      {" \t'a b'\tdescription   two  spaces  ", true, "a b", "description", "two  spaces  "},
      {"'unclosed command x", false, "", "", ""},
      {"backup", false, "", "", ""},
      {"backup command", false, "", "", ""},
      {"backup command   ", false, "", "", ""},
      {"   ", false, "", "", ""},
  };
  for (const Case& tc : cases) {
    auto a = SplitEditArgs(tc.rest);
    ASSERT_EQ(a.has_value(), tc.ok) << tc.rest;
    // A refused line has no parts to compare, and reading the empty optional would be undefined.
    if (!tc.ok) continue;
    EXPECT_EQ(a->fragment, tc.fragment);
    EXPECT_EQ(a->field, tc.field);
    EXPECT_EQ(a->value, tc.value);
  }
}

TEST_F(CommandTest, EditSendsOneMember) {
  struct Case {
    const char* line;
    const char* body;  // nullptr: nothing sent
    const char* printed;
  };
  // Values are sent with their JSON type: T becomes the boolean true, and the schedule text goes
  // in as an object, not as a string. "yes" is no accepted boolean, so nothing is patched.
  const Case cases[] = {
      {"/edit \"nightly backup\" command /usr/local/bin/backup --full",
       R"({"command":"/usr/local/bin/backup --full"})", "Updated: nightly backup  (command)\n"},
      {"/edit nightly windowed T", R"({"windowed":true})", "Updated: nightly backup  (windowed)\n"},
      {"/edit nightly run_on_startup false", R"({"run_on_startup":false})",
       "Updated: nightly backup  (run_on_startup)\n"},
      {"/edit nightly schedule_config {\"seconds\": 300}", R"({"schedule_config":{"seconds":300}})",
       "Updated: nightly backup  (schedule_config)\n"},
      {"/edit nightly windowed yes", nullptr,
       "Invalid boolean for windowed: yes (use true/false)\n"},
  };
  t_.ServeJobs({Job("j1", "nightly backup")});
  t_.daemon().On("PATCH", "/api/jobs/j1",
                 JSONReply(200, apidto::ToJSON(Job("j1", "nightly backup"))));
  for (const Case& tc : cases) {
    // Requests pile up over the cases, so each is measured from here: a successful edit adds two,
    // the job lookup and the PATCH.
    const size_t before = t_.daemon().RequestCount();
    Dispatch(t_.s(), tc.line);
    EXPECT_EQ(t_.Take(), tc.printed) << tc.line;
    const auto reqs = t_.daemon().Requests();
    if (tc.body) {
      ASSERT_EQ(reqs.size(), before + 2) << tc.line;
      EXPECT_EQ(reqs.back().method, "PATCH");
      EXPECT_EQ(reqs.back().body, tc.body);
    } else {
      EXPECT_EQ(reqs.size(), before + 1) << tc.line;  // only the job lookup
    }
  }
  // The parser's own words follow the prefix, so only the prefix is compared.
  Dispatch(t_.s(), "/edit nightly schedule_config {seconds}");
  const std::string out = t_.Take();
  EXPECT_TRUE(out.starts_with("Invalid JSON for schedule_config: ")) << out;
  // A lone "help" is recognised before the line is split; otherwise it would end in the usage
  // error, having neither field nor value.
  Dispatch(t_.s(), "/edit help");
  EXPECT_TRUE(t_.Take().starts_with("Editable fields\n"));
}

TEST_F(CommandTest, OptionsAndTheme) {
  struct Case {
    const char* line;
    const char* printed;
    bool error;
  };
  // The cases share one set of preferences, so their order matters: accent is saved first and
  // reset later. Keys match without regard to case, a colour needs its "#" and is kept as typed,
  // and a rejected value leaves the saved one alone.
  const Case cases[] = {
      {"/options MAX_MENU_ITEMS 7", "Saved max_menu_items = 7.\n", false},
      {"/options default_host my  host", "Saved default_host = my host.\n", false},
      {"/options default_port 0", "Invalid port: 0\n", true},
      {"/options colour",
       "Unknown option: colour  (known: max_menu_items, default_host, default_port)\n", true},
      {"/theme Accent #ABCDEF", "Saved accent = #ABCDEF.\n", false},
      {"/theme accent abcdef", "Invalid color: abcdef  (want #rrggbb, e.g. #f59e0b)\n", true},
      {"/theme glow",
       "Unknown theme token: glow  (known: border, accent, success, error, info, text-bright, "
       "text-body, text-muted, dim-2, selected-bg)\n",
       true},
      {"/theme reset glow", "Unknown theme token: glow\n", true},
      {"/theme reset ACCENT", "Reset accent to #f59e0b.\n", false},
      {"/theme RESET", "Reset all theme tokens to defaults.\n", false},
  };
  for (const Case& tc : cases) {
    t_.s().out.clear_error();
    Dispatch(t_.s(), tc.line);
    EXPECT_EQ(t_.Take(), tc.printed) << tc.line;
    EXPECT_EQ(t_.s().out.had_error(), tc.error) << tc.line;
  }
  EXPECT_EQ(t_.s().prefs.max_menu_items, 7);
  // Read back from storage, to show that a change reaches the saved preferences and not only the
  // running session.
  const Preferences saved = LoadPreferences();
  EXPECT_EQ(saved.max_menu_items, 7);
  EXPECT_EQ(saved.default_host, "my host");
  Dispatch(t_.s(), "/options default_host");
  EXPECT_NE(t_.Take().find("value           my host"), std::string::npos);
  // After the resets the default is back, not the #ABCDEF saved earlier.
  Dispatch(t_.s(), "/theme accent");
  EXPECT_NE(t_.Take().find("value           #f59e0b"), std::string::npos);
}

TEST(CommandsColour, ThemeChangeShowsAtOnce) {
  // With a colour profile the styles come out as escape sequences; the fixture's session prints
  // plain text.
  TestSession t(termstyle::Profile::kTrueColor);
  t.ServeJobs({Job("j1", "backup")});
  t.daemon().On("POST", "/api/jobs/j1/trigger", JSONReply(200, Trigger("triggered", "r1")));
  // #010203 becomes the sequence 38;2;1;2;3. The confirmation itself is already in the new colour,
  // and the next command uses it for "Triggered: " alone.
  Dispatch(t.s(), "/theme success #010203");
  Dispatch(t.s(), "/run backup");
  EXPECT_EQ(t.Take(),
            "\x1b[38;2;1;2;3mSaved success = #010203.\x1b[0m\n"
            "\x1b[38;2;1;2;3mTriggered: \x1b[0mbackup  run_id=r1\n");
}

}  // namespace
}  // namespace vellicor::cli
