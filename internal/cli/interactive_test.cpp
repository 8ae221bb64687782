#include "internal/cli/interactive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/cli/commands.h"
#include "internal/cli/complete.h"
#include "internal/cli/shell.h"
#include "internal/cli/test_session.h"
#include "internal/testutil/testutil.h"
#include "prompt/strings/strings.h"

namespace vellicor::cli {
namespace {

namespace prompt = tarvilo::prompt;
using fakebackend::JSONReply;
using testing::Job;
using testing::TestSession;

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
  t.ServeJobs({Job("j1", "backup-db"), Job("j2", "Backup-Logs"), Job("j3", "nightly report")});
  JobNameCache cache(t.s());
  struct Case {
    const char* text;
    V want;
    int replaced;  // runes before the cursor a choice replaces
  };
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
    EXPECT_EQ(c.end - c.start, tc.replaced) << tc.text;
  }
  // "/" alone: the whole table in its order.
  const prompt::Completion all = Complete(cache, Doc("/"));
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
  JobNameCache cache(t.s(), [&] { return now; });
  EXPECT_EQ(cache.Get(), V{"alpha"});
  t.ServeJobs({Job("j1", "alpha"), Job("j2", "beta")});
  now += std::chrono::seconds(30);
  EXPECT_EQ(cache.Get(), V{"alpha"});  // not older than 30 s yet
  now += std::chrono::seconds(1);
  EXPECT_EQ(cache.Get(), (V{"alpha", "beta"}));
  EXPECT_EQ(t.daemon().RequestCount(), 2u);
  t.Take();
  // A failure prints its line, keeps the names and tries again next time.
  t.daemon().On("GET", "/api/jobs", JSONReply(500, R"({"detail":"boom"})"));
  now += std::chrono::seconds(31);
  EXPECT_EQ(cache.Get(), (V{"alpha", "beta"}));
  EXPECT_EQ(cache.Get(), (V{"alpha", "beta"}));
  EXPECT_EQ(t.Take(),
            "API error 500: {\"detail\":\"boom\"}\nAPI error 500: {\"detail\":\"boom\"}\n");
}

TEST(Completion, UnreachableDaemonSuggestsNoJobs) {
  TestSession t;
  t.s().api.SetTarget("127.0.0.1", testutil::FreePort());
  JobNameCache cache(t.s());
  EXPECT_TRUE(Complete(cache, Doc("/run ")).suggestions.empty());
  EXPECT_EQ(t.Take(), std::string(kCannotReach) + "\n");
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
    if (tc.text == nullptr) {
      EXPECT_FALSE(text.has_value()) << tc.name;
      continue;
    }
    ASSERT_TRUE(text.has_value()) << tc.name;
    EXPECT_EQ(*text, tc.text);
    auto args = SplitEditArgs(text->substr(6) + "command true");
    ASSERT_TRUE(args.has_value()) << *text;
    EXPECT_EQ(args->fragment, tc.name);
    EXPECT_EQ(args->field, "command");
  }
}

TEST(JobFields, RowsInOrderWithOptionalOnes) {
  api::JobDTO j = Job("j1", "backup");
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
  EXPECT_EQ(f[7].key, "http_url");
  EXPECT_EQ(f[8].key, "http_method");
  EXPECT_EQ(f[9].key, "description");
  EXPECT_EQ(f[9].value, "");
  EXPECT_EQ(f[9].kind, FieldKind::kText);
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
  const Case cases[] = {
      {"overlap_policy", "skip", -1, R"({"overlap_policy":"allow"})", "allow"},
      {"overlap_policy", "allow", 1, R"({"overlap_policy":"skip"})", "skip"},
      {"overlap_policy", "", 1, R"({"overlap_policy":"queue"})", "queue"},
      {"overlap_policy", "odd", -1, R"({"overlap_policy":"allow"})", "allow"},
      {"windowed", "skip", 1, R"({"windowed":true})", "yes"},
      {"run_on_startup", "skip", -1, R"({"run_on_startup":true})", "yes"},
  };
  for (const Case& tc : cases) {
    api::JobDTO job = Job("j1", "backup");
    job.OverlapPolicy = tc.policy;
    t.daemon().On("PATCH", "/api/jobs/j1", [](const fakebackend::Request& r) {
      api::JobDTO answer = Job("j1", "backup");
      auto body = base::json::Parse(r.body);
      if (auto* p = base::json::Find(*body, "overlap_policy")) {
        answer.OverlapPolicy = p->get<std::string>();
      }
      if (base::json::Find(*body, "windowed")) answer.Windowed = true;
      if (base::json::Find(*body, "run_on_startup")) answer.RunOnStartup = true;
      return JSONReply(200, api::ToJSON(answer));
    });
    DetailField f{tc.key, tc.key, "", FieldKind::kEnum, "Status"};
    const size_t before = t.daemon().RequestCount();
    ASSERT_TRUE(CycleJobField(t.s(), job, f, tc.direction)) << tc.key;
    const auto reqs = t.daemon().Requests();
    ASSERT_EQ(reqs.size(), before + 1);
    EXPECT_EQ(reqs.back().body, tc.sent);
    EXPECT_EQ(f.value, tc.shown);
  }
  // enabled goes through the enable and disable routes.
  api::JobDTO off = Job("j1", "backup");
  off.Enabled = false;
  t.daemon().On("POST", "/api/jobs/j1/disable", JSONReply(200, api::ToJSON(off)));
  api::JobDTO job = Job("j1", "backup");
  DetailField enabled{"enabled", "enabled", "yes", FieldKind::kBool, "Status"};
  ASSERT_TRUE(CycleJobField(t.s(), job, enabled, 1));
  EXPECT_EQ(enabled.value, "no");
  EXPECT_FALSE(job.Enabled);
  // A failed request changes nothing and says so.
  t.daemon().On("POST", "/api/jobs/j1/enable", JSONReply(409, R"({"detail":"no"})"));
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
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  testutil::WriteFileOrDie(path, testutil::ReadFileOrEmpty(path) + "   \n\n/jobs", 0644);
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  EXPECT_EQ(LoadHistory(path), (V{"/connect 10.0.0.2 7000",
                                  "  /edit \"x\" command curl -u me:secret http://h  ", "/jobs"}));
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(LoadHistory(dir.Join("missing")).empty());
}

TEST(StartupPanel, ReachableAndNot) {
  TestSession t;
  t.daemon().On("GET", "/api/status",
                JSONReply(200, R"({"scheduler_running":false,"active_runs":0})"));
  api::JobDTO off = Job("j2", "b");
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
  EXPECT_EQ(panel.find("Jobs"), std::string::npos) << panel;
  EXPECT_EQ(t.Take(), "");  // quiet probes
}

}  // namespace
}  // namespace vellicor::cli
