// Conversions and checks between the API's job and run records (dto.h) and
// the job store: the output records of stored jobs and runs, and the rules
// a new or changed job must pass before it reaches the store.
//
// Pure functions except where they ask the schedule and health-check
// parsers; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/api/dto.h"
#include "internal/store/store.h"

namespace vellicor::api {

JobDTO JobToDTO(const store::Job& job);
// Without process identity and owner token, which are never shown.
RunDTO RunToDTO(const store::Run& run);

// The first rule of a create request that the request breaks, as the
// message the API answers with; empty when it passes.
std::string Validate(const JobCreateRequest& req);

// A raw health check: absent or the literal null gives no check and no
// message; otherwise the normalised text, or the parser's message.
struct HealthCheckResult {
  std::optional<std::string> normalized;
  std::string message;
};
HealthCheckResult HealthCheckValue(const std::optional<std::string>& raw);
// Whether a raw health check is present and not the literal null.
bool HasHealthCheck(const std::optional<std::string>& raw);

// "invalid schedule: <cause>", or empty when the schedule can be built.
std::string ValidateScheduleMessage(std::string_view schedule_type,
                                    const std::optional<std::string>& schedule_config);

// The lifecycle rules (kind, restart policy, service rules, grace).
std::string ValidateLifecycleValues(std::string_view kind, std::string_view restart_policy,
                                    std::string_view trigger_type, bool singleton,
                                    int64_t grace_seconds);
std::string ValidateHealthCheckKind(std::string_view kind, std::string_view trigger_type);
// Trigger type "http" needs a URL, "command" a command; no other type is
// known.
std::string ValidateTrigger(std::string_view trigger_type,
                            const std::optional<std::string>& command,
                            const std::optional<std::string>& http_url);

// A new store job from a create request that passed Validate; the store
// fills the id, the times and the defaults of what is left unset.
store::Job ToStoreJob(const JobCreateRequest& req);

}  // namespace vellicor::api
