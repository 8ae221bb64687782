/*
 * Sends JSON bodies through the resource request parser and ValidateRequest, and compares the
 * first refusal with the expected text. Parse supplies a name so that most cases need not mention
 * it, and Validate reduces the outcome to a string that is empty on success. The last test takes
 * the same kind of request through ToStoreJob and checks which values are carried over and which
 * stay unset. No store is involved, so rules that need one, such as an existing dependency, are
 * not exercised.
 */
#include "internal/jobcontrol/rules.h"

#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/jobcontrol/service.h"

namespace vellicor::jobcontrol {
namespace {

using apidto::JobCreateRequest;

// A named request from the members of a JSON object.
JobCreateRequest Parse(const std::string& body) {
  // Cuts the opening brace and puts the name in front: {"command":"x"} becomes
  // {"name":"n","command":"x"}. The empty object is handled apart because the comma would
  // otherwise be left dangling. A body with its own name ends up with two, and the blank-name case
  // below relies on the later one winning.
  const std::string named = body == "{}" ? R"({"name":"n"})" : R"({"name":"n",)" + body.substr(1);
  auto q = apidto::ParseJobCreateRequest(named);
  EXPECT_TRUE(q.has_value()) << body;
  return q.value_or(JobCreateRequest{});
}

// The message of the first broken rule; empty when the request passes.
std::string Validate(const JobCreateRequest& q) {
  auto st = ValidateRequest(q);
  if (st) return "";
  // Checked on every refusal, so each table row also proves that its error is of the
  // invalid-definition kind and not just that the text matches.
  EXPECT_TRUE(st.error().Is(ErrInvalid)) << st.error().message();
  return st.error().message();
}

TEST(Validate, RulesInOrder) {
  // Ends in a comma, so another member must follow. It names no kind and therefore describes a
  // batch job, which is why adding only a restart policy of "always" is refused.
  const std::string svc =
      R"("trigger_type":"command","command":"sleep 9","schedule_type":"manual",)";
  const std::string hc = R"("health_check":{"type":"http","url":"http://127.0.0.1:8080/h"})";
  // Each row pairs a body with its first message, empty when it passes. The restart policy
  // "sometimes" breaks two rules for a batch job, but only the unknown value is reported. A
  // missing trigger type and an unknown one get the same message.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"trigger_type":"http","schedule_type":"manual"})",
       "http_url is required when trigger_type is 'http'"},
      {R"({"trigger_type":"http","http_url":"","schedule_type":"manual"})",
       "http_url is required when trigger_type is 'http'"},
      {R"({"trigger_type":"command","command":"","schedule_type":"manual"})",
       "command is required when trigger_type is 'command'"},
      {R"({"trigger_type":"shell","command":"x","schedule_type":"manual"})",
       "trigger_type must be 'command' or 'http'"},
      {R"({"command":"x","schedule_type":"manual"})", "trigger_type must be 'command' or 'http'"},
      {R"({"trigger_type":"command","command":"x","schedule_type":"interval"})",
       "schedule_config is required when schedule_type is 'cron' or 'interval'"},
      {R"({"trigger_type":"command","command":"x","schedule_type":"weekly"})",
       "schedule_type must be 'cron', 'interval', or 'manual'"},
      {R"({"trigger_type":"command","command":"x","schedule_type":"manual"})", ""},
      {"{" + svc + R"("kind":"daemon"})", "kind must be 'batch' or 'service'"},
      {"{" + svc + R"("restart_policy":"sometimes"})",
       "restart_policy must be 'never', 'on-failure', or 'always'"},
      {"{" + svc + R"("restart_policy":"always"})",
       "restart_policy is only supported for service jobs"},
      {"{" + svc + R"("kind":"service","singleton":false})", "service jobs must be singleton"},
      {"{" + svc + R"("kind":"service","restart_policy":"always"})", ""},
      {R"({"trigger_type":"http","http_url":"http://x","schedule_type":"manual","kind":"service"})",
       "service jobs must use trigger_type 'command'"},
      {"{" + svc + R"("stop_grace_seconds":0})", "stop_grace_seconds must be between 1 and 300"},
      {"{" + svc + R"("stop_grace_seconds":301})", "stop_grace_seconds must be between 1 and 300"},
      {"{" + svc + R"("stop_grace_seconds":1})", ""},
      {"{" + svc + R"("stop_grace_seconds":300})", ""},
      {"{" + svc + R"("health_check":null})", ""},
      {"{" + svc + R"("kind":"service",)" + hc + "}", ""},
      {"{" + svc + hc + "}", "health_check is only supported for service jobs"},
      // What the store must never take: a blank name, an unknown overlap
      // policy, a command the shell would receive cut short.
      {R"({"name":" ","trigger_type":"command","command":"x","schedule_type":"manual"})",
       "name is required"},
      {"{" + svc + R"("overlap_policy":"sometimes"})",
       "overlap_policy must be skip, queue, or allow"},
      {"{" + svc + R"("overlap_policy":""})", "overlap_policy must be skip, queue, or allow"},
      {"{" + svc + R"("overlap_policy":"queue"})", ""},
      {R"({"trigger_type":"command","command":"echo a\u0000b","schedule_type":"manual"})",
       "command must not contain a NUL character"},
      {"{" + svc + R"("stop_command":"kill\u0000x"})",
       "stop_command must not contain a NUL character"},
  };
  for (const auto& [body, want] : cases) {
    EXPECT_EQ(Validate(Parse(body)), want) << body;
  }
}

