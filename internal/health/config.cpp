/*
 * Turns the JSON text of a health check into a checked Config, and can write that Config back as
 * canonical JSON. Text passes through Decode into a RawConfig that still knows which integers were
 * given; the type then picks ParseHTTP or ParseHeartbeat, which refuse fields of the other type,
 * fill in defaults and only then test ranges. URLs go through CheckURL, which accepts loopback
 * hosts alone. Failures travel back as error values, and the first one found ends the work.
 */
#include "internal/health/config.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cstring>
#include <limits>
#include <optional>

#include "internal/base/json.h"
#include "internal/base/text.h"

namespace vellicor::health {
namespace {

using base::Error;
using base::Errorf;
using base::Result;
using base::Status;
using base::Unexpected;
namespace json = base::json;

// The decoded input before defaults; optional integers tell absent (or
// null) from 0.
struct RawConfig {
  std::string type;
  std::string url;
  std::vector<int64_t> expect_status;
  std::optional<int64_t> interval_s;
  std::optional<int64_t> timeout_s;
  std::optional<int64_t> start_period_s;
  std::optional<int64_t> failure_threshold;
  std::optional<int64_t> success_threshold;
  std::vector<std::string> paths;
  std::optional<int64_t> stale_after_s;
  std::optional<int64_t> dead_after_s;
};

Error Fail(std::string_view text) { return Error(fmt::format("health_check: {}", text)); }

// The default branch covers the several number kinds of the JSON library, which users need not
// tell apart.
const char* KindName(const json::Json& v) {
  switch (v.type()) {
    case json::Json::value_t::null:
      return "null";
    case json::Json::value_t::boolean:
      return "bool";
    case json::Json::value_t::string:
      return "string";
    case json::Json::value_t::array:
      return "array";
    case json::Json::value_t::object:
      return "object";
    default:
      return "number";
  }
}

Error TypeError(const json::Json& v, std::string_view key, std::string_view want) {
  return Fail(
      fmt::format("json: cannot unmarshal {} into \"{}\" of type {}", KindName(v), key, want));
}

// Gives nothing for values that are not integers, including a float such as 5.0. The unsigned case
// comes first because is_number_integer holds for unsigned values too, and one above
// 9223372036854775807 would turn negative in the cast.
std::optional<int64_t> AsInt(const json::Json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

// A null counts as absent, so the default applies later, while an explicit 0 is kept and has to
// pass the range check.
Status DecodeInt(const json::Json& v, std::string_view key, std::optional<int64_t>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  auto i = AsInt(v);
  if (!i) return Unexpected(TypeError(v, key, "integer"));
  out = *i;
  return {};
}

Status DecodeString(const json::Json& v, std::string_view key, std::string& out) {
  // Unlike DecodeInt, null leaves `out` as it was: empty, unless another key matching the same
  // field has set it.
  if (v.is_null()) return {};
  if (!v.is_string()) return Unexpected(TypeError(v, key, "string"));
  out = v.get<std::string>();
  return {};
}

// Parses the first JSON value and maps its keys to fields, refusing unknown ones. Keys are matched
// with EqualFold, so several keys of one object can reach the same field.
Result<RawConfig> Decode(std::string_view raw) {
  auto first = json::ParseFirst(raw);
  if (!first) return Unexpected(first.error().Wrap("health_check"));
  if (!first->is_object()) {
    return Unexpected(Fail(
        fmt::format("json: cannot unmarshal {} into a health check object", KindName(*first))));
  }
  RawConfig rc;
  for (const auto& [key, v] : first->items()) {
    Status st;
    if (base::EqualFold(key, "type")) {
      st = DecodeString(v, "type", rc.type);
    } else if (base::EqualFold(key, "url")) {
      st = DecodeString(v, "url", rc.url);
    } else if (base::EqualFold(key, "expect_status")) {
      // A second key that matches this field replaces the list instead of adding to it.
      rc.expect_status.clear();
      if (v.is_array()) {
        for (const auto& e : v) {
          if (e.is_null()) {
            // A null element becomes 0, which ParseHTTP later refuses as a status code.
            rc.expect_status.push_back(0);
            continue;
          }
          auto i = AsInt(e);
          if (!i) {
            st = Unexpected(TypeError(e, "expect_status", "integer"));
            // Leaves only the element loop; the error in `st` is returned by the check at the end
            // of the outer loop.
            break;
          }
          rc.expect_status.push_back(*i);
        }
      } else if (!v.is_null()) {
        st = Unexpected(TypeError(v, "expect_status", "list of integers"));
      }
    } else if (base::EqualFold(key, "paths")) {
      rc.paths.clear();
      if (v.is_array()) {
        for (const auto& e : v) {
          if (e.is_null()) {
            // A null element becomes an empty path, which ParseHeartbeat refuses as not absolute.
            rc.paths.emplace_back();
            continue;
          }
          if (!e.is_string()) {
            st = Unexpected(TypeError(e, "paths", "string"));
            break;
          }
          rc.paths.push_back(e.get<std::string>());
        }
      } else if (!v.is_null()) {
        st = Unexpected(TypeError(v, "paths", "list of strings"));
      }
    } else if (base::EqualFold(key, "interval_s")) {
      st = DecodeInt(v, "interval_s", rc.interval_s);
    } else if (base::EqualFold(key, "timeout_s")) {
      st = DecodeInt(v, "timeout_s", rc.timeout_s);
    } else if (base::EqualFold(key, "start_period_s")) {
      st = DecodeInt(v, "start_period_s", rc.start_period_s);
    } else if (base::EqualFold(key, "failure_threshold")) {
      st = DecodeInt(v, "failure_threshold", rc.failure_threshold);
    } else if (base::EqualFold(key, "success_threshold")) {
      st = DecodeInt(v, "success_threshold", rc.success_threshold);
    } else if (base::EqualFold(key, "stale_after_s")) {
      st = DecodeInt(v, "stale_after_s", rc.stale_after_s);
    } else if (base::EqualFold(key, "dead_after_s")) {
      st = DecodeInt(v, "dead_after_s", rc.dead_after_s);
    } else {
      st = Unexpected(Fail(fmt::format("json: unknown field {}", base::Quote(key))));
    }
    if (!st) return Unexpected(st.error());
  }
  // The whole text is parsed again because ParseFirst stops after the first value. Doing this last
  // means that a bad field is reported ahead of trailing data.
  if (!json::Parse(raw)) return Unexpected(Fail("trailing data after the JSON object"));
  return rc;
}

bool Between(int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi; }

Result<Config> ParseHTTP(const RawConfig& rc) {
  // The integers are tested for presence, so even an explicit 0 is refused. An empty `paths` list
  // counts as not given.
  if (!rc.paths.empty() || rc.stale_after_s || rc.dead_after_s) {
    return Unexpected(Fail("paths, stale_after_s and dead_after_s belong to type heartbeat_file"));
  }
  VL_RETURN_IF_ERROR(CheckURL(rc.url));
  Config c;
  c.Type = std::string(kTypeHTTP);
  // Kept as the user wrote it; the escaped form built in CheckURL serves only for judging.
  c.URL = rc.url;
  c.IntervalS = rc.interval_s.value_or(kDefaultIntervalS);
  c.TimeoutS = rc.timeout_s.value_or(kDefaultTimeoutS);
  c.StartPeriodS = rc.start_period_s.value_or(kDefaultStartPeriodS);
  c.FailureThreshold = rc.failure_threshold.value_or(kDefaultFailureThreshold);
  c.SuccessThreshold = rc.success_threshold.value_or(kDefaultSuccessThreshold);
  // An empty list means the same as none: only 200 counts as healthy.
  c.ExpectStatus = rc.expect_status.empty() ? std::vector<int64_t>{200} : rc.expect_status;
  if (c.ExpectStatus.size() > kMaxExpectStatus) {
    return Unexpected(Fail(fmt::format("expect_status allows at most {} codes", kMaxExpectStatus)));
  }
  for (int64_t code : c.ExpectStatus) {
    if (!Between(code, 100, 599)) {
      return Unexpected(Fail(fmt::format("expect_status {} is not an HTTP status code", code)));
    }
  }
  if (!Between(c.IntervalS, 5, 3600))
    return Unexpected(Fail("interval_s must be between 5 and 3600"));
  if (!Between(c.TimeoutS, 1, 60)) return Unexpected(Fail("timeout_s must be between 1 and 60"));
  // Compares the values after defaults, so a short interval_s given alone is also held against the
  // default timeout. With interval_s 30, a timeout_s of 29 passes and 30 fails.
  if (c.TimeoutS >= c.IntervalS) return Unexpected(Fail("timeout_s must be less than interval_s"));
  if (!Between(c.StartPeriodS, 0, 3600)) {
    return Unexpected(Fail("start_period_s must be between 0 and 3600"));
  }
  if (!Between(c.FailureThreshold, 1, 10)) {
    return Unexpected(Fail("failure_threshold must be between 1 and 10"));
  }
  if (!Between(c.SuccessThreshold, 1, 10)) {
    return Unexpected(Fail("success_threshold must be between 1 and 10"));
  }
  return c;
}

Result<Config> ParseHeartbeat(const RawConfig& rc) {
  if (!rc.url.empty() || !rc.expect_status.empty() || rc.timeout_s || rc.start_period_s ||
      rc.failure_threshold || rc.success_threshold) {
    return Unexpected(
        Fail("heartbeat_file takes paths, stale_after_s, dead_after_s and interval_s only"));
  }
  if (rc.paths.empty() || rc.paths.size() > kMaxPaths) {
    return Unexpected(Fail(fmt::format("heartbeat_file needs 1 to {} paths", kMaxPaths)));
  }
  for (const std::string& p : rc.paths) {
    // The empty test must come first, as it guards the access to p[0].
    if (p.empty() || p[0] != '/') {
      return Unexpected(Fail(fmt::format("heartbeat path {} must be absolute", base::Quote(p))));
    }
  }
  Config c;
  c.Type = std::string(kTypeHeartbeatFile);
  c.Paths = rc.paths;
  c.IntervalS = rc.interval_s.value_or(kDefaultHeartbeatIntervalS);
  c.StaleAfterS = rc.stale_after_s.value_or(kDefaultStaleAfterS);
  c.DeadAfterS = rc.dead_after_s.value_or(kDefaultDeadAfterS);
  if (!Between(c.IntervalS, 5, 3600))
    return Unexpected(Fail("interval_s must be between 5 and 3600"));
  if (!Between(c.StaleAfterS, 5, 86400)) {
    return Unexpected(Fail("stale_after_s must be between 5 and 86400"));
  }
  // No lower bound is needed: stale_after_s is at least 5, so dead_after_s is at least 6. The
  // upper limit in turn keeps a usable stale_after_s at 86399 or less.
  if (c.DeadAfterS <= c.StaleAfterS || c.DeadAfterS > 86400) {
    return Unexpected(Fail("dead_after_s must be greater than stale_after_s and at most 86400"));
  }
  return c;
}

// Judges literal addresses only and resolves no names, so a host name gives false. inet_pton wants
// all four decimal parts, which rules out short forms such as 127.1.
bool IsLoopbackAddress(const std::string& host) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, host.c_str(), buf) == 1) return buf[0] == 127;
  if (inet_pton(AF_INET6, host.c_str(), buf) == 1) {
    static const unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(buf, kLoopback, 16) == 0) return true;
    return std::memcmp(buf, kMapped, 12) == 0 && buf[12] == 127;
  }
  return false;
}

