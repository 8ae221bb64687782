// The rules a job definition must pass before it reaches the store, each
// written once. Two families of callers word them differently: the
// resource routes (/api/jobs) name allowed values in quotes and report the
// first broken rule; drafts (the job-control routes and the relay) name
// them bare and report every broken rule in order.
//
// Refusals are errors that wrap ErrInvalid and carry a ValidationError
// payload with the messages; callers answer them as invalid input.
//
// Pure functions except where they ask the schedule and health-check
// parsers; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace vellicor::jobcontrol {

// Every refused definition wraps this error.
inline const base::Error ErrInvalid{"invalid job definition"};

// The payload of a refused definition: the rule messages in the order found.
struct ValidationError {
  std::vector<std::string> Errors;
};

// The error of a refused definition; its text is the messages joined with
// "; ". REQUIRES: messages is not empty.
base::Error Invalid(std::vector<std::string> messages);
// The messages of an error made by Invalid; empty for any other error.
std::vector<std::string> ValidationErrors(const base::Error& e);

enum class Wording {
  kResource,  // 'command'
  kDraft,     // command
};

// The longest command the kernel passes as one argument (MAX_ARG_STRLEN):
// a longer one could never start.
inline constexpr size_t kMaxCommandBytes = 128 * 1024;

// "name is required" for a blank name.
[[nodiscard]] base::Status ValidateName(std::string_view name);
// A command job needs a command, an HTTP job a URL; no other trigger type
// is known. Drafts also want the URL absolute http(s) and take a blank
// value as missing.
[[nodiscard]] base::Status ValidateTrigger(Wording wording, std::string_view trigger_type,
                                           const std::optional<std::string>& command,
                                           const std::optional<std::string>& http_url);
// A command (or stop command, named by `field`) that the shell can receive
// whole: no NUL, at most kMaxCommandBytes.
[[nodiscard]] base::Status ValidateCommandText(std::string_view field, std::string_view command);
// "invalid schedule: <cause>" when the schedule cannot be built.
[[nodiscard]] base::Status ValidateSchedule(std::string_view schedule_type,
                                            const std::optional<std::string>& schedule_config);
// "overlap_policy must be skip, queue, or allow".
[[nodiscard]] base::Status ValidateOverlapPolicy(std::string_view policy);
// The lifecycle rules, every broken one in order: kind, restart policy,
// a restart policy on a batch job, a service's trigger type, a service's
// singleton flag, the stop grace (1 to 300).
std::vector<std::string> LifecycleErrors(Wording wording, std::string_view kind,
                                         std::string_view restart_policy,
                                         std::string_view trigger_type, bool singleton,
                                         int64_t grace_seconds);
// The first of LifecycleErrors, as an error.
[[nodiscard]] base::Status ValidateLifecycleValues(Wording wording, std::string_view kind,
                                                   std::string_view restart_policy,
                                                   std::string_view trigger_type, bool singleton,
                                                   int64_t grace_seconds);
// A health check only on a command service.
[[nodiscard]] base::Status ValidateHealthCheckKind(std::string_view kind,
                                                   std::string_view trigger_type);

// Whether a raw health check is present and not the literal null.
bool HasHealthCheck(const std::optional<std::string>& raw);
// A raw health check: absent or the literal null gives none; otherwise the
// normalised text, or the parser's message as an Invalid error.
[[nodiscard]] base::Result<std::optional<std::string>> HealthCheckValue(
    const std::optional<std::string>& raw);

}  // namespace vellicor::jobcontrol
