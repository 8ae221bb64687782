/*
 * Pins the JSON text of job, run and request records: the exact output, what reading it gives
 * back, and the error messages for bad input. The JobDTO tests start from SampleJob, while the run
 * and request tests fill in their own values. Expected strings are compared byte for byte, so a
 * change in key order, escaping or null handling shows up here.
 */
#include "internal/apidto/dto.h"

#include <gtest/gtest.h>

#include "internal/base/text.h"

namespace vellicor::apidto {
namespace {

// Leaves several optional members unset so that their nulls are tested, and puts all three escaped
// characters in the name. The first test spells out every value, so the two change together.
JobDTO SampleJob() {
  JobDTO j;
  j.ID = "0b5e";
  j.Name = "backup <nightly> & more";
  j.TriggerType = "http";
  j.HTTPURL = "http://127.0.0.1:9/x";
  j.HTTPMethod = "POST";
  // Spacing and a line break outside the strings must vanish, while the "<" inside one must be
  // escaped rather than dropped.
  j.HTTPPayload = "{ \"a\" : [1, 2],\n \"s\": \"x<y\" }";
  j.ScheduleType = "interval";
  j.ScheduleConfig = "{\"seconds\": 60}";
  j.OverlapPolicy = "skip";
  j.Enabled = true;
  // 500000000 nanoseconds print as .5, without trailing zeros; the next time has no fraction and
  // prints none.
  j.CreatedAt = base::Time::FromCivilUTC(2026, 3, 5, 7, 9, 2, 500000000);
  j.UpdatedAt = base::Time::FromCivilUTC(2026, 3, 5, 7, 9, 3);
  j.Kind = "batch";
  j.RestartPolicy = "never";
  j.StopGraceSeconds = 10;
  return j;
}

TEST(JobDTO, WritesEveryKeyInOrderWithNullsAndCompactRawMembers) {
  EXPECT_EQ(
      ToJSON(SampleJob()),
      R"({"id":"0b5e","name":"backup \u003cnightly\u003e \u0026 more","description":null,)"
      R"("trigger_type":"http","command":null,"http_url":"http://127.0.0.1:9/x",)"
      R"("http_method":"POST","http_payload":{"a":[1,2],"s":"x\u003cy"},)"
      R"("schedule_type":"interval","schedule_config":{"seconds":60},"overlap_policy":"skip",)"
      R"("depends_on_job_id":null,"windowed":false,"run_on_startup":false,"enabled":true,)"
      R"("created_at":"2026-03-05T07:09:02.5Z","updated_at":"2026-03-05T07:09:03Z",)"
      R"("secrets_org_slug":null,"kind":"batch","singleton":false,"restart_policy":"never",)"
      R"("stop_command":null,"stop_grace_seconds":10,"health_check":null})");
}

TEST(JobDTO, RoundTripsThroughTheClientReader) {
  JobDTO j = SampleJob();
  j.Description = "";  // an empty text stays a text, not null
  j.HealthCheck = R"({"type":"http"})";
  auto back = ParseJobDTO(ToJSON(j));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  // Raw members return in their written form, because the reader compacts them but does not
  // resolve escapes. The name needs no such change: as an ordinary text it is unescaped on
  // reading.
  JobDTO want = j;
  want.HTTPPayload = R"({"a":[1,2],"s":"x\u003cy"})";  // as written: compact, escaped
  want.ScheduleConfig = R"({"seconds":60})";
  EXPECT_EQ(*back, want);

  // The line break after the array is ignored, since only the first value is read.
  auto list = ParseJobDTOList("[" + ToJSON(j) + "," + ToJSON(j) + "]\n");
  ASSERT_TRUE(list.has_value()) << list.error().message();
  EXPECT_EQ(list->size(), 2u);
  EXPECT_EQ(ParseJobDTOList("[]")->size(), 0u);
  EXPECT_FALSE(ParseJobDTOList("[{\"id\":1}]").has_value());
}

TEST(JobDTO, StoredTextThatIsNotJSONIsWrittenAsNull) {
  JobDTO j = SampleJob();
  // Only this member turns into null; the rest of the job is still written.
  j.HTTPPayload = "{not json";
  const std::string out = ToJSON(j);
  EXPECT_NE(out.find(R"("http_payload":null)"), std::string::npos) << out;
  EXPECT_EQ(SafeRawJSON("\"a\xe2\x80\xa8<\""), "\"a\\u2028\\u003c\"");
}

TEST(RunDTO, NullsAndTheSingleRunExtras) {
  RunDTO r;
  r.ID = "r1";
  r.JobID = "j1";
  r.Status = "running";
  r.StartedAt = base::Time::FromCivilUTC(2026, 1, 2, 3, 4, 5);
  r.TriggeredBy = "api";
  // The unset output keys are missing altogether, while an unset exit code or pid is written as
  // null.
  EXPECT_EQ(ToJSON(r),
            R"({"id":"r1","job_id":"j1","status":"running","exit_code":null,"pid":null,)"
            R"("started_at":"2026-01-02T03:04:05Z","finished_at":null,"triggered_by":"api"})");
  // Zero is a real exit code and must not be treated as unset; the comparison after reading back
  // would show it.
  r.ExitCode = 0;
  r.PID = 42;
  r.FinishedAt = r.StartedAt;
  r.Output = "a\nb";
  r.OutputTruncated = true;
  const std::string out = ToJSON(r);
  // In this raw literal \n is a backslash and an n, the escape the writer produces for the line
  // break.
  EXPECT_TRUE(
      base::HasSuffix(out, R"("triggered_by":"api","output":"a\nb","output_truncated":true})"))
      << out;
  auto back = ParseRunDTO(out);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, r);
  auto list = ParseRunDTOList("[" + out + "]");
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->at(0), r);
}

