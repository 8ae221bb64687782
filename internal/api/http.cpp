/*
 * Holds the lookups on request and response records and the builders for the common answers.
 * Header names are compared without regard to case, while query and path parameter names must
 * match exactly. The JSON answers all pass through JSONResponse, and the error builders differ in
 * status and in whether the text stands under "detail" or "error". Query strings are split before
 * they are decoded.
 */
#include "internal/api/http.h"

#include "internal/base/json_writer.h"
#include "internal/base/text.h"

namespace vellicor::api {

namespace json = base::json;

// The first header of that name wins. An absent header and an empty one both give "", so use
// HasHeader where the difference matters.
std::string Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFold(k, name)) return v;
  }
  return "";
}

bool Request::HasHeader(std::string_view name) const {
  for (const auto& h : headers) {
    if (base::EqualFold(h.first, name)) return true;
  }
  return false;
}

// Parses the whole query on each call and returns the first match. A key without a value gives an
// empty string, a missing key nullopt.
std::optional<std::string> Request::Query(std::string_view name) const {
  if (query.empty()) return std::nullopt;
  for (auto& [k, v] : ParseQuery(query)) {
    if (k == name) return std::move(v);
  }
  return std::nullopt;
}

const std::string& Request::Param(std::string_view name) const {
  // Static because a reference is returned: it must stay valid after the call when the parameter
  // is missing.
  static const std::string kEmpty;
  auto it = params.find(name);
  return it == params.end() ? kEmpty : it->second;
}

bool Request::DeclaresBody() const {
  // A chunked body gives no length in advance, so it counts as declared even if it turns out
  // empty.
  if (chunked) return true;
  return content_length.has_value() && *content_length != 0;
}

void Response::SetHeader(std::string_view name, std::string value) {
  // Drops every header of that name first, so setting one twice leaves only the last value, at the
  // end of the list.
  std::erase_if(headers, [&](const auto& h) { return base::EqualFold(h.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFold(k, name)) return v;
  }
  return "";
}

Response JSONResponse(int status, std::string json) {
  Response r;
  r.status = status;
  r.SetHeader("Content-Type", "application/json");
  r.body = std::move(json);
  r.body += '\n';  // the buffer of a large answer usually has the room
  return r;
}

namespace {
Response OneKey(int status, std::string_view key, std::string_view message) {
  json::Writer w;
  w.BeginObject().Key(key).String(message).EndObject();
  return JSONResponse(status, w.Take());
}
}  // namespace

Response ErrorResponse(int status, std::string_view message) {
  return OneKey(status, "detail", message);
}

Response AuthErrorResponse(int status, std::string_view message) {
  return OneKey(status, "error", message);
}

Response GuardDeny(std::string_view message) { return OneKey(403, "error", message); }

Response BearerRequired() {
  Response res = OneKey(401, "detail", "a paired browser or the daemon token is required");
  // HTTP requires a 401 to name the scheme the client should use.
  res.SetHeader("WWW-Authenticate", "Bearer");
  return res;
}

Response NoContent() {
  Response r;
  r.status = 204;
  return r;
}

std::optional<bool> BoolQueryParam(const Request& r, std::string_view name) {
  auto v = r.Query(name);
  // An absent or empty parameter means "not given", which callers can tell from false. Any other
  // text than "true" or "1" is false, "TRUE" included.
  if (!v || v->empty()) return std::nullopt;
  return *v == "true" || *v == "1";
}

std::vector<std::string> SplitList(std::string_view text) {
  std::vector<std::string> out;
  for (const std::string& piece : base::Split(text, ',')) {
    std::string_view t = base::TrimSpace(piece);
    // Empty pieces vanish: " a , ,b" gives "a" and "b".
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& piece : base::Split(query, '&')) {
    // A piece holding a semicolon is dropped whole: "a=1;b=2&c=3" yields only c.
    if (piece.empty() || piece.find(';') != std::string::npos) continue;
    const size_t eq = piece.find('=');
    // Cuts at the first "=", so "a=b=c" has the value "b=c". Without one, eq is npos and the whole
    // piece is the key.
    std::string_view key = std::string_view(piece).substr(0, eq);
    std::string_view value =
        eq == std::string::npos ? std::string_view() : std::string_view(piece).substr(eq + 1);
    auto k = PercentDecode(key, true);
    auto v = PercentDecode(value, true);
    // A bad escape loses only its own pair; the rest of the query still counts.
    if (!k || !v) continue;
    out.emplace_back(std::move(*k), std::move(*v));
  }
  return out;
}

}  // namespace vellicor::api
