// sources.json, as the user writes it:
//
//   {"sources": [{"id": "docs", "base_url": "https://example.com",
//                 "link_base": "https://example.com", "allow_paths": ["/docs/"],
//                 "content_types": ["text/html"]}]}
//
// Only these keys, at both levels; keys match without regard to case, an
// exact match preferred, the last duplicate winning. Only the first JSON
// value is read. After Parse every base URL and link base is a bare origin
// without a trailing slash and every source has lower-case content types.
#include "internal/sources/sources.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/base/url.h"

namespace vellicor::sources {
namespace {

using base::json::Json;

// Used only in error texts; the file that is opened is the registry's own path_.
constexpr std::string_view kFile = "sources.json";

// Accepts 1 to 64 characters of a-z, 0-9 and "-". Upper case is refused rather than folded, so
// "Docs" is an error and later comparisons of ids can be exact.
bool ValidID(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// The key among `known` that `key` names: exact first, then folded.
std::optional<std::string_view> MatchKey(std::string_view key,
                                         std::initializer_list<std::string_view> known) {
  // The result is the spelling from `known`, not the user's, so callers can compare it with
  // lower-case literals. The returned view stays valid after the call because the callers pass
  // string literals.
  for (std::string_view k : known) {
    if (k == key) return k;
  }
  for (std::string_view k : known) {
    if (base::EqualFold(k, key)) return k;
  }
  return std::nullopt;
}

// Names the JSON type for error texts. Whatever matches none of the tests above is reported as
// "null".
std::string_view TypeName(const Json& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

// A number under "id", for example, gives "json: cannot unmarshal number into field sources.id of
// type string".
base::Error TypeError(const Json& v, std::string_view field, std::string_view want) {
  return base::Errorf("json: cannot unmarshal {} into field {} of type {}", TypeName(v), field,
                      want);
}

// A JSON null counts as "not given": `out` keeps the value it had and the call succeeds. Required
// fields are therefore not enforced here but in Parse, which sees them as empty strings.
base::Status ReadText(const Json& v, std::string_view field, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return base::Unexpected(TypeError(v, field, "string"));
  out = v.get<std::string>();
  return {};
}

// Unlike ReadText, a null here empties the list. A null inside the array is an error, since each
// item must be a string. On such an error `out` may be half filled, and DecodeSource then drops
// the whole source.
base::Status ReadTexts(const Json& v, std::string_view field, std::vector<std::string>& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_array()) return base::Unexpected(TypeError(v, field, "[]string"));
  // Cleared before filling, so a second key that matches the same field replaces the first list
  // instead of adding to it.
  out.clear();
  for (const Json& item : v) {
    if (!item.is_string()) return base::Unexpected(TypeError(item, field, "string"));
    out.push_back(item.get<std::string>());
  }
  return {};
}

// Decodes shape only: known keys and right types. A null entry yields an empty Source, which Parse
// then refuses because its id is empty.
base::Result<Source> DecodeSource(const Json& v) {
  Source s;
  if (v.is_null()) return s;
  if (!v.is_object()) return base::Unexpected(TypeError(v, "sources", "Source"));
  for (const auto& [key, value] : v.items()) {
    auto k = MatchKey(key, {"id", "base_url", "link_base", "allow_paths", "content_types"});
    // An unknown key fails the load, so a misspelled "allow_path" is reported by name instead of
    // being dropped.
    if (!k) return base::Unexpected(base::Errorf("json: unknown field {}", base::Quote(key)));
    base::Status st;
    if (*k == "id") st = ReadText(value, "sources.id", s.ID);
    if (*k == "base_url") st = ReadText(value, "sources.base_url", s.BaseURL);
    if (*k == "link_base") st = ReadText(value, "sources.link_base", s.LinkBase);
    if (*k == "allow_paths") st = ReadTexts(value, "sources.allow_paths", s.AllowPaths);
    if (*k == "content_types") st = ReadTexts(value, "sources.content_types", s.ContentTypes);
    if (!st) return base::Unexpected(st.error());
  }
  return s;
}

// Turns the text into a Config without checking any values; Parse does that next. A document that
// is just null gives an empty Config, the same as {"sources": []}.
base::Result<Config> Decode(std::string_view data) {
  VL_ASSIGN_OR_RETURN(auto doc, base::json::ParseFirst(data));
  Config cfg;
  if (doc.is_null()) return cfg;
  if (!doc.is_object()) return base::Unexpected(TypeError(doc, "", "Config"));
  for (const auto& [key, value] : doc.items()) {
    if (!MatchKey(key, {"sources"})) {
      return base::Unexpected(base::Errorf("json: unknown field {}", base::Quote(key)));
    }
    // Cleared for each matching key, so "Sources" and "sources" in one document do not add up; the
    // one visited last wins, and a null there leaves no sources.
    cfg.Sources.clear();
    if (value.is_null()) continue;
    if (!value.is_array()) return base::Unexpected(TypeError(value, "sources", "[]Source"));
    for (const Json& item : value) {
      VL_ASSIGN_OR_RETURN(auto s, DecodeSource(item));
      cfg.Sources.push_back(std::move(s));
    }
  }
  return cfg;
}

// Printable ASCII without the separators, used for media types, parameter names and unquoted
// values. Bytes from 0x80 up are refused whether char is signed or not: as negative values they
// fail the first test, as positive ones the second.
bool IsTokenChar(char c) {
  if (c <= ' ' || c >= 127) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// Writes a source with the same keys sources.json uses. The optional link_base and content_types
// are left out when empty.
Json SourceJSON(const Source& s) {
  Json j = Json::object();
  j["id"] = s.ID;
  j["base_url"] = s.BaseURL;
  if (!s.LinkBase.empty()) j["link_base"] = s.LinkBase;
  j["allow_paths"] = s.AllowPaths;
  if (!s.ContentTypes.empty()) j["content_types"] = s.ContentTypes;
  return j;
}

// Builds the failed result of Fetch. `status` is the HTTP status to report and stays 0 for
// failures that are not about the status, even if an answer had arrived.
std::expected<Result, FetchError> Fail(std::string code, base::Error err, int status = 0) {
  return std::unexpected(FetchError{std::move(code), status, std::move(err)});
}

}  // namespace

base::Result<std::string> OriginOnly(std::string_view text) {
  const std::string_view u = base::TrimSpace(text);
  for (char c : u) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return base::Unexpected(
          base::Errorf("parse {}: net/url: invalid control character in URL", base::Quote(u)));
    }
  }
  const size_t sep = u.find("://");
  // Without "://" the scheme stays empty and is refused just below, so the sep + 3 after that
  // check is always computed from a real position.
  std::string scheme = sep == std::string_view::npos ? "" : base::ToLowerASCII(u.substr(0, sep));
  if (scheme != "http" && scheme != "https") {
    return base::Unexpected(base::Errorf("{} must be http:// or https://", base::Quote(text)));
  }
  const std::string_view rest = u.substr(sep + 3);
  const size_t end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, end);
  const std::string_view tail = end == std::string_view::npos ? "" : rest.substr(end);
  const auto not_origin = [&] {
    return base::Unexpected(
        base::Errorf("{} must be just scheme://host[:port]", base::Quote(text)));
  };
  // A user name or password before the host is refused. Only the authority is searched, so an "@"
  // further on falls under the tail check instead.
  if (authority.find('@') != std::string_view::npos) return not_origin();
  // The port is what follows the last colon outside an IPv6 literal.
  std::string_view host = authority;
  const size_t bracket = authority.rfind(']');
  const size_t colon = authority.rfind(':');
  // In "[::1]:8080" the last colon (5) lies after the bracket (4), so the port is "8080" and the
  // host "[::1]". In "[::1]" the last colon (2) lies before it and belongs to the address, so
  // there is no port.
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    const std::string_view port = authority.substr(colon + 1);
    for (char c : port) {
      if (c < '0' || c > '9') {
        return base::Unexpected(base::Errorf("parse {}: invalid port {} after host", base::Quote(u),
                                             base::Quote(authority.substr(colon))));
      }
    }
    host = authority.substr(0, colon);
  }
  if (host.empty() || (tail != "" && tail != "/")) return not_origin();
  return scheme + "://" + std::string(authority);
}

