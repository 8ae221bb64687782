/*
 * Scripts a loopback Server with replies shaped like Clerk's and decodes the forms that arrive. On
 * and Once both build their reply through Make and hand it to the server, which does the matching,
 * queueing and locking. Envelope, Errors and Form are stateless helpers for the JSON bodies to
 * script and the request bodies to inspect.
 */
#include "internal/fakebackend/clerk.h"

#include "internal/base/json_writer.h"
#include "internal/base/url.h"

namespace vellicor::fakebackend {
namespace {

// A malformed escape is kept as sent: a fake has no one to refuse it to.
std::string Unescape(std::string_view s) {
  return base::PercentDecode(s, true).value_or(std::string(s));
}

}  // namespace

base::Result<std::unique_ptr<FakeClerk>> FakeClerk::Start() {
  VL_ASSIGN_OR_RETURN(auto server, Server::Start());
  // The constructor is private, so std::make_unique could not reach it.
  return std::unique_ptr<FakeClerk>(new FakeClerk(std::move(server)));
}

Reply FakeClerk::Make(int status, std::string body, std::string authorization) {
  Reply r = JSONReply(status, std::move(body));
  if (!authorization.empty()) r.headers.emplace_back("Authorization", std::move(authorization));
  return r;
}

void FakeClerk::On(const std::string& method, const std::string& path, int status, std::string body,
                   std::string authorization) {
  server_->On(method, path, Make(status, std::move(body), std::move(authorization)));
}

void FakeClerk::Once(const std::string& method, const std::string& path, int status,
                     std::string body, std::string authorization) {
  server_->Once(method, path, Make(status, std::move(body), std::move(authorization)));
}

std::string FakeClerk::Envelope(const std::string& response) {
  // The response is pasted in unescaped, so it must already be valid JSON: {} gives
  // {"response":{},"client":null}.
  return R"({"response":)" + response + R"(,"client":null})";
}

std::string FakeClerk::Errors(const std::string& message, const std::string& long_message,
                              const std::string& code) {
  base::json::Writer w;
  w.BeginObject().Key("errors").BeginArray().BeginObject();
  w.Key("message")
      .String(message)
      .Key("long_message")
      .String(long_message)
      .Key("code")
      .String(code);
  w.EndObject().EndArray().EndObject();
  return w.Take();
}

// Splits before decoding, so an escaped & or = stays inside its name or value. The body
// a=1&b=x=y&a=2 yields a -> 2 and b -> x=y: the first = separates, and a repeated name keeps its
// last value.
std::map<std::string, std::string> FakeClerk::Form(const Request& r) {
  std::map<std::string, std::string> out;
  size_t start = 0;
  while (start < r.body.size()) {
    size_t end = r.body.find('&', start);
    if (end == std::string::npos) end = r.body.size();
    const std::string_view pair = std::string_view(r.body).substr(start, end - start);
    const size_t eq = pair.find('=');
    out[Unescape(pair.substr(0, eq))] =
        eq == std::string_view::npos ? "" : Unescape(pair.substr(eq + 1));
    start = end + 1;
  }
  return out;
}

}  // namespace vellicor::fakebackend
