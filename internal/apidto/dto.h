// The JSON records of the loopback API for jobs and runs: what the daemon
// writes (`JobDTO`, `RunDTO`) and what it reads as a new or changed job
// (`JobCreateRequest`). Their keys, types and null rules are a wire
// contract shared with the command-line client and the dashboard, so this
// file is a package of its own, below the server and the client.
//
// Plain values; thread-compatible.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/apidto/job_fields.h"
#include "internal/base/error.h"
#include "internal/base/json_writer.h"
#include "internal/base/time.h"

namespace vellicor::apidto {

// One job as the API shows it. The three JSON members hold raw JSON text
// (written compacted; absent is null).
struct JobDTO {
  std::string ID;
  std::string Name;
  std::optional<std::string> Description;
  std::string TriggerType;
  std::optional<std::string> Command;
  std::optional<std::string> HTTPURL;
  std::optional<std::string> HTTPMethod;
  std::optional<std::string> HTTPPayload;  // raw JSON
  std::string ScheduleType;
  std::optional<std::string> ScheduleConfig;  // raw JSON
  std::string OverlapPolicy;
  std::optional<std::string> DependsOnJobID;
  bool Windowed = false;
  bool RunOnStartup = false;
  bool Enabled = false;
  base::Time CreatedAt;
  base::Time UpdatedAt;
  std::optional<std::string> SecretsOrgSlug;
  std::string Kind;
  bool Singleton = false;
  std::string RestartPolicy;
  std::optional<std::string> StopCommand;
  int64_t StopGraceSeconds = 0;
  std::optional<std::string> HealthCheck;  // raw JSON

  friend bool operator==(const JobDTO&, const JobDTO&) = default;
};

// One run as the API shows it. Output and OutputTruncated belong to the
// single-run answer only and are left out when unset.
struct RunDTO {
  std::string ID;
  std::string JobID;
  std::string Status;
  std::optional<int64_t> ExitCode;
  std::optional<int64_t> PID;
  base::Time StartedAt;
  std::optional<base::Time> FinishedAt;
  std::string TriggeredBy;
  std::optional<std::string> Output;
  bool OutputTruncated = false;

  friend bool operator==(const RunDTO&, const RunDTO&) = default;
};

// The body of POST /api/jobs and PATCH /api/jobs/{id}. A text field left
// empty, or an optional one left nullopt, was not given (or was null).
// The three raw members hold the value's JSON text as sent when the key was
// present, a JSON null included as "null".
struct JobCreateRequest {
  std::string Name;
  std::optional<std::string> Description;
  std::string TriggerType;
  std::optional<std::string> Command;
  std::optional<std::string> HTTPURL;
  std::optional<std::string> HTTPMethod;
  std::optional<std::string> HTTPPayload;  // raw JSON
  std::string ScheduleType;
  std::optional<std::string> ScheduleConfig;  // raw JSON
  std::optional<std::string> OverlapPolicy;
  std::optional<std::string> DependsOnJobID;
  std::optional<bool> Windowed;
  std::optional<bool> RunOnStartup;
  std::optional<bool> Enabled;
  std::optional<std::string> SecretsOrgSlug;
  std::optional<std::string> Kind;
  std::optional<bool> Singleton;
  std::optional<std::string> RestartPolicy;
  std::optional<std::string> StopCommand;
  std::optional<int64_t> StopGraceSeconds;
  std::optional<std::string> HealthCheck;  // raw JSON

