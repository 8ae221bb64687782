/*
 * Tests completion, the picker's quoting, job rows, history and the startup panel by direct calls,
 * with a fake daemon that records the requests. After these come whole commands on a
 * pseudo-terminal: Dispatch runs on a second thread while the test thread plays the user. There
 * the order matters: wait for the text, wait for the terminal mode the next reader needs, send the
 * keys, and at the end join the command through Finish. A key sent too early could reach the wrong
 * reader.
 */
#include "internal/cli/interactive.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/cli/commands.h"
#include "internal/cli/complete.h"
#include "internal/cli/session_testutil.h"
#include "internal/cli/shell.h"
#include "internal/testutil/testutil.h"
#include "prompt/strings/strings.h"
#include "prompt/testing/pty_terminal.h"

namespace vellicor::cli {
namespace {

namespace prompt = tarvilo::prompt;
using fakebackend::JSONReply;
using testing::Job;
using testing::TestSession;

// Puts the cursor at the end of the text. The position counts runes, not bytes, and is taken
// before the text is moved away.
prompt::Document Doc(std::string text) {
  const auto runes = prompt::strings::RuneCountInString(text);
  return prompt::Document(std::move(text), runes);
}

std::vector<std::string> Texts(const prompt::Completion& c) {
  std::vector<std::string> out;
  for (const auto& s : c.suggestions) out.push_back(s.Text);
  return out;
}

using V = std::vector<std::string>;

TEST(Completion, ByCommandAndArgument) {
  TestSession t;
  // Two names share a beginning in different case and one holds a blank, so matching and quoting
  // both get exercised.
  t.ServeJobs({Job("j1", "backup-db"), Job("j2", "Backup-Logs"), Job("j3", "nightly report")});
  JobNameCache cache(t.s());
  struct Case {
    const char* text;
    V want;
    int replaced;  // runes before the cursor a choice replaces
  };
  // The last number is the length of the word being replaced: 4 for "back" in "/run back", and 5
  // for an open quote plus "nigh", since the choice brings its own quotes. A command typed in full
  // is not offered again, so "/run" suggests "/runs" alone. "LOG" finds Backup-Logs, so job names
  // match in the middle and in either case.
  const Case cases[] = {
      {"/r", {"/run", "/runs"}, 2},
      {"/run", {"/runs"}, 4},
      {"/runs", {}, 5},
      {"/J", {}, 2},  // command names are case-sensitive
      {"/run ", {"backup-db", "Backup-Logs", "nightly report"}, 0},
      {"/run back", {"backup-db", "Backup-Logs"}, 4},
      {"/KILL LOG", {"Backup-Logs"}, 3},
      {"/enable x y", {}, 1},
      {"/edit backup wi", {"windowed"}, 2},
      {"/edit backup windowed t", {"true"}, 1},
      {"/edit backup Run_On_Startup ", {"true", "false"}, 0},
      {"/edit backup command ", {"<value>"}, 0},
      {"/edit backup command x", {}, 1},
      // /edit's job word in quotes, blanks and all, as the command reads it.
      {"/edit \"nightly report\" wi", {"windowed"}, 2},
      {"/edit 'nightly report' windowed t", {"true"}, 1},
      {"/edit \"nightly report\" run_on_startup ", {"true", "false"}, 0},
      {"/edit \"nightly report\" command ", {"<value>"}, 0},
      {"/edit \"nightly report\" command a b ", {}, 0},
      {"/edit \"nigh", {"\"nightly report\""}, 5},
      {"/edit \"nightly r", {"\"nightly report\""}, 10},
      {"/edit nigh", {"\"nightly report\""}, 4},
      {"/edit back", {"backup-db", "Backup-Logs"}, 4},
      {"/history ", {"[n]"}, 0},
      {"/history 5", {}, 1},
      {"/help st", {"history", "status"}, 2},
      {"/options port", {"default_port"}, 4},
      {"/connect ", {"[host]"}, 0},
      {"/connect h ", {}, 0},
      {"/version ", {}, 0},
      {"jobs", {}, 0},
      {"  /jo", {"/jobs"}, 3},
      {"", {}, 0},
  };
  for (const Case& tc : cases) {
    const prompt::Completion c = Complete(cache, Doc(tc.text));
    EXPECT_EQ(Texts(c), tc.want) << tc.text;
    // Start and end must span just the typed word; a wider span would delete text before it.
    EXPECT_EQ(c.end - c.start, tc.replaced) << tc.text;
  }
  // "/" alone: the whole table in its order.
  const prompt::Completion all = Complete(cache, Doc("/"));
  // The count and the positions below follow the command table, so adding or moving a command
  // means changing them.
  ASSERT_EQ(all.suggestions.size(), 23u);
  EXPECT_EQ(all.suggestions[0].Text, "/help");
  EXPECT_EQ(all.suggestions[0].Description,
            "[command]  list commands, or show one command's detail -- interactive picker if no "
            "args");
  EXPECT_EQ(all.suggestions[17].Description,
            "<path>  export jobs to a portable JSON file (not yet supported)");
  EXPECT_EQ(all.suggestions[22].Text, "/quit");
  EXPECT_EQ(Complete(cache, Doc("/help st")).suggestions[1].Description,
            "scheduler state and active runs");
  // The job list was asked for once: the cache holds the names for 30 s.
  EXPECT_EQ(t.daemon().RequestCount(), 1u);
}

TEST(Completion, CacheRefetchesAfterItsTimeAndKeepsNamesOnFailure) {
  TestSession t;
  t.ServeJobs({Job("j1", "alpha")});
  auto now = std::chrono::steady_clock::now();
  // The clock is injected and reads now by reference, so moving that variable ages the cache
  // without waiting.
  JobNameCache cache(t.s(), [&] { return now; });
  EXPECT_EQ(cache.Get(), V{"alpha"});
  t.ServeJobs({Job("j1", "alpha"), Job("j2", "beta")});
  now += std::chrono::seconds(30);
  EXPECT_EQ(cache.Get(), V{"alpha"});  // not older than 30 s yet
  now += std::chrono::seconds(1);
  EXPECT_EQ(cache.Get(), (V{"alpha", "beta"}));
  // The first call and the one at 31 seconds asked the daemon; the one at exactly 30 was answered
  // from the cache.
  EXPECT_EQ(t.daemon().RequestCount(), 2u);
  // Empties the captured output, so that the later check covers the failing fetches alone.
  t.Take();
  // A failure keeps the names and tries again next time; it prints nothing,
  // for the prompt owns the screen while completion runs.
  t.daemon().On("GET", "/api/jobs", JSONReply(500, R"({"detail":"boom"})"));
  now += std::chrono::seconds(31);
  EXPECT_EQ(cache.Get(), (V{"alpha", "beta"}));
  EXPECT_EQ(cache.Get(), (V{"alpha", "beta"}));
  // Two more requests although the clock stood still between the two calls: a failed fetch does
  // not make the names count as fresh.
  EXPECT_EQ(t.daemon().RequestCount(), 4u);
  EXPECT_EQ(t.Take(), "");
  // One notice for the outage, however many fetches fail in it.
  EXPECT_EQ(cache.TakeOutageNotice(), "API error 500: {\"detail\":\"boom\"}");
  EXPECT_EQ(cache.Get(), (V{"alpha", "beta"}));
  // This fetch failed as well, but its outage has already been announced.
  EXPECT_EQ(cache.TakeOutageNotice(), std::nullopt);
  // A good fetch ends the outage; the next one has its notice again.
  t.ServeJobs({Job("j1", "alpha")});
  // The clock has not moved here either. The fetch happens because the last one failed, and its
  // shorter list replaces the kept names.
  EXPECT_EQ(cache.Get(), V{"alpha"});
  t.daemon().On("GET", "/api/jobs", JSONReply(500, R"({"detail":"again"})"));
  now += std::chrono::seconds(31);
  EXPECT_EQ(cache.Get(), V{"alpha"});
  EXPECT_EQ(cache.TakeOutageNotice(), "API error 500: {\"detail\":\"again\"}");
}

TEST(Completion, UnreachableDaemonSuggestsNoJobsAndSaysNothing) {
  TestSession t;
  // Points the client at a port with no daemon behind it, so the job request fails.
  t.s().api.SetTarget("127.0.0.1", testutil::FreePort());
  JobNameCache cache(t.s());
  EXPECT_TRUE(Complete(cache, Doc("/run ")).suggestions.empty());
  EXPECT_TRUE(Complete(cache, Doc("/run b")).suggestions.empty());
  EXPECT_EQ(t.Take(), "");
  // The failure is not lost: it waits as a notice instead of being printed over the prompt.
  EXPECT_EQ(cache.TakeOutageNotice(), std::string(kCannotReach));
}

// The quotes stay part of the word, so a completion can replace them together with the name. The
// flag is true when a blank has ended the last word and the cursor starts a new one; a blank
// inside open quotes does not end the word. Only /edit, in either case, reads quotes this way.
TEST(Completion, WordsOfEditKeepAQuotedNameWhole) {
  struct Case {
    const char* text;
    V words;
    bool at_new_word;
  };
  const Case cases[] = {
      {"/run nightly report", {"/run", "nightly", "report"}, false},
      {"/run \"nightly report\" ", {"/run", "\"nightly", "report\""}, true},  // /run: no quotes
      {"/edit \"nightly report\" ", {"/edit", "\"nightly report\""}, true},
      {"/edit \"nightly report\" wi", {"/edit", "\"nightly report\"", "wi"}, false},
      {"/EDIT  'a \"b\" c'\tcommand x y", {"/EDIT", "'a \"b\" c'", "command", "x", "y"}, false},
      {"/edit \"nightly ", {"/edit", "\"nightly "}, false},  // still inside the quotes
      {"/edit \"", {"/edit", "\""}, false},
      {"/edit plain wi", {"/edit", "plain", "wi"}, false},
      {"/edit ", {"/edit"}, true},
      {"", {}, false},
  };
  for (const Case& tc : cases) {
    const CompletionWords got = SplitCompletionWords(tc.text);
    EXPECT_EQ(got.words, tc.words) << tc.text;
    EXPECT_EQ(got.at_new_word, tc.at_new_word) << tc.text;
  }
}

// The picker's text must give the whole name back to /edit: a name cut at a
// quote could match, and change, another job.
TEST(Picker, QuotesTheNameSoEditReadsItWhole) {
  struct Case {
    const char* name;
    const char* text;  // nullptr: nothing can be inserted
  };
  const Case cases[] = {
      {"backup", "/edit \"backup\" "},
      {"nightly report", "/edit \"nightly report\" "},
      {"the \"big\" one", "/edit 'the \"big\" one' "},
      {"it's", "/edit \"it's\" "},
      {"it's \"big\"", nullptr},
  };
  for (const Case& tc : cases) {
    const auto text = PickerInsertText(tc.name);
    // A name holding both kinds of quote must give no text at all, rather than a shortened one.
    if (tc.text == nullptr) {
      EXPECT_FALSE(text.has_value()) << tc.name;
      continue;
    }
    ASSERT_TRUE(text.has_value()) << tc.name;
    EXPECT_EQ(*text, tc.text);
    // Drops the six characters of "/edit " to get what the command receives as its arguments. The
    // blank at the end of the picker's text keeps the name apart from "command".
    auto args = SplitEditArgs(text->substr(6) + "command true");
    ASSERT_TRUE(args.has_value()) << *text;
    // The round trip is the point: the name must come back unchanged, with its blanks and inner
    // quotes.
    EXPECT_EQ(args->fragment, tc.name);
    EXPECT_EQ(args->field, "command");
  }
}

TEST(JobFields, RowsInOrderWithOptionalOnes) {
  apidto::JobDTO j = Job("j1", "backup");
  // A job without a description must still show the row, which the list of keys below confirms.
  j.Description = std::nullopt;
  j.ScheduleConfig = R"({"seconds":300})";
  std::vector<std::string> keys;
  for (const DetailField& f : JobDetailFields(j)) keys.push_back(f.key);
  EXPECT_EQ(keys, (V{"enabled", "windowed", "run_on_startup", "overlap_policy", "schedule_type",
                     "trigger_type", "schedule_config", "command", "description", "id",
                     "created_at", "updated_at"}));
  j.Command = std::nullopt;
  j.HTTPURL = "http://x";
  j.HTTPMethod = "GET";
  const auto f = JobDetailFields(j);
  // One command row gives way to two HTTP rows, so description moves from position 8 to 9.
  EXPECT_EQ(f[7].key, "http_url");
  EXPECT_EQ(f[8].key, "http_method");
  EXPECT_EQ(f[9].key, "description");
  EXPECT_EQ(f[9].value, "");
  EXPECT_EQ(f[9].kind, FieldKind::kText);
  // The schedule's JSON is shown as the text it came in, without being formatted again.
  EXPECT_EQ(f[6].value, R"({"seconds":300})");
  EXPECT_EQ(f[3].kind, FieldKind::kEnum);
}

TEST(JobFields, CycleSendsTheNextValueAndShowsTheAnswer) {
  TestSession t;
  struct Case {
    std::string key;
    std::string policy;  // the job's before
    int direction;
    std::string sent;   // the PATCH body
    std::string shown;  // the row after
  };
  // The first two cases wrap round the ends of the policy list. An empty or unknown policy steps
  // from the first place. The flags turn on with either direction.
  const Case cases[] = {
      {"overlap_policy", "skip", -1, R"({"overlap_policy":"allow"})", "allow"},
      {"overlap_policy", "allow", 1, R"({"overlap_policy":"skip"})", "skip"},
      {"overlap_policy", "", 1, R"({"overlap_policy":"queue"})", "queue"},
      {"overlap_policy", "odd", -1, R"({"overlap_policy":"allow"})", "allow"},
      {"windowed", "skip", 1, R"({"windowed":true})", "yes"},
      {"run_on_startup", "skip", -1, R"({"run_on_startup":true})", "yes"},
  };
  for (const Case& tc : cases) {
    apidto::JobDTO job = Job("j1", "backup");
    job.OverlapPolicy = tc.policy;
    // The answer starts from a fresh job and takes over just the patched field, so the row can
    // show the new value only if the right key was sent.
    t.daemon().On("PATCH", "/api/jobs/j1", [](const fakebackend::Request& r) {
      apidto::JobDTO answer = Job("j1", "backup");
      auto body = base::json::Parse(r.body);
      if (auto* p = base::json::Find(*body, "overlap_policy")) {
        answer.OverlapPolicy = p->get<std::string>();
      }
      if (base::json::Find(*body, "windowed")) answer.Windowed = true;
      if (base::json::Find(*body, "run_on_startup")) answer.RunOnStartup = true;
      return JSONReply(200, apidto::ToJSON(answer));
    });
    // The row starts with an empty value and is marked as an enum even for the flags: the step
    // must go by the key and the record, not by the text or kind of the row.
    DetailField f{tc.key, tc.key, "", FieldKind::kEnum, "Status"};
    const size_t before = t.daemon().RequestCount();
    ASSERT_TRUE(CycleJobField(t.s(), job, f, tc.direction)) << tc.key;
    const auto reqs = t.daemon().Requests();
    // One step sends exactly one request, with no extra fetch of the job afterwards.
    ASSERT_EQ(reqs.size(), before + 1);
    EXPECT_EQ(reqs.back().body, tc.sent);
    EXPECT_EQ(f.value, tc.shown);
  }
  // enabled goes through the enable and disable routes.
  apidto::JobDTO off = Job("j1", "backup");
  off.Enabled = false;
  // The job starts enabled and this is the route the step has to choose; the answer then carries
  // the disabled record.
  t.daemon().On("POST", "/api/jobs/j1/disable", JSONReply(200, apidto::ToJSON(off)));
  apidto::JobDTO job = Job("j1", "backup");
  DetailField enabled{"enabled", "enabled", "yes", FieldKind::kBool, "Status"};
  ASSERT_TRUE(CycleJobField(t.s(), job, enabled, 1));
  EXPECT_EQ(enabled.value, "no");
  EXPECT_FALSE(job.Enabled);
  // A failed request changes nothing and says so.
  t.daemon().On("POST", "/api/jobs/j1/enable", JSONReply(409, R"({"detail":"no"})"));
  // The daemon refuses with 409, so both the row and the record must keep the state from the step
  // before.
  EXPECT_FALSE(CycleJobField(t.s(), job, enabled, 1));
  EXPECT_EQ(enabled.value, "no");
  EXPECT_FALSE(job.Enabled);
}

// The history holds URLs and commands with credentials: owner-only.
TEST(History, CreatedPrivateAndNarrowedWhenOthersCanRead) {
  testutil::TempDir dir;
  const std::string path = dir.Join("cli_history");
  AppendHistory(path, "/connect 10.0.0.2 7000");
  AppendHistory(path, "  /edit \"x\" command curl -u me:secret http://h  ");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask leaves the permission bits and drops the file type.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  // Adds a line of blanks, an empty line and a last line without a line feed. Loading must skip
  // the first two and still return the third.
  testutil::WriteFileOrDie(path, testutil::ReadFileOrEmpty(path) + "   \n\n/jobs", 0644);
  // Sets the mode again after the write, so that loading starts from a file others can read,
  // whatever mode the write left behind.
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  // The blanks around a real entry are kept, at its start and at its end.
  EXPECT_EQ(LoadHistory(path), (V{"/connect 10.0.0.2 7000",
                                  "  /edit \"x\" command curl -u me:secret http://h  ", "/jobs"}));
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Loading is enough to narrow the mode; nothing was appended in between.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A first start has no history yet, so a missing file gives an empty list.
  EXPECT_TRUE(LoadHistory(dir.Join("missing")).empty());
}

TEST(StartupPanel, ReachableAndNot) {
  TestSession t;
  t.daemon().On("GET", "/api/status",
                JSONReply(200, R"({"scheduler_running":false,"active_runs":0})"));
  apidto::JobDTO off = Job("j2", "b");
  // One of the three jobs is off, so the total and the enabled count differ and cannot be mixed
  // up.
  off.Enabled = false;
  t.ServeJobs({Job("j1", "a"), off, Job("j3", "c")});
  std::string panel = BuildStartupStatus(t.s());
  EXPECT_NE(panel.find("Daemon          reachable · scheduler stopped"), std::string::npos)
      << panel;
  EXPECT_NE(panel.find("Jobs            3 total · 2 enabled"), std::string::npos) << panel;
  EXPECT_TRUE(panel.starts_with("Vellicor CLI")) << panel;

  t.s().api.SetTarget("127.0.0.1", testutil::FreePort());
  panel = BuildStartupStatus(t.s());
  EXPECT_NE(panel.find("Daemon          not connected"), std::string::npos) << panel;
  // Without a daemon the panel leaves the jobs row out instead of showing a count of zero.
  EXPECT_EQ(panel.find("Jobs"), std::string::npos) << panel;
  EXPECT_EQ(t.Take(), "");  // quiet probes
}

}  // namespace
}  // namespace vellicor::cli

