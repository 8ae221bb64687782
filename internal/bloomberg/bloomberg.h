// The Bloomberg integration's pieces that need no helper script: where the
// terminal's API port is (from the environment), whether it accepts a TCP
// connection, and the marker that makes a job a managed stream.
//
// Everything here is a pure function or a short probe; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/time.h"

namespace vellicor::bloomberg {

inline constexpr char kDefaultHost[] = "127.0.0.1";
inline constexpr int kDefaultPort = 8194;
// How long Detect waits for the connection.
inline constexpr base::Duration kDetectTimeout = std::chrono::milliseconds(500);

struct Settings {
  std::string Host = kDefaultHost;  // VELLICOR_BLOOMBERG_HOST, trimmed
  int Port = kDefaultPort;          // VELLICOR_BLOOMBERG_PORT, 1-65535
  bool Enabled = true;              // VELLICOR_BLOOMBERG_DETECT: "0"/"off" switch off
};

// Reads the three variables afresh; a port that is not an integer from 1 to
// 65535 gives the default.
Settings SettingsFromEnv();

// What a probe found. available and port_open both tell whether the port
// accepted a connection; bbcomm and terminal are never detected.
struct Status {
  bool Available = false;
  bool BBComm = false;
  bool Terminal = false;
  bool PortOpen = false;
  std::string Host;
  int Port = 0;
  base::Time CheckedAt;  // UTC
};

// {"available", "bbcomm", "terminal", "port_open", "host", "port",
// "checked_at"} in that order.
std::string StatusJSON(const Status& s);
// The same members appended to an object being written by hand (after its
// "{" and before its "}").
void AppendStatusMembers(std::string& out, const Status& s);

// One TCP connection attempt to host:port (an IPv6 literal may be written
// in brackets) with a 500 ms limit, ended early when ctx ends; closed at
// once. Never fails: a refused or late connection is PortOpen false.
Status Detect(const base::Context& ctx, std::string_view host, int port);

// The description of a managed stream job. Keys in this order: "kind",
// "security", "field", "channel"; compact.
inline constexpr char kStreamMarkerKind[] = "bbg-stream-v1";
inline constexpr char kStreamJobPrefix[] = "bbg:";
struct StreamMarker {
  std::string Kind;
  std::string Security;
  std::string Field;
  std::string Channel;
};

// The marker a description holds, or nullopt: an absent description, text
// that is not one JSON object with text members, or a kind other than
// kStreamMarkerKind is not a marker. Unknown keys are ignored.
std::optional<StreamMarker> DecodeStreamMarker(const std::optional<std::string>& description);
std::string EncodeStreamMarker(std::string_view security, std::string_view field,
                               std::string_view channel);

}  // namespace vellicor::bloomberg
