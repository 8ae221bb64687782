/*
 * Picks the handler for a request by comparing the segments of its path with the routes in the
 * order they were registered. Handle appends to that list; Serve and BodyLimit both go through
 * Match, so the size limit and the handler come from the same route. Because the first match wins,
 * a literal pattern has to be registered before a capture pattern of the same length that would
 * also take its path.
 */
#include "internal/api/router.h"

#include "internal/base/text.h"

namespace vellicor::api {

std::optional<std::vector<std::string>> SplitPath(std::string_view raw_path) {
  if (raw_path.empty() || raw_path.front() != '/') return std::nullopt;
  std::vector<std::string> out;
  for (const std::string& raw : base::Split(raw_path.substr(1), '/')) {
    auto seg = PercentDecode(raw, false);
    if (!seg) return std::nullopt;
    out.push_back(std::move(*seg));
  }
  return out;
}

namespace {
// At least one character must stand between the braces: "{id}" captures, while "{}" is compared as
// literal text.
bool IsCapture(const std::string& seg) {
  return seg.size() > 2 && seg.front() == '{' && seg.back() == '}';
}
}  // namespace

void Router::Handle(std::string method, std::string_view pattern, Handler handler,
                    uint64_t body_limit) {
  Route r;
  r.method = std::move(method);
  r.segments = base::Split(pattern.substr(1), '/');
  r.handler = std::move(handler);
  r.body_limit = body_limit;
  routes_.push_back(std::move(r));
}

const Router::Route* Router::Match(std::string_view method, std::string_view target,
                                   std::vector<std::string>* segments) const {
  // Segments are split from the path as sent, so an encoded "/" inside an id
  // stays inside that one segment.
  auto split = SplitPath(target.substr(0, target.find('?')));
  if (!split) return nullptr;
  for (const Route& route : routes_) {
    // Methods compare exactly, case included. A HEAD route of its own wins only if it was
    // registered before the GET route for that path.
    if (route.method != method && !(route.method == "GET" && method == "HEAD")) continue;
    if (route.segments.size() != split->size()) continue;
    bool match = true;
    for (size_t i = 0; i < split->size() && match; ++i) {
      const std::string& want = route.segments[i];
      match = IsCapture(want) ? !(*split)[i].empty() : want == (*split)[i];
    }
    if (!match) continue;
    *segments = std::move(*split);
    return &route;
  }
  return nullptr;
}

Response Router::Serve(Request& r) const {
  std::vector<std::string> segments;
  const Route* route = Match(r.method, r.target, &segments);
  if (route == nullptr) {
    if (fallback_) return fallback_(r);
    return ErrorResponse(404, "not found");
  }
  r.params.clear();
  for (size_t i = 0; i < segments.size(); ++i) {
    const std::string& want = route->segments[i];
    // Match has checked that both lists have the same length. For "{id}", of size 4, the key is
    // substr(1, 2), "id".
    if (IsCapture(want)) r.params.emplace(want.substr(1, want.size() - 2), std::move(segments[i]));
  }
  return route->handler(r);
}

uint64_t Router::BodyLimit(std::string_view method, std::string_view target) const {
  std::vector<std::string> segments;
  const Route* route = Match(method, target, &segments);
  return route ? route->body_limit : kDefaultBodyLimit;
}

}  // namespace vellicor::api
