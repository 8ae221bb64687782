/*
 * Works out where the daemon listens, carries out the HTTP exchanges with it and turns the JSON
 * answers into records. ResolveHost and ResolvePort choose the address, and SetTarget folds it
 * into base_url_, which prefixes the path of each request. The ordinary calls go through Request,
 * which hands back the raw body of a good answer, and mostly on through Decoded, which takes the
 * parser's result; both print the reason when they give nullopt. AuthPost stands apart: it prints
 * nothing and leaves error statuses and transport errors to its caller.
 */
#include "internal/cli/apiclient.h"

#include <fmt/format.h>
#include <stdlib.h>

#include "internal/base/context.h"
#include "internal/base/text.h"
#include "internal/cli/input.h"
#include "internal/cli/text.h"
#include "internal/daemontoken/daemontoken.h"

namespace vellicor::cli {
namespace {

namespace json = base::json;

// The value of a flag given as "--name value" or "--name=value" (also with
// one dash) at args[*i], advancing *i past a separate value. nullopt when
// args[*i] is not that flag.
std::optional<std::string> FlagValue(const std::vector<std::string>& args, size_t* i,
                                     std::string_view name) {
  // Matches the whole flag, so "--hostname" and "--hostname=x" do not count as "host".
  const std::string& a = args[*i];
  for (std::string_view dashes : {"--", "-"}) {
    const std::string flag = std::string(dashes) + std::string(name);
    if (a == flag) {
      if (*i + 1 >= args.size()) return std::nullopt;
      // Stepping over the value keeps the caller's loop from reading it as a flag: for {"--host",
      // "--host=x"} the host is the text "--host=x".
      ++*i;
      return args[*i];
    }
    // "--host=" gives an empty string, not nullopt, so the caller decides whether an empty value
    // counts.
    if (base::HasPrefix(a, flag + "=")) return a.substr(flag.size() + 1);
  }
  return std::nullopt;
}

base::Error DecodeError(std::string_view what) {
  return base::Error(fmt::format("decode answer: {}", what));
}

// A missing or null time is no error and leaves *out as it was; only a value that is not a string
// or not a valid time fails.
bool ReadTime(const json::Json& obj, std::string_view key, base::Time* out) {
  const json::Json* v = json::Find(obj, key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  auto t = base::ParseRFC3339(v->get<std::string>());
  if (!t) return false;
  *out = *t;
  return true;
}

base::Result<json::Json> ParseObject(std::string_view text) {
  auto doc = json::ParseFirst(text);
  if (!doc) return base::Unexpected(doc.error().Wrap("decode answer"));
  // An answer such as "[]" is valid JSON but is refused here, so the parsers below can look up
  // members without checking the type again.
  if (!doc->is_object()) return base::Unexpected(DecodeError("not a JSON object"));
  return doc;
}

}  // namespace

EnvLookup ProcessEnv() {
  // The pointer still belongs to the environment, so it has to be used or copied before the
  // environment changes; ResolveHost copies it into its result and ResolvePort parses it at once.
  return [](const char* name) -> const char* { return getenv(name); };
}

std::string ResolveHost(const std::vector<std::string>& args, const EnvLookup& env,
                        const Preferences& prefs) {
  for (size_t i = 0; i < args.size(); ++i) {
    auto v = FlagValue(args, &i, "host");
    if (v && !v->empty()) return *v;
  }
  // A variable that is set but empty counts as unset, and the preference gets its turn.
  if (const char* h = env("VELLICOR_HOST"); h != nullptr && h[0] != '\0') return h;
  if (!prefs.default_host.empty()) return prefs.default_host;
  return std::string(kDefaultHost);
}

int64_t ResolvePort(const std::vector<std::string>& args, const EnvLookup& env,
                    const Preferences& prefs) {
  long long n = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    auto v = FlagValue(args, &i, "port");
    // A value that does not parse is passed over and the search goes on, so n is read only after a
    // ParseInt that succeeded.
    if (v && ParseInt(*v, &n)) return n;
  }
  if (const char* p = env("VELLICOR_PORT"); p != nullptr && ParseInt(p, &n)) return n;
  // Zero means "not set" only in the preference; a parsed flag or variable is returned whatever
  // its value, with no range check, and Request deals with a port that no URL can hold.
  if (prefs.default_port != 0) return prefs.default_port;
  return kDefaultPort;
}

std::string BaseURL(std::string_view host, int64_t port) {
  // Host names and IPv4 addresses contain no colon, so one marks an IPv6 literal. Without the
  // brackets "::1" and 7654 would run together as "::1:7654".
  if (host.find(':') != std::string_view::npos) return fmt::format("http://[{}]:{}", host, port);
  return fmt::format("http://{}:{}", host, port);
}

// Compares the text only, with no lookup and no case folding. Another spelling such as "LOCALHOST"
// is still contacted, but without the Authorization header.
bool IsLoopbackTarget(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

base::Result<StatusResult> ParseStatusResult(std::string_view text) {
  VL_ASSIGN_OR_RETURN(auto doc, ParseObject(text));
  StatusResult r;
  if (!json::ReadMember(doc, "scheduler_running", &r.scheduler_running)) {
    return base::Unexpected(DecodeError("\"scheduler_running\" is not a boolean"));
  }
  if (!json::ReadMember(doc, "active_runs", &r.active_runs)) {
    return base::Unexpected(DecodeError("\"active_runs\" is not an integer"));
  }
  // A missing or null list leaves upcoming empty, which is a valid answer.
  if (const json::Json* list = json::Find(doc, "upcoming"); list && !list->is_null()) {
    if (!list->is_array()) return base::Unexpected(DecodeError("\"upcoming\" is not a list"));
    for (const json::Json& item : *list) {
      UpcomingEntry e;
      // The object check comes first because the reads after it look up members by key. One bad
      // entry fails the whole answer, but an entry without "next_run_at" passes and keeps the
      // default time.
      if (!item.is_object() || !json::ReadMember(item, "job_id", &e.job_id) ||
          !json::ReadMember(item, "job_name", &e.job_name) ||
          !ReadTime(item, "next_run_at", &e.next_run_at)) {
        return base::Unexpected(DecodeError("malformed \"upcoming\" entry"));
      }
      r.upcoming.push_back(std::move(e));
    }
  }
  return r;
}

base::Result<TriggerResult> ParseTriggerResult(std::string_view text) {
  VL_ASSIGN_OR_RETURN(auto doc, ParseObject(text));
  TriggerResult r;
  if (!json::ReadMember(doc, "status", &r.status) || !json::ReadMember(doc, "run_id", &r.run_id) ||
      !json::ReadMember(doc, "message", &r.message)) {
    return base::Unexpected(DecodeError("malformed trigger answer"));
  }
  return r;
}

base::Result<AuthState> ParseAuthState(std::string_view text) {
  VL_ASSIGN_OR_RETURN(auto doc, ParseObject(text));
  // The defaults stand for missing members, so "{}" decodes as signed out with empty strings.
  AuthState r;
  if (!json::ReadMember(doc, "signed_in", &r.signed_in) ||
      !json::ReadMember(doc, "email", &r.email) || !json::ReadMember(doc, "user_id", &r.user_id)) {
    return base::Unexpected(DecodeError("malformed account state"));
  }
  return r;
}

APIClient::APIClient(Console& console, std::string host, int64_t port, httpclient::Client& http)
    : console_(console), http_(http) {
  // The members are filled through SetTarget so that the first address is derived in the same way
  // as a later one.
  SetTarget(std::move(host), port);
}

void APIClient::SetTarget(std::string host, int64_t port) {
  host_ = std::move(host);
  port_ = port;
  // Built last, from the members just set, since host has been moved from. host_ and base_url_
  // must name the same target: Request tests host_ for the token but sends to base_url_.
  base_url_ = BaseURL(host_, port_);
}

std::optional<std::string> APIClient::Request(std::string_view method, const std::string& path,
                                              std::optional<std::string> body,
                                              std::optional<std::chrono::milliseconds> deadline) {
  httpclient::Request req;
  req.method = std::string(method);
  req.url = base_url_ + path;
  // A deadline given by the caller, as KillJob does, replaces timeout_ for this exchange only.
  req.policy.timeout = deadline.value_or(timeout_);
  // With no redirects followed, a 302 comes back as an ordinary answer and ends in the status
  // check below as "API error 302".
  req.policy.max_redirects = 0;
  if (body) {
    req.body = std::move(body);
    req.headers.Set("Content-Type", "application/json");
  }
  // The token is the user's whole authority over the daemon: it goes only to
  // this machine, never to a host that a flag or a preference named.
  if (IsLoopbackTarget(host_)) {
    // Failing to find the directory or read the token does not stop the request; it goes out
    // without the header and the daemon decides how to answer.
    if (auto dir = ConfigDir(); dir) {
      if (auto token = daemontoken::Read(*dir); token) {
        req.headers.Set("Authorization", "Bearer " + *token);
      }
    }
  }
  if (auto valid = httpclient::Client::Validate(req); !valid) {
    // An address that cannot be a URL (a port of 70000, say) is one where
    // no daemon can be reached; anything else is our own request's fault.
    httpclient::Request address;
    address.url = req.url;
    // This probe carries nothing but the URL, so if it passes, the fault lies elsewhere in req,
    // and the first validation's message is shown.
    if (!httpclient::Client::Validate(address)) {
      console_.PrintErr(kCannotReach);
    } else {
      console_.PrintErr(fmt::format("Request failed: {}", valid.error().message()));
    }
    return std::nullopt;
  }
  auto resp = http_.Do(base::Context::Background(), req);
  if (!resp) {
    // Tested before the timeout, so an error that carries a status is reported with its own
    // message even if it is also a timeout.
    if (httpclient::AnsweredStatus(resp.error()) != 0) {
      // The daemon answered; reading the rest of its answer failed.
      console_.PrintErr(fmt::format("Request failed: {}", resp.error().message()));
    } else if (httpclient::IsTimeout(resp.error())) {
      console_.PrintErr("Request timed out.");
    } else if (httpclient::KindOf(resp.error()) == httpclient::ErrorKind::kInvalidRequest) {
      console_.PrintErr(fmt::format("Request failed: {}", resp.error().message()));
    } else {
      console_.PrintErr(kCannotReach);
    }
    return std::nullopt;
  }
  // Checked before the status and before any parsing: a cut body would otherwise surface as a
  // puzzling JSON error. The message names the default limit, so it must change along with any
  // limit set on the request.
  if (resp->truncated) {
    console_.PrintErr(fmt::format("Request failed: answer larger than {} bytes",
                                  httpclient::kDefaultMaxBodyBytes));
    return std::nullopt;
  }
  // The bound is 300, not 400, because an unfollowed redirect has no usable result either.
  // Trimming drops the newline that often ends an error body, which would break up the printed
  // line.
  if (resp->status >= 300) {
    console_.PrintErr(fmt::format("API error {}: {}", resp->status, base::TrimSpace(resp->body)));
    return std::nullopt;
  }
  return std::move(resp->body);
}

// The template can be defined here rather than in the header because it is private and its callers
// are all in this source file.
template <typename T>
std::optional<T> APIClient::Decoded(base::Result<T> parsed) {
  if (!parsed) {
    console_.PrintErr(fmt::format("Request failed: {}", parsed.error().message()));
    return std::nullopt;
  }
  return std::move(*parsed);
}

std::optional<StatusResult> APIClient::GetStatus() {
  auto body = Request("GET", "/api/status", std::nullopt);
  // Request has already printed the reason, so the calls here pass nullopt on without a word.
  if (!body) return std::nullopt;
  return Decoded(ParseStatusResult(*body));
}

std::optional<std::string> APIClient::GetHealth() {
  auto body = Request("GET", "/api/health", std::nullopt);
  if (!body) return std::nullopt;
  auto doc = json::ParseFirst(*body);
  // Decoded is avoided here because it would print. The caller cannot tell this quiet nullopt from
  // the one that follows a printed failure in Request.
  if (!doc || !doc->is_object()) return std::nullopt;
  std::string version;
  if (!json::ReadMember(*doc, "version", &version) || version.empty()) return std::nullopt;
  return version;
}

std::optional<std::vector<apidto::JobDTO>> APIClient::GetJobs() {
  auto body = Request("GET", "/api/jobs", std::nullopt);
  if (!body) return std::nullopt;
  return Decoded(apidto::ParseJobDTOList(*body));
}

std::optional<std::vector<apidto::RunDTO>> APIClient::GetRuns(int64_t limit) {
  // The limit is sent as given, negative values included; its meaning is left to the daemon.
  auto body = Request("GET", fmt::format("/api/runs?limit={}", limit), std::nullopt);
  if (!body) return std::nullopt;
  return Decoded(apidto::ParseRunDTOList(*body));
}

std::optional<apidto::JobDTO> APIClient::SetJobEnabled(std::string_view id, bool enabled) {
  // The new state is part of the path, so no body is needed. Escaping keeps the id within one
  // segment: "a/b" with enabled true gives /api/jobs/a%2Fb/enable.
  auto body = Request(
      "POST", fmt::format("/api/jobs/{}/{}", EscapePathSegment(id), enabled ? "enable" : "disable"),
      std::nullopt);
  if (!body) return std::nullopt;
  return Decoded(apidto::ParseJobDTO(*body));
}

std::optional<apidto::JobDTO> APIClient::PatchJob(std::string_view id, std::string fields_json) {
  // The text is sent unchanged and unchecked, so it must already be a JSON object.
  auto body = Request("PATCH", "/api/jobs/" + EscapePathSegment(id), std::move(fields_json));
  if (!body) return std::nullopt;
  return Decoded(apidto::ParseJobDTO(*body));
}

std::optional<TriggerResult> APIClient::TriggerJob(std::string_view id) {
  auto body =
      Request("POST", fmt::format("/api/jobs/{}/trigger", EscapePathSegment(id)), std::nullopt);
  if (!body) return std::nullopt;
  // Any status below 300 with a readable answer is a result here; the record's own status string
  // is not examined, so callers must look at it.
  return Decoded(ParseTriggerResult(*body));
}

bool APIClient::KillJob(std::string_view id, std::chrono::milliseconds deadline) {
  // Success is judged by the HTTP status alone and the body is dropped.
  return Request("POST", fmt::format("/api/jobs/{}/kill", EscapePathSegment(id)), std::nullopt,
                 deadline)
      .has_value();
}

std::optional<apidto::RunDTO> APIClient::ResolveRun(std::string_view id, std::string_view status) {
  // Left as nullopt when no status is given; an empty string would count as a body and bring a
  // Content-Type with it.
  std::optional<std::string> payload;
  if (!status.empty()) {
    json::Json doc = json::Json::object();
    doc["status"] = std::string(status);
    payload = json::Dump(doc);
  }
  auto body = Request("POST", fmt::format("/api/runs/{}/resolve", EscapePathSegment(id)),
                      std::move(payload));
  if (!body) return std::nullopt;
  return Decoded(apidto::ParseRunDTO(*body));
}

bool APIClient::DeleteRun(std::string_view id) {
  // Tests has_value rather than the text, since an answer with an empty body is still a success.
  return Request("DELETE", "/api/runs/" + EscapePathSegment(id), std::nullopt).has_value();
}

std::optional<AuthState> APIClient::GetAuthState() {
  auto body = Request("GET", "/api/auth", std::nullopt);
  if (!body) return std::nullopt;
  return Decoded(ParseAuthState(*body));
}

base::Result<AuthAnswer> APIClient::AuthPost(std::string_view path, const json::Json* body) {
  httpclient::Request req;
  req.method = "POST";
  req.url = base_url_ + std::string(path);
  req.policy.timeout = kAuthTimeout;
  // A redirect comes back as the answer's status, so the posted body is not carried on to another
  // address.
  req.policy.max_redirects = 0;
  if (body != nullptr) {
    req.body = json::Dump(*body);
    req.headers.Set("Content-Type", "application/json");
  }
  VL_RETURN_IF_ERROR(httpclient::Client::Validate(req));
  auto resp = http_.Do(base::Context::Background(), req);
  // The body may hold a password: it lives no longer than its request.
  if (req.body) Wipe(*req.body);
  if (!resp) return base::Unexpected(resp.error());
  AuthAnswer answer;
  answer.status = resp->status;
  if (!resp->body.empty()) {
    // Anything but a JSON object, such as an array or an HTML error page, leaves body as its
    // default empty object; the status is still returned and the call still succeeds.
    if (auto doc = json::ParseFirst(resp->body); doc && doc->is_object()) answer.body = *doc;
  }
  return answer;
}

}  // namespace vellicor::cli
