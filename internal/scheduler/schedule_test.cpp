/*
 * Checks schedule validation, trigger building, fire times and the business-day gate through the
 * public functions of the scheduler's schedule header. The larger tests are tables: each row holds
 * a configuration as JSON text and the expected outcome, and one loop runs them all under a trace
 * that identifies the row. Small helpers turn literals into times and optional configurations, and
 * turn times back into text for comparison. Fire times are tested as chains, where each answer
 * becomes the start of the next question. Expected times are written in UTC even when the schedule
 * is matched in another zone.
 */
#include "internal/scheduler/schedule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/time.h"

namespace vellicor::scheduler {
namespace {

using base::Time;

// A literal that does not parse records a failure and yields the default Time, so the test carries
// on. EXPECT is used because the ASSERT macros return without a value and cannot stand in a
// function that returns one.
Time T(const char* rfc3339) {
  auto t = base::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t.value_or(Time());
}

// Gives the zero time a word of its own, so that a table can state "no further fire" in the same
// column as real times.
std::string Fmt(Time t) { return t.IsZero() ? "zero" : base::FormatRFC3339(t); }

// Keeps an absent configuration apart from an empty one: nullptr becomes nullopt, "" becomes a
// present empty string. Building a std::string from nullptr would be undefined, hence the test.
std::optional<std::string> Cfg(const char* s) {
  if (s == nullptr) return std::nullopt;
  return std::string(s);
}

struct ValidationCase {
  const char* type;
  const char* config;  // nullptr: absent
  const char* want;    // "" : accepted; else the error text or its start ending in "*"
};

// Goes through ValidateSchedule, so a row can meet an error from either BuildTrigger or ParseGate.
// Where a row ends in "*", only the wording before it is fixed, and the detail that follows is
// left free.
TEST(ValidateSchedule, TextsOfEveryRule) {
  // Several rows sit on both sides of a limit. The two long calendar codes have 32 and 33
  // characters. 9223372037 fits 64 bits and so gets the range message, while 99999999999999999999
  // already fails in decoding and gets the configuration prefix. Day 30 of month 2 is accepted
  // because validation does not ask whether a schedule ever fires.
  const ValidationCase cases[] = {
      {"manual", nullptr, ""},
      {"manual", "not json at all", ""},
      {"Manual", nullptr, "unknown schedule_type \"Manual\""},
      {"", nullptr, "unknown schedule_type \"\""},
      {"CRON", "{}", "unknown schedule_type \"CRON\""},
      // Interval.
      {"interval", nullptr, ""},
      {"interval", "", ""},
      {"interval", "null", ""},
      {"interval", "{}", ""},
      {"interval", "{\"seconds\":null}", ""},
      {"interval", "{\"SECONDS\":5}", ""},
      {"interval", "{\"seconds\":9223372036}", ""},
      {"interval", "{\"seconds\":1.5}", "invalid interval schedule_config: *"},
      {"interval", "{\"seconds\":\"60\"}", "invalid interval schedule_config: *"},
      {"interval", "[1]", "invalid interval schedule_config: *"},
      {"interval", "{\"seconds\":5} x", "invalid interval schedule_config: *"},
      {"interval", "{\"seconds\":0}", "interval seconds must be between 1 and 9223372036"},
      {"interval", "{\"seconds\":-5}", "interval seconds must be between 1 and 9223372036"},
      {"interval", "{\"seconds\":9223372037}", "interval seconds must be between 1 and 9223372036"},
      {"interval", "{\"seconds\":99999999999999999999}", "invalid interval schedule_config: *"},
      // Cron fields.
      {"cron", nullptr, ""},
      {"cron", "{\"minute\":0,\"hour\":\"9\",\"day_of_week\":\"MON-FRI\"}", ""},
      {"cron", "{\"minute\":\"\",\"seconds\":5}", ""},
      {"cron", "{\"minute\":true}",
       "invalid cron schedule_config: cron field must be a string or a number, got true"},
      {"cron", "{\"hour\":[1, 2]}",
       "invalid cron schedule_config: cron field must be a string or a number, got [1, 2]"},
      {"cron", "{\"minute\":1.5}",
       "invalid cron schedule_config: cron field must be a whole number, got 1.5"},
      {"cron", "{\"minute\":1e3}",
       "invalid cron schedule_config: cron field must be a whole number, got 1e3"},
      {"cron", "{\"minute\":99999999999999999999}",
       "invalid cron schedule_config: cron field must be a whole number, got 99999999999999999999"},
      {"cron", "{\"tz\":5}", "invalid cron schedule_config: *"},
      {"cron", "[]", "invalid cron schedule_config: *"},
      {"cron", "{\"minute\":\"1 2\"}",
       "invalid cron expression \"1 2 * * * *\": expected exactly 5 fields, found 6: *"},
      {"cron", "{\"minute\":60}", "invalid cron expression \"60 * * * *\": *"},
      {"cron", "{\"hour\":\"5-3\"}", "invalid cron expression \"* 5-3 * * *\": *"},
      {"cron", "{\"minute\":\"*/0\"}", "invalid cron expression \"*/0 * * * *\": *"},
      {"cron", "{\"month\":\"FOO\"}", "invalid cron expression \"* * * FOO *\": *"},
      {"cron", "{\"day_of_week\":7}", "invalid cron expression \"* * * * 7\": *"},
      {"cron", "{\"day\":0}", "invalid cron expression \"* * 0 * *\": *"},
      {"cron", "{\"minute\":\"@daily\"}", "invalid cron expression \"@daily * * * *\": *"},
      {"cron", "{\"minute\":-5}", "invalid cron expression \"-5 * * * *\": *"},
      {"cron", "{\"day\":30,\"month\":2}", ""},
      // Zones.
      {"cron", "{\"tz\":\"America/New_York\"}", ""},
      {"cron", "{\"tz\":\"\"}", ""},
      {"cron", "{\"tz\":null}", ""},
      {"cron", "{\"tz\":\"Mars/Olympus\"}", "invalid tz \"Mars/Olympus\": *"},
      {"cron", "{\"tz\":\"../../etc/passwd\"}", "invalid tz \"../../etc/passwd\": *"},
      // Business days.
      {"cron", "{\"business_days\":\"xnys\"}", ""},
      {"cron", "{\"business_days\":\"\"}", ""},
      {"cron", "{\"business_days\":\"A23456789012345678901234567890-2\"}", ""},
      {"cron", "{\"business_days\":\"A23456789012345678901234567890-23\"}",
       "invalid business_days calendar \"A23456789012345678901234567890-23\""},
      {"cron", "{\"business_days\":\"-XNYS\"}", "invalid business_days calendar \"-XNYS\""},
      {"cron", "{\"business_days\":\"X_NYS\"}", "invalid business_days calendar \"X_NYS\""},
      {"cron", "{\"business_days\":5}", "invalid cron schedule_config: *"},
      {"cron", "{\"business_days\":\"XNYS\",\"business_days_unknown\":\"skip\"}", ""},
      {"cron", "{\"business_days\":\"XNYS\",\"business_days_unknown\":\"run\"}", ""},
      {"cron", "{\"business_days\":\"XNYS\",\"business_days_unknown\":null}", ""},
      {"cron", "{\"business_days\":\"XNYS\",\"business_days_unknown\":\"Skip\"}",
       "business_days_unknown must be \"run\" or \"skip\", got \"Skip\""},
      {"cron", "{\"business_days\":\"XNYS\",\"business_days_unknown\":\"\"}",
       "business_days_unknown must be \"run\" or \"skip\", got \"\""},
      {"cron", "{\"business_days_unknown\":\"skip\"}", "business_days_unknown needs business_days"},
      {"cron", "{\"business_days\":\"\",\"business_days_unknown\":\"skip\"}",
       "business_days_unknown needs business_days"},
      {"cron", "{\"business_days_unknown\":\"\"}", "business_days_unknown needs business_days"},
      {"cron", "{\"business_days\":\"XNYS\",\"tz\":\"Nope/Zone\"}", "invalid tz \"Nope/Zone\": *"},
      // The gate is only examined for cron.
      {"interval", "{\"business_days_unknown\":\"skip\"}", ""},
  };
  for (const ValidationCase& c : cases) {
    // The rows share the same assertion lines, so without this trace a failure would not tell
    // which type and configuration caused it.
    SCOPED_TRACE(std::string(c.type) + " " + (c.config ? c.config : "(absent)"));
    auto st = ValidateSchedule(c.type, Cfg(c.config));
    const std::string want = c.want;
    // Tested before want.back() below, which needs at least one character.
    if (want.empty()) {
      // The streamed text is evaluated only when the check fails, which is when there is an error
      // to read.
      EXPECT_TRUE(st.has_value()) << st.error().message();
      continue;
    }
    // The checks below read the error, so an unexpected success has to stop here. It ends the
    // whole test, and later rows do not run.
    ASSERT_FALSE(st.has_value());
    if (want.back() == '*') {
      // Drops the closing "*" and compares the rest as a prefix.
      EXPECT_TRUE(st.error().message().starts_with(want.substr(0, want.size() - 1)))
          << st.error().message();
    } else {
      EXPECT_EQ(st.error().message(), want);
    }
  }
}

// The row with "seconds" and "Seconds" shows two rules at once: both spellings hit the same
// setting, and the later null restores 60 instead of leaving 15.
TEST(BuildTrigger, IntervalPeriods) {
  const struct {
    const char* config;
    int64_t seconds;
  } cases[] = {{nullptr, 60},
               {"", 60},
               {"null", 60},
               {"{}", 60},
               {"{\"seconds\":null}", 60},
               {"{\"seconds\":15}", 15},
               {"{\"seconds\":15,\"Seconds\":null}", 60},
               {"{\"seconds\":9223372036}", 9223372036}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config ? c.config : "(absent)");
    auto trig = BuildTrigger("interval", Cfg(c.config));
    ASSERT_TRUE(trig.has_value()) << trig.error().message();
    // The half second shows that a period counts from the start as given, without rounding to a
    // whole second: 15 seconds later is 00:00:15.5.
    const Time from = T("2026-01-01T00:00:00.5Z");
    // The expected value uses the same Add as the trigger, so these rows pin the decoded number of
    // seconds; saturation is checked separately below.
    EXPECT_EQ((*trig)->Next(from), from.Add(base::SecondsToDuration(c.seconds)));
  }
  // The largest period saturates instead of wrapping around.
  auto trig = BuildTrigger("interval", Cfg("{\"seconds\":9223372036}"));
  ASSERT_TRUE(trig.has_value());
  // Adding about 292 years to the largest time has to stay there. A wrapped sum would lie before
  // the start.
  EXPECT_EQ((*trig)->Next(Time::Max()), Time::Max());
}

// The configuration would be valid for an interval, yet it must have no effect. Success and the
// null pointer are checked separately because a null trigger is not an error.
TEST(BuildTrigger, ManualHasNoTrigger) {
  auto trig = BuildTrigger("manual", Cfg("{\"seconds\":5}"));
  ASSERT_TRUE(trig.has_value());
  EXPECT_EQ(*trig, nullptr);
}

// Pins the rule that only a "*" in the hour text makes the hour free. An empty hour becomes "*"
// before the test, so it is not fixed, whereas "?" and "0-23" stay fixed despite covering the
// whole day.
TEST(BuildTrigger, FixedHour) {
  const struct {
    const char* config;
    bool fixed;
  } cases[] = {
      {nullptr, false},
      {"{\"hour\":\"*\"}", false},
      {"{\"hour\":\"*/2\"}", false},
      {"{\"hour\":\"\"}", false},
      {"{\"hour\":9}", true},
      {"{\"hour\":\"?\"}", true},
      {"{\"hour\":\"0-23\"}", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config ? c.config : "(absent)");
    auto trig = BuildTrigger("cron", Cfg(c.config));
    ASSERT_TRUE(trig.has_value()) << trig.error().message();
    // BuildTrigger hands back the base type. The cast reaches fixed_hour and also proves that a
    // cron trigger was built; the check after it guards the dereference.
    auto* cron = dynamic_cast<const CronTrigger*>(trig->get());
    ASSERT_NE(cron, nullptr);
    EXPECT_EQ(cron->fixed_hour(), c.fixed);
  }
}

// Every entry of want after the first is asked for from the fire before it, so the order of the
// list matters.
struct NextCase {
  const char* name;
  const char* config;
  const char* from;
  std::vector<const char*> want;  // successive fires; "zero" for none
};

TEST(CronTrigger, NextFires) {
  // The leap-day rows mark how far the search reaches. After 2096-02-29 the next such day is in
  // 2104, since 2100 is no leap year, and that is too far, so the answer is zero. From March 2099
  // the same day falls in the fifth year after and is found. In the November rows 01:30 in New
  // York comes at 05:30Z and again at 06:30Z; a fixed hour takes the first, a star hour takes
  // both. In March 02:30 is skipped, so the next fire is on the 9th at 06:30Z.
  const NextCase cases[] = {
      {"every minute by default",
       nullptr,
       "2026-05-01T10:00:00Z",
       {"2026-05-01T10:01:00Z", "2026-05-01T10:02:00Z"}},
      {"strictly after a whole minute",
       "{\"minute\":\"*/5\"}",
       "2026-05-01T10:05:00Z",
       {"2026-05-01T10:10:00Z"}},
      {"a fraction rounds up",
       "{\"minute\":\"*/5\"}",
       "2026-05-01T10:04:59.999Z",
       {"2026-05-01T10:05:00Z"}},
      {"single value with a step runs to the end",
       "{\"minute\":\"5/15\",\"hour\":10}",
       "2026-05-01T10:00:00Z",
       {"2026-05-01T10:05:00Z", "2026-05-01T10:20:00Z", "2026-05-01T10:35:00Z",
        "2026-05-01T10:50:00Z", "2026-05-02T10:05:00Z"}},
      {"range with a step",
       "{\"minute\":\"10-20/5\",\"hour\":0}",
       "2026-05-01T00:00:00Z",
       {"2026-05-01T00:10:00Z", "2026-05-01T00:15:00Z", "2026-05-01T00:20:00Z",
        "2026-05-02T00:10:00Z"}},
      {"lists",
       "{\"minute\":\"0,30\",\"hour\":\"6,18\"}",
       "2026-05-01T07:00:00Z",
       {"2026-05-01T18:00:00Z", "2026-05-01T18:30:00Z", "2026-05-02T06:00:00Z"}},
      {"names in any case",
       "{\"minute\":0,\"hour\":9,\"month\":\"jAn-Feb\",\"day_of_week\":\"mon-FRI\"}",
       "2026-02-26T12:00:00Z",  // a Thursday
       {"2026-02-27T09:00:00Z", "2027-01-01T09:00:00Z", "2027-01-04T09:00:00Z"}},
      {"day of month alone",
       "{\"minute\":0,\"hour\":0,\"day\":13}",
       "2026-03-01T00:00:00Z",
       {"2026-03-13T00:00:00Z", "2026-04-13T00:00:00Z"}},
      {"day of week alone",
       "{\"minute\":0,\"hour\":0,\"day_of_week\":\"FRI\"}",
       "2026-03-01T00:00:00Z",
       {"2026-03-06T00:00:00Z", "2026-03-13T00:00:00Z"}},
      {"both restricted: either matches",
       "{\"minute\":0,\"hour\":0,\"day\":13,\"day_of_week\":5}",
       "2026-03-01T00:00:00Z",
       {"2026-03-06T00:00:00Z", "2026-03-13T00:00:00Z", "2026-03-20T00:00:00Z"}},
      {"question mark counts as unrestricted",
       "{\"minute\":0,\"hour\":0,\"day\":13,\"day_of_week\":\"?\"}",
       "2026-03-01T00:00:00Z",
       {"2026-03-13T00:00:00Z", "2026-04-13T00:00:00Z"}},
      {"a stepped star restricts",
       "{\"minute\":0,\"hour\":0,\"day\":\"*/10\",\"day_of_week\":\"MON\"}",
       "2026-03-01T12:00:00Z",  // Sunday; the 2nd is a Monday, the 11th matches the step
       {"2026-03-02T00:00:00Z", "2026-03-09T00:00:00Z", "2026-03-11T00:00:00Z",
        "2026-03-16T00:00:00Z"}},
      {"star with step one stays unrestricted",
       "{\"minute\":0,\"hour\":0,\"day\":\"*/1\",\"day_of_week\":\"MON\"}",
       "2026-03-01T12:00:00Z",
       {"2026-03-02T00:00:00Z", "2026-03-09T00:00:00Z"}},
      {"the 31st skips short months",
       "{\"minute\":0,\"hour\":0,\"day\":31}",
       "2026-04-01T00:00:00Z",
       {"2026-05-31T00:00:00Z", "2026-07-31T00:00:00Z"}},
      {"30 February never comes",
       "{\"minute\":0,\"hour\":0,\"day\":30,\"month\":2}",
       "2026-01-01T00:00:00Z",
       {"zero"}},
      {"29 February in range",
       "{\"minute\":0,\"hour\":0,\"day\":29,\"month\":2}",
       "2095-06-01T00:00:00Z",
       {"2096-02-29T00:00:00Z", "zero"}},
      {"29 February beyond five years",
       "{\"minute\":0,\"hour\":0,\"day\":29,\"month\":2}",
       "2097-01-01T00:00:00Z",
       {"zero"}},
      {"the fifth year after still counts",
       "{\"minute\":0,\"hour\":0,\"day\":29,\"month\":2}",
       "2099-03-01T00:00:00Z",
       {"2104-02-29T00:00:00Z"}},
      {"matched in the zone",
       "{\"minute\":0,\"hour\":9,\"day_of_week\":\"MON-FRI\",\"tz\":\"America/New_York\"}",
       "2026-05-01T14:00:00Z",  // Friday 10:00 EDT
       {"2026-05-04T13:00:00Z", "2026-05-05T13:00:00Z"}},
      {"zone west of UTC reads Friday",
       "{\"minute\":30,\"hour\":23,\"day_of_week\":\"FRI\",\"tz\":\"America/Chicago\"}",
       "2026-05-01T00:00:00Z",
       {"2026-05-02T04:30:00Z"}},
      {"zone past the listed transitions keeps summer time",
       "{\"minute\":0,\"hour\":12,\"tz\":\"America/New_York\"}",
       "2040-07-01T00:00:00Z",
       {"2040-07-01T16:00:00Z"}},
      {"southern summer past the listed transitions",
       "{\"minute\":0,\"hour\":12,\"tz\":\"Australia/Sydney\"}",
       "2041-01-15T00:00:00Z",
       {"2041-01-15T01:00:00Z"}},
      {"negative summer time past the listed transitions",
       "{\"minute\":0,\"hour\":12,\"tz\":\"Europe/Dublin\"}",
       "2041-01-15T00:00:00Z",
       {"2041-01-15T12:00:00Z"}},
      {"Dublin summer",
       "{\"minute\":0,\"hour\":12,\"tz\":\"Europe/Dublin\"}",
       "2041-07-15T00:00:00Z",
       {"2041-07-15T11:00:00Z"}},
      // New York, 2026-03-08: 02:00 EST becomes 03:00 EDT.
      {"skipped hour does not fire that day",
       "{\"minute\":30,\"hour\":2,\"tz\":\"America/New_York\"}",
       "2026-03-07T12:00:00Z",
       {"2026-03-09T06:30:00Z"}},
      {"every half hour across the gap",
       "{\"minute\":\"*/30\",\"tz\":\"America/New_York\"}",
       "2026-03-08T06:00:00Z",
       {"2026-03-08T06:30:00Z", "2026-03-08T07:00:00Z", "2026-03-08T07:30:00Z"}},
      {"the hour after the gap",
       "{\"minute\":0,\"hour\":3,\"tz\":\"America/New_York\"}",
       "2026-03-08T05:00:00Z",
       {"2026-03-08T07:00:00Z", "2026-03-09T07:00:00Z"}},
      // New York, 2026-11-01: 02:00 EDT becomes 01:00 EST.
      {"fixed hour fires once in the repeated hour",
       "{\"minute\":30,\"hour\":1,\"tz\":\"America/New_York\"}",
       "2026-11-01T04:00:00Z",
       {"2026-11-01T05:30:00Z", "2026-11-02T06:30:00Z"}},
      {"question-mark hour counts as fixed",
       "{\"minute\":30,\"hour\":\"?\",\"tz\":\"America/New_York\"}",
       "2026-11-01T05:00:00Z",
       {"2026-11-01T05:30:00Z", "2026-11-01T07:30:00Z"}},
      {"star hour fires in both passes",
       "{\"minute\":30,\"tz\":\"America/New_York\"}",
       "2026-11-01T04:00:00Z",
       {"2026-11-01T04:30:00Z", "2026-11-01T05:30:00Z", "2026-11-01T06:30:00Z",
        "2026-11-01T07:30:00Z"}},
      {"started inside the second pass",
       "{\"minute\":\"15,45\",\"tz\":\"America/New_York\"}",
       "2026-11-01T06:20:00Z",
       {"2026-11-01T06:45:00Z", "2026-11-01T07:15:00Z"}},
      {"fixed hour asked during the second pass",
       "{\"minute\":45,\"hour\":1,\"tz\":\"America/New_York\"}",
       "2026-11-01T06:00:00Z",
       {"2026-11-02T06:45:00Z"}},
      {"from the zero time",
       "{\"minute\":0,\"hour\":0,\"day\":1,\"month\":1}",
       "0001-01-01T00:00:00Z",
       {"0002-01-01T00:00:00Z"}},
  };
  for (const NextCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto trig = BuildTrigger("cron", Cfg(c.config));
    // The trigger is dereferenced below, so a configuration that fails to build ends the test here
    // with its message.
    ASSERT_TRUE(trig.has_value()) << trig.error().message();
    Time from = T(c.from);
    // Feeding each fire back in also checks that Next is strictly later than its start; a trigger
    // that returned its own start would repeat the first time and fail on the second entry.
    for (const char* want : c.want) {
      const Time next = (*trig)->Next(from);
      EXPECT_EQ(Fmt(next), want);
      // Zero means that there is no next fire, so it is not used as a new start. If it comes too
      // early, the comparison above has already failed, and stopping avoids a run of follow-on
      // failures.
      if (next.IsZero()) break;
      from = next;
    }
  }
}

// An absent configuration matches every minute, so a zero answer comes from the start time and not
// from the fields. The smallest time is held to the same answer as the largest.
TEST(CronTrigger, NextFromTheFarFutureIsZero) {
  auto trig = BuildTrigger("cron", std::nullopt);
  ASSERT_TRUE(trig.has_value());
  EXPECT_TRUE((*trig)->Next(Time::Max()).IsZero());
  EXPECT_TRUE((*trig)->Next(Time::Min()).IsZero());
}

// On 2026-11-01 New York runs through 01:00 to 02:00 twice, first from 05:00Z and again from
// 06:00Z. Only the second pass counts as repeated: 06:00Z is its first instant and is included,
// 07:00Z is its end and is not. The hour skipped in March leaves nothing repeated.
TEST(IsRepeatedLocalTime, SecondPassOnly) {
  auto ny = CronLocation(std::string("America/New_York"));
  ASSERT_TRUE(ny.has_value());
  const struct {
    const char* at;
    bool repeated;
  } cases[] = {
      {"2026-11-01T05:30:00Z", false},  // 01:30 EDT, first pass
      {"2026-11-01T06:30:00Z", true},   // 01:30 EST, second pass
      {"2026-11-01T06:00:00Z", true},   // 01:00 EST
      {"2026-11-01T07:00:00Z", false},  // 02:00 EST exists once
      {"2026-03-08T07:30:00Z", false},  // 03:30 EDT after the gap
      {"2026-07-01T12:00:00Z", false},
  };
  for (const auto& c : cases) {
    // The first star opens the result, the second the shared pointer to the zone.
    EXPECT_EQ(IsRepeatedLocalTime(T(c.at), **ny), c.repeated) << c.at;
  }
  // The same instant that is repeated in New York is not repeated in UTC, whose clocks never go
  // back: the answer belongs to the zone as well as to the time.
  EXPECT_FALSE(IsRepeatedLocalTime(T("2026-11-01T06:30:00Z"), *CronZone::UTC()));
}

// Follows the decoded values into the gate: the calendar is raised to upper case, keys match in
// any case, and the zone comes from the same "tz" key that the trigger uses.
TEST(ParseGate, Values) {
  auto gate =
      ParseGate("cron", Cfg("{\"business_days\":\"xnys\",\"BUSINESS_DAYS_UNKNOWN\":\"skip\","
                            "\"tz\":\"America/New_York\"}"));
  ASSERT_TRUE(gate.has_value());
  // The outer check rules out an error and this one rules out "no gate"; both are needed before
  // the gate is read.
  ASSERT_TRUE(gate->has_value());
  EXPECT_EQ((*gate)->calendar, "XNYS");
  EXPECT_TRUE((*gate)->skip_unknown);
  EXPECT_EQ((*gate)->zone->name(), "America/New_York");

  // With only a calendar given, the defaults have to hold: unknown dates are not skipped and the
  // zone is UTC.
  auto plain = ParseGate("cron", Cfg("{\"business_days\":\"LSE-1\"}"));
  ASSERT_TRUE(plain.has_value() && plain->has_value());
  EXPECT_FALSE((*plain)->skip_unknown);
  EXPECT_EQ((*plain)->zone->name(), "UTC");

  // None of these names a calendar, so each has to succeed with an empty optional, not with an
  // error.
  for (const char* none : {"{}", "{\"business_days\":\"\"}", "null"}) {
    auto g = ParseGate("cron", Cfg(none));
    ASSERT_TRUE(g.has_value()) << none;
    EXPECT_FALSE(g->has_value()) << none;
  }
  // The key that would make a gate for cron has no effect on an interval schedule, whose
  // configuration ParseGate does not even scan.
  auto interval = ParseGate("interval", Cfg("{\"business_days\":\"XNYS\"}"));
  ASSERT_TRUE(interval.has_value());
  EXPECT_FALSE(interval->has_value());
}

}  // namespace
}  // namespace vellicor::scheduler
