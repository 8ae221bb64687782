#include "internal/api/guard.h"

#include <cstdlib>
#include <optional>

#include "internal/base/text.h"

namespace vellicor::api {
namespace {

// The host part of "host:port" or "[v6]:port"; nullopt when the value does
// not split into a host and a port.
std::optional<std::string_view> SplitHost(std::string_view hostport) {
  if (!hostport.empty() && hostport.front() == '[') {
    const size_t close = hostport.find(']');
    if (close == std::string_view::npos || close + 1 >= hostport.size() ||
        hostport[close + 1] != ':') {
      return std::nullopt;
    }
    if (hostport.find_first_of("[]", close + 1) != std::string_view::npos) return std::nullopt;
    return hostport.substr(1, close - 1);
  }
  const size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = hostport.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return std::nullopt;  // too many colons
  if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return host;
}

// The authority of an absolute URL ("http://host:port/..."), without user
// information; nullopt when the text is not a URL with an http scheme.
std::optional<std::string_view> HTTPAuthority(std::string_view url) {
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view scheme = url.substr(0, colon);
  if (!base::EqualFold(scheme, "http")) return std::nullopt;
  std::string_view rest = url.substr(colon + 1);
  if (!base::HasPrefix(rest, "//")) return std::string_view();
  rest.remove_prefix(2);
  const size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  // Control characters and spaces make the URL unparsable.
  for (char c : authority) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  }
  return authority;
}

}  // namespace

AccessConfig AccessConfigFrom(std::string_view allowed_origins, std::string_view allowed_hosts) {
  AccessConfig c;
  c.allowed_origins.insert(kHostedAppOrigin);
  for (const std::string& o : SplitList(allowed_origins)) {
    if (o != "*") c.allowed_origins.insert(o);
  }
  for (const std::string& h : SplitList(allowed_hosts)) {
    if (h != "*") c.extra_hosts.insert(base::ToLowerASCII(h));
  }
  return c;
}

AccessConfig AccessConfigFromEnv() {
  const char* origins = getenv("VELLICOR_ALLOWED_ORIGINS");
  const char* hosts = getenv("VELLICOR_ALLOWED_HOSTS");
  return AccessConfigFrom(origins ? origins : "", hosts ? hosts : "");
}

bool IsLoopbackHost(const AccessConfig& access, std::string_view host) {
  std::string_view name = SplitHost(host).value_or(host);
  while (!name.empty() && (name.front() == '[' || name.front() == ']')) name.remove_prefix(1);
  while (!name.empty() && (name.back() == '[' || name.back() == ']')) name.remove_suffix(1);
  const std::string lower = base::ToLowerASCII(name);
  if (lower == "::1" || lower == "127.0.0.1" || lower == "localhost") return true;
  return access.extra_hosts.contains(lower);
}

bool OriginAllowed(const AccessConfig& access, std::string_view origin, std::string_view host) {
  if (access.allowed_origins.contains(std::string(origin))) return true;
  auto authority = HTTPAuthority(origin);
  return authority.has_value() && base::EqualFold(*authority, host);
}

Response WithCORS(const AccessConfig& access, Request& r, const Next& next) {
  const std::string origin = r.Header("Origin");
  const bool allowed = !origin.empty() && access.allowed_origins.contains(origin);
  Response resp;
  if (r.method == "OPTIONS") {
    resp.status = 204;
  } else {
    resp = next(r);
  }
  if (allowed) {
    resp.SetHeader("Access-Control-Allow-Origin", origin);
    resp.SetHeader("Vary", "Origin");
    resp.SetHeader("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
    resp.SetHeader("Access-Control-Allow-Headers", "Content-Type, Authorization");
    if (r.Header("Access-Control-Request-Private-Network") == "true") {
      resp.SetHeader("Access-Control-Allow-Private-Network", "true");
    }
  }
  return resp;
}

namespace {

// Pages are never shown inside another page's frame: a browser that sends
// no Sec-Fetch-* headers passes the cross-site test, and a framed page can
// be made to take clicks meant for the page around it.
Response NotFramed(Response res) {
  if (base::HasPrefix(res.Header("Content-Type"), "text/html")) {
    res.SetHeader("Content-Security-Policy", "frame-ancestors 'none'");
    res.SetHeader("X-Frame-Options", "DENY");
  }
  return res;
}

// A page of opaque origin ("null") may open the terminal's socket, which
// admits only with a one-time ticket.
bool TerminalSocketFromNullOrigin(const Request& r) {
  return r.path == "/api/terminal/ws" && r.Header("Origin") == "null";
}

// WithLocalGuard's refusal, which needs only the request's head (path and
// headers); nullopt when the request may pass.
std::optional<Response> GuardRefusal(const AccessConfig& access, const Request& r) {
  const std::string host = r.Header("Host");
  if (!IsLoopbackHost(access, host)) return GuardDeny("host not allowed");
  if (TerminalSocketFromNullOrigin(r)) return std::nullopt;
  const std::string origin = r.Header("Origin");
  if (origin.empty()) {
    const std::string site = r.Header("Sec-Fetch-Site");
    if (site == "cross-site" || site == "same-site") {
      return GuardDeny("cross-site request not allowed");
    }
  } else if (!OriginAllowed(access, origin, host)) {
    return GuardDeny("origin not allowed");
  }
  return std::nullopt;
}

}  // namespace

Response WithLocalGuard(const AccessConfig& access, Request& r, const Next& next) {
  if (auto refusal = GuardRefusal(access, r)) return std::move(*refusal);
  if (TerminalSocketFromNullOrigin(r)) return next(r);
  return NotFramed(next(r));
}

std::optional<Response> RefuseOnHead(const AccessConfig& access, Request& head) {
  // The CORS layer answers every OPTIONS request itself, refused or not.
  if (head.method == "OPTIONS") return std::nullopt;
  auto refusal = GuardRefusal(access, head);
  if (!refusal) return std::nullopt;
  return WithCORS(access, head, [&](Request&) { return std::move(*refusal); });
}

}  // namespace vellicor::api
