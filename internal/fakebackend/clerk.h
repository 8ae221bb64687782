// A fake of Clerk's Frontend API on top of the loopback Server: answers in
// Clerk's envelope ({"response": ..., "client": ...} or {"errors": [...]}),
// scripted per method and path with status, body and the Authorization
// header the answer carries (Clerk rotates the client token that way), and
// the forms requests sent, decoded.
//
// Thread-safe, as Server is.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "internal/fakebackend/fakebackend.h"

namespace vellicor::fakebackend {

class FakeClerk {
 public:
  static base::Result<std::unique_ptr<FakeClerk>> Start();

  // The base URL to give the sign-in store.
  std::string URL() const { return server_->URL(); }
  Server& server() { return *server_; }

  // The standing answer for method and path (paths without the query).
  // `authorization` empty: the answer carries no Authorization header.
  void On(const std::string& method, const std::string& path, int status, std::string body,
          std::string authorization = "");
  // A one-shot answer, used before the standing one.
  void Once(const std::string& method, const std::string& path, int status, std::string body,
            std::string authorization = "");

  // {"response": response} and {"errors": [{"message", "long_message", "code"}]}.
  static std::string Envelope(const std::string& response);
  static std::string Errors(const std::string& message, const std::string& long_message,
                            const std::string& code);

  // The requests received so far, and the decoded form of one.
  std::vector<Request> Requests() const { return server_->Requests(); }
  static std::map<std::string, std::string> Form(const Request& r);

 private:
  explicit FakeClerk(std::unique_ptr<Server> server) : server_(std::move(server)) {}
  static Reply Make(int status, std::string body, std::string authorization);
  std::unique_ptr<Server> server_;
};

}  // namespace vellicor::fakebackend