TEST(Validate, CommandUpToTheKernelsArgumentLimit) {
  // Builds the command from a character that takes one byte and needs no JSON escape, so the
  // decoded command has exactly the requested size.
  auto with_command = [](size_t size) {
    return Parse(R"({"trigger_type":"command","schedule_type":"manual","command":")" +
                 std::string(size, 'x') + "\"}");
  };
  EXPECT_EQ(Validate(with_command(kMaxCommandBytes)), "");
  // The limit is inclusive: 131072 bytes pass and one more is refused.
  EXPECT_EQ(Validate(with_command(kMaxCommandBytes + 1)), "command must be at most 131072 bytes");
}

TEST(Validate, ScheduleAndHealthCheckErrorsComeFromTheirParsers) {
  // null counts as a given configuration and is judged by the schedule parser.
  const std::string cron_null =
      R"({"trigger_type":"command","command":"x","schedule_type":"cron","schedule_config":null})";
  // The member arrives as the text "null", which is not empty and so passes the presence test in
  // ValidateRequest. Only that one message is ruled out here; the parser's own verdict is left
  // open.
  EXPECT_NE(Validate(Parse(cron_null)),
            "schedule_config is required when schedule_type is 'cron' or 'interval'");
  const std::string bad_cron =
      R"({"trigger_type":"command","command":"x","schedule_type":"cron","schedule_config":{"minute":"61"}})";
  const std::string msg = Validate(Parse(bad_cron));
  EXPECT_TRUE(base::HasPrefix(msg, "invalid schedule: ")) << msg;

  const std::string bad_hc =
      R"({"trigger_type":"command","command":"x","schedule_type":"manual","kind":"service",)"
      R"("health_check":{"type":"carrier-pigeon"}})";
  // HealthCheckValue passes the parser's message on without adding to it, so this prefix is the
  // parser's own.
  EXPECT_TRUE(base::HasPrefix(Validate(Parse(bad_hc)), "health_check: "))
      << Validate(Parse(bad_hc));
}

TEST(ToStoreJob, CopiesWhatWasGivenAndLeavesDefaultsToTheStore) {
  JobCreateRequest q =
      Parse(R"({"trigger_type":"command","command":"echo","schedule_type":"manual",)"
            R"("description":"","depends_on_job_id":"","http_payload":null,"kind":"service",)"
            R"("health_check":{"type":"http","url":"http://127.0.0.1:1/"}})");
  store::Job j = ToStoreJob(q);
  // An empty description stays a given, empty text, whereas the empty dependency below turns into
  // none.
  EXPECT_EQ(j.Description, "");
  EXPECT_EQ(j.DependsOnJobID, std::nullopt);  // an empty id names no job
  // A null payload is kept as the JSON text null and not dropped.
  EXPECT_EQ(j.HTTPPayload, "null");
  EXPECT_TRUE(j.Enabled);
  // The empty policy here and the zero grace below mean "not given". ValidateRequest refuses both
  // as input, so neither can be confused with a value the caller chose.
  EXPECT_EQ(j.OverlapPolicy, "");
  EXPECT_EQ(j.StopGraceSeconds, 0);
  ASSERT_TRUE(j.HealthCheck.has_value());
  // The request gave no interval, so the member must come from the normaliser.
  EXPECT_NE(j.HealthCheck->find("\"interval_s\""), std::string::npos);  // normalised
}

}  // namespace
}  // namespace vellicor::jobcontrol
