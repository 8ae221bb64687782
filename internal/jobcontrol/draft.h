// Job drafts: a whole job definition as a client sends it to the
// job-control routes or through a relayed action, the ordered rules that
// decide whether it is acceptable, and how an accepted draft becomes a new
// job or the full replacement of a stored one. Also the JSON view of a
// stored job that job control answers with, and the validation report of a
// stored job.
//
// Plain values and pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/store/store.h"

namespace vellicor::jobcontrol {

// A job definition. Every key is optional. The raw members keep the exact
// JSON text of the value sent (an explicit null as "null"); empty when the
// key was absent.
struct Draft {
  std::string Name;  // null reads as empty
  std::optional<std::string> Description;
  std::string TriggerType;
  std::optional<std::string> Command;
  std::optional<std::string> HTTPURL;
  std::optional<std::string> HTTPMethod;
  std::string HTTPPayload;  // raw JSON
  std::string ScheduleType;
  std::string ScheduleConfig;  // raw JSON
  std::optional<std::string> OverlapPolicy;
  std::optional<bool> Windowed;
  std::optional<bool> RunOnStartup;
  std::optional<std::string> SecretsOrgSlug;
  std::optional<std::string> Kind;
  std::optional<bool> Singleton;
  std::optional<std::string> RestartPolicy;
  std::optional<std::string> StopCommand;
  std::optional<int64_t> StopGraceSeconds;
  std::string HealthCheck;     // raw JSON
  std::string DependsOnJobID;  // raw JSON

  // The raw health check is neither empty nor null.
  bool HasHealthCheck() const;

  // The messages of every broken rule, in rule order; empty when the draft
  // is acceptable. Does not look at the dependency's target (see
  // Service::CreateDraft).
  std::vector<std::string> Errors() const;

  // The dependency as sent: absent, null or "" (present without an id), an
  // id, or a value that is no text (error).
  struct Dependency {
    bool present = false;
    std::optional<std::string> id;
    std::optional<std::string> error;
  };
  Dependency DependsOn() const;

  // A new, disabled store job with the draft's values and their defaults;
  // id and times are left to the store.
  store::Job NewJob() const;
  // The full replacement of a stored job's definition: every field but the
  // enabled flag; the health check and the dependency only when sent.
  store::JobPatch Patch() const;
};

// The error text of a dependency that is not a text or null.
inline constexpr std::string_view kDependsOnMessage =
    "depends_on_job_id must be a job id string or null";

// Reads a draft strictly: exactly one JSON object, every key one of the
// draft's (matched without regard to case; the last duplicate wins), values
// of the right JSON type, nothing but white space after it ("request body
// must contain one JSON object" when a second value follows).
[[nodiscard]] base::Result<Draft> DecodeDraft(std::string_view body);
// Whether a draft has a member of that name (without regard to case).
bool IsDraftKey(std::string_view key);

// The JSON view of a stored job: the keys of the API's job record, with
// "health_check" left out when the job has none and "depends_on_job_id"
// last.
void AppendJobView(std::string& out, const store::Job& job);
std::string JobView(const store::Job& job);
std::string JobViews(const std::vector<store::Job>& jobs);

// The validation report of a stored job. A list that is nullopt is written
// as null (the refusal answer of the draft routes leaves three of them so).
struct ValidationResult {
  bool Valid = false;
  std::optional<std::vector<std::string>> Warnings;
  std::vector<std::string> Errors;
  std::optional<std::vector<std::string>> ChecksPerformed;
  std::optional<std::vector<std::string>> ChecksNotPerformed;
};
// {"valid", "warnings", "errors", "checks_performed", "checks_not_performed"}.
std::string ToJSON(const ValidationResult& result);

}  // namespace vellicor::jobcontrol
