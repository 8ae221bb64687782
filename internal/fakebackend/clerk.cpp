#include "internal/fakebackend/clerk.h"

#include "internal/base/json_writer.h"

namespace vellicor::fakebackend {
namespace {

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && Hex(s[i + 1]) >= 0 && Hex(s[i + 2]) >= 0) {
      out += static_cast<char>(Hex(s[i + 1]) * 16 + Hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

base::Result<std::unique_ptr<FakeClerk>> FakeClerk::Start() {
  auto server = Server::Start();
  if (!server) return base::Unexpected(server.error());
  return std::unique_ptr<FakeClerk>(new FakeClerk(std::move(*server)));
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
