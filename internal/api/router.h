// The route table: method and path patterns to handlers.
//
// A pattern is a path whose segments are literal or "{name}" (exactly one
// non-empty segment, handed to the handler in Request::params). A GET route
// also answers HEAD. Built once before serving, then only read.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/http.h"

namespace vellicor::api {

using Handler = std::function<Response(const Request&)>;

// Request bodies larger than this are refused with 413 unless the route
// allows more.
inline constexpr uint64_t kDefaultBodyLimit = 1 << 20;

class Router {
 public:
  // REQUIRES: pattern begins with "/".
  void Handle(std::string method, std::string_view pattern, Handler handler,
              uint64_t body_limit = kDefaultBodyLimit);
  // What no pattern matches (a known path with an unlisted method included).
  void SetFallback(Handler handler) { fallback_ = std::move(handler); }

  // The handler of the first matching route, with its captures filled into
  // r.params; the fallback otherwise.
  Response Serve(Request& r) const;

  // The body limit of the route that the method and target (path and
  // query, as sent) match; kDefaultBodyLimit when none does.
  uint64_t BodyLimit(std::string_view method, std::string_view target) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;  // "{name}" captures
    Handler handler;
    uint64_t body_limit = kDefaultBodyLimit;
  };
  const Route* Match(std::string_view method, std::string_view target,
                     std::vector<std::string>* segments) const;
  std::vector<Route> routes_;
  Handler fallback_;
};

// The path's segments after the leading "/", each percent-decoded; nullopt
// for a path that does not begin with "/" or holds a malformed escape.
std::optional<std::vector<std::string>> SplitPath(std::string_view raw_path);

}  // namespace vellicor::api
