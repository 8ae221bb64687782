// The identity store: the forms of runner.json, changes and how they reach
// the file, heartbeat results, and the locking rules.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/fakebackend/fakebackend.h"
#include "internal/runnerid/runnerid.h"
#include "internal/testutil/testutil.h"

namespace vellicor::runnerid {
namespace {

using namespace std::chrono_literals;
using testutil::ReadFileOrEmpty;
using testutil::TempDir;
using testutil::WriteFileOrDie;

// Uses EXPECT rather than ASSERT because a gtest ASSERT returns without a value, which a function
// with a return type can't do. A failed load is therefore recorded here and comes back as null, so
// a caller that goes on to use the store checks for null to stop its own test instead of
// dereferencing nothing.
std::unique_ptr<Store> MustLoad(const std::string& dir) {
  auto s = NewStore(dir);
  EXPECT_TRUE(s.has_value()) << s.error().message();
  return s ? std::move(*s) : nullptr;
}

TEST(IdentityStore, FileForms) {
  struct Case {
    std::string name;
    std::optional<std::string> content;  // nullopt: no file
    std::vector<Identity> want;
  };
  // The list case covers three rules at once: keys match whatever their letter case, an unknown
  // key such as "extra" is skipped, and a null element still takes a place, as an identity with
  // every field empty. A legacy object always ends up with an empty slug, even when it carries an
  // "org_slug" of its own, and one with an empty name yields no identity at all.
  const std::vector<Case> cases = {
      {"missing file", std::nullopt, {}},
      {"empty file", "", {}},
      {"null", "null", {}},
      {"null with white space", " null\n", {}},
      {"empty list", "[]", {}},
      {"list",
       R"([{"org_slug":"acme","name":"n1","token":"t1","runner_id":"r1"},)"
       R"({"ORG_SLUG":"beta","Name":"n2","token":"t2","extra":5},null])",
       {{"acme", "n1", "t1", "r1"}, {"beta", "n2", "t2", ""}, {}}},
      {"duplicate key, last wins",
       R"([{"org_slug":"a","name":"x","name":"y","token":"t"}])",
       {{"a", "y", "t", ""}}},
      {"legacy object",
       R"({"name":"old","token":"tok","org_slug":"ignored","url":"x"})",
       {{"", "old", "tok", ""}}},
      {"legacy object without name", R"({"name":"","token":"tok"})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.content) WriteFileOrDie(dir.Join("runner.json"), *c.content, 0600);
    auto store = MustLoad(dir.path());
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->List(), c.want);
    // Loading never writes.
    EXPECT_EQ(ReadFileOrEmpty(dir.Join("runner.json")), c.content.value_or(""));
  }
}

TEST(IdentityStore, UnparsableFilesStopTheLoad) {
  // Valid JSON of the wrong shape fails just like broken JSON: a number, a string, a boolean, a
  // list with a non-object element or a member of the wrong type. "[] []" fails for what follows
  // the first value. Three blanks fail too, although a file of zero bytes loads as an empty store.
  for (const std::string content :
       {"5", "\"text\"", "{", "[{\"name\":5}]", "[1]", "true", "[] []", "   "}) {
    SCOPED_TRACE(content);
    TempDir dir;
    const std::string path = dir.Join("runner.json");
    WriteFileOrDie(path, content, 0600);
    auto store = NewStore(dir.path());
    ASSERT_FALSE(store.has_value());
    // Only the prefix with the full path is pinned; the parser's own wording after it may change
    // freely.
    EXPECT_TRUE(base::HasPrefix(store.error().message(), "runnerid: parse " + path + ": "))
        << store.error().message();
  }
}

TEST(IdentityStore, ParseErrorsDoNotQuoteTokens) {
  TempDir dir;
  // The text breaks off inside the token's string, so parsing stops while the token is being read,
  // the point where an error message would most easily quote its input.
  WriteFileOrDie(dir.Join("runner.json"), R"([{"org_slug":"a","token":"tok-secret)", 0600);
  auto store = NewStore(dir.path());
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().message().find("tok-secret"), std::string::npos)
      << store.error().message();
}

TEST(IdentityStore, ReadErrorsComeBackUnchanged) {
  TempDir dir;
  // A directory in place of the file fails to read for root as well, which a file without read
  // permission would not.
  ASSERT_EQ(mkdir(dir.Join("runner.json").c_str(), 0700), 0);  // reading it fails with EISDIR
  auto store = NewStore(dir.path());
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(base::ErrnoOf(store.error()), EISDIR);
  EXPECT_FALSE(base::HasPrefix(store.error().message(), "runnerid:")) << store.error().message();
}

TEST(IdentityStore, GetMatchesTheSlugExactly) {
  TempDir dir;
  WriteFileOrDie(dir.Join("runner.json"), R"([{"org_slug":"Acme","name":"n1","token":"t1"},)"
                                          R"({"org_slug":"acme","name":"n2","token":"t2"},)"
                                          R"({"org_slug":"acme","name":"n3","token":"t3"}])");
  auto store = MustLoad(dir.path());
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->Get("acme")->name, "n2");  // the first of the duplicates
  EXPECT_EQ(store->Get("Acme")->name, "n1");
  EXPECT_FALSE(store->Get("ACME").has_value());
  // An empty slug is compared like any other and is no wildcard; it finds nothing here because
  // each entry has a slug.
  EXPECT_FALSE(store->Get("").has_value());
}

