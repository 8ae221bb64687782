/*
 * Runs the manifest rules, the URL policy, the fetch and the checker against a local release host,
 * with a temporary state file and a hand-driven clock. Most tests compare whole error messages, so
 * they also fix the order in which the rules are applied. Counting the host's requests shows
 * whether an answer came from the state file or the network, and whether a refused redirect was
 * left alone. State is read back through snapshots or as raw text, the latter where the keys
 * themselves matter.
 */
#include "internal/update/check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/files.h"
#include "internal/update/release_host_testutil.h"

namespace vellicor::update {
namespace {

using fakebackend::Reply;
using testing::ReleaseHost;

// A manifest that passes every rule as it stands, so each test can break one field and blame that
// field for the outcome. The digest and size have a valid form but describe no real asset.
Manifest Valid(const ReleaseHost& host) {
  Manifest m;
  m.Binary = "vellicor";
  m.Version = "0.3.42";
  m.URL = host.URL() + "/latest/vellicor";
  m.SHA256 = std::string(64, 'a');
  m.Size = 10;
  return m;
}

// One field is changed per case, and the exact message proves that the intended rule refused it
// and not an earlier one.
TEST(Manifest, RulesInOrder) {
  ReleaseHost host;
  struct Case {
    const char* name;
    std::function<void(Manifest&)> change;
    std::string want;  // empty: valid
  };
  // Some changes capture `host` by reference to build URLs on its port; it outlives the table. The
  // pairs at the edges matter most: kMaxAssetBytes passes and one byte more fails, and dots that
  // stay under the prefix pass while those that leave it fail.
  const std::vector<Case> cases = {
      {"valid", [](Manifest&) {}, ""},
      {"no binary", [](Manifest& m) { m.Binary = "  "; },
       "update: manifest missing binary identifier"},
      {"other binary", [](Manifest& m) { m.Binary = "vellicor-cli"; },
       "update: manifest is for binary \"vellicor-cli\", this is \"vellicor\""},
      {"no version", [](Manifest& m) { m.Version = ""; }, "update: manifest missing version"},
      {"bad version", [](Manifest& m) { m.Version = "1.2"; },
       "update: manifest has invalid version: update: not a valid version: \"1.2\""},
      {"build metadata", [](Manifest& m) { m.Version = "0.3.42+build.1"; },
       "update: manifest version \"0.3.42+build.1\" carries SemVer build metadata; canonical "
       "releases must be a clean major.minor.patch[-prerelease]"},
      {"prerelease validates", [](Manifest& m) { m.Version = "0.3.42-rc.1"; }, ""},
      {"no url", [](Manifest& m) { m.URL = ""; }, "update: manifest missing url"},
      {"plain http", [](Manifest& m) { m.URL = "http://127.0.0.1/latest/vellicor"; },
       "update: refusing non-https URL \"http://127.0.0.1/latest/vellicor\""},
      {"outside latest", [&](Manifest& m) { m.URL = host.URL() + "/old/vellicor"; },
       "update: manifest url \"" + host.URL() +
           "/old/vellicor\" is not a vellicor/vellicor "
           "release asset"},
      {"asset in capitals", [&](Manifest& m) { m.URL = host.URL() + "/latest/VELLICOR"; }, ""},
      {"out of latest by dots", [&](Manifest& m) { m.URL = host.URL() + "/latest/../x/vellicor"; },
       "update: manifest url \"" + host.URL() +
           "/latest/../x/vellicor\" is not a vellicor/vellicor release asset"},
      {"out by encoded dots",
       [&](Manifest& m) { m.URL = host.URL() + "/latest/%2e%2E/x/vellicor"; },
       "update: manifest url \"" + host.URL() +
           "/latest/%2e%2E/x/vellicor\" is not a vellicor/vellicor release asset"},
      {"dots that stay inside", [&](Manifest& m) { m.URL = host.URL() + "/latest/x/../vellicor"; },
       ""},
      {"other asset", [&](Manifest& m) { m.URL = host.URL() + "/latest/vellicor?x"; },
       "update: manifest url names asset \"vellicor?x\" but binary is \"vellicor\""},
      {"short digest", [](Manifest& m) { m.SHA256 = "abc"; },
       "update: manifest sha256 is not a valid 64-char hex digest: \"abc\""},
      {"zero size", [](Manifest& m) { m.Size = 0; },
       "update: manifest missing or non-positive size"},
      {"too large", [](Manifest& m) { m.Size = kMaxAssetBytes + 1; },
       "update: manifest size 201326593 exceeds the 201326592 byte ceiling"},
      {"largest", [](Manifest& m) { m.Size = kMaxAssetBytes; }, ""},
  };
  for (const Case& c : cases) {
    // A fresh manifest per case keeps one change from leaking into the next.
    Manifest m = Valid(host);
    c.change(m);
    auto s = m.Validate("vellicor");
    if (c.want.empty()) {
      // The streamed text is evaluated just when the expectation fails, so error() is not called
      // on a success.
      EXPECT_TRUE(s.has_value()) << c.name << ": " << s.error().message();
    } else {
      // ASSERT rather than EXPECT, because the next line reads the error and there must be one.
      ASSERT_FALSE(s.has_value()) << c.name;
      EXPECT_EQ(s.error().message(), c.want) << c.name;
    }
  }
}

TEST(URLPolicy, OnlyHttpsToTheDownloadHost) {
  ReleaseHost host;
  // The second case combines an upper-case scheme with a trailing dot on the host, both of which
  // are to be folded away. "localhost" is refused although it may reach the same machine: names
  // are compared, not addresses.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {host.URL() + "/x", ""},
      {"HTTPS://127.0.0.1./x", ""},
      {"http://127.0.0.1/x", "update: refusing non-https URL \"http://127.0.0.1/x\""},
      {"https://localhost/x", "update: host \"localhost\" is not an allowed update host"},
      {"https:///x", "update: URL has no host: \"https:///x\""},
  };
  for (const auto& [url, want] : cases) {
    auto s = CheckURLPolicy(url);
    if (want.empty()) {
      EXPECT_TRUE(s.has_value()) << url << ": " << s.error().message();
    } else {
      ASSERT_FALSE(s.has_value()) << url;
      EXPECT_EQ(s.error().message(), want);
    }
  }
  // Just the start of the message is compared, since the rest comes from curl's own error text.
  auto s = CheckURLPolicy("ht tp://x");
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().message().starts_with("update: unparseable URL \"ht tp://x\": "));
}

