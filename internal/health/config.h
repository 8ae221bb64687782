// Health check configuration: the JSON text in a service job's
// `HealthCheck`, its strict reader and the canonical form that is stored.
//
//   {"type":"http", "url": loopback http(s) URL, "expect_status": [codes],
//    "interval_s", "timeout_s", "start_period_s", "failure_threshold",
//    "success_threshold"}
//   {"type":"heartbeat_file", "paths": [absolute paths], "interval_s",
//    "stale_after_s", "dead_after_s"}
//
// Keys match without regard to case; unknown keys and trailing text are
// refused; a null value counts as absent. Every refusal begins
// "health_check: ".
//
// Thread-safe: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace vellicor::health {

inline constexpr std::string_view kTypeHTTP = "http";
inline constexpr std::string_view kTypeHeartbeatFile = "heartbeat_file";

inline constexpr int64_t kDefaultIntervalS = 30;
inline constexpr int64_t kDefaultTimeoutS = 5;
inline constexpr int64_t kDefaultStartPeriodS = 60;
inline constexpr int64_t kDefaultFailureThreshold = 3;
inline constexpr int64_t kDefaultSuccessThreshold = 1;
inline constexpr size_t kMaxExpectStatus = 10;
inline constexpr size_t kMaxPaths = 10;
inline constexpr int64_t kDefaultHeartbeatIntervalS = 15;
inline constexpr int64_t kDefaultStaleAfterS = 120;
inline constexpr int64_t kDefaultDeadAfterS = 300;

// A parsed check with every default filled in. The fields of the other type
// are empty or 0.
struct Config {
  std::string Type;
  int64_t IntervalS = 0;
  // "http"
  std::string URL;
  std::vector<int64_t> ExpectStatus;
  int64_t TimeoutS = 0;
  int64_t StartPeriodS = 0;
  int64_t FailureThreshold = 0;
  int64_t SuccessThreshold = 0;
  // "heartbeat_file"
  std::vector<std::string> Paths;
  int64_t StaleAfterS = 0;
  int64_t DeadAfterS = 0;

  friend bool operator==(const Config&, const Config&) = default;
};

// The strict reader.
[[nodiscard]] base::Result<Config> Parse(std::string_view raw);

// Parse, then the canonical text: compact JSON, keys in alphabetical order,
// every value present. Parse's error unchanged.
[[nodiscard]] base::Result<std::string> Normalize(std::string_view raw);

// The URL rule of "http": an absolute http(s) URL without credentials whose
// host is localhost or a literal loopback address.
[[nodiscard]] base::Status CheckURL(std::string_view raw);
// The URL with the bytes after its authority that RFC 3986 does not allow
// there ("<", a space, UTF-8, ...) percent-encoded, as lenient URL readers
// and the transfer itself take them; the scheme and authority, which decide
// where a probe connects, stay as written. nullopt for control characters.
std::optional<std::string> EscapeTail(std::string_view raw);

}  // namespace vellicor::health
