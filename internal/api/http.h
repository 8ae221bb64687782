// The request and response records of the loopback API, and the helpers
// every handler answers with.
//
// Handlers are plain functions from a `Request` to a `Response`; the HTTP
// server (httpserver.h) fills the one and writes the other, so nothing here
// knows about sockets and handler tests need none. Records are values; a
// Request is read-only while its handler runs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/url.h"

namespace vellicor::api {

// One received request.
struct Request {
  std::string method;  // as sent, "GET"
  std::string target;  // as sent, "/api/jobs?enabled=1"
  std::string path;    // the target's path, percent-decoded
  std::string query;   // the raw text after "?", empty when none
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;
  // The declared body length; nullopt when none was declared (no body), or
  // the length is unknown before reading (chunked).
  std::optional<uint64_t> content_length;
  bool chunked = false;
  // Path segments captured by "{name}" of the matched route.
  std::map<std::string, std::string, std::less<>> params;
  std::string remote;  // "127.0.0.1:54321"; empty in handler tests
  // Ends when the server shuts down or the caller's connection closes.
  // Handlers pass it to slow calls.
  base::Context ctx = base::Context::Background();

  // The first value of the header, matched without regard to case; empty
  // when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // The first value of the query parameter; nullopt when absent.
  std::optional<std::string> Query(std::string_view name) const;
  // A path segment captured by the route; empty when not captured.
  const std::string& Param(std::string_view name) const;
  // Whether the request declares a body: a content length other than zero,
  // or one not known in advance.
  bool DeclaresBody() const;
};

class WebSocket;

// One answer.
struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body instead: an answer kept for many requests (the job
  // list), sent as it is without a copy.
  std::shared_ptr<const std::string> shared_body;
  // When set, the request is a WebSocket upgrade that the route accepts:
  // the server completes the handshake instead of sending this answer and
  // runs the function with the connection (websocket.h). A request that is
  // no valid upgrade gets the WebSocket layer's own error answer.
  std::function<void(std::shared_ptr<WebSocket>)> upgrade;

  // Replaces every header of that name (matched without regard to case).
  void SetHeader(std::string_view name, std::string value);
  // The first value of the header; empty when absent.
  std::string Header(std::string_view name) const;
};

// Content-Type "application/json" and `json` followed by one line feed.
// REQUIRES: json is a serialised JSON value written by base::json.
Response JSONResponse(int status, std::string json);
// {"detail": message}: the error body of every route but those below.
Response ErrorResponse(int status, std::string_view message);
// {"error": message}: the error body of the sign-in routes.
Response AuthErrorResponse(int status, std::string_view message);
// 403 {"error": message}: the guard's refusals.
Response GuardDeny(std::string_view message);
// 401 with "WWW-Authenticate: Bearer": what every protected route answers
// a request that carries neither the daemon token nor a paired browser's.
Response BearerRequired();
// 204 without a body.
Response NoContent();

// The query parameter as a flag: nullopt when absent or empty; "true" and
// "1" are true, any other text false.
std::optional<bool> BoolQueryParam(const Request& r, std::string_view name);

// Splits at every comma, trims each piece and drops the empty ones.
std::vector<std::string> SplitList(std::string_view text);

using base::PercentDecode;
// The query's parameters in order, decoded; pieces that do not decode are
// skipped.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query);

}  // namespace vellicor::api