TEST(FetchManifest, BodyLimitIsExact) {
  ReleaseHost host;
  const Manifest m = Valid(host);
  std::string body = base::json::Dump(ManifestToJSON(m));
  // Pads the JSON with spaces to exactly 65536 bytes. White space after the value does not change
  // its meaning, so size is the one thing under test.
  body.resize(kMaxManifestBytes, ' ');
  host.server().On("GET", host.ManifestPath(), Reply{.body = body});
  auto got = FetchManifest(base::Context::Background(), host.ManifestURL(), "vellicor");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->Version, "0.3.42");

  // One more space makes 65537 bytes, which still fits the client's limit of kMaxManifestBytes + 1
  // and so reaches the fetcher's own size message.
  host.server().On("GET", host.ManifestPath(), Reply{.body = body + " "});
  got = FetchManifest(base::Context::Background(), host.ManifestURL(), "vellicor");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "update: manifest exceeds 65536 byte limit");
}

TEST(FetchManifest, ErrorsOfTheAnswer) {
  ReleaseHost host;
  host.server().On("GET", host.ManifestPath(), Reply{.status = 404, .body = "gone"});
  auto got = FetchManifest(base::Context::Background(), host.ManifestURL(), "vellicor");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "update: manifest request returned 404");

  // An error body is read only as far as 4 KiB: a longer one, even one that
  // never ends, still gives the status.
  host.server().On("GET", host.ManifestPath(),
                   Reply{.raw = "HTTP/1.1 404 Not Found\r\nContent-Length: 1000000\r\n\r\n" +
                                std::string(5000, 'x')});
  // The 5000 bytes sent exceed the 4096 allowed, so the sink cuts the transfer. Without the cut
  // the fetch would wait for the rest of the promised 1000000 bytes and end in a transport error
  // instead of the 404.
  got = FetchManifest(base::Context::Background(), host.ManifestURL(), "vellicor");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "update: manifest request returned 404");

  host.server().On("GET", host.ManifestPath(), Reply{.body = "{not json"});
  got = FetchManifest(base::Context::Background(), host.ManifestURL(), "vellicor");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().message().starts_with("update: malformed manifest JSON: "));
}