// A port of digits up to 65535 (or none), and a path that starts at the
// end of the authority.
bool PortAndPathSound(const boost::urls::url_view& u) {
  if (u.has_port()) {
    const std::string_view port = u.port();
    // At most five digits reach stoi, so it sees 99999 at worst and cannot overflow or throw. An
    // empty port, as in "localhost:", is accepted.
    if (port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    if (!port.empty() && std::stoi(std::string(port)) > 65535) return false;
  }
  const std::string_view path = u.encoded_path();
  return path.empty() || path[0] == '/';
}

}  // namespace

std::optional<std::string> EscapeTail(std::string_view raw) {
  for (char c : raw) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
    // taken for control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  size_t tail = 0;
  if (const size_t sep = raw.find("://"); sep != std::string_view::npos) {
    tail = raw.find_first_of("/?#", sep + 3);
    // Nothing follows the authority, so there is nothing to escape.
    if (tail == std::string_view::npos) return std::string(raw);
  }
  // "%" is in the set, so escapes already present stay as they are and are not encoded twice.
  static constexpr std::string_view kAllowed =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~:/?#[]@!$&'()*+,;=%";
  std::string out(raw.substr(0, tail));
  for (char c : raw.substr(tail)) {
    if (kAllowed.find(c) != std::string_view::npos) {
      out += c;
    } else {
      // Works byte by byte, so a two-byte UTF-8 "é" becomes %C3%A9.
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

// Accepts an absolute http or https URL without user info whose host is loopback. Every fault of
// form shares one message; credentials and a foreign host have their own.
Status CheckURL(std::string_view raw) {
  const Error not_absolute = Fail("url must be an absolute http(s) URL");
  const auto escaped = EscapeTail(raw);
  if (!escaped) return Unexpected(not_absolute);
  // The parsed view points into `escaped`, which must stay alive until the last use of `parsed`.
  auto parsed = boost::urls::parse_uri(*escaped);
  if (!parsed ||
      !(base::EqualFold(parsed->scheme(), "http") || base::EqualFold(parsed->scheme(), "https")) ||
      !parsed->has_authority() || parsed->encoded_host().empty() || !PortAndPathSound(*parsed)) {
    return Unexpected(not_absolute);
  }
  if (parsed->has_userinfo()) return Unexpected(Fail("url must not contain credentials"));
  // The host as written: percent-escapes are not decoded, so that only what
  // the transfer would really connect to is judged.
  const std::string host(parsed->encoded_host_address());
  // The host comes without the brackets of an IPv6 literal, so "[::1]" is tested as "::1", the
  // form inet_pton reads. "localhost" is the only name let through.
  if (!base::EqualFold(host, "localhost") && !IsLoopbackAddress(host)) {
    return Unexpected(Fail("url host must be loopback (127.0.0.1, ::1 or localhost)"));
  }
  return {};
}

Result<Config> Parse(std::string_view raw) {
  VL_ASSIGN_OR_RETURN(auto rc, Decode(raw));
  // The type value is compared exactly, unlike the keys: "HTTP" is refused. A missing type is an
  // empty string and ends at the last error.
  if (rc.type == kTypeHTTP) return ParseHTTP(rc);
  if (rc.type == kTypeHeartbeatFile) return ParseHeartbeat(rc);
  if (rc.type == "command" || rc.type == "callback") {
    return Unexpected(Fail(
        fmt::format("type {} is not supported by this agent yet (\"http\" or \"heartbeat_file\")",
                    base::Quote(rc.type))));
  }
  return Unexpected(Fail("type must be \"http\" or \"heartbeat_file\""));
}

// Writes defaults out in full and keys in alphabetical order, so inputs that differ only in key
// order, spacing or spelled-out defaults give the same text. Lists keep their given order. A new
// field has to be added here at its sorted place as well as in Decode, or it would be lost from
// the result.
Result<std::string> Normalize(std::string_view raw) {
  VL_ASSIGN_OR_RETURN(auto c, Parse(raw));
  json::Writer w;
  w.BeginObject();
  if (c.Type == kTypeHTTP) {
    w.Key("expect_status").BeginArray();
    for (int64_t code : c.ExpectStatus) w.Int(code);
    w.EndArray();
    w.Key("failure_threshold").Int(c.FailureThreshold);
    w.Key("interval_s").Int(c.IntervalS);
    w.Key("start_period_s").Int(c.StartPeriodS);
    w.Key("success_threshold").Int(c.SuccessThreshold);
    w.Key("timeout_s").Int(c.TimeoutS);
    w.Key("type").String(c.Type);
    w.Key("url").String(c.URL);
  } else {
    w.Key("dead_after_s").Int(c.DeadAfterS);
    w.Key("interval_s").Int(c.IntervalS);
    w.Key("paths").BeginArray();
    for (const std::string& p : c.Paths) w.String(p);
    w.EndArray();
    w.Key("stale_after_s").Int(c.StaleAfterS);
    w.Key("type").String(c.Type);
  }
  w.EndObject();
  return w.Take();
}

}  // namespace vellicor::health