TEST(JobCreateRequest, ReadsLeniently) {
  // Covers leading space, text after the object, mixed-case and repeated keys, an unknown member,
  // and null for both raw and ordinary members.
  auto q = ParseJobCreateRequest(
      R"( {"NAME":"a","name":"b","Trigger_Type":"command","command":"echo hi",)"
      R"("http_payload": null,"schedule_config" : { "seconds" : 5 },"description":null,)"
      R"("windowed":true,"stop_grace_seconds":30,"health_check":null,"unknown":{"x":[1]}} trailing)");
  ASSERT_TRUE(q.has_value()) << q.error().message();
  EXPECT_EQ(q->Name, "b");  // the last of the keys that match without case
  EXPECT_EQ(q->TriggerType, "command");
  EXPECT_EQ(q->Command, "echo hi");
  EXPECT_EQ(q->HTTPPayload, "null");                    // present as the four characters
  EXPECT_EQ(q->ScheduleConfig, "{ \"seconds\" : 5 }");  // the bytes as sent
  EXPECT_EQ(q->Description, std::nullopt);
  EXPECT_EQ(q->Windowed, true);
  EXPECT_EQ(q->StopGraceSeconds, 30);
  EXPECT_EQ(q->HealthCheck, "null");
  // Its key was not sent, so it stays unset, unlike the raw member above, whose null was kept as
  // text.
  EXPECT_EQ(q->Enabled, std::nullopt);

  auto empty = ParseJobCreateRequest("null");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, JobCreateRequest{});
}

TEST(JobCreateRequest, RefusesWrongTypesAndBrokenJSON) {
  // Each pair is a body and its full error message. 1e2 is a whole number but is refused, as only
  // plain digits are read. In the last case byte 8 is counted from zero: the quote that stands
  // where a colon is due.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"windowed":"yes"})",
       "json: cannot unmarshal string into field \"windowed\" of type bool"},
      {R"({"stop_grace_seconds":1.5})",
       "json: cannot unmarshal number 1.5 into field \"stop_grace_seconds\" of type int"},
      {R"({"stop_grace_seconds":1e2})",
       "json: cannot unmarshal number 1e2 into field \"stop_grace_seconds\" of type int"},
      {R"({"name":5})", "json: cannot unmarshal number into field \"name\" of type string"},
      {R"([1,2])", "json: cannot unmarshal array into a job request"},
      {"", "unexpected end of JSON input"},
      {"{\"name\":", "unexpected end of JSON input"},
      {"{\"name\" \"x\"}", "invalid character \"\\\"\" at byte 8 (after object key)"},
  };
  for (const auto& [body, want] : cases) {
    auto q = ParseJobCreateRequest(body);
    // Stops at once if a body is accepted, because the next line reads an error that would not
    // exist.
    ASSERT_FALSE(q.has_value()) << body;
    EXPECT_EQ(q.error().message(), want) << body;
  }
}

TEST(JobCreateRequest, WritesOnlyGivenMembers) {
  JobCreateRequest q;
  q.Name = "n";
  q.TriggerType = "command";
  q.Command = "true";
  q.ScheduleType = "manual";
  // Set to false, not left unset, so it has to appear in the output.
  q.Enabled = false;
  q.HTTPPayload = "{ \"k\": 1 }";
  const std::string out = ToJSON(q);
  // Keys follow the field table and not the assignments above: the payload was set last but comes
  // before the schedule type.
  EXPECT_EQ(out, R"({"name":"n","trigger_type":"command","command":"true","http_payload":{"k":1},)"
                 R"("schedule_type":"manual","enabled":false})");
  auto back = ParseJobCreateRequest(out);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Enabled, false);
  EXPECT_EQ(back->HTTPPayload, R"({"k":1})");
}

}  // namespace
}  // namespace vellicor::apidto