TEST(FetchManifest, RedirectsAreCheckedHopByHop) {
  ReleaseHost host;
  const Manifest m = Valid(host);
  host.server().On("GET", "/final",
                   fakebackend::JSONReply(200, base::json::Dump(ManifestToJSON(m))));
  // Links the manifest path to "/final" through `hops` redirects: with 4 they run manifest, /hop1,
  // /hop2, /hop3, /final. The locations are bare paths, so this also covers resolving against the
  // current URL.
  auto chain = [&](int hops) {
    for (int i = 0; i < hops; ++i) {
      const std::string from = i == 0 ? host.ManifestPath() : "/hop" + std::to_string(i);
      const std::string to = i + 1 == hops ? "/final" : "/hop" + std::to_string(i + 1);
      host.server().On("GET", from, Reply{.status = 302, .headers = {{"Location", to}}});
    }
  };
  // Four redirects and the final answer use exactly the five requests allowed.
  chain(4);
  auto got = FetchManifest(base::Context::Background(), host.ManifestURL(), "vellicor");
  ASSERT_TRUE(got.has_value()) << got.error().message();

  // Serving the longer chain repoints "/hop3" from "/final" to "/hop4". The fifth answer is now a
  // redirect as well, which exceeds the limit before "/final" is asked for.
  chain(5);
  got = FetchManifest(base::Context::Background(), host.ManifestURL(), "vellicor");
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().message().find("update: too many redirects (5)"), std::string::npos)
      << got.error().message();

  // The first target breaks the scheme rule. The second names the right port and an existing path,
  // so the host name alone is the reason to refuse it.
  for (const std::string& target :
       {std::string("http://127.0.0.1:1/x"),
        "https://localhost:" + std::to_string(host.server().port()) + "/final"}) {
    host.server().On("GET", host.ManifestPath(),
                     Reply{.status = 301, .headers = {{"Location", target}}});
    // The host has been counting since the start of the test, so the difference is compared: one
    // request for the manifest and none for the target.
    const size_t before = host.server().RequestCount();
    got = FetchManifest(base::Context::Background(), host.ManifestURL(), "vellicor");
    ASSERT_FALSE(got.has_value()) << target;
    EXPECT_TRUE(got.error().message().starts_with("update: fetch manifest: "))
        << got.error().message();
    EXPECT_EQ(host.server().RequestCount(), before + 1) << "the refused hop was not fetched";
  }
}

