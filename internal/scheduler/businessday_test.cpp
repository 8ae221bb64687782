/*
 * Checks the business-day gate at three levels: the verdict of Allow, the cache's lifetime rules,
 * and a scheduling clock that fires a gated job. The calendar is a fake back end reached through a
 * real identity store, so the tests can also look at the requests that arrived. Request counts
 * tell cached answers from fetched ones, and fake time moves the cache past its TTL without
 * waiting.
 */
#include "internal/scheduler/businessday.h"

#include <gtest/gtest.h>

#include "internal/fakebackend/fakebackend.h"
#include "internal/runnerid/runnerid.h"
#include "internal/scheduler/clock_testutil.h"

namespace vellicor::scheduler {
namespace {

using namespace std::chrono_literals;
using testing::At;

// The paths carry the runner names written to runner.json below, so a request's path shows which
// organisation's identity was used.
constexpr char kAcmePath[] = "/runners/r-acme/borvex/business_day";
constexpr char kBetaPath[] = "/runners/r-beta/borvex/business_day";

// The calendar service of the fake back end: 1 May is a business day, 2 May
// is not, 3 May has no data, 4 May fails.
fakebackend::Reply CalendarAnswer(const fakebackend::Request& req) {
  // The match is on the end of the query, so the date has to be its last parameter. A date other
  // than the three listed falls through to the 503.
  if (req.query.ends_with("date=2026-05-01"))
    return fakebackend::JSONReply(200, R"({"business_day":true})");
  if (req.query.ends_with("date=2026-05-02"))
    return fakebackend::JSONReply(200, R"({"business_day":false})");
  if (req.query.ends_with("date=2026-05-03"))
    return fakebackend::JSONReply(200, R"({"business_day":null})");
  fakebackend::Reply busy;
  busy.status = 503;
  // The blanks and the newline are deliberate: the expected reasons contain a bare "busy", so the
  // body has to be trimmed on its way into the error.
  busy.body = "  busy\n";
  return busy;
}

// A calendar source over a real identity store talking to the fake back end.
class CalendarSource {
 public:
  CalendarSource() {
    auto server = fakebackend::Server::Start();
    // EXPECT, since the ASSERT macros return from the function and cannot be used in a
    // constructor.
    EXPECT_TRUE(server.has_value());
    server_ = std::move(*server);
    server_->On("GET", kAcmePath, CalendarAnswer);
    server_->On("GET", kBetaPath, CalendarAnswer);
    testutil::WriteFileOrDie(dir_.Join("runner.json"),
                             R"([{"org_slug":"acme","name":"r-acme","token":"tok-a"},)"
                             R"({"org_slug":"beta","name":"r-beta","token":"tok-b"}])",
                             0600);
    auto ids = runnerid::NewStore(dir_.path());
    EXPECT_TRUE(ids.has_value());
    ids_ = std::move(*ids);
    ids_->SetBackendURL(server_->URL());
  }

  // The cache's fetch refers to this source's identity store, so the source has to outlive the
  // cache.
  std::unique_ptr<CachedBusinessDays> NewCache(const base::Clock& clock) {
    return std::make_unique<CachedBusinessDays>(NewBusinessDayFetch(*ids_),
                                                CachedBusinessDays::kDefaultTTL, clock);
  }
  fakebackend::Server& server() { return *server_; }