TEST(IdentityStore, SetReplacesInPlaceOrAppends) {
  TempDir dir;
  const std::string path = dir.Join("runner.json");
  auto store = MustLoad(dir.path());
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(store->Set({"acme", "n1", "t1", "r1"}).has_value());
  ASSERT_TRUE(store->Set({"beta", "n2", "t2", ""}).has_value());
  // The exact text pins the format: no white space, keys in a fixed order, and "runner_id" missing
  // for beta because it is empty.
  EXPECT_EQ(ReadFileOrEmpty(path),
            R"([{"org_slug":"acme","name":"n1","token":"t1","runner_id":"r1"},)"
            R"({"org_slug":"beta","name":"n2","token":"t2"}])");
  // Same slug: replaced whole (the empty runner id clears the old one),
  // position kept.
  ASSERT_TRUE(store->Set({"acme", "renamed", "t9", ""}).has_value());
  EXPECT_EQ(store->List(),
            (std::vector<Identity>{{"acme", "renamed", "t9", ""}, {"beta", "n2", "t2", ""}}));
  EXPECT_EQ(ReadFileOrEmpty(path), R"([{"org_slug":"acme","name":"renamed","token":"t9"},)"
                                   R"({"org_slug":"beta","name":"n2","token":"t2"}])");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so the mode must be
  // exactly owner read and write. The file holds bearer tokens.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // What was written loads back.
  EXPECT_EQ(MustLoad(dir.path())->List(), store->List());
}

TEST(IdentityStore, TextIsEscapedInTheFile) {
  TempDir dir;
  auto store = MustLoad(dir.path());
  ASSERT_TRUE(store->Set({"a<b>", "name \"q\" & é", "t\n", ""}).has_value());
  EXPECT_EQ(ReadFileOrEmpty(dir.Join("runner.json")),
            R"([{"org_slug":"a\u003cb\u003e","name":"name \"q\" \u0026 é","token":"t\n"}])");
  EXPECT_EQ(MustLoad(dir.path())->List(), store->List());
}

TEST(IdentityStore, LegacyFileIsRewrittenAsAListAtTheFirstChange) {
  for (bool by_remove : {false, true}) {
    SCOPED_TRACE(by_remove ? "remove" : "set");
    TempDir dir;
    const std::string path = dir.Join("runner.json");
    // Starting from 0644 makes the mode check at the end meaningful: 0600 can then only come from
    // the rewrite, not from the file that was there.
    WriteFileOrDie(path, R"({"name":"old","token":"tok"})", 0644);
    auto store = MustLoad(dir.path());
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->Get("")->name, "old");
    if (by_remove) {
      auto removed = store->Remove("");
      ASSERT_TRUE(removed.has_value());
      EXPECT_TRUE(*removed);
      // Removing the last identity leaves an empty list in the file; the file itself is not
      // deleted.
      EXPECT_EQ(ReadFileOrEmpty(path), "[]");
    } else {
      ASSERT_TRUE(store->Set({"acme", "n", "t", ""}).has_value());
      // The legacy identity keeps its place and is written with an empty "org_slug". Unlike
      // "runner_id", that key is not left out when empty.
      EXPECT_EQ(ReadFileOrEmpty(path), R"([{"org_slug":"","name":"old","token":"tok"},)"
                                       R"({"org_slug":"acme","name":"n","token":"t"}])");
    }
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
}

