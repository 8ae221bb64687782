// The job's fields, described once: each one's JSON key, its member (named
// alike in JobDTO, JobCreateRequest, store::Job and store::JobPatch) and its
// kind. The JSON writers and readers of the job records and the mapping of
// a request onto a store patch all walk this table, so a new field is one
// line here plus its members.
//
// Header only; no state.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

namespace vellicor::apidto {

enum class JobFieldKind {
  kID,       // the record's ID, given by the daemon
  kText,     // a text every job has
  kOptText,  // a text that may be absent (null)
  kRaw,      // JSON text, written as JSON
  kBool,
  kInt,
  kStamp,  // a time the daemon sets
};

// A field's JSON key as a template argument.
template <size_t N>
struct JobFieldKey {
  constexpr JobFieldKey(const char (&s)[N]) { std::copy_n(s, N, chars); }
  char chars[N];
};

// One field; kind and key are part of the type so that a visitor chooses
// its code, and the writer its text, at compile time.
template <JobFieldKind K, JobFieldKey Key>
struct JobField {
  static constexpr JobFieldKind kKind = K;
  static constexpr std::string_view kKey{Key.chars, sizeof(Key.chars) - 1};
  // `,"key":`, what the writer puts before the member's value.
  static constexpr auto kMemberPrefix = [] {
    std::array<char, sizeof(Key.chars) + 3> text{};
    text[0] = ',';
    text[1] = '"';
    std::copy_n(Key.chars, sizeof(Key.chars) - 1, text.begin() + 2);
    text[text.size() - 2] = '"';
    text[text.size() - 1] = ':';
    return text;
  }();
};

// A record with the fields only the daemon sets (JobDTO, store::Job), as
// opposed to a request or a patch.
template <typename R>
concept StampedJobRecord = requires(R& r) {
  r.ID;
  r.CreatedAt;
  r.UpdatedAt;
};

// Calls visit(JobField<kind, key>{}, r.Member...) for each field, in the
// order of the JSON record, with the same member of every record given.
// The ID and the stamps are visited only when every record has them.
template <typename Visit, typename... R>
constexpr void ForEachJobField(Visit&& visit, R&... r) {
  using enum JobFieldKind;
  constexpr bool kStamped = (StampedJobRecord<R> && ...);
  if constexpr (kStamped) visit(JobField<kID, "id">{}, r.ID...);
  visit(JobField<kText, "name">{}, r.Name...);
  visit(JobField<kOptText, "description">{}, r.Description...);
  visit(JobField<kText, "trigger_type">{}, r.TriggerType...);
  visit(JobField<kOptText, "command">{}, r.Command...);
  visit(JobField<kOptText, "http_url">{}, r.HTTPURL...);
  visit(JobField<kOptText, "http_method">{}, r.HTTPMethod...);
  visit(JobField<kRaw, "http_payload">{}, r.HTTPPayload...);
  visit(JobField<kText, "schedule_type">{}, r.ScheduleType...);
  visit(JobField<kRaw, "schedule_config">{}, r.ScheduleConfig...);
  visit(JobField<kText, "overlap_policy">{}, r.OverlapPolicy...);
  visit(JobField<kOptText, "depends_on_job_id">{}, r.DependsOnJobID...);
  visit(JobField<kBool, "windowed">{}, r.Windowed...);
  visit(JobField<kBool, "run_on_startup">{}, r.RunOnStartup...);
  visit(JobField<kBool, "enabled">{}, r.Enabled...);
  if constexpr (kStamped) visit(JobField<kStamp, "created_at">{}, r.CreatedAt...);
  if constexpr (kStamped) visit(JobField<kStamp, "updated_at">{}, r.UpdatedAt...);
  visit(JobField<kOptText, "secrets_org_slug">{}, r.SecretsOrgSlug...);
  visit(JobField<kText, "kind">{}, r.Kind...);
  visit(JobField<kBool, "singleton">{}, r.Singleton...);
  visit(JobField<kText, "restart_policy">{}, r.RestartPolicy...);
  visit(JobField<kOptText, "stop_command">{}, r.StopCommand...);
  visit(JobField<kInt, "stop_grace_seconds">{}, r.StopGraceSeconds...);
  visit(JobField<kRaw, "health_check">{}, r.HealthCheck...);
}

}  // namespace vellicor::apidto
