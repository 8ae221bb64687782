// The client's one connection to the daemon's loopback HTTP API.
//
// `APIClient` decides where the daemon is (flags, VELLICOR_HOST and
// VELLICOR_PORT, the preferences, the defaults), sends each request with a
// 5-second deadline on the shared HTTP client (no proxy, no redirect
// followed), adds the daemon token as a bearer token only when the target is
// this machine, and turns every failure into exactly one error line on the
// console. Callers get a result or nullopt (a failure already reported),
// never an error value: there is nothing left for them to say.
//
// Not thread-safe: one command thread uses it at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/apidto/dto.h"
#include "internal/base/json.h"
#include "internal/base/product.h"
#include "internal/base/url.h"
#include "internal/cli/config.h"
#include "internal/cli/console.h"
#include "internal/httpclient/httpclient.h"

namespace vellicor::cli {

inline constexpr std::chrono::seconds kDefaultTimeout{5};
inline constexpr std::chrono::seconds kAuthTimeout{45};
using base::kDefaultPort;
inline constexpr std::string_view kDefaultHost = "127.0.0.1";

inline constexpr std::string_view kCannotReach = "Cannot reach Vellicor — is the server running?";

// Reads an environment variable; nullptr when unset.
using EnvLookup = std::function<const char*(const char*)>;
// The process's environment.
EnvLookup ProcessEnv();

// The host: the first non-empty --host/-host value of the arguments (next
// argument or joined with "="), else VELLICOR_HOST, else the preference,
// else 127.0.0.1.
std::string ResolveHost(const std::vector<std::string>& args, const EnvLookup& env,
                        const Preferences& prefs);
// The port: the first --port/-port value that is a decimal integer, else
// VELLICOR_PORT when it is one, else the preference when not 0, else 7654.
int64_t ResolvePort(const std::vector<std::string>& args, const EnvLookup& env,
                    const Preferences& prefs);
// "http://host:port", with an IPv6 literal in square brackets.
std::string BaseURL(std::string_view host, int64_t port);
// Whether the token may be sent to this host: exactly "127.0.0.1",
// "localhost" or "::1".
bool IsLoopbackTarget(std::string_view host);
using base::EscapePathSegment;

// GET /api/status.
struct UpcomingEntry {
  std::string job_id;
  std::string job_name;
  base::Time next_run_at;
};
struct StatusResult {
  bool scheduler_running = false;
  int64_t active_runs = 0;
  std::vector<UpcomingEntry> upcoming;
};
// The answer of a trigger.
struct TriggerResult {
  std::string status;
  std::string run_id;
  std::string message;
};
// GET /api/auth.
struct AuthState {
  bool signed_in = false;
  std::string email;
  std::string user_id;
};
// The answer of a sign-in or sign-out post, whatever its status.
struct AuthAnswer {
  int status = 0;
  base::json::Json body = base::json::Json::object();  // empty when it did not decode
};

// Decoders of the records above (lenient: unknown keys ignored, missing ones
// left empty; a value of the wrong type is an error).
base::Result<StatusResult> ParseStatusResult(std::string_view text);
base::Result<TriggerResult> ParseTriggerResult(std::string_view text);
base::Result<AuthState> ParseAuthState(std::string_view text);

class APIClient {
 public:
  APIClient(Console& console, std::string host, int64_t port,
            httpclient::Client& http = httpclient::DefaultClient());

  const std::string& host() const { return host_; }
  int64_t port() const { return port_; }
  const std::string& base_url() const { return base_url_; }
  // Points the client at another daemon for the rest of the process.
  void SetTarget(std::string host, int64_t port);
  // The deadline of ordinary requests (kDefaultTimeout unless a test
  // shortens it).
  void set_timeout(std::chrono::milliseconds t) { timeout_ = t; }

  std::optional<StatusResult> GetStatus();
  // The daemon's version; nullopt also, without an extra line, when the
  // answer has none.
  std::optional<std::string> GetHealth();
  std::optional<std::vector<apidto::JobDTO>> GetJobs();
  std::optional<std::vector<apidto::RunDTO>> GetRuns(int64_t limit);
  std::optional<apidto::JobDTO> SetJobEnabled(std::string_view id, bool enabled);
  // PATCH with a JSON object of the members to change.
  std::optional<apidto::JobDTO> PatchJob(std::string_view id, std::string fields_json);
  std::optional<TriggerResult> TriggerJob(std::string_view id);
  // The stop may take the job's grace period and the kill after it: the
  // deadline is `deadline`, not the ordinary one.
  bool KillJob(std::string_view id, std::chrono::milliseconds deadline);
  // POST resolve, with {"status": status} when a status is given, else
  // without a body.
  std::optional<apidto::RunDTO> ResolveRun(std::string_view id, std::string_view status);
  bool DeleteRun(std::string_view id);
  std::optional<AuthState> GetAuthState();
  // Sign-in and sign-out: 45 s, no token, nothing printed; an error only
  // when no answer came back.
  base::Result<AuthAnswer> AuthPost(std::string_view path, const base::json::Json* body);

 private:
  // One exchange; the body of a status below 300, or nullopt after printing
  // why not.
  std::optional<std::string> Request(std::string_view method, const std::string& path,
                                     std::optional<std::string> body,
                                     std::optional<std::chrono::milliseconds> deadline = {});
  // Decodes a successful answer, printing "Request failed: %v" on failure.
  template <typename T>
  std::optional<T> Decoded(base::Result<T> parsed);

  Console& console_;
  httpclient::Client& http_;
  std::string host_;
  int64_t port_;
  std::string base_url_;
  std::chrono::milliseconds timeout_ = kDefaultTimeout;
};

}  // namespace vellicor::cli
