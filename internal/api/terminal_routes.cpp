/*
 * Answers the HTTP requests that switch the terminal on and off, edit the saved launchers, browse
 * folders, and create, ticket and delete sessions. AddTerminalRoutes puts the paths on the router;
 * apart from the stream, they go through a gate that checks for a terminal, then the bearer, then,
 * where asked, the flag file. The handlers behind it decode the body, hand the work to the
 * launcher store or the session manager, and write the result as JSON. To watch a session, a
 * client creates it, asks for a ticket under its bearer token, and offers that ticket on the
 * WebSocket. The flag file is looked up again on each gated request, so the on/off state has no
 * copy in memory.
 */
#include "internal/api/terminal_routes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"

namespace vellicor::api {

namespace json = base::json;

namespace {

constexpr std::string_view kDisabled = "terminal is disabled on this machine";
constexpr std::string_view kBadBody = "invalid request body";
constexpr std::string_view kNoSession = "no such session";

// Body limits of the routes that read one: the first JSON value must end
// within them.
constexpr size_t kEnableBodyLimit = 1024;
constexpr size_t kLaunchersBodyLimit = 64 * 1024;
constexpr size_t kSessionBodyLimit = 4096;

// The body's first JSON value, read within `limit` bytes, as an object
// (null reads as an empty one); nullopt when it is anything else.
std::optional<json::Json> DecodeObject(std::string_view body, size_t limit) {
  // Cutting the body first makes a value that runs past the limit incomplete, and so refused.
  // Bytes after the first value are ignored: {"enabled":true} followed by other text still
  // decodes.
  auto first = json::FirstValue(body.substr(0, limit));
  if (!first) return std::nullopt;
  auto doc = json::Parse(*first);
  if (!doc) return std::nullopt;
  if (doc->is_null()) return json::Json::object();
  if (!doc->is_object()) return std::nullopt;
  return std::move(*doc);
}

// An empty result means that no home folder is known. Dirs then insists on a path in the query and
// reports "home" as an empty string.
std::string HomeOrEmpty() {
  auto home = base::HomeDir();
  return home ? *home : "";
}

Response InfoResponse(int status, const terminal::Info& info) {
  json::Writer w;
  terminal::WriteInfo(w, info);
  return JSONResponse(status, w.Take());
}

}  // namespace

// Both files live in config_dir, and neither is written here. The options come by value so that
// the spawn function can be moved on to the manager, while the clock is passed as a plain pointer
// and stays the caller's.
TerminalRoutes::TerminalRoutes(const std::string& config_dir, TerminalOptions options)
    : enabled_at_(base::JoinPath(config_dir, "terminal-enabled")),
      hello_timeout_(options.hello_timeout),
      launchers_(std::make_unique<terminal::LauncherStore>(
          base::JoinPath(config_dir, "terminal-launchers.json"))),
      mgr_(std::make_unique<terminal::Manager>(
          terminal::Manager::Options{options.clock, nullptr, std::move(options.spawn)})) {}

bool TerminalRoutes::Enabled() const {
  struct stat st {};
  // Any failure of stat reads as off, not just a missing file, so an unreadable folder also keeps
  // the terminal closed. The file's content plays no part.
  return stat(enabled_at_.c_str(), &st) == 0;
}

Response TerminalRoutes::Get(const Request&) {
  json::Writer w;
  w.BeginObject();
  w.Key("enabled").Bool(Enabled());
  // LaunchersJSON has already produced JSON text; String would quote it a second time.
  w.Key("launchers").Raw(terminal::LaunchersJSON(launchers_->List()));
  w.Key("presets").BeginArray();
  for (const std::string& p : terminal::Presets()) w.String(p);
  w.EndArray();
  w.Key("sessions").BeginArray();
  for (const terminal::Info& info : mgr_->List()) terminal::WriteInfo(w, info);
  w.EndArray();
  w.EndObject();
  return JSONResponse(200, w.Take());
}

Response TerminalRoutes::Enable(const Request& r, Server::Bearer who) {
  auto body = DecodeObject(r.body, kEnableBodyLimit);
  // Starting from false makes a body without the member, such as {} or null, a request to switch
  // off. An empty body holds no value at all and gets 400.
  bool enabled = false;
  if (!body || !json::ReadMember(*body, "enabled", &enabled)) return ErrorResponse(400, kBadBody);
  if (enabled) {
    if (who != Server::Bearer::kDaemonToken) {
      return ErrorResponse(403, "only the daemon token can switch the terminal on");
    }
    if (auto s = base::WriteFileAtomic(enabled_at_, "1\n", 0600); !s) {
      return ErrorResponse(500, s.error().message());
    }
  } else {
    (void)unlink(enabled_at_.c_str());
    // The flag is removed before the sessions are killed, so that the gate refuses new ones by
    // then. In the other order, a session created between the two steps would live on.
    mgr_->KillAll();
  }
  json::Writer w;
  w.BeginObject().Key("enabled").Bool(enabled).EndObject();
  return JSONResponse(200, w.Take());
}

Response TerminalRoutes::PutLaunchers(const Request& r) {
  auto body = DecodeObject(r.body, kLaunchersBodyLimit);
  if (!body) return ErrorResponse(400, kBadBody);
  std::vector<terminal::Launcher> list;
  // A missing or null list leaves `list` empty, so Replace is called with no launchers instead of
  // the request being refused.
  if (const json::Json* arr = json::Find(*body, "launchers"); arr != nullptr && !arr->is_null()) {
    if (!arr->is_array()) return ErrorResponse(400, kBadBody);
    for (const json::Json& item : *arr) {
      terminal::Launcher l;
      // A null item counts as a launcher with no field set, and Replace decides whether that is
      // acceptable.
      if (item.is_null()) {
        list.push_back(l);
        continue;
      }
      // One member of the wrong type refuses the whole request. Replace has not run yet, so the
      // saved launchers stay as they were.
      if (!item.is_object() || !json::ReadMember(item, "id", &l.ID) ||
          !json::ReadMember(item, "name", &l.Name) ||
          !json::ReadMember(item, "command", &l.Command) ||
          !json::ReadMember(item, "cwd", &l.Cwd)) {
        return ErrorResponse(400, kBadBody);
      }
      list.push_back(std::move(l));
    }
  }
  // The reply is built from what Replace returns, since the store may change what was sent: an id
  // "x" with the name " Say Hi " comes back as "say-hi" and "Say Hi".
  auto saved = launchers_->Replace(std::move(list));
  if (!saved) return ErrorResponse(400, saved.error().message());
  json::Writer w;
  w.BeginObject().Key("launchers").Raw(terminal::LaunchersJSON(*saved)).EndObject();
  return JSONResponse(200, w.Take());
}

Response TerminalRoutes::Dirs(const Request& r) {
  const std::string home = HomeOrEmpty();
  // A path of nothing but spaces counts as missing and falls back to the home folder.
  std::string path(base::TrimSpace(r.Query("path").value_or("")));
  if (path.empty()) path = home;
  if (path.empty() || path.front() != '/')
    return ErrorResponse(400, "path must be an absolute folder");
  path = base::CleanPath(path);
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return ErrorResponse(400, "cannot read that folder");
  std::vector<std::string> names;
  while (dirent* e = readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      // A symbolic link to a folder is no folder here: it is not followed.
      struct stat st {};
      // Some file systems do not report an entry's type, so it is looked up relative to the open
      // folder. An entry that vanished in the meantime fails the call and is left out.
      is_dir = fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (is_dir) names.emplace_back(name);
  }
  closedir(dir);
  std::vector<std::pair<std::string, std::string>> keyed;
  keyed.reserve(names.size());
  // The lower-cased copy is complete before the pair takes over `n`, because std::move by itself
  // moves nothing. Sorting the pairs ignores case first and settles ties by the real name, so "B"
  // comes just before "b".
  for (std::string& n : names) keyed.emplace_back(base::ToLowerASCII(n), std::move(n));
  std::sort(keyed.begin(), keyed.end());
  const bool truncated = keyed.size() > kMaxDirEntries;
  // Cutting after the sort keeps the first names in order; readdir gives them in no particular
  // order, so an earlier cut would keep an arbitrary set.
  if (truncated) keyed.resize(kMaxDirEntries);
  std::string parent = base::DirName(path);
  // The root is its own parent; an empty string tells the client that there is nothing above.
  if (parent == path) parent.clear();

  json::Writer w;
  w.BeginObject();
  w.Key("dirs").BeginArray();
  for (const auto& [key, name] : keyed) w.String(name);
  w.EndArray();
  w.Key("home").String(home);
  w.Key("parent").String(parent);
  w.Key("path").String(path);
  w.Key("truncated").Bool(truncated);
  w.EndObject();
  return JSONResponse(200, w.Take());
}

Response TerminalRoutes::CreateSession(const Request& r) {
  auto body = DecodeObject(r.body, kSessionBodyLimit);
  std::string name, preset, launcher, cwd;
  uint16_t cols = 0, rows = 0;
  // The 16-bit targets make 65536, -1 and 1.5 fail here. Members left out keep their empty or zero
  // defaults, which Create then receives.
  if (!body || !json::ReadMember(*body, "name", &name) ||
      !json::ReadMember(*body, "preset", &preset) ||
      !json::ReadMember(*body, "launcher", &launcher) || !json::ReadMember(*body, "cwd", &cwd) ||
      !json::ReadMember(*body, "cols", &cols) || !json::ReadMember(*body, "rows", &rows)) {
    return ErrorResponse(400, kBadBody);
  }
  // The command is left blank because a client cannot send one: it comes from a saved launcher
  // only. A request naming the preset "launcher" without an id therefore fails in Create.
  terminal::Spec spec{name, preset, "", cwd, cols, rows};
  if (!launcher.empty()) {
    auto saved = launchers_->Get(launcher);
    if (!saved) return ErrorResponse(404, "unknown launcher");
    // The launcher overrides any preset in the request, but a name or folder in the request wins
    // over the saved one.
    spec.Preset = "launcher";
    spec.Command = saved->Command;
    if (spec.Name.empty()) spec.Name = saved->Name;
    if (spec.Cwd.empty()) spec.Cwd = saved->Cwd;
  }
  auto info = mgr_->Create(std::move(spec));
  if (!info) return ErrorResponse(400, info.error().message());
  return InfoResponse(201, *info);
}

Response TerminalRoutes::IssueTicket(const Request& r) {
  auto ticket = mgr_->IssueTicket(r.Param("id"));
  if (!ticket) return ErrorResponse(404, kNoSession);
  json::Writer w;
  w.BeginObject();
  w.Key("expires_at").String(base::FormatRFC3339(ticket->expires));
  w.Key("ticket").String(ticket->text);
  w.EndObject();
  return JSONResponse(200, w.Take());
}

Response TerminalRoutes::DeleteSession(const Request& r) {
  if (!mgr_->Kill(r.Param("id"))) return ErrorResponse(404, kNoSession);
  return NoContent();
}

Response TerminalRoutes::Stream(const Request&) {
  Response res;
  // The callback runs after this method has returned and holds a bare `this`, so the routes object
  // must outlive the streams it serves.
  res.upgrade = [this](std::shared_ptr<WebSocket> ws) { ServeViewer(*ws); };
  return res;
}

void Server::AddTerminalRoutes() {
  using Fn = Response (*)(TerminalRoutes&, const Request&, Bearer);
  // termAuth, and with `enabled` termAuthEnabled.
  auto gate = [this](bool enabled, Fn fn) -> Handler {
    // term_ is read on each request and not at registration, so the routes can be registered
    // before a terminal is attached.
    return [this, enabled, fn](const Request& r) -> Response {
      if (!term_) return ErrorResponse(404, "terminal is not available on this build");
      const Bearer who = Authorization(r);
      if (who == Bearer::kNone) return BearerRequired();
      // Checked after the bearer, so a caller without a token gets 401 whether the terminal is on
      // or off.
      if (enabled && !term_->routes->Enabled()) return ErrorResponse(403, kDisabled);
      return fn(*term_->routes, r, who);
    };
  };
  Router& t = router_;
  t.Handle("GET", "/api/terminal",
           gate(false, [](TerminalRoutes& tr, const Request& r, Bearer) { return tr.Get(r); }));
  // Not gated on the flag; otherwise a terminal that is off could not be switched on through this
  // route.
  t.Handle("POST", "/api/terminal/enable",
           gate(false, [](TerminalRoutes& tr, const Request& r, Bearer who) {
             return tr.Enable(r, who);
           }));
  t.Handle(
      "PUT", "/api/terminal/launchers",
      gate(false, [](TerminalRoutes& tr, const Request& r, Bearer) { return tr.PutLaunchers(r); }));
  t.Handle("GET", "/api/terminal/dirs",
           gate(true, [](TerminalRoutes& tr, const Request& r, Bearer) { return tr.Dirs(r); }));
  t.Handle(
      "POST", "/api/terminal/sessions",
      gate(true, [](TerminalRoutes& tr, const Request& r, Bearer) { return tr.CreateSession(r); }));
  t.Handle(
      "POST", "/api/terminal/sessions/{id}/ticket",
      gate(true, [](TerminalRoutes& tr, const Request& r, Bearer) { return tr.IssueTicket(r); }));
  t.Handle(
      "DELETE", "/api/terminal/sessions/{id}",
      gate(true, [](TerminalRoutes& tr, const Request& r, Bearer) { return tr.DeleteSession(r); }));
  // The ticket in the first message is the credential: a browser cannot
  // add headers to a WebSocket request.
  t.Handle("GET", "/api/terminal/ws", [this](const Request& r) {
    // Having no terminal at all gives 403 here, not the 404 of the gated routes.
    if (!term_ || !term_->routes->Enabled()) return ErrorResponse(403, kDisabled);
    return term_->routes->Stream(r);
  });
}

}  // namespace vellicor::api