// Decodes, then checks and normalizes each source in place. The first problem fails the whole
// file, so a caller gets either all sources or none.
base::Result<Config> Parse(std::string_view data) {
  // Skips a UTF-8 byte order mark, which some editors put at the start of a file.
  if (data.size() > 2 && data.substr(0, 3) == "\xEF\xBB\xBF") data.remove_prefix(3);
  auto cfg = Decode(data);
  if (!cfg) return base::Unexpected(cfg.error().Wrap(kFile));
  std::vector<std::string> seen;
  for (size_t i = 0; i < cfg->Sources.size(); ++i) {
    Source& s = cfg->Sources[i];
    const std::string id = base::Quote(s.ID);
    if (!ValidID(s.ID)) {
      return base::Unexpected(
          base::Errorf("{}: source {}: id {} must match [a-z0-9-]{{1,64}}", kFile, i, id));
    }
    // Runs after ValidID, so ids differ by more than case and an exact comparison finds every
    // duplicate. Fetch counts on one source per id.
    if (std::find(seen.begin(), seen.end(), s.ID) != seen.end()) {
      return base::Unexpected(base::Errorf("{}: duplicate source id {}", kFile, id));
    }
    seen.push_back(s.ID);
    auto base_url = OriginOnly(s.BaseURL);
    if (!base_url) {
      return base::Unexpected(
          base_url.error().Wrap(fmt::format("{}: source {}: base_url", kFile, id)));
    }
    s.BaseURL = *base_url;
    if (!s.LinkBase.empty()) {
      auto link = OriginOnly(s.LinkBase);
      if (!link) {
        return base::Unexpected(
            link.error().Wrap(fmt::format("{}: source {}: link_base", kFile, id)));
      }
      s.LinkBase = *link;
    }
    // An empty list is an error and does not mean "everything"; to allow the whole site the user
    // writes "/".
    if (s.AllowPaths.empty()) {
      return base::Unexpected(base::Errorf("{}: source {}: allow_paths is empty", kFile, id));
    }
    for (const std::string& p : s.AllowPaths) {
      if (!base::HasPrefix(p, "/") || p.find_first_of("?#\\") != std::string::npos) {
        return base::Unexpected(base::Errorf(
            "{}: source {}: allow_paths entry {} must start with / and have no ?, # or \\", kFile,
            id, base::Quote(p)));
      }
    }
    if (s.ContentTypes.empty()) s.ContentTypes = kDefaultContentTypes;
    // Fetch compares these with the lower-case type from ParseMediaType, so " Text/HTML" must
    // become "text/html" here or it would never match. Defaults are filled in first and pass
    // through the same step.
    for (std::string& t : s.ContentTypes) t = base::ToLowerASCII(base::TrimSpace(t));
  }
  return cfg;
}

