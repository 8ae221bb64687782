/*
 * Follows a draft request body from JSON text through strict decoding to its list of broken rules,
 * and on to a new job or a patch. It also fixes the JSON text of a job view and of a validation
 * result. Most cases start from a body that Decode turns into a Draft, because a member left out,
 * null or empty can mean different things later. Error lists are compared whole, so rewording,
 * adding or reordering a rule shows up here. No store is opened: the jobs and patches are only
 * inspected in memory.
 */
#include "internal/jobcontrol/draft.h"

#include <gtest/gtest.h>

#include "internal/base/json_writer.h"
#include "internal/base/text.h"
#include "internal/jobcontrol/rules.h"

namespace vellicor::jobcontrol {
namespace {

// A failed decode is recorded together with its body but does not end the test. The caller goes on
// with an empty Draft, so further failures after this one may only be consequences of it.
Draft Decode(const std::string& body) {
  auto d = DecodeDraft(body);
  EXPECT_TRUE(d.has_value()) << body << ": " << (d ? "" : d.error().message());
  return d.value_or(Draft{});
}

// A bare member without braces or commas, to be spliced into a larger object.
const char kHealth[] = R"("health_check":{"type":"http","url":"http://127.0.0.1:8080/h"})";

TEST(DraftErrors, RulesInOrderEveryOneReported) {
  // This fragment ends in a comma and the next one does not, so "{" + cmd + manual + "}" is a
  // complete object and each extra member brings its own leading comma.
  const std::string cmd = R"("name":"n","trigger_type":"command","command":"x",)";
  const std::string manual = R"("schedule_type":"manual")";
  struct Case {
    std::string body;
    std::vector<std::string> want;
  };
  // An empty list means the draft passes. One value can break two rules: "sometimes" is no known
  // restart policy and, as the kind left out counts as batch, it is also a policy on a batch job.
  // An HTTP service with a health check likewise breaks both the trigger rule and the health check
  // rule. Null is not treated alike everywhere: health_check takes it as none, while
  // schedule_config counts it as given and refuses it on a manual schedule.
  const Case cases[] = {
      {"{}",
       {"name is required", "trigger_type must be command or http",
        "invalid schedule: unknown schedule_type \"\""}},
      {"{" + cmd + manual +
           R"(,"kind":"service","restart_policy":"always","stop_grace_seconds":30,)" + kHealth +
           "}",
       {}},
      {R"({"name":"n","trigger_type":"http","http_url":"http://x/","kind":"service",)" + manual +
           "," + kHealth + "}",
       {"service jobs must use trigger_type command",
        "health_check is only supported for service jobs"}},
      {"{" + cmd + manual + R"(,"restart_policy":"sometimes"})",
       {"restart_policy must be never, on-failure, or always",
        "restart_policy is only supported for service jobs"}},
      {"{" + cmd + manual + R"(,"stop_grace_seconds":0})",
       {"stop_grace_seconds must be between 1 and 300"}},
      {"{" + cmd + manual + R"(,"stop_grace_seconds":301})",
       {"stop_grace_seconds must be between 1 and 300"}},
      {"{" + cmd + manual + R"(,"stop_grace_seconds":1})", {}},
      {"{" + cmd + manual + R"(,"stop_grace_seconds":300})", {}},
      {"{" + cmd + manual + R"(,"schedule_config":null})",
       {"schedule_config is not supported for manual schedules"}},
      {"{" + cmd + manual + R"(,"depends_on_job_id":5})",
       {"depends_on_job_id must be a job id string or null"}},
      {"{" + cmd + manual + R"(,"health_check":null})", {}},
      {"{" + cmd + manual + R"(,"overlap_policy":"sometimes"})",
       {"overlap_policy must be skip, queue, or allow"}},
      {"{" + cmd + manual + R"(,"overlap_policy":""})",
       {"overlap_policy must be skip, queue, or allow"}},
      {"{" + cmd + manual + R"(,"kind":"daemon"})", {"kind must be batch or service"}},
      {"{" + cmd + manual + R"(,"kind":"service","singleton":false})",
       {"service jobs must be singleton"}},
      {R"({"name":"  ","trigger_type":"command","command":"  ",)" + manual + "}",
       {"name is required", "command is required when trigger_type is command"}},
      {R"({"name":"n","trigger_type":"http",)" + manual + "}",
       {"http_url is required when trigger_type is http"}},
      {R"({"name":"n","trigger_type":"http","http_url":"ftp://x/",)" + manual + "}",
       {"http_url must be an absolute http or https URL"}},
      {R"({"name":"n","trigger_type":"http","http_url":"HTTPS://x/",)" + manual + "}", {}},
      {R"({"name":"n","trigger_type":"http","http_url":"/relative",)" + manual + "}",
       {"http_url must be an absolute http or https URL"}},
      {R"({"name":"n","trigger_type":"command","command":"a\u0000b",)" + manual + "}",
       {"command must not contain a NUL character"}},
      {"{" + cmd + manual + R"(,"http_payload":{"a":1}})", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Decode(c.body).Errors(), c.want) << c.body;
  }
}

TEST(DraftErrors, BadPayloadTextAndScheduleMessages) {
  Draft d = Decode(R"({"name":"n","trigger_type":"command","command":"x","schedule_type":"cron",)"
                   R"("schedule_config":{"minute":"61"}})");
  // Set by hand, since this text inside a request body would make the body itself invalid JSON and
  // decoding would fail before Errors could judge it.
  d.HTTPPayload = "{not json";
  auto errors = d.Errors();
  // Fatal on a mismatch, because the lines below index both elements.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], "http_payload must be valid JSON");
  // Only the prefix is compared, as the cause after it is worded by the schedule parser. The
  // minute 61 lies outside 0 to 59.
  EXPECT_TRUE(base::HasPrefix(errors[1], "invalid schedule: ")) << errors[1];
}

TEST(DecodeDraft, StrictReading) {
  struct Case {
    std::string body;
    std::string error_prefix;  // empty: decodes
  };
  // Names are matched without regard to case but must be known, so "NAME" is read and "nme"
  // refused. A draft has no "enabled" member either: a body cannot switch a job on. White space
  // after the object is accepted, any other text after it is not.
  const Case cases[] = {
      {R"({"nme":"x"})", "json: unknown field \"nme\""},
      {R"({"enabled":true})", "json: unknown field \"enabled\""},
      {R"({"name":"a"}{"name":"b"})", "request body must contain one JSON object"},
      // The first value's own fault comes first.
      {R"({"nme":"a"}{"name":"b"})", "json: unknown field \"nme\""},
      {R"({"windowed":"yes"} x)", "json: "},
      {R"({"name":"a"} x)", "invalid character"},
      {R"({"name":"a"}   )", ""},
      {R"({"NAME":"a","Name":"b"})", ""},
      {"", "unexpected end of JSON input"},
      {"[]", "request body must be a JSON object"},
      {R"({"windowed":"yes"})", "json: "},
  };
  for (const Case& c : cases) {
    // Calls DecodeDraft directly, as the Decode helper would record each expected refusal as a
    // test failure.
    auto d = DecodeDraft(c.body);
    if (c.error_prefix.empty()) {
      EXPECT_TRUE(d.has_value()) << c.body;
    } else {
      // Stops here when decoding succeeded, since the next line reads the error.
      ASSERT_FALSE(d.has_value()) << c.body;
      EXPECT_TRUE(base::HasPrefix(d.error().message(), c.error_prefix))
          << c.body << ": " << d.error().message();
    }
  }
  EXPECT_EQ(Decode(R"({"NAME":"a","Name":"b"})").Name, "b");  // the last wins
}

TEST(Draft, NewJobDefaultsAndPatchReplacesEverything) {
  Draft d = Decode(R"({"name":"n","trigger_type":"command","command":"x","schedule_type":"manual",)"
                   R"("kind":"service","depends_on_job_id":"dep",)" +
                   std::string(kHealth) + "}");
  store::Job j = d.NewJob();
  // A job made from a draft starts disabled, unlike one made from a resource request, which is
  // enabled unless it says otherwise.
  EXPECT_FALSE(j.Enabled);
  EXPECT_EQ(j.OverlapPolicy, "skip");
  // The body names neither a restart policy nor a stop grace, so these two values are the defaults
  // NewJob fills in.
  EXPECT_EQ(j.RestartPolicy, "never");
  EXPECT_EQ(j.StopGraceSeconds, 10);
  EXPECT_TRUE(j.Singleton);  // a service always is
  EXPECT_EQ(j.DependsOnJobID, "dep");
  ASSERT_TRUE(j.HealthCheck.has_value());
  // kHealth holds no interval, so finding one shows that the stored text is the health check
  // parser's output and not the text that was sent.
  EXPECT_NE(j.HealthCheck->find("\"interval_s\""), std::string::npos);  // normalised

  // Left out: the overlap policy returns to its default, the description is
  // cleared; an absent health check and dependency are kept.
  store::JobPatch p = Decode(R"({"name":"n"})").Patch();
  EXPECT_EQ(p.OverlapPolicy, "skip");
  // Present without a value means "clear this field"; not present means "leave it as stored". Both
  // have to be checked to tell the two apart.
  EXPECT_TRUE(p.Description.present());
  EXPECT_EQ(p.Description.value(), std::nullopt);
  EXPECT_FALSE(p.HealthCheck.present());
  EXPECT_FALSE(p.DependsOnJobID.present());
  EXPECT_FALSE(p.Enabled.has_value());
  // null and "" clear them.
  p = Decode(R"({"health_check":null,"depends_on_job_id":""})").Patch();
  EXPECT_TRUE(p.HealthCheck.present());
  EXPECT_EQ(p.HealthCheck.value(), std::nullopt);
  EXPECT_TRUE(p.DependsOnJobID.present());
  EXPECT_EQ(p.DependsOnJobID.value(), std::nullopt);
}

TEST(JobView, HealthCheckLeftOutWhenAbsentDependencyLast) {
  store::Job j;
  j.ID = "id";
  j.Name = "a<b";
  j.TriggerType = "command";
  j.ScheduleType = "manual";
  std::string view = JobView(j);
  EXPECT_EQ(view.find("health_check"), std::string::npos);
  // Checking the end of the text pins two things: the dependency is the last member, and it is
  // written as null when there is none.
  EXPECT_TRUE(base::HasSuffix(view, R"(,"depends_on_job_id":null})")) << view;
  EXPECT_NE(view.find(R"("name":"a\u003cb")"), std::string::npos);
  // The stored text is inserted as a JSON object, not as a quoted string holding JSON.
  j.HealthCheck = R"({"type":"heartbeat_file"})";
  view = JobView(j);
  EXPECT_NE(view.find(R"("health_check":{"type":"heartbeat_file"},"depends_on_job_id":null)"),
            std::string::npos)
      << view;
}

TEST(ValidationResult, NullListsAndEmptyLists) {
  ValidationResult r;
  // The three lists left untouched are optionals without a value and print as null.
  r.Errors = {"a", "b"};
  EXPECT_EQ(ToJSON(r),
            R"({"valid":false,"warnings":null,"errors":["a","b"],"checks_performed":null,)"
            R"("checks_not_performed":null})");
  // The empty lists are spelled out because a bare {} would leave an optional without a value and
  // print null instead of []. Errors, the third member, is a plain vector, so {} is enough for it.
  r = ValidationResult{true,
                       std::vector<std::string>{},
                       {},
                       std::vector<std::string>{"x"},
                       std::vector<std::string>{}};
  EXPECT_EQ(ToJSON(r), R"({"valid":true,"warnings":[],"errors":[],"checks_performed":["x"],)"
                       R"("checks_not_performed":[]})");
}

}  // namespace
}  // namespace vellicor::jobcontrol