// The members depend on their order: `state` is built from `dir`, and `checker` takes its URL from
// `host` and a pointer to `clock`. Moving `checker` up would read members that do not exist yet.
class CheckerTest : public ::testing::Test {
 protected:
  ReleaseHost host;
  testutil::TempDir dir;
  std::string state = dir.Join("update_check_state_daemon.json");
  // A fixed start makes the stored time predictable, and intervals pass by Advance without
  // waiting.
  base::FakeClock clock{base::Time::FromUnix(1'800'000'000)};
  Checker checker{host.ManifestURL(), "vellicor", &clock};
};

// In minutes from the start: 0 fetches, 29 answers from the file, 31 asks again and fails, 45 is
// refused by the back-off, 46 asks again and succeeds.
TEST_F(CheckerTest, CachedCheckAnswersFromStateAndBacksOff) {
  const Manifest m = host.Publish("0.3.42", "new build");
  auto r =
      checker.CachedCheck(base::Context::Background(), "v0.3.41", state, std::chrono::minutes(30));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(r->Available);
  EXPECT_EQ(host.server().RequestCount(), 1u);

  clock.Advance(std::chrono::minutes(29));
  r = checker.CachedCheck(base::Context::Background(), "v0.3.41", state, std::chrono::minutes(30));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(host.server().RequestCount(), 1u) << "within the interval: no request";

  // Replaces the good answer, so the next request that gets through must fail.
  host.server().On("GET", host.ManifestPath(), Reply{.status = 500});
  // Now 31 minutes after the success, so the stored result is too old for the 30-minute interval
  // and a request goes out.
  clock.Advance(std::chrono::minutes(2));
  r = checker.CachedCheck(base::Context::Background(), "v0.3.41", state, std::chrono::minutes(30));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(host.server().RequestCount(), 2u);

  // A failure after the interval: no result is fresh, so the back-off holds.
  clock.Advance(std::chrono::minutes(14));
  // Fourteen minutes after the failure. The unchanged request count shows that the refusal comes
  // from the stored failure and not from the server.
  r = checker.CachedCheck(base::Context::Background(), "v0.3.41", state, std::chrono::minutes(30));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrCheckBackoff));
  EXPECT_EQ(host.server().RequestCount(), 2u);

  host.ServeManifest(m);
  // Exactly 15 minutes after the failure. The back-off test is a strict "less than", so the wait
  // is over at this very minute.
  clock.Advance(std::chrono::minutes(1));
  r = checker.CachedCheck(base::Context::Background(), "v0.3.41", state, std::chrono::minutes(30));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(host.server().RequestCount(), 3u);
}

TEST_F(CheckerTest, ThreeFailedInstallsStopTheOffer) {
  host.Publish("0.3.42", "new build");
  // Three is kMaxInstallAttemptsPerVersion, the first count at which GaveUpOn holds.
  for (int i = 0; i < 3; ++i) RecordInstallFailure(state, "0.3.42");
  // The forced check skips the interval but not the suppression, and its write must leave the
  // three failures in place.
  auto r = checker.ForceCheck(base::Context::Background(), "v0.3.41", state);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->Available);
  EXPECT_TRUE(LoadCheckStateSnapshot(state).Available) << "the stored result is not suppressed";
  EXPECT_EQ(LoadCheckStateSnapshot(state).FailedAttempts, 3);

  // A failure of another version takes over the single counter, so 0.3.42 is no longer given up
  // and the next check offers it again.
  RecordInstallFailure(state, "0.3.43");
  EXPECT_EQ(LoadCheckStateSnapshot(state).FailedVersion, "0.3.43");
  EXPECT_EQ(LoadCheckStateSnapshot(state).FailedAttempts, 1);
  r = checker.ForceCheck(base::Context::Background(), "v0.3.41", state);
  EXPECT_TRUE(r->Available);

  ClearInstallFailures(state);
  EXPECT_EQ(LoadCheckStateSnapshot(state).FailedAttempts, 0);
}

// An update the next start found incomplete is kept until a later attempt
// supersedes it, whichever way that attempt ends.
TEST_F(CheckerTest, AnIncompleteUpdateStaysUntilTheNextAttempt) {
  // Runs the same steps once for each way an attempt can end, a failure and a cleared count, on
  // the same state file.
  for (const auto& supersede : std::vector<std::function<void()>>{
           [&] { RecordInstallFailure(state, "0.3.42"); }, [&] { ClearInstallFailures(state); }}) {
    RecordIncompleteUpdate(state, "the install was interrupted");
    // Looks in the raw text, not the snapshot, so that the key name and the compact form are
    // covered too.
    EXPECT_NE(testutil::ReadFileOrEmpty(state).find(
                  R"("incomplete_update":"the install was interrupted")"),
              std::string::npos);
    host.Publish("0.3.42", "new build");
    // A successful check rewrites the whole file, so this proves that it carries over the field it
    // does not own.
    ASSERT_TRUE(checker.ForceCheck(base::Context::Background(), "v0.3.41", state).has_value());
    EXPECT_EQ(LoadCheckStateSnapshot(state).IncompleteUpdate, "the install was interrupted")
        << "a check says nothing about installs";
    supersede();
    EXPECT_EQ(LoadCheckStateSnapshot(state).IncompleteUpdate, "");
    // An emptied reason must remove the key rather than store an empty string.
    EXPECT_EQ(testutil::ReadFileOrEmpty(state).find("incomplete_update"), std::string::npos);
  }
}