// Checks a requested path and returns it percent-decoded once and without its query, for
// comparison with allow_paths. The caller sends the raw text, not this result. The length limit
// and the character scan cover the query as well; the later checks look at the path alone.
base::Result<std::string> CheckPath(std::string_view raw) {
  if (!base::HasPrefix(raw, "/")) return base::Unexpected(base::Error("path must start with /"));
  if (raw.size() > kMaxPathLen) {
    return base::Unexpected(base::Errorf("path is longer than {} characters", kMaxPathLen));
  }
  // Bytes that are not valid UTF-8 are all at or above 0x80, so a byte scan
  // finds exactly the refused characters.
  for (char c : raw) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 33 || b == 127 || c == '#' || c == '\\') {
      return base::Unexpected(base::Error("path contains a space, control character, # or \\"));
    }
  }
  const std::string_view path = raw.substr(0, raw.find('?'));
  if (path.find("//") != std::string_view::npos) {
    return base::Unexpected(base::Error("path contains //"));
  }
  // Searched before decoding, because afterwards an encoded slash could not be told from a real
  // separator: "/docs/a%2Fb" would read as "/docs/a/b". Lowering the text lets one spelling of
  // each code cover both cases.
  const std::string lower = base::ToLowerASCII(path);
  for (std::string_view bad : {"%2f", "%5c", "%00"}) {
    if (lower.find(bad) != std::string::npos) {
      return base::Unexpected(base::Error("path contains an encoded /, \\ or NUL"));
    }
  }
  auto decoded = base::PercentDecode(path, false);
  if (!decoded) return base::Unexpected(decoded.error().Wrap("path is not valid percent-encoding"));
  // A dot segment in any spelling a server might read as one: encoded
  // (also twice over), or followed by path parameters ("..;x", which some
  // servers cut off before they resolve the segment).
  std::string layer = *decoded;
  // Each round checks one layer and then decodes it again. "/docs/%252e%252e/x" is
  // "/docs/%2e%2e/x" in the first round, which passes, and "/docs/../x" in the second, which is
  // refused.
  for (int round = 0; round < 8; ++round) {
    for (const std::string& seg : base::Split(layer, '/')) {
      const std::string_view name = std::string_view(seg).substr(0, seg.find(';'));
      if (name == "." || name == "..") {
        return base::Unexpected(base::Error("path contains . or .. segments"));
      }
    }
    auto next = base::PercentDecode(layer, false);
    // Text that no longer decodes, or no longer changes, has no further layer to check. This ends
    // the loop without an error, since the first decoding already succeeded.
    if (!next || *next == layer) break;
    layer = std::move(*next);
  }
  // Returns the text decoded once; the deeper layers served only the segment check.
  return decoded;
}