namespace vellicor::cli {
namespace {

using tarvilo::prompt::testing::PtyTerminal;
using tarvilo::prompt::testing::VtScreen;

// A whole interactive session on a pseudo-terminal: output, screens and
// standard input all on it, commands dispatched on a thread of their own.
class InteractiveOnPty : public ::testing::Test {
 protected:
  // Opens the terminal's slave side twice, once for output and once for the line reader. O_NOCTTY
  // keeps it from becoming the test process's controlling terminal. The menus get readers of their
  // own from the factory.
  InteractiveOnPty()
      : writer_(open(tty_.slave_path().c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC)),
        reader_fd_(open(tty_.slave_path().c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC)),
        s_(termstyle::Output(termstyle::Profile::kNone,
                             [this](std::string_view x) { (void)base::WriteAll(writer_, x); }),
           Preferences{}, "127.0.0.1", daemon_.daemon().port()),
        input_(reader_fd_),
        screens_(s_.out, [this] { return tty_.NewReader(); }) {
    // The session holds plain pointers to members of this fixture, so they must stay alive while a
    // command runs.
    s_.input = &input_;
    s_.interactive_mode = true;
    s_.screens = &screens_;
  }
  ~InteractiveOnPty() override {
    // LineReader wipes its buffer but does not close its descriptor, so both are closed here,
    // after the command has ended.
    close(writer_);
    close(reader_fd_);
  }