TEST_F(CheckerTest, PrereleaseValidatesButIsNotOffered) {
  host.Publish("0.3.42-rc.1", "rc");
  // The check itself succeeds, so the prerelease passed Validate; it is the version comparison
  // that withholds the offer.
  auto r = checker.ForceCheck(base::Context::Background(), "v0.3.41", state);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_FALSE(r->Available);
  // Here the offer is withheld by the dev flag, before any comparison of versions.
  r = checker.ForceCheck(base::Context::Background(), "dev", state);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->CurrentIsDev);
  EXPECT_FALSE(r->Available);
}

TEST_F(CheckerTest, StateFileKeysAndDamagedFiles) {
  host.Publish("0.3.42", "new build");
  ASSERT_TRUE(checker.ForceCheck(base::Context::Background(), "v0.3.41", state).has_value());
  const std::string text = testutil::ReadFileOrEmpty(state);
  // The time is the fake clock's start. Comparing the beginning of the text also pins the order of
  // the keys.
  EXPECT_TRUE(
      text.starts_with("{\"last_checked_unix\":1800000000,\"result\":{\"Current\":\"v0.3.41\""))
      << text;
  EXPECT_NE(text.find("\"had_result\":true"), std::string::npos);
  // A first successful check sets none of these, so the keys must be absent and not written as
  // zero.
  for (const char* omitted :
       {"last_failure_unix", "failed_version", "failed_attempts", "last_interim_warn_unix"}) {
    EXPECT_EQ(text.find(omitted), std::string::npos) << omitted;
  }
  struct stat st;
  ASSERT_EQ(stat(state.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Three different ways to reach the zero state: valid JSON without keys, text that does not
  // parse, and a key of the wrong type, which throws inside the loader.
  for (const char* damaged : {"{}", "garbage", "{\"had_result\": \"yes\"}"}) {
    testutil::WriteFileOrDie(state, damaged);
    const CheckStateSnapshot snap = LoadCheckStateSnapshot(state);
    EXPECT_FALSE(snap.HadResult) << damaged;
    EXPECT_TRUE(snap.LastChecked.IsZero()) << damaged;
  }
}

// A failure recorded while a check waits for the network survives the
// check's write: both change the file under one lock, each its own fields.
TEST_F(CheckerTest, ConcurrentInstallFailureIsNotLost) {
  const Manifest m = Valid(host);
  // The reply is held back until Release, which keeps the check between sending its request and
  // writing its state for as long as the test needs.
  host.server().On("GET", host.ManifestPath(),
                   Reply{.headers = {{"Content-Type", "application/json"}},
                         .body = base::json::Dump(ManifestToJSON(m)),
                         .hang = true});
  std::thread check(
      [&] { (void)checker.ForceCheck(base::Context::Background(), "v0.3.41", state); });
  // Waits until the host holds the request. Without this the failure could be recorded before the
  // check had begun, and the test would pass without having tested the overlap.
  ASSERT_TRUE(host.server().WaitForHeld(1));
  RecordInstallFailure(state, "0.3.42");
  host.server().Release();
  // The check writes its state before the thread ends, so the join must come before the file is
  // read.
  check.join();
  const CheckStateSnapshot snap = LoadCheckStateSnapshot(state);
  // Both writes must be visible: the result from the check and the count from the failure. A check
  // that saved a state loaded before its request would bring the count back to 0.
  EXPECT_TRUE(snap.HadResult);
  EXPECT_EQ(snap.FailedVersion, "0.3.42");
  EXPECT_EQ(snap.FailedAttempts, 1);
}

}  // namespace
}  // namespace vellicor::update