// Parameter names are stored in lower case, so `name` must be lower case too. A missing parameter
// and one with an empty value both give "".
std::string MediaType::Param(std::string_view name) const {
  for (const auto& [k, v] : Params) {
    if (k == name) return v;
  }
  return "";
}

// Splits a Content-Type value into a lower-case type and its parameters. `Text/HTML;
// Charset="UTF-8"` gives type "text/html" and parameter charset with value "UTF-8": names are
// lowered, values keep their case. One malformed parameter makes the whole header invalid.
base::Result<MediaType> ParseMediaType(std::string_view header) {
  const auto bad = [] { return base::Unexpected(base::Error("mime: invalid media type")); };
  std::string_view rest = header;
  const size_t semi = rest.find(';');
  const std::string_view type = base::TrimSpace(rest.substr(0, semi));
  rest = semi == std::string_view::npos ? "" : rest.substr(semi);
  const size_t slash = type.find('/');
  if (type.empty() || slash == std::string_view::npos || slash == 0 || slash + 1 == type.size()) {
    return bad();
  }
  for (size_t i = 0; i < type.size(); ++i) {
    // Only the first slash is exempt. A second one is not a token character, so "a/b/c" is
    // refused.
    if (i != slash && !IsTokenChar(type[i])) return bad();
  }
  MediaType mt{base::ToLowerASCII(type), {}};
  // Each turn takes one "; name=value" off the front of `rest`. Anything other than ";" between
  // parameters is an error.
  while (true) {
    rest = base::TrimSpace(rest);
    if (rest.empty()) break;
    if (rest.front() != ';') return bad();
    rest = base::TrimSpace(rest.substr(1));
    if (rest.empty()) break;  // a trailing ";" is tolerated
    size_t n = 0;
    while (n < rest.size() && IsTokenChar(rest[n])) ++n;
    if (n == 0) return base::Unexpected(base::Error("mime: invalid media parameter"));
    std::string name = base::ToLowerASCII(rest.substr(0, n));
    rest = base::TrimSpace(rest.substr(n));
    if (rest.empty() || rest.front() != '=') {
      return base::Unexpected(base::Error("mime: invalid media parameter"));
    }
    rest = base::TrimSpace(rest.substr(1));
    std::string value;
    if (!rest.empty() && rest.front() == '"') {
      // Starts after the opening quote. A backslash takes the next character literally, so "a\"b"
      // gives a"b and the inner quote does not end the value.
      size_t i = 1;
      bool closed = false;
      for (; i < rest.size(); ++i) {
        if (rest[i] == '\\' && i + 1 < rest.size()) {
          value += rest[++i];
        } else if (rest[i] == '"') {
          closed = true;
          break;
        } else {
          value += rest[i];
        }
      }
      if (!closed) return base::Unexpected(base::Error("mime: invalid media parameter"));
      // i is the index of the closing quote, so parsing goes on right after it.
      rest = rest.substr(i + 1);
    } else {
      size_t v = 0;
      while (v < rest.size() && IsTokenChar(rest[v])) ++v;
      if (v == 0) return base::Unexpected(base::Error("mime: invalid media parameter"));
      value = std::string(rest.substr(0, v));
      rest = rest.substr(v);
    }
    // A repeated name is refused even if both values agree, so Param never has to choose between
    // two.
    for (const auto& [k, unused] : mt.Params) {
      if (k == name) return base::Unexpected(base::Error("mime: duplicate parameter name"));
    }
    mt.Params.emplace_back(std::move(name), std::move(value));
  }
  return mt;
}