  std::future<void> Run(std::string line) {
    // The async policy is needed: a deferred call would start at get(), and the test would wait
    // for a screen that nobody draws. The line is copied because the thread may outlive this call.
    return std::async(std::launch::async, [this, line] { Dispatch(s_, line); });
  }
  void Key(std::string_view key, std::string_view text) {
    // Measured before the key is sent, so the wait is for output the key caused. The expected text
    // may already be on the screen, and looking for it alone would pass at once.
    const size_t before = tty_.OutputSize();
    tty_.Send(key);
    EXPECT_TRUE(tty_.WaitForOutputBeyond(before));
    EXPECT_TRUE(tty_.WaitForText(text)) << "no " << text << " in\n" << tty_.Screen().Text();
  }
  void Finish(std::future<void>& f) {
    if (f.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      ADD_FAILURE() << "the command did not end; the screen shows\n" << tty_.Screen().Text();
      // Hanging up ends a read the command is stuck in, so the get() below can return and the test
      // fails instead of hanging.
      tty_.HangUp();
    }
    f.get();
  }

  // Members are initialised in this order, not in that of the constructor's list: the terminal's
  // path and the daemon's port must exist before the descriptors and the session that use them.
  PtyTerminal tty_{40, 120};
  TestSession daemon_;
  int writer_;
  int reader_fd_;
  Session s_;
  LineReader input_;
  TerminalScreens screens_;
};

TEST_F(InteractiveOnPty, OptionsEditorRefusesAndCancels) {
  auto f = Run("/options");
  ASSERT_TRUE(tty_.WaitForText("> max_menu_items = 10")) << tty_.Screen().Text();
  // Raw mode means the menu is reading keys; the later waits for false mean that the question is
  // reading a whole line.
  ASSERT_TRUE(tty_.WaitRaw(true));
  Key("\r", "Type a new value and press Enter (empty cancels):");
  ASSERT_TRUE(tty_.WaitRaw(false));
  tty_.Send("65536\r");
  // A refused value does not end the editor: the menu must come back afterwards.
  ASSERT_TRUE(tty_.WaitForText("Invalid number: 65536"));
  ASSERT_TRUE(tty_.WaitRaw(true));  // the menu again
  Key("\x1b[B", "> default_host");
  Key("\r", "Edit default_host:  current = —");
  ASSERT_TRUE(tty_.WaitRaw(false));
  // Blanks alone are trimmed to nothing, which counts as cancelling.
  tty_.Send("   \r");
  ASSERT_TRUE(tty_.WaitForText("Cancelled."));
  ASSERT_TRUE(tty_.WaitRaw(true));
  // The menu opens at the top again although default_host was chosen last, so Enter picks
  // max_menu_items without an arrow key.
  Key("\r", "Edit max_menu_items:");
  ASSERT_TRUE(tty_.WaitRaw(false));
  tty_.Send("12\r");
  ASSERT_TRUE(tty_.WaitForText("Saved max_menu_items = 12."));
  ASSERT_TRUE(tty_.WaitForText("Note: takes effect immediately"));
  ASSERT_TRUE(tty_.WaitForText("> max_menu_items = 12"));
  ASSERT_TRUE(tty_.WaitRaw(true));
  tty_.Send("\x1b");
  Finish(f);
  EXPECT_EQ(s_.prefs.max_menu_items, 12);
  // Loads the preferences anew, to show that the value was stored and not just changed in the
  // session.
  EXPECT_EQ(LoadPreferences().max_menu_items, 12);
}

TEST_F(InteractiveOnPty, ThemeEditorSetsAToken) {
  auto f = Run("/theme");
  ASSERT_TRUE(tty_.WaitForText("> border      = #333333"));
  ASSERT_TRUE(tty_.WaitRaw(true));
  Key("\r", "Type a new #rrggbb color and press Enter (empty cancels):");
  ASSERT_TRUE(tty_.WaitRaw(false));
  // A colour name is refused and the token keeps its old value, as the next question shows.
  tty_.Send("blue\r");
  ASSERT_TRUE(tty_.WaitForText("Invalid color: blue  (want #rrggbb, e.g. #f59e0b)"));
  ASSERT_TRUE(tty_.WaitRaw(true));
  Key("\r", "Edit border:  current = #333333");
  ASSERT_TRUE(tty_.WaitRaw(false));
  tty_.Send("#ABCDEF\r");
  ASSERT_TRUE(tty_.WaitForText("Saved border = #ABCDEF."));
  ASSERT_TRUE(tty_.WaitForText("> border      = #ABCDEF"));
  ASSERT_TRUE(tty_.WaitRaw(true));
  tty_.Send("\x1b");
  Finish(f);
  ASSERT_TRUE(s_.prefs.theme.has_value());
  // The colour is stored with the letters in the case they were typed.
  EXPECT_EQ(s_.prefs.theme->at("border"), "#ABCDEF");
}

TEST_F(InteractiveOnPty, BrowserTogglesAndEditsThroughTheDaemon) {
  // The fake keeps one record, as the daemon would.
  auto job = std::make_shared<apidto::JobDTO>(Job("j1", "backup-db"));
  // The served list holds a copy of the record, so it keeps saying enabled=yes. The enabled=no
  // seen at the end must therefore come from the browser's own list.
  daemon_.ServeJobs({*job, Job("j2", "backup-logs")});
  // The handlers share the record through the pointer, so the answer to the patch still carries
  // the earlier disabling.
  daemon_.daemon().On("PATCH", "/api/jobs/j1", [job](const fakebackend::Request& r) {
    auto body = base::json::Parse(r.body);
    if (auto* c = base::json::Find(*body, "command")) job->Command = c->get<std::string>();
    return JSONReply(200, apidto::ToJSON(*job));
  });
  daemon_.daemon().On("POST", "/api/jobs/j1/disable", [job](const fakebackend::Request&) {
    job->Enabled = false;
    return JSONReply(200, apidto::ToJSON(*job));
  });
  auto f = Run("/jobs");
  ASSERT_TRUE(tty_.WaitForText("> backup-db   enabled=yes  schedule=manual  windowed=no"));
  ASSERT_TRUE(tty_.WaitRaw(true));
  Key("\r", "> enabled          ‹ yes ›");
  Key(" ", "> enabled          ‹ no ›");
  // Seven steps down lead from enabled, the first row, to command, the eighth. The mark waited for
  // is on the screen all along; what paces the loop is the wait for new output inside Key.
  for (int i = 0; i < 7; ++i) Key("\x1b[B", "‹");
  ASSERT_TRUE(tty_.WaitForText("> command          true"));
  Key("\r", "Edit command  (Enter=save, Esc=cancel)");
  // The editor opens with the cursor behind the current text, so the typed character lands at the
  // end.
  Key("!", "true!│");
  Key("\r", "> command          true!");
  Key("\x1b", "Jobs  (type to filter, Enter=detail, Esc=close)");
  // The browser keeps the records the daemon answered with.
  ASSERT_TRUE(tty_.WaitForText("> backup-db   enabled=no"));
  tty_.Send("\x1b");
  Finish(f);
  std::vector<std::string> sent;
  for (const auto& r : daemon_.daemon().Requests()) {
    // Leaves the fetches out and keeps the changes in the order they were sent.
    if (r.method != "GET") sent.push_back(r.method + " " + r.path + " " + r.body);
  }
  // Moving between rows and going back must send nothing, so two requests are all there is. The
  // disable request has no body, hence the blank at the end of its entry.
  EXPECT_EQ(sent, (V{"POST /api/jobs/j1/disable ", R"(PATCH /api/jobs/j1 {"command":"true!"})"}));
}

}  // namespace
}  // namespace vellicor::cli
