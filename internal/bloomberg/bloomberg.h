// The Bloomberg integration's pieces that need no helper script: where the
// terminal's API port is (from the environment), whether it accepts a TCP
// connection, the watcher that probes it periodically, and the marker that
// makes a job a managed stream. The helper script and lookups are in
// helper.h, the stream jobs' inputs and command line in stream.h.
//
// Everything here is a pure function or a short probe and may be called
// from any thread; a Watcher's Run belongs to one thread, its Current to
// any.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/time.h"

namespace vellicor::bloomberg {

inline constexpr char kDefaultHost[] = "127.0.0.1";
inline constexpr int kDefaultPort = 8194;
// How long a probe may take, name resolution included.
inline constexpr base::Duration kDetectTimeout = std::chrono::milliseconds(500);
// How often the watcher probes when its interval is not positive.
inline constexpr base::Duration kDefaultCheckInterval = std::chrono::seconds(30);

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

// Whether one TCP connection to host:port (an IPv6 literal with or without
// its brackets) succeeds within kDetectTimeout, name resolution included;
// ended early when ctx ends. The connection is closed at once; nothing is
// sent. Refused, late, unknown and cancelled are all false.
bool probePort(const base::Context& ctx, std::string_view host, int port);

// probePort's answer as a status checked now. Never fails.
Status Detect(const base::Context& ctx, std::string_view host, int port);

// Probes the settings' host and port periodically and keeps the latest
// status.
class Watcher {
 public:
  explicit Watcher(Settings settings) : settings_(std::move(settings)) {}

  // Probes now and makes the result the current status.
  Status CheckNow(const base::Context& ctx);
  // The latest status; nullopt before the first probe.
  std::optional<Status> Current() const;
  // Probes at once and calls on_change, then probes every `interval` (30 s
  // when not positive) until ctx ends, calling on_change when a flag
  // differs from the previous probe's. on_change runs on this thread and
  // must return quickly.
  void Run(const base::Context& ctx, base::Duration interval,
           const std::function<void()>& on_change);

 private:
  const Settings settings_;
  mutable std::mutex mu_;
  std::optional<Status> current_;  // guarded by mu_
};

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