// "sources" is written even when empty, so readers find an array in every snapshot; "error"
// appears only when there is one.
std::string ToJSON(const Snapshot& s) {
  Json j = Json::object();
  j["path"] = s.Path;
  j["exists"] = s.Exists;
  if (!s.Error.empty()) j["error"] = s.Error;
  j["sources"] = Json::array();
  for (const Source& src : s.Sources) j["sources"].push_back(SourceJSON(src));
  return base::json::Dump(j);
}

// Writes only what a Report holds: there are no keys for the file's path, base_url or link_base.
std::string ToJSON(const Report& r) {
  Json j = Json::object();
  j["exists"] = r.Exists;
  if (!r.Error.empty()) j["error"] = r.Error;
  j["sources"] = Json::array();
  for (const ReportedSource& src : r.Sources) {
    Json s = Json::object();
    s["id"] = src.ID;
    s["allow_paths"] = src.AllowPaths;
    s["content_types"] = src.ContentTypes;
    j["sources"].push_back(std::move(s));
  }
  return base::json::Dump(j);
}

// "bytes" is the body's size before JSON escaping. "link_base" appears only if the source sets
// one.
std::string ToJSON(const Result& r) {
  Json j = Json::object();
  j["status"] = r.Status;
  j["content_type"] = r.ContentType;
  j["body"] = r.Body;
  j["bytes"] = r.Bytes;
  j["duration_ms"] = r.DurationMS;
  if (!r.LinkBase.empty()) j["link_base"] = r.LinkBase;
  return base::json::Dump(j);
}

// Reads nothing yet. The file is first looked at by GetSnapshot, GetReport or Fetch.
Registry::Registry(std::string path, std::chrono::milliseconds timeout)
    : path_(std::move(path)), timeout_(timeout) {}