TEST(IdentityStore, RemoveDropsEveryDuplicateAndLeavesTheFileAloneWhenNothingMatches) {
  TempDir dir;
  const std::string path = dir.Join("runner.json");
  // The line break between the entries is a marker: the store writes its list without white space,
  // so any rewrite would lose it, and an unchanged text shows that Remove("zzz") wrote nothing.
  const std::string content =
      R"([{"org_slug":"a","name":"1","token":"t"},{"org_slug":"b","name":"2","token":"t"},)"
      "\n"
      R"({"org_slug":"a","name":"3","token":"t"}])";
  WriteFileOrDie(path, content, 0600);
  auto store = MustLoad(dir.path());
  ASSERT_NE(store, nullptr);

  auto none = store->Remove("zzz");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(*none);
  EXPECT_EQ(ReadFileOrEmpty(path), content);

  // The two "a" entries stand on either side of "b", so both must go, not just the first match
  // that Get and Set work on.
  auto removed = store->Remove("a");
  ASSERT_TRUE(removed.has_value());
  EXPECT_TRUE(*removed);
  EXPECT_EQ(ReadFileOrEmpty(path), R"([{"org_slug":"b","name":"2","token":"t"}])");
  ASSERT_TRUE(store->Remove("b").value());
  EXPECT_EQ(ReadFileOrEmpty(path), "[]");
}

TEST(IdentityStore, FileIsReplacedNotRewrittenInPlace) {
  TempDir dir;
  const std::string path = dir.Join("runner.json");
  const std::string before = R"([{"org_slug":"a","name":"1","token":"t"}])";
  WriteFileOrDie(path, before, 0644);
  auto store = MustLoad(dir.path());
  ASSERT_NE(store, nullptr);
  // A reader that opened the old file keeps seeing a whole document: the
  // new list goes to a new file that is renamed over the old one.
  std::ifstream old_reader(path, std::ios::binary);
  ASSERT_TRUE(store->Set({"b", "2", "t2", ""}).has_value());
  // The content is read only now, after Set, through the handle opened before it. Truncating and
  // refilling the same file would show the new list here. The extra parentheses around the first
  // argument keep the line from being parsed as a function declaration.
  std::string seen((std::istreambuf_iterator<char>(old_reader)), std::istreambuf_iterator<char>());
  EXPECT_EQ(seen, before);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Nothing but the file itself is left in the folder.
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++entries;
  }
  // A leftover temporary file would raise the count to two.
  EXPECT_EQ(entries, 1);
}

TEST(IdentityStore, FailedWritesKeepTheChangeInMemory) {
  TempDir dir;
  const std::string sub = dir.Join("config");
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  auto store = MustLoad(sub);
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(store->Set({"a", "1", "t", ""}).has_value());
  std::filesystem::remove_all(sub);  // the folder is gone: every write fails

  auto set = store->Set({"b", "2", "t", ""});
  ASSERT_FALSE(set.has_value());
  EXPECT_TRUE(base::HasPrefix(set.error().message(), "runnerid: write ")) << set.error().message();
  // Memory and disk now differ: the identity is usable until the process ends, and since each
  // write serialises the whole list, a later successful one would save it too.
  EXPECT_EQ(store->Get("b")->name, "2");

  auto removed = store->Remove("a");
  ASSERT_FALSE(removed.has_value());  // an error: dropped, but not saved
  EXPECT_FALSE(store->Get("a").has_value());
}