  friend bool operator==(const JobCreateRequest&, const JobCreateRequest&) = default;
};

// Writers: every key in the record's declared order, with the escaping
// rules of base::json. The Append forms add to a document built by hand.
void AppendJSON(std::string& out, const JobDTO& job);
void AppendJSON(std::string& out, const RunDTO& run);
std::string ToJSON(const JobDTO& job);
std::string ToJSON(const RunDTO& run);
std::string ToJSON(const std::vector<JobDTO>& jobs);
std::string ToJSON(const std::vector<RunDTO>& runs);
// Only the given members.
std::string ToJSON(const JobCreateRequest& req);

// Readers. Keys are matched without regard to case (the last occurrence
// wins), unknown keys are ignored, and only the first JSON value of the
// text is read. A value of the wrong JSON type is an error.
[[nodiscard]] base::Result<JobCreateRequest> ParseJobCreateRequest(std::string_view text);
[[nodiscard]] base::Result<JobDTO> ParseJobDTO(std::string_view text);
[[nodiscard]] base::Result<std::vector<JobDTO>> ParseJobDTOList(std::string_view text);
[[nodiscard]] base::Result<RunDTO> ParseRunDTO(std::string_view text);
[[nodiscard]] base::Result<std::vector<RunDTO>> ParseRunDTOList(std::string_view text);

// Raw JSON as the API writes it: compacted, with "<", ">" and "&" (and
// U+2028, U+2029) escaped as everywhere else in its answers; null for text
// that is not one JSON value.
std::string SafeRawJSON(std::string_view raw);

// The JSON form of a JobDTO for any record with JobDTO's fields (the job
// store's Job among them), and of a RunDTO likewise: the list routes write
// stored records without copying them into DTOs first. Job control's view
// of a job is the same record with "health_check" left out when the job
// has none and "depends_on_job_id" last.
enum class JobForm { kRecord, kControlView };
template <typename J>
void AppendJobJSON(std::string& out, const J& j, JobForm form = JobForm::kRecord);
template <typename R>
void AppendRunJSON(std::string& out, const R& r);

namespace detail {
// `s` as a JSON string literal, with base's escaping rules.
using base::json::AppendQuoted;
void AppendOptString(std::string& out, const std::optional<std::string>& s);
void AppendOptRaw(std::string& out, const std::optional<std::string>& raw);
void AppendOptInt(std::string& out, const std::optional<int64_t>& v);
void AppendInt(std::string& out, int64_t v);
void AppendTime(std::string& out, base::Time t);
inline void AppendBool(std::string& out, bool v) { out += v ? "true" : "false"; }

template <JobFieldKind K, typename T>
void AppendJobValue(std::string& out, const T& v) {
  using enum JobFieldKind;
  if constexpr (K == kRaw) {
    AppendOptRaw(out, v);
  } else if constexpr (K == kOptText) {
    AppendOptString(out, v);
  } else if constexpr (K == kBool) {
    AppendBool(out, v);
  } else if constexpr (K == kInt) {
    AppendInt(out, v);
  } else if constexpr (K == kStamp) {
    AppendTime(out, v);
  } else {
    AppendQuoted(out, v);
  }
}
}  // namespace detail

template <typename J>
void AppendJobJSON(std::string& out, const J& j, JobForm form) {
  const bool control_view = form == JobForm::kControlView;
  auto member = [&]<typename F>(F, const auto& value) {
    out.append(F::kMemberPrefix.data(), F::kMemberPrefix.size());
    detail::AppendJobValue<F::kKind>(out, value);
  };
  // Every member comes with its comma; the first one's opens the object.
  const size_t open = out.size();
  ForEachJobField(
      [&]<typename F>(F field, const auto& value) {
        if constexpr (F::kKey == "depends_on_job_id") {
          if (control_view) return;
        } else if constexpr (F::kKey == "health_check") {
          if (control_view && !value) return;
        }
        member(field, value);
      },
      j);
  if (control_view) {
    member(JobField<JobFieldKind::kOptText, "depends_on_job_id">{}, j.DependsOnJobID);
  }
  out[open] = '{';
  out += '}';
}

template <typename R>
void AppendRunJSON(std::string& out, const R& r) {
  using namespace detail;
  out += "{\"id\":";
  AppendQuoted(out, r.ID);
  out += ",\"job_id\":";
  AppendQuoted(out, r.JobID);
  out += ",\"status\":";
  AppendQuoted(out, r.Status);
  out += ",\"exit_code\":";
  AppendOptInt(out, r.ExitCode);
  out += ",\"pid\":";
  AppendOptInt(out, r.PID);
  out += ",\"started_at\":";
  AppendTime(out, r.StartedAt);
  out += ",\"finished_at\":";
  if (r.FinishedAt) {
    AppendTime(out, *r.FinishedAt);
  } else {
    out += "null";
  }
  out += ",\"triggered_by\":";
  AppendQuoted(out, r.TriggeredBy);
  if constexpr (requires { r.Output; }) {
    if (r.Output) {
      out += ",\"output\":";
      AppendQuoted(out, *r.Output);
    }
    if (r.OutputTruncated) out += ",\"output_truncated\":true";
  }
  out += '}';
}

}  // namespace vellicor::apidto