// Returns a copy of the current sources and reloads the file when its time or size has changed, so
// edits take effect without a restart. The caller must hold mu_, since this reads and writes the
// cached config, error and file stamp.
base::Result<std::vector<Source>> Registry::CurrentLocked() {
  struct stat info {};
  if (::stat(path_.c_str(), &info) != 0) {
    const int err = errno;
    // A missing file is not an error but an empty list: a snapshot then says it does not exist,
    // and Fetch answers "source_not_allowed". Resetting the stamp makes a file that appears later
    // load afresh.
    if (err == ENOENT || err == ENOTDIR) {
      exists_ = false;
      cfg_ = {};
      load_err_.reset();
      mod_time_ns_ = 0;
      size_ = 0;
      return std::vector<Source>{};
    }
    cfg_ = {};
    load_err_ = base::PosixError(fmt::format("stat {}", path_), err);
    return base::Unexpected(*load_err_);
  }
  const int64_t mtime =
      int64_t{info.st_mtim.tv_sec} * 1'000'000'000 + int64_t{info.st_mtim.tv_nsec};
  const int64_t size = info.st_size;
  // Nothing changed since the last load, so its outcome is repeated, error included: a broken file
  // is not parsed again on each call.
  if (exists_ && mtime == mod_time_ns_ && size == size_) {
    if (load_err_) return base::Unexpected(*load_err_);
    return cfg_.Sources;
  }
  // The stamp is taken before the read. If the file is changed while it is being read, the next
  // call normally sees a different stamp and loads it again.
  exists_ = true;
  mod_time_ns_ = mtime;
  size_ = size;
  auto data = base::ReadFile(path_);
  if (!data) {
    cfg_ = {};
    load_err_ = data.error();
    return base::Unexpected(*load_err_);
  }
  auto cfg = Parse(*data);
  if (!cfg) {
    // A file that does not parse also drops the sources loaded before it, so removed or narrowed
    // entries do not live on behind a typing mistake.
    cfg_ = {};
    load_err_ = cfg.error();
    return base::Unexpected(*load_err_);
  }
  cfg_ = std::move(*cfg);
  load_err_.reset();
  return cfg_.Sources;
}

Snapshot Registry::GetSnapshot() {
  std::lock_guard lock(mu_);
  auto current = CurrentLocked();
  // exists_ is read after CurrentLocked has updated it and under the same lock, so it matches the
  // sources or the error that follow.
  Snapshot s{path_, exists_, "", {}};
  if (current) {
    s.Sources = std::move(*current);
  } else {
    s.Error = current.error().message();
  }
  return s;
}

// Works on the snapshot's own copies, which is why their lists can be moved out without holding
// the lock.
Report Registry::GetReport() {
  Snapshot s = GetSnapshot();
  Report r{s.Exists, s.Error, {}};
  for (Source& src : s.Sources) {
    r.Sources.push_back({src.ID, std::move(src.AllowPaths), std::move(src.ContentTypes)});
  }
  return r;
}