TEST(IdentityStore, HeartbeatResults) {
  TempDir dir;
  auto store = MustLoad(dir.path());
  ASSERT_TRUE(store->Set({"a", "n1", "t", ""}).has_value());
  ASSERT_TRUE(store->Set({"b", "n2", "t", ""}).has_value());
  const base::Time t1 = base::Time::FromUnix(1000);
  const base::Time t2 = base::Time::FromUnix(2000);
  const base::Time t3 = base::Time::FromUnix(3000);

  auto status = store->Status();
  ASSERT_EQ(status.size(), 2u);
  EXPECT_EQ(status[0].org_slug, "a");
  EXPECT_EQ(status[0].name, "n1");
  EXPECT_TRUE(status[0].tried.IsZero());
  EXPECT_TRUE(status[0].last_ok.IsZero());
  EXPECT_FALSE(status[0].ok);
  EXPECT_EQ(status[0].err, "");

  // A success at 1000 followed by a failure at 2000 has to leave tried at 2000 and last_ok at
  // 1000, with the error's text kept.
  store->RecordHeartbeat("a", std::nullopt, t1);
  store->RecordHeartbeat("a", base::Error("runnerid: heartbeat: HTTP 401"), t2);
  store->RecordHeartbeat("unknown", std::nullopt, t1);  // kept, but no identity shows it
  status = store->Status();
  ASSERT_EQ(status.size(), 2u);
  EXPECT_EQ(status[0].tried, t2);
  EXPECT_FALSE(status[0].ok);
  EXPECT_EQ(status[0].last_ok, t1);
  EXPECT_EQ(status[0].err, "runnerid: heartbeat: HTTP 401");
  EXPECT_TRUE(status[1].tried.IsZero());

  store->RecordHeartbeat("a", std::nullopt, t3);
  status = store->Status();
  EXPECT_TRUE(status[0].ok);
  EXPECT_EQ(status[0].last_ok, t3);
  EXPECT_EQ(status[0].err, "");

  // Results outlive the identity: registered again, it shows the old one.
  ASSERT_TRUE(store->Remove("a").value());
  // Set appends the slug again after "b", which is why it is found at index 1 below.
  ASSERT_TRUE(store->Set({"a", "again", "t", ""}).has_value());
  status = store->Status();
  ASSERT_EQ(status.size(), 2u);
  EXPECT_EQ(status[1].org_slug, "a");
  EXPECT_EQ(status[1].last_ok, t3);
}

TEST(IdentityStore, NoLockIsHeldWhileACallIsInFlight) {
  auto server = fakebackend::Server::Start();
  ASSERT_TRUE(server.has_value());
  fakebackend::Reply hang;
  hang.hang = true;
  (*server)->On("GET", "/runners/n/secrets", hang);
  TempDir dir;
  auto store = MustLoad(dir.path());
  store->SetBackendURL((*server)->URL());
  // The runner name "n" is the path segment in the route registered above; another name would miss
  // the held reply.
  ASSERT_TRUE(store->Set({"a", "n", "t", ""}).has_value());

  auto call = std::async(std::launch::async,
                         [&] { return store->FetchSecrets(base::Context::Background(), "a"); });
  // Without this wait the operations below could finish before the request was even sent, and the
  // test would pass without showing anything.
  ASSERT_TRUE((*server)->WaitForHeld(1));
  // Every operation that takes a lock completes while the call waits.
  auto others = std::async(std::launch::async, [&] {
    EXPECT_TRUE(store->Set({"b", "m", "t", ""}).has_value());
    EXPECT_EQ(store->List().size(), 2u);
    store->RecordHeartbeat("a", std::nullopt, base::Time::FromUnix(5));
    EXPECT_EQ(store->Status().size(), 2u);
    EXPECT_TRUE(store->Remove("b").value());
    store->SetBackendURL((*server)->URL());
  });
  // The time limit turns a lock held across the call into a failure instead of a deadlock. It has
  // to be EXPECT: an early return would skip Release, and the destructor of a future from
  // std::async waits for its thread, which would then never end.
  EXPECT_EQ(others.wait_for(10s), std::future_status::ready);
  (*server)->Release();
  auto secrets = call.get();
  EXPECT_FALSE(secrets.has_value());  // the held answer is a 200 without a body
  others.get();
}

TEST(IdentityStore, ConcurrentChangesAllReachTheFile) {
  TempDir dir;
  auto store = MustLoad(dir.path());
  std::vector<std::future<void>> writers;
  for (int t = 0; t < 4; ++t) {
    writers.push_back(std::async(std::launch::async, [&, t] {
      for (int i = 0; i < 10; ++i) {
        // The slugs run from "org0-0" to "org3-9", all different, so each Set appends and 4 times
        // 10 identities must remain.
        EXPECT_TRUE(store->Set({fmt::format("org{}-{}", t, i), "n", "t", ""}).has_value());
        (void)store->Status();
      }
    }));
  }
  for (auto& w : writers) w.get();
  EXPECT_EQ(store->List().size(), 40u);
  // The order depends on scheduling, so the file is compared with the store's own list. They agree
  // only if the last write carried the last change, which requires changing the list and writing
  // the file under one lock.
  EXPECT_EQ(MustLoad(dir.path())->List(), store->List());
}

}  // namespace
}  // namespace vellicor::runnerid
