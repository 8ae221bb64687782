/*
 * Checks a job definition piece by piece, each check giving either an empty status or an error
 * made by Refuse or Invalid. Such an error holds its messages twice: joined as text, and as a list
 * that ValidationErrors reads back. The lifecycle rules are collected by LifecycleErrors, from
 * which ValidateLifecycleValues takes the first. The functions keep no state and never read the
 * store, so whether a dependency exists or a run is open is for the caller to check.
 */
#include "internal/jobcontrol/rules.h"

#include <boost/url/parse.hpp>

#include "internal/base/jobvalues.h"
#include "internal/base/text.h"
#include "internal/health/config.h"
#include "internal/scheduler/schedule.h"

namespace vellicor::jobcontrol {

namespace {

// An allowed value as the wording names it.
std::string V(Wording w, std::string_view value) {
  return w == Wording::kResource ? fmt::format("'{}'", value) : std::string(value);
}

// Puts the single message into a list, so that a refusal by one rule has the same form as one that
// reports several.
base::Status Refuse(std::string message) { return base::Unexpected(Invalid({std::move(message)})); }

// Missing, empty and all white space count alike. The presence test comes first because it guards
// the dereference.
bool Blank(const std::optional<std::string>& s) { return !s || base::TrimSpace(*s).empty(); }

bool AbsoluteHTTPURL(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return false;
  const std::string scheme = base::ToLowerASCII(std::string_view(u->scheme()));
  return (scheme == "http" || scheme == "https") && !u->host().empty();
}

}  // namespace

base::Error Invalid(std::vector<std::string> messages) {
  // The text is joined before the next line moves the list away. For "a" and "b" it is "a; b",
  // while the payload keeps two entries.
  std::string text = base::JoinStrings(messages, "; ");
  return ErrInvalid.WrapWithPayload(std::move(text), ValidationError{std::move(messages)});
}

std::vector<std::string> ValidationErrors(const base::Error& e) {
  if (!e.Is(ErrInvalid)) return {};
  // An error can be ErrInvalid and yet carry no payload, in which case the result is empty too. An
  // empty list therefore does not prove that the error was of another kind.
  const ValidationError* v = e.As<ValidationError>();
  return v ? v->Errors : std::vector<std::string>{};
}

base::Status ValidateName(std::string_view name) {
  // The name is trimmed only for this test: " n " passes and is not changed.
  if (base::TrimSpace(name).empty()) return Refuse("name is required");
  return {};
}

base::Status ValidateTrigger(Wording w, std::string_view trigger_type,
                             const std::optional<std::string>& command,
                             const std::optional<std::string>& http_url) {
  const bool draft = w == Wording::kDraft;
  if (trigger_type == base::kTriggerHTTP) {
    // Only the field that the trigger uses is examined; a command given with an HTTP trigger is
    // not looked at.
    if (draft ? Blank(http_url) : (!http_url || http_url->empty())) {
      return Refuse("http_url is required when trigger_type is " + V(w, base::kTriggerHTTP));
    }
    if (draft && !AbsoluteHTTPURL(*http_url)) {
      return Refuse("http_url must be an absolute http or https URL");
    }
    return {};
  }
  if (trigger_type == base::kTriggerCommand) {
    if (draft ? Blank(command) : (!command || command->empty())) {
      return Refuse("command is required when trigger_type is " + V(w, base::kTriggerCommand));
    }
    // The value is certain to exist here, since both forms of the test above refuse a missing
    // command.
    return ValidateCommandText("command", *command);
  }
  return Refuse(fmt::format("trigger_type must be {} or {}", V(w, base::kTriggerCommand),
                            V(w, base::kTriggerHTTP)));
}

base::Status ValidateCommandText(std::string_view field, std::string_view command) {
  // The shell receives the command as a C string: a NUL would silently cut
  // it short, and the run would report what only a prefix did.
  if (command.find('\0') != std::string_view::npos) {
    return Refuse(fmt::format("{} must not contain a NUL character", field));
  }
  // The limit counts bytes, not characters, so text in multi-byte characters reaches it sooner.
  if (command.size() > kMaxCommandBytes) {
    return Refuse(fmt::format("{} must be at most {} bytes", field, kMaxCommandBytes));
  }
  return {};
}

base::Status ValidateSchedule(std::string_view schedule_type,
                              const std::optional<std::string>& schedule_config) {
  auto st = scheduler::ValidateSchedule(schedule_type, schedule_config);
  if (!st) return Refuse("invalid schedule: " + st.error().message());
  return {};
}

base::Status ValidateOverlapPolicy(std::string_view policy) {
  // An empty policy is refused as well. A caller for whom the policy is optional must skip this
  // check when none was given.
  if (policy != base::kOverlapSkip && policy != base::kOverlapQueue &&
      policy != base::kOverlapAllow) {
    return Refuse("overlap_policy must be skip, queue, or allow");
  }
  return {};
}

std::vector<std::string> LifecycleErrors(Wording w, std::string_view kind,
                                         std::string_view restart_policy,
                                         std::string_view trigger_type, bool singleton,
                                         int64_t grace_seconds) {
  // Takes final values, so callers fill in defaults first. The tests do not exclude one another:
  // an HTTP service with singleton false and a grace of 0 gives three messages. An unknown kind
  // such as "daemon" gets the first message and escapes the rules tied to batch or service.
  std::vector<std::string> out;
  if (kind != base::kKindBatch && kind != base::kKindService) {
    out.push_back(
        fmt::format("kind must be {} or {}", V(w, base::kKindBatch), V(w, base::kKindService)));
  }
  if (restart_policy != base::kRestartNever && restart_policy != base::kRestartOnFailure &&
      restart_policy != base::kRestartAlways) {
    out.push_back(fmt::format("restart_policy must be {}, {}, or {}", V(w, base::kRestartNever),
                              V(w, base::kRestartOnFailure), V(w, base::kRestartAlways)));
  }
  if (kind == base::kKindBatch && restart_policy != base::kRestartNever) {
    out.push_back("restart_policy is only supported for service jobs");
  }
  if (kind == base::kKindService && trigger_type != base::kTriggerCommand) {
    out.push_back("service jobs must use trigger_type " + V(w, base::kTriggerCommand));
  }
  if (kind == base::kKindService && !singleton) out.push_back("service jobs must be singleton");
  if (grace_seconds < 1 || grace_seconds > 300) {
    out.push_back("stop_grace_seconds must be between 1 and 300");
  }
  return out;
}

base::Status ValidateLifecycleValues(Wording w, std::string_view kind,
                                     std::string_view restart_policy, std::string_view trigger_type,
                                     bool singleton, int64_t grace_seconds) {
  auto errors = LifecycleErrors(w, kind, restart_policy, trigger_type, singleton, grace_seconds);
  // The order in LifecycleErrors decides which message is reported here, so moving a rule there
  // changes what these callers see.
  if (!errors.empty()) return Refuse(std::move(errors.front()));
  return {};
}

base::Status ValidateHealthCheckKind(std::string_view kind, std::string_view trigger_type) {
  // Does not look at the health check itself: callers ask only when there is one.
  if (kind != base::kKindService || trigger_type != base::kTriggerCommand) {
    return Refuse("health_check is only supported for service jobs");
  }
  return {};
}

bool HasHealthCheck(const std::optional<std::string>& raw) {
  return raw.has_value() && !raw->empty() && *raw != "null";
}

base::Result<std::optional<std::string>> HealthCheckValue(const std::optional<std::string>& raw) {
  // A success may still hold no value, so callers have two levels to look at: whether the text was
  // accepted, and whether there is a health check at all.
  if (!HasHealthCheck(raw)) return std::optional<std::string>();
  auto normalized = health::Normalize(*raw);
  if (!normalized) return base::Unexpected(Invalid({normalized.error().message()}));
  return std::optional<std::string>(std::move(*normalized));
}

}  // namespace vellicor::jobcontrol
