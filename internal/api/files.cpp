/*
 * Answers a request from the embedded page tree. ServeFiles rejects malformed paths, then tries
 * the path as a folder, as a file and as a folder lacking its slash, and the helpers build the
 * answer. Each branch looks the path up before it tests the method, so an unknown path is 404 for
 * every method and 405 is kept for paths that exist.
 */
#include "internal/api/files.h"

#include "internal/base/text.h"
#include "internal/web/web.h"

namespace vellicor::api {

namespace {

Response NotFound() { return ErrorResponse(404, "not found"); }

Response MethodNotAllowed() {
  Response res = ErrorResponse(405, "method not allowed");
  res.SetHeader("Allow", "GET, HEAD");
  return res;
}

Response Redirect(std::string location, const Request& r) {
  // The query survives the redirect: "/dashboard?x=1" leads to "/dashboard/?x=1".
  if (!r.query.empty()) location += "?" + r.query;
  Response res;
  res.status = 301;
  res.SetHeader("Location", std::move(location));
  return res;
}

Response Listing(std::string_view dir) {
  std::string body =
      "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const std::string& name : web::List(dir)) {
    const std::string e = base::EscapeMarkup(name);
    // The link is relative, so it resolves inside the folder only because ServeFiles lists a
    // folder at its slash-ended path.
    body += "<a href=\"" + e + "\">" + e + "</a>\n";
  }
  body += "</pre>\n";
  Response res;
  res.SetHeader("Content-Type", "text/html; charset=utf-8");
  res.SetHeader("Cache-Control", "no-cache");
  res.body = std::move(body);
  return res;
}

// Whether an If-None-Match value names the tag ("*" names every tag).
bool TagMatches(std::string_view header, std::string_view tag) {
  for (const std::string& piece : SplitList(header)) {
    std::string_view p = piece;
    // If-None-Match uses weak comparison, so W/"x" has to match "x".
    if (p.starts_with("W/")) p.remove_prefix(2);
    if (p == "*" || p == tag) return true;
  }
  return false;
}

Response Send(const web::File& file, const Request& r) {
  Response res;
  const std::string_view tag = web::ETag(file);
  // These two headers are set before the tag test so that a 304 carries them as well.
  res.SetHeader("Cache-Control", "no-cache");
  res.SetHeader("ETag", std::string(tag));
  if (TagMatches(r.Header("If-None-Match"), tag)) {
    res.status = 304;
    return res;
  }
  res.SetHeader("Content-Type", std::string(file.mime));
  res.SetHeader("X-Content-Type-Options", "nosniff");
  // A HEAD answer is cut by the server, which still tells its length.
  res.body = std::string(file.data);
  return res;
}

}  // namespace

Response ServeFiles(const Request& r) {
  std::string_view path = r.path;
  if (!path.starts_with('/')) return NotFound();
  path.remove_prefix(1);
  // No "." or ".." and no empty segment (a trailing "/" aside): the tree
  // names each file one way.
  const std::string_view inner = path.ends_with('/') ? path.substr(0, path.size() - 1) : path;
  // The root leaves inner empty and has no segment to test. Only one trailing slash was cut, so
  // "a//" still shows an empty segment here and is refused.
  if (!inner.empty()) {
    for (const std::string& seg : base::Split(inner, '/')) {
      if (seg.empty() || seg == "." || seg == "..") return NotFound();
    }
  }
  const bool read = r.method == "GET" || r.method == "HEAD";

  if (path.empty() || path.ends_with('/')) {
    if (!web::IsDir(inner)) return NotFound();
    if (!read) return MethodNotAllowed();
    const std::string index = inner.empty() ? "index.html" : std::string(inner) + "/index.html";
    // The index is sent from here and not through the file branch below, which would redirect it
    // back to this same folder.
    if (const web::File* f = web::Find(index)) return Send(*f, r);
    return Listing(inner);
  }
  if (const web::File* f = web::Find(path)) {
    if (!read) return MethodNotAllowed();
    if (path == "index.html") return Redirect("/", r);
    if (path.ends_with("/index.html")) {
      // 10 is the length of "index.html", so the slash stays: "dashboard/index.html" has 20
      // characters and the first 10 are "dashboard/".
      return Redirect("/" + std::string(path.substr(0, path.size() - 10)), r);
    }
    return Send(*f, r);
  }
  if (web::IsDir(path)) {
    if (!read) return MethodNotAllowed();
    // The browser must end up at the slash-ended address, or the page's relative links would
    // resolve against the parent folder.
    return Redirect("/" + std::string(path) + "/", r);
  }
  return NotFound();
}

}  // namespace vellicor::api
