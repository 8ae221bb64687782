// The two layers in front of the route table: CORS for a short list of
// browser origins, and the guard that admits only requests addressed to a
// loopback host name and coming from pages of this machine.
//
// Both are plain functions over the request records, so the pipeline can be
// tested without a socket. `AccessConfig` is built once at start and only
// read afterwards.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "internal/api/http.h"

namespace vellicor::api {

// The origin of the hosted web application, the one browser origin allowed
// by default. Fixed when the program is built.
inline constexpr char kHostedAppOrigin[] = "https://app.vellicor.dev";

// Which browser origins and host names the layers accept.
struct AccessConfig {
  std::set<std::string> allowed_origins;  // compared exactly
  std::set<std::string> extra_hosts;      // lower-case, without port
};

// The built-in sets extended by the comma-separated lists of
// VELLICOR_ALLOWED_ORIGINS and VELLICOR_ALLOWED_HOSTS ("*" entries ignored).
AccessConfig AccessConfigFrom(std::string_view allowed_origins, std::string_view allowed_hosts);
AccessConfig AccessConfigFromEnv();

using Next = std::function<Response(Request&)>;

// Sets the CORS headers for an allowed Origin, answers every OPTIONS
// request 204 at once, and hands any other request to `next`.
Response WithCORS(const AccessConfig& access, Request& r, const Next& next);

// Refuses, with 403 {"error": ...}, a Host that is not a loopback name, a
// cross-site request without Origin, and an Origin that is neither allowed
// nor this very server; hands the rest to `next`.
Response WithLocalGuard(const AccessConfig& access, Request& r, const Next& next);
// The answer that the two layers give a request on its head alone: the
// guard's refusal with the CORS headers, so that a refused body need never
// be read; nullopt when the request goes on (every OPTIONS request does).
std::optional<Response> RefuseOnHead(const AccessConfig& access, Request& head);

// Whether the Host value (port optional, IPv6 in brackets) names this
// machine's loopback interface or an extra host.
bool IsLoopbackHost(const AccessConfig& access, std::string_view host);
// Whether a browser page of `origin` may call a server addressed as `host`.
bool OriginAllowed(const AccessConfig& access, std::string_view origin, std::string_view host);

}  // namespace vellicor::api