 private:
  // Destroyed in reverse order: the identity store goes first, then the server it talks to, then
  // the directory it was opened on.
  testutil::TempDir dir_;
  std::unique_ptr<fakebackend::Server> server_;
  std::unique_ptr<runnerid::Store> ids_;
};

// With no organisation given, the fetch passes the empty slug to the identity store.
store::Job JobOf(std::optional<std::string> org) {
  store::Job job;
  job.ID = "job-1";
  job.Name = "gated";
  job.SecretsOrgSlug = std::move(org);
  return job;
}

// Builds the gate by hand instead of parsing a schedule, so the calendar code is already
// upper-case, as the checker expects.
BusinessDayGate Gate(const char* zone, bool skip) {
  BusinessDayGate gate;
  gate.calendar = "XNYS";
  gate.skip_unknown = skip;
  gate.zone = *CronZone::Load(zone);
  return gate;
}

// Covers yes, no, no data and error, the last two with both settings of skip. The "no" case sets
// skip and still expects a reason without the suffix, as a known answer never consults that
// setting.
TEST(Allow, AnswersAndReasons) {
  const struct {
    const char* fire_at;
    const char* zone;
    bool skip;
    bool allowed;
    const char* reason;
    const char* asked;  // the query the back end saw
  } cases[] = {
      {"2026-05-01T12:00:00Z", "UTC", false, true, "", "calendar=XNYS&date=2026-05-01"},
      {"2026-05-02T12:00:00Z", "UTC", true, false, "2026-05-02 is not a XNYS business day",
       "calendar=XNYS&date=2026-05-02"},
      {"2026-05-03T12:00:00Z", "UTC", false, true,
       "Borvex has no XNYS data for 2026-05-03 (running anyway)", "calendar=XNYS&date=2026-05-03"},
      {"2026-05-03T12:00:00Z", "UTC", true, false,
       "Borvex has no XNYS data for 2026-05-03 (business_days_unknown=skip)",
       "calendar=XNYS&date=2026-05-03"},
      {"2026-05-04T12:00:00Z", "UTC", false, true,
       "could not check XNYS for 2026-05-04: runnerid: business day: HTTP 503: busy (running "
       "anyway)",
       "calendar=XNYS&date=2026-05-04"},
      {"2026-05-04T12:00:00Z", "UTC", true, false,
       "could not check XNYS for 2026-05-04: runnerid: business day: HTTP 503: busy "
       "(business_days_unknown=skip)",
       "calendar=XNYS&date=2026-05-04"},
      // Friday 23:30 in Chicago is already Saturday in UTC: Friday is asked.
      {"2026-05-02T04:30:00Z", "America/Chicago", false, true, "", "calendar=XNYS&date=2026-05-01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fire_at) + " " + c.zone);
    // A new source and cache for each case: 3 May and 4 May appear twice, and every case expects
    // exactly one request of its own.
    CalendarSource source;
    auto cache = source.NewCache(base::SystemClock::Get());
    const GateVerdict v = Allow(Gate(c.zone, c.skip), base::Context::Background().WithTimeout(20s),
                                cache.get(), JobOf("acme"), At(c.fire_at));
    EXPECT_EQ(v.allowed, c.allowed);
    EXPECT_EQ(v.reason, c.reason);
    auto requests = source.server().Requests();
    // ASSERT, because the lines below index the first request.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].query, c.asked);
    EXPECT_EQ(requests[0].Header("Authorization").value_or(""), "Bearer tok-a");
  }
}

// The fake calendar calls 1 May a business day, but with a null checker nothing is asked, so only
// skip_unknown separates the two verdicts.
TEST(Allow, WithoutACheckerEveryDateIsUnknown) {
  const auto run = Allow(Gate("UTC", false), base::Context::Background(), nullptr, JobOf({}),
                         At("2026-05-01T12:00:00Z"));
  EXPECT_TRUE(run.allowed);
  EXPECT_EQ(run.reason,
            "could not check XNYS for 2026-05-01: no calendar source configured (running anyway)");
  const auto skip = Allow(Gate("UTC", true), base::Context::Background(), nullptr, JobOf({}),
                          At("2026-05-01T12:00:00Z"));
  EXPECT_FALSE(skip.allowed);
  EXPECT_EQ(skip.reason,
            "could not check XNYS for 2026-05-01: no calendar source configured "
            "(business_days_unknown=skip)");
}

// The first answer is stored at 08:00 and expires at 14:00. The request count after each group of
// asks shows which of them reached the back end.
TEST(CachedBusinessDays, KeepsAnswersForSixHoursAcrossOrganisations) {
  CalendarSource source;
  base::FakeClock time(At("2026-05-01T08:00:00Z"));
  auto cache = source.NewCache(time);
  const auto ctx = base::Context::Background();
  // The answer as text: "true", "false", "none" or "error".
  auto ask = [&](const char* date, std::optional<std::string> org) -> std::string {
    auto got = cache->BusinessDay(ctx, JobOf(std::move(org)), "XNYS", date);
    if (!got) return "error";
    if (!got->has_value()) return "none";
    return **got ? "true" : "false";
  };

  ASSERT_EQ(ask("2026-05-01", "beta"), "true");
  // Preferred organisation: beta's identity asked.
  ASSERT_EQ(source.server().RequestCount(), 1u);
  EXPECT_EQ(source.server().Requests()[0].path, kBetaPath);
  // Another organisation, the same calendar and date: answered from the cache.
  EXPECT_EQ(ask("2026-05-01", "acme"), "true");
  EXPECT_EQ(ask("2026-05-02", "acme"), "false");
  // A job naming no organisation shares the entry too. Two requests so far: one for 1 May, one for
  // 2 May.
  EXPECT_EQ(ask("2026-05-02", {}), "false");
  EXPECT_EQ(source.server().RequestCount(), 2u);

  // Now 13:59:59, one second before expiry: still served from the cache.
  time.Advance(6h - 1s);
  EXPECT_EQ(ask("2026-05-01", "acme"), "true");
  EXPECT_EQ(source.server().RequestCount(), 2u);
  // Now exactly 14:00:00. The lookup needs now to be before the expiry, so the entry is stale and
  // a third request goes out.
  time.Advance(1s);
  EXPECT_EQ(ask("2026-05-01", "acme"), "true");
  EXPECT_EQ(source.server().RequestCount(), 3u);

  // No answer and errors are asked again every time.
  EXPECT_EQ(ask("2026-05-03", "acme"), "none");
  EXPECT_EQ(ask("2026-05-03", "acme"), "none");
  EXPECT_EQ(ask("2026-05-04", "acme"), "error");
  EXPECT_EQ(ask("2026-05-04", "acme"), "error");
  // Three earlier requests plus one for each of the four asks above. A stored empty answer or
  // error would give fewer, a retry within one ask more.
  EXPECT_EQ(source.server().RequestCount(), 7u);
}

class GatedClockTest : public testing::ClockTest {
 protected:
  // The checker is set here, before the test calls Start, because the clock's gated tasks read
  // that pointer without a lock.
  void SetUp() override {
    ClockTest::SetUp();
    cache_ = source_.NewCache(time_);
    clock_->SetBusinessDayChecker(cache_.get());
  }
  // The clock keeps a plain pointer to the cache, so the base fixture is torn down before the
  // cache is released.
  void TearDown() override {
    ClockTest::TearDown();
    cache_.reset();
  }
  CalendarSource source_;
  std::unique_ptr<CachedBusinessDays> cache_;
};

// Runs the whole path from schedule text to stored runs. The configuration says "xnys" while the
// log lines say XNYS, so parsing the gate has to upper-case the code.
TEST_F(GatedClockTest, FiresOnlyOnBusinessDays) {
  store::Job job = AddJob("gated", "cron", R"({"minute":0,"hour":12,"business_days":"xnys"})");
  ASSERT_TRUE(clock_->Start().has_value());

  FireAt(At("2026-05-01T12:00:00Z"), job);
  // A gated fire is decided on a task of its own, so the run may appear some time after the fire.
  ASSERT_TRUE(testutil::Eventually([&] { return Runs(job).size() == 1; }));
  EXPECT_EQ(Runs(job)[0].TriggeredBy, "scheduler");
  // A business day yields an empty reason, and the clock logs a verdict only when it has one.
  EXPECT_TRUE(log_.Matching("scheduler: job \"gated\"").empty());

  FireAt(At("2026-05-02T12:00:00Z"), job);
  // A refused fire leaves no run to wait for; its log line is the sign that the decision was made,
  // so the count is checked after it.
  ASSERT_TRUE(log_.WaitFor("scheduler: job \"gated\": 2026-05-02 is not a XNYS business day"));
  EXPECT_EQ(Runs(job).size(), 1u);

  // No data for the 3rd: the job runs anyway, saying so.
  FireAt(At("2026-05-03T12:00:00Z"), job);
  ASSERT_TRUE(log_.WaitFor(
      "scheduler: job \"gated\": Borvex has no XNYS data for 2026-05-03 (running anyway)"));
  // The reason is logged before the dispatch, so seeing the line does not yet mean that the second
  // run exists.
  ASSERT_TRUE(testutil::Eventually([&] { return Runs(job).size() == 2; }));
}

}  // namespace
}  // namespace vellicor::scheduler