// Gets one page from a configured source. Source and path are checked before anything is sent;
// then status, content type, charset, size and encoding are checked in that order, and the first
// failure decides the code the caller sees.
std::expected<Result, FetchError> Registry::Fetch(const base::Context& ctx, std::string_view id,
                                                  std::string_view path) {
  base::Result<std::vector<Source>> loaded;
  {
    // The lock covers only the load. The request below uses the copied sources, so a slow server
    // does not block other callers, and a reload meanwhile does not affect this fetch.
    std::lock_guard lock(mu_);
    loaded = CurrentLocked();
  }
  if (!loaded) {
    return Fail("sources_config_invalid",
                base::Errorf("this machine's {} is invalid: {}", kFile, loaded.error().message()));
  }
  // Points into `loaded`, which must stay alive and unchanged until the end.
  const Source* src = nullptr;
  for (const Source& s : *loaded) {
    if (s.ID == id) src = &s;
  }
  if (src == nullptr) {
    return Fail("source_not_allowed",
                base::Errorf("source {} is not in this machine's {}", base::Quote(id), kFile));
  }
  auto decoded = CheckPath(path);
  if (!decoded) return Fail("path_not_allowed", decoded.error());
  bool allowed = false;
  for (const std::string& prefix : src->AllowPaths) {
    // Prefixes are compared as plain text with the decoded path: "/docs/" admits "/docs/a" and
    // "/d%6Fcs/a", but not "/docs".
    if (base::HasPrefix(*decoded, prefix)) allowed = true;
  }
  if (!allowed) {
    return Fail("path_not_allowed", base::Errorf("path {} is not under source {}'s allow_paths",
                                                 base::Quote(*decoded), base::Quote(id)));
  }
  httpclient::Request req;
  // Sends the raw path, still encoded and with its query. BaseURL has no trailing slash and the
  // path starts with one, so the two join without a doubled slash.
  req.url = src->BaseURL + std::string(path);
  req.headers.Set("User-Agent", "vellicor-page/1");
  req.headers.Set("Accept", base::JoinStrings(src->ContentTypes, ", "));
  req.policy.timeout = timeout_;
  // A redirect could lead to another host or outside allow_paths, so none is followed; the answer
  // itself comes back and is reported below.
  req.policy.max_redirects = 0;
  req.policy.reuse_connections = false;
  // One byte above the limit, so that a body of exactly kMaxBodyBytes can be told from a larger
  // one.
  req.policy.max_body_bytes = kMaxBodyBytes + 1;
  if (auto st = httpclient::Client::Validate(req); !st) return Fail("path_not_allowed", st.error());

  const std::string limit = base::FormatDuration(timeout_);
  const auto started = std::chrono::steady_clock::now();
  // The policy's time-out alone bounds the fetch: it tells a body that
  // stalled after the head (the status had arrived) from a server that
  // never answered, where a Context's deadline only cancels.
  auto resp = client_.Do(ctx, req);
  if (!resp) {
    const base::Error& e = resp.error();
    const bool timed_out = httpclient::IsTimeout(e) || e.Is(base::ErrDeadlineExceeded);
    // An answer whose head had arrived failed while its body was read.
    if (httpclient::AnsweredStatus(e) != 0) {
      if (timed_out) {
        return Fail("timeout", base::Errorf("{} did not finish within {}", id, limit));
      }
      return Fail("upstream_unreachable",
                  e.WrapAs(fmt::format("reading {}'s response: {}", id, e.message())));
    }
    if (timed_out) return Fail("timeout", base::Errorf("{} did not answer within {}", id, limit));
    return Fail("upstream_unreachable",
                e.WrapAs(fmt::format("{} is unreachable: {}", id, e.message())));
  }
  const int status = resp->status;
  // Tested before the general status check so that redirects get their own code. Both pass the
  // HTTP status on to the caller.
  if (status >= 300 && status <= 399) {
    return Fail("redirect_not_followed",
                base::Errorf("{} answered with a redirect (HTTP {}); redirects are not followed",
                             id, status),
                status);
  }
  if (status < 200 || status > 299) {
    return Fail("upstream_status", base::Errorf("{} returned HTTP {}", id, status), status);
  }
  const std::string content_type = resp->headers.Get("Content-Type");
  // An empty or malformed Content-Type is refused; the type is not guessed from the body.
  auto media = ParseMediaType(content_type);
  if (!media) {
    return Fail("content_type_not_allowed", base::Errorf("{} sent an unreadable Content-Type {}",
                                                         id, base::Quote(content_type)));
  }
  if (std::find(src->ContentTypes.begin(), src->ContentTypes.end(), media->Type) ==
      src->ContentTypes.end()) {
    return Fail("content_type_not_allowed",
                base::Errorf("{} sent {}, which source {} does not allow", id, media->Type,
                             base::Quote(id)));
  }
  const std::string charset = base::ToLowerASCII(media->Param("charset"));
  // A missing charset is accepted, and US-ASCII is a subset of UTF-8. The label alone does not
  // settle it, as the body's bytes are checked below.
  if (!charset.empty() && charset != "utf-8" && charset != "utf8" && charset != "us-ascii") {
    return Fail("invalid_encoding",
                base::Errorf("{} sent charset {}; only UTF-8 is supported", id, charset));
  }
  if (resp->truncated || resp->body.size() > kMaxBodyBytes) {
    return Fail("too_large",
                base::Errorf("{}'s response is larger than {} bytes", id, kMaxBodyBytes));
  }
  if (!base::ValidUTF8(resp->body)) {
    return Fail("invalid_encoding", base::Errorf("{}'s response is not valid UTF-8", id));
  }
  Result r;
  r.Status = status;
  r.ContentType = content_type;
  // The size is taken before the next line moves the body away.
  r.Bytes = static_cast<int64_t>(resp->body.size());
  r.Body = std::move(resp->body);
  // Counts from just before the request to this point, so it includes reading the body and the
  // checks on it.
  r.DurationMS = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - started)
                     .count();
  r.LinkBase = src->LinkBase;
  return r;
}

}  // namespace vellicor::sources
