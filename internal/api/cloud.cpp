// The routes that reach beyond the machine: account sign-in, the Bloomberg
// probe, runner registrations, phone pairing and the relays of health,
// notification e-mail and inbox through the cloud back end. The handlers
// validate, pick the organisation, bound each exchange and translate the
// stores' answers; the exchanges are the stores'.
#include "internal/api/cloud.h"

#include <png.h>
#include <unistd.h>

#include <qrcodegen/qrcodegen.hpp>

#include "internal/api/pair_page.h"
#include "internal/api/server.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/bloomberg/bloomberg.h"
#include "internal/clerkauth/clerkauth.h"
#include "internal/runnerid/runnerid.h"

namespace vellicor::api {

namespace json = base::json;
using json::Json;

namespace {

// Bounds of the back-end exchanges made for a request.
constexpr auto kNotifyFetchTimeout = std::chrono::seconds(45);
constexpr auto kHealthRelayTimeout = std::chrono::seconds(30);
// Notification bodies carry attachments in base64.
constexpr uint64_t kNotifyBodyLimit = uint64_t{32} << 20;
constexpr int kQRPixels = 320;
// At a code's edge the quiet zone lets a reader tell it from its surroundings; QRPNG counts it on
// both sides.
constexpr int kQRBorder = 4;  // modules of quiet zone on each side

// The buffer starts zeroed and its last byte is kept from gethostname, so even a name cut short
// ends in NUL. On failure the name is empty, and pairing goes on with that.
std::string HostName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// A text member, case-insensitive; absent or null reads as empty.
base::Result<std::string> Str(const Json& obj, std::string_view key) {
  const Json* v = json::Find(obj, key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) {
    return base::Unexpected(
        base::Errorf("json: cannot read {} member {} as text", v->type_name(), base::Quote(key)));
  }
  return v->get<std::string>();
}

// Reads the text members named, in order, into the strings given.
base::Status Strs(const Json& obj,
                  std::initializer_list<std::pair<std::string_view, std::string*>> fields) {
  // Stops at the first member that is not text. Strings before it are already set by then, so a
  // caller must give them up on error.
  for (const auto& [key, dest] : fields) {
    VL_ASSIGN_OR_RETURN(auto t, Str(obj, key));
    *dest = std::move(t);
  }
  return {};
}

// The JSON type of a value as it stands in the text (valid JSON).
std::string_view RawTypeName(std::string_view raw) {
  // In valid JSON the first character settles the type. Digits and the minus sign fall to the
  // default, as does an empty text.
  switch (raw.empty() ? 'x' : raw.front()) {
    case '{':
      return "object";
    case '[':
      return "array";
    case '"':
      return "string";
    case 't':
    case 'f':
      return "boolean";
    case 'n':
      return "null";
    default:
      return "number";
  }
}

// Calls fn(key, raw value) for each member of the object `text` holds,
// in document order, without building a document of it: a body within
// the size limit must stay within a like bound of memory, whatever number
// of values it holds. REQUIRES: text is one valid JSON object (whose white
// space between tokens TrimSpace takes off).
template <typename Fn>
base::Status ForEachMember(std::string_view text, Fn fn) {
  // For {"a":1,"b":[2]} fn gets ("a", "1") and then ("b", "[2]"). The view is the cursor: each
  // token found is cut off its front, so the caller's text is not copied.
  text = base::TrimSpace(text);
  text.remove_prefix(1);  // {
  for (;;) {
    text = base::TrimSpace(text);
    if (text.front() == '}') return {};
    VL_ASSIGN_OR_RETURN(std::string_view raw_key, json::FirstValue(text));
    text.remove_prefix(raw_key.size());
    // Only the key is parsed, which resolves escapes in it; the value is handed on as it stands in
    // the text.
    VL_ASSIGN_OR_RETURN(Json key, json::Parse(raw_key));
    text = base::TrimSpace(text);
    text.remove_prefix(1);  // :
    text = base::TrimSpace(text);
    VL_ASSIGN_OR_RETURN(std::string_view raw, json::FirstValue(text));
    text.remove_prefix(raw.size());
    // An error from fn ends the walk and is returned. The raw view points into the caller's text,
    // so fn may keep it only as long as that text lives.
    VL_RETURN_IF_ERROR(fn(key.get<std::string>(), raw));
    text = base::TrimSpace(text);
    // After the last member there is no comma, and the next round meets the closing brace.
    if (text.front() == ',') text.remove_prefix(1);
  }
}

// The same for the elements of the array `text` holds.
template <typename Fn>
base::Status ForEachElement(std::string_view text, Fn fn) {
  // The same cursor without keys: [1, null] gives fn "1" and then "null".
  text = base::TrimSpace(text);
  text.remove_prefix(1);  // [
  for (;;) {
    text = base::TrimSpace(text);
    if (text.front() == ']') return {};
    VL_ASSIGN_OR_RETURN(std::string_view raw, json::FirstValue(text));
    text.remove_prefix(raw.size());
    VL_RETURN_IF_ERROR(fn(raw));
    text = base::TrimSpace(text);
    if (text.front() == ',') text.remove_prefix(1);
  }
}

// A text member's raw value: text, or empty for null.
base::Result<std::string> RawText(std::string_view raw, std::string_view key) {
  // An exact comparison is enough, as a raw value comes without white space around it. The string
  // "null" still has its quotes here and stays a text.
  if (raw == "null") return std::string();
  if (raw.front() != '"') {
    return base::Unexpected(
        base::Errorf("json: cannot read {} member {} as text", RawTypeName(raw), base::Quote(key)));
  }
  // Parsing takes off the quotes and resolves the escapes.
  VL_ASSIGN_OR_RETURN(Json v, json::Parse(raw));
  return v.get<std::string>();
}

// The body of POST /api/notify: its text members (names matched without
// regard to case, the last one winning) and its attachments, which must be
// a list of objects (or nulls) whose known members are texts, and which go
// on to the back end as they came (compacted).
base::Status DecodeNotify(std::string_view body, runnerid::NotifyRequest& n, std::string& slug) {
  VL_ASSIGN_OR_RETURN(std::string_view first, json::FirstValue(body));
  // A body of null reads as one without members, so HandleNotify answers it with 400 for the
  // missing subject and not with 422.
  if (first == "null") return {};
  if (first.front() != '{') {
    return base::Unexpected(base::Errorf("json: cannot read {} as an object", RawTypeName(first)));
  }
  const std::pair<std::string_view, std::string*> texts[] = {
      {"subject", &n.subject}, {"html", &n.html},   {"text", &n.text},
      {"to", &n.to},           {"org_slug", &slug},
  };
  std::string_view attachments;
  VL_RETURN_IF_ERROR(
      ForEachMember(first, [&](const std::string& key, std::string_view raw) -> base::Status {
        for (const auto& [name, dest] : texts) {
          // A repeated member overwrites the earlier one, and a later null empties it. Each value
          // must be text all the same: a wrong type fails the request even if a good value
          // follows.
          if (!base::EqualFold(key, name)) continue;
          auto t = RawText(raw, name);
          if (!t) return base::Unexpected(t.error());
          *dest = std::move(*t);
          return {};
        }
        // Only remembered here and checked after the walk, so of several attachments members just
        // the last one is examined.
        if (base::EqualFold(key, "attachments")) attachments = raw;
        return {};
      }));
  if (attachments.empty() || attachments == "null") return {};
  if (attachments.front() != '[') {
    return base::Unexpected(base::Errorf("json: cannot read {} member \"attachments\" as a list",
                                         RawTypeName(attachments)));
  }
  // This pass only checks. The texts it decodes are dropped one by one, so no second copy of all
  // the attachments is held in memory.
  VL_RETURN_IF_ERROR(ForEachElement(attachments, [](std::string_view a) -> base::Status {
    if (a == "null") return {};
    if (a.front() != '{') {
      return base::Unexpected(
          base::Errorf("json: cannot read {} attachment as an object", RawTypeName(a)));
    }
    return ForEachMember(a, [](const std::string& key, std::string_view raw) -> base::Status {
      for (std::string_view name : {"filename", "content_base64", "content_type"}) {
        if (!base::EqualFold(key, name)) continue;
        if (auto t = RawText(raw, name); !t) return base::Unexpected(t.error());
        return {};
      }
      // Members of an attachment with other names are let through whatever their type, and stay in
      // what is sent on.
      return {};
    });
  }));
  n.attachments_json = json::Compact(attachments);
  return {};
}

// The answer to a body that cannot be read or has a member of the wrong type.
Response InvalidBody(const base::Error& e) {
  return ErrorResponse(422, "invalid request body: " + e.message());
}

// Derived from the request's own context, so the exchange ends with the request or at the limit,
// whichever comes first.
base::Context Bounded(const Request& r, std::chrono::seconds limit) {
  return r.ctx.WithTimeout(limit);
}

// The organisation a relay route acts for.
base::Result<std::string> ResolveOrgSlug(runnerid::Store& identity,
                                         const std::string& explicit_slug) {
  // A slug that was given is taken as it is, registered or not; the registrations matter only when
  // none was given.
  if (!explicit_slug.empty()) return explicit_slug;
  const auto ids = identity.List();
  if (ids.empty()) {
    return base::Unexpected(
        base::Error("this machine isn't registered for any organization yet -- use the dashboard's "
                    "\"Register this machine\" flow first"));
  }
  // With one registration there is nothing to choose. With several the error lists them, so the
  // caller can name one.
  if (ids.size() == 1) return ids.front().org_slug;
  std::vector<std::string> slugs;
  for (const auto& id : ids) slugs.push_back(id.org_slug);
  return base::Unexpected(base::Error("this machine is registered for multiple organizations (" +
                                      base::JoinStrings(slugs, ", ") + "); specify org_slug"));
}

// A QR code of `value` as a 320-pixel square greyscale PNG with a quiet
// zone.
base::Result<std::string> QRPNG(const std::string& value) {
  auto qr = EncodeQR(value);
  if (!qr) return base::Unexpected(qr.error());
  // The picture's width in modules, quiet zones included: the smallest code has 21, which makes 29
  // and about 11 pixels for each.
  const int modules = qr->getSize() + 2 * kQRBorder;
  std::vector<uint8_t> pixels(size_t{kQRPixels} * kQRPixels);
  for (int y = 0; y < kQRPixels; ++y) {
    // Maps a pixel row to a module row, with the quiet zone below 0 and past the last module. With
    // 29 modules, row 44 gives 44 * 29 / 320 - 4 = -1 and row 45 gives 0, the code's first row. As
    // the division rounds down, modules may differ by a pixel in size.
    const int my = y * modules / kQRPixels - kQRBorder;
    for (int x = 0; x < kQRPixels; ++x) {
      const int mx = x * modules / kQRPixels - kQRBorder;
      // getModule answers false, light, for coordinates outside the code, which paints the quiet
      // zone white without a case of its own.
      pixels[size_t(y) * kQRPixels + x] = qr->getModule(mx, my) ? 0 : 255;
    }
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return base::Unexpected(base::Error("encode PNG: out of memory"));
  png_infop info = png_create_info_struct(png);
  std::string out;
  // No error handler was given, so libpng reports a failure in the calls below by jumping back
  // here with a non-zero value. The pixels and the output string are declared before this point,
  // so the return still destroys them.
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return base::Unexpected(base::Error("encode PNG: failed"));
  }
  // libpng hands over its output piece by piece, and each piece is appended to out, which must
  // therefore live until the write struct is destroyed.
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t len) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<char*>(data), len);
      },
      nullptr);
  png_set_IHDR(png, info, kQRPixels, kQRPixels, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // Each row is kQRPixels bytes, one per pixel, as the 8-bit grey header promises.
  for (int y = 0; y < kQRPixels; ++y) png_write_row(png, &pixels[size_t(y) * kQRPixels]);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace

// The library throws when a text is too long for the largest version. The catch turns that into an
// error value, so callers need not expect exceptions.
base::Result<qrcodegen::QrCode> EncodeQR(std::string_view value) {
  try {
    // A text holding NUL goes as bytes: the text modes read a C string.
    std::vector<qrcodegen::QrSegment> segments;
    // makeSegments picks the densest mode the whole text allows: digits, then upper-case
    // alphanumerics, then bytes.
    if (value.find('\0') == std::string_view::npos) {
      segments = qrcodegen::QrSegment::makeSegments(std::string(value).c_str());
    } else {
      segments = {
          qrcodegen::QrSegment::makeBytes(std::vector<uint8_t>(value.begin(), value.end()))};
    }
    // The level asked for, not a higher one where it would fit.
    return qrcodegen::QrCode::encodeSegments(segments, qrcodegen::QrCode::Ecc::MEDIUM,
                                             qrcodegen::QrCode::MIN_VERSION,
                                             qrcodegen::QrCode::MAX_VERSION, -1, false);
  } catch (const std::exception& e) {
    return base::Unexpected(base::Errorf("encode QR code: {}", e.what()));
  }
}

// Strips the package prefix and, where there is one, the step after it: "clerkauth: sign in: wrong
// password" becomes "wrong password", and "clerkauth: not signed in" becomes "not signed in". Only
// the first separator counts, so later colons stay; a text without the prefix is returned whole.
std::string CleanClerkErr(std::string_view text) {
  constexpr std::string_view kPrefix = "clerkauth: ";
  if (!base::HasPrefix(text, kPrefix)) return std::string(text);
  text.remove_prefix(kPrefix.size());
  if (const size_t at = text.find(": "); at != std::string_view::npos) {
    return std::string(text.substr(at + 2));
  }
  return std::string(text);
}

// Runs fn on a thread of its own, kept in background_. Erasing an entry destroys its jthread,
// which joins it. That is quick for a finished task, but destroying one still running waits for
// fn, which is given no stop token.
void Server::RunInBackground(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(background_mu_);
  // Finished tasks are joined as new ones come, so the list stays short.
  std::erase_if(background_, [](const BackgroundTask& t) { return t.done->load(); });
  // The flag is shared between the list entry and the thread, so it stays put when the entry
  // moves. It is set after fn returns, so a true value means only the thread's exit is left to
  // wait for.
  auto done = std::make_shared<std::atomic<bool>>(false);
  background_.push_back(BackgroundTask{done, std::jthread([fn = std::move(fn), done] {
                                         fn();
                                         done->store(true);
                                       })});
}

void Server::BuildCloudRoutes() {
  // Turns a member function into the plain callable the router takes. It captures this, so the
  // server must outlive its routes.
  auto bind = [this](Response (Server::*fn)(const Request&)) {
    return [this, fn](const Request& r) { return (this->*fn)(r); };
  };
  // The routes that act through the identity store answer 503 on a server
  // built without one (tests of other routes).
  auto with_identity = [this](Response (Server::*fn)(const Request&, runnerid::Store&)) {
    return [this, fn](const Request& r) {
      // Checked on each request, not when the routes are built. A handler bound this way gets a
      // reference and needs no null check.
      if (identity_ == nullptr) return ErrorResponse(503, "runner identities are not available");
      return (this->*fn)(r, *identity_);
    };
  };
  Router& t = router_;
  t.Handle("POST", "/api/auth/signin", bind(&Server::HandleSignIn));
  t.Handle("POST", "/api/auth/signout", bind(&Server::HandleSignOut));
  t.Handle("GET", "/api/auth/token", bind(&Server::HandleAuthToken));
  t.Handle("GET", "/api/bloomberg", bind(&Server::HandleBloomberg));
  t.Handle("GET", "/api/runner", with_identity(&Server::HandleRunnerList));
  t.Handle("POST", "/api/runner/register", with_identity(&Server::HandleRunnerRegister));
  t.Handle("POST", "/api/runner/rename", with_identity(&Server::HandleRunnerRename));
  t.Handle("POST", "/api/runner/unregister", with_identity(&Server::HandleRunnerUnregister));
  t.Handle("POST", "/api/runner/health", with_identity(&Server::HandleRunnerHealth));
  t.Handle("GET", "/pair", bind(&Server::HandlePhonePairPage));
  t.Handle("POST", "/api/runner/pair/start", with_identity(&Server::HandlePhonePairStart));
  t.Handle("GET", "/api/runner/pair/qr", bind(&Server::HandlePhonePairQR));
  t.Handle("POST", "/api/runner/pair/result", with_identity(&Server::HandlePhonePairResult));
  // The one route here with a body limit of its own, 32 MiB, in place of the router's default.
  t.Handle("POST", "/api/notify", with_identity(&Server::HandleNotify), kNotifyBodyLimit);
  t.Handle("GET", "/api/inbox", with_identity(&Server::HandleInbox));
}

// Sends one heartbeat for a new registration without holding up the answer. The identity is taken
// by value because the request is over by the time the task uses it. identity_ is not checked
// here: callers must be handlers bound through with_identity.
void Server::FirstHeartbeat(runnerid::Identity id, bool log_failure) {
  RunInBackground([this, id = std::move(id), log_failure] {
    // Not the request's context: the heartbeat outlives the answer. But
    // the server's: shutting down (Quit, an update's restart) waits for
    // this task and must not wait for a back end that does not answer.
    const base::Context ctx = root_ctx_.WithTimeout(runnerid::kHeartbeatTimeout);
    auto st = identity_->Heartbeat(ctx, id);
    // Registration asks for failures to be logged; pairing does not.
    if (!st && log_failure) {
      base::Logf("api: post-registration heartbeat ({}): {}", id.org_slug, st.error());
    }
  });
}

// ---- account sign-in and the Bloomberg probe ----

Response Server::HandleSignIn(const Request& r) {
  // One route serves three steps. A password signs in at once and wins over a code; a code
  // completes an e-mail sign-in; with neither, a code is sent and the client is told to call again
  // with it.
  auto body = json::ParseFirstObject(r.body);
  std::string email, password, code;
  // The test for a missing body must come first, since Strs reads through it.
  if (!body || !Strs(*body, {{"email", &email}, {"password", &password}, {"code", &code}})) {
    return AuthErrorResponse(400, "invalid request body");
  }
  // Required at the code step too, although VerifyEmailCode is not given it.
  if (email.empty()) return AuthErrorResponse(400, "email is required");
  if (auth_ == nullptr) return AuthErrorResponse(401, "sign-in is not available");
  if (!password.empty()) {
    auto st = auth_->SignInPassword(r.ctx, email, password);
    if (!st) return AuthErrorResponse(401, CleanClerkErr(st.error().message()));
    return JSONResponse(200, R"({"status":"complete"})");
  }
  if (!code.empty()) {
    auto st = auth_->VerifyEmailCode(r.ctx, code);
    if (!st) return AuthErrorResponse(401, CleanClerkErr(st.error().message()));
    return JSONResponse(200, R"({"status":"complete"})");
  }
  auto st = auth_->StartEmailCode(r.ctx, email);
  // 400 and not 401: no credential was refused here, the code could not be sent.
  if (!st) return AuthErrorResponse(400, CleanClerkErr(st.error().message()));
  return JSONResponse(200, R"({"status":"needs_code"})");
}

Response Server::HandleSignOut(const Request& r) {
  // The outcome is dropped, so the answer is ok even when SignOut fails or sign-in is not
  // available.
  if (auth_ != nullptr) (void)auth_->SignOut(r.ctx);
  return JSONResponse(200, R"({"ok":true})");
}

Response Server::HandleAuthToken(const Request& r) {
  if (auth_ == nullptr) return AuthErrorResponse(401, "not signed in");
  // The request's context bounds the call, so a client that goes away does not leave it running.
  auto jwt = auth_->Token(r.ctx);
  if (!jwt) return AuthErrorResponse(401, CleanClerkErr(jwt.error().message()));
  json::Writer w;
  w.BeginObject().Key("jwt").String(*jwt).EndObject();
  return JSONResponse(200, w.Take());
}

Response Server::HandleBloomberg(const Request& r) {
  // Always probes afresh, whatever the detection switch says.
  const bloomberg::Settings s = bloomberg::SettingsFromEnv();
  return JSONResponse(200, bloomberg::StatusJSON(bloomberg::Detect(r.ctx, s.Host, s.Port)));
}

// ---- runner registrations ----

Response Server::HandleRunnerList(const Request&, runnerid::Store& ids) {
  const auto list = ids.List();
  const auto status = ids.Status();
  json::Writer w;
  w.BeginObject().Key("registrations").BeginArray();
  for (size_t i = 0; i < list.size(); ++i) {
    const runnerid::Identity& id = list[i];
    // Status lists the same identities in the same order, unless
    // a change came between the two reads.
    runnerid::HeartbeatResult hb;
    // Matched by slug and not by index, since the lists may differ. Without a match hb keeps its
    // defaults, and the registration shows as neither checked nor online.
    for (const auto& s : status) {
      if (s.org_slug == id.org_slug) {
        hb = s;
        break;
      }
    }
    w.BeginObject();
    w.Key("org_slug").String(id.org_slug);
    w.Key("name").String(id.name);
    if (!id.runner_id.empty()) w.Key("runner_id").String(id.runner_id);
    // A zero time means no heartbeat has been tried yet, which lets the reader tell "not yet
    // known" from "offline".
    w.Key("checked").Bool(!hb.tried.IsZero());
    w.Key("online").Bool(hb.ok);
    // Given also while offline, as the time contact last worked. Like runner_id and error, it is
    // left out when there is nothing to say.
    if (!hb.last_ok.IsZero()) w.Key("last_ok").String(base::FormatRFC3339Local(hb.last_ok));
    if (!hb.err.empty()) w.Key("error").String(hb.err);
    w.EndObject();
  }
  w.EndArray().EndObject();
  return JSONResponse(200, w.Take());
}

Response Server::HandleRunnerRegister(const Request& r, runnerid::Store& ids) {
  auto body = json::ParseFirstObject(r.body);
  if (!body) return InvalidBody(body.error());
  runnerid::Identity id;
  if (auto st = Strs(*body, {{"org_slug", &id.org_slug},
                             {"name", &id.name},
                             {"token", &id.token},
                             {"runner_id", &id.runner_id}});
      !st) {
    return InvalidBody(st.error());
  }
  // runner_id may be missing; these three may not.
  if (id.org_slug.empty() || id.name.empty() || id.token.empty()) {
    return ErrorResponse(422, "org_slug, name, and token are required");
  }
  // Stored before the heartbeat starts, so a failure to persist ends the request with nothing
  // running behind it.
  if (auto st = ids.Set(id); !st) {
    return ErrorResponse(500, "could not persist runner identity: " + st.error().message());
  }
  // Runs behind the answer: "registered" says the identity was stored, not that the back end
  // accepted it.
  FirstHeartbeat(id, true);
  json::Writer w;
  w.BeginObject().Key("name").String(id.name).Key("org_slug").String(id.org_slug);
  w.Key("registered").Bool(true).EndObject();
  return JSONResponse(200, w.Take());
}

Response Server::HandleRunnerRename(const Request& r, runnerid::Store& ids) {
  auto body = json::ParseFirstObject(r.body);
  if (!body) return InvalidBody(body.error());
  std::string slug, name;
  if (auto st = Strs(*body, {{"org_slug", &slug}, {"name", &name}}); !st) {
    return InvalidBody(st.error());
  }
  if (slug.empty() || name.empty()) {
    return ErrorResponse(422, "org_slug and name are required");
  }
  // Starting from the stored identity keeps its token and runner_id; only the name changes. An
  // unknown slug gets 404, so a rename cannot create a registration.
  auto id = ids.Get(slug);
  if (!id) return ErrorResponse(404, "not registered for org " + slug);
  id->name = name;
  if (auto st = ids.Set(*id); !st) {
    return ErrorResponse(500, "could not persist renamed identity: " + st.error().message());
  }
  json::Writer w;
  w.BeginObject().Key("name").String(name).Key("org_slug").String(slug).EndObject();
  return JSONResponse(200, w.Take());
}

Response Server::HandleRunnerUnregister(const Request& r, runnerid::Store& ids) {
  auto body = json::ParseFirstObject(r.body);
  if (!body) return InvalidBody(body.error());
  std::string slug;
  if (auto st = Strs(*body, {{"org_slug", &slug}}); !st) return InvalidBody(st.error());
  if (slug.empty()) return ErrorResponse(422, "org_slug is required");
  // Three outcomes: an error means the removal could not be persisted, false that there was
  // nothing to remove, true that it is done.
  auto removed = ids.Remove(slug);
  if (!removed) {
    return ErrorResponse(500, "could not persist identity removal: " + removed.error().message());
  }
  if (!*removed) return ErrorResponse(404, "not registered for org " + slug);
  json::Writer w;
  w.BeginObject().Key("org_slug").String(slug).Key("removed").Bool(true).EndObject();
  return JSONResponse(200, w.Take());
}

Response Server::HandleRunnerHealth(const Request& r, runnerid::Store& ids) {
  auto body = json::ParseFirstObject(r.body);
  if (!body) return InvalidBody(body.error());
  std::string slug;
  if (auto st = Strs(*body, {{"org_slug", &slug}}); !st) return InvalidBody(st.error());
  // The payload goes on byte for byte, so it is cut from the text.
  std::optional<std::string> payload;
  // The body is read a second time, as text, because the parsed document would not give the
  // payload's own bytes back.
  if (auto first = json::FirstValue(r.body)) {
    if (auto members = json::ScanObject(*first)) {
      for (const auto& m : *members) {
        // The last match wins. A payload of null counts as present, since its raw text is "null";
        // only a body without the member is refused.
        if (base::EqualFold(m.key, "payload")) payload = std::string(m.raw);
      }
    }
  }
  if (slug.empty() || !payload) {
    return ErrorResponse(422, "org_slug and payload are required");
  }
  const base::Context ctx = Bounded(r, kHealthRelayTimeout);
  if (auto st = ids.PublishHealth(ctx, slug, *payload); !st) {
    return ErrorResponse(502, "publish health: " + st.error().message());
  }
  return JSONResponse(200, R"({"ok":true})");
}

// ---- phone pairing ----

Response Server::HandlePhonePairPage(const Request&) {
  // Bound without the identity store, so the page is served even where the pairing calls answer
  // 503.
  Response res;
  res.SetHeader("Content-Type", "text/html; charset=utf-8");
  res.body = kPairPage;
  return res;
}

Response Server::HandlePhonePairStart(const Request& r, runnerid::Store& ids) {
  const base::Context ctx = Bounded(r, kNotifyFetchTimeout);
  // An error from the back end is passed on as 502, here as in the other relays.
  auto s = ids.StartPairing(ctx, HostName());
  if (!s) return ErrorResponse(502, s.error().message());
  json::Writer w;
  w.BeginObject();
  w.Key("id").String(s->id);
  w.Key("machine_name").String(s->machine_name);
  // The caller needs the secret again: HandlePhonePairResult asks for it together with the id.
  w.Key("secret").String(s->secret);
  w.Key("pairing_url").String(s->pairing_url);
  w.Key("expires_at").String(s->expires_at);
  w.EndObject();
  return JSONResponse(201, w.Take());
}

Response Server::HandlePhonePairQR(const Request& r) {
  // A missing value and an empty one are treated alike.
  const std::string value = r.Query("value").value_or("");
  if (value.empty()) return ErrorResponse(422, "value is required");
  auto png = QRPNG(value);
  if (!png) return ErrorResponse(500, png.error().message());
  Response res;
  res.SetHeader("Content-Type", "image/png");
  // The picture holds whatever value was passed in, so caches are told to keep no copy.
  res.SetHeader("Cache-Control", "no-store");
  res.body = std::move(*png);
  return res;
}

Response Server::HandlePhonePairResult(const Request& r, runnerid::Store& ids) {
  auto body = json::ParseFirstObject(r.body);
  std::string id, secret;
  // An unreadable body, a member of the wrong type and an empty one share one answer. The order
  // matters: body must be tested before it is read.
  if (!body || !Strs(*body, {{"id", &id}, {"secret", &secret}}) || id.empty() || secret.empty()) {
    return ErrorResponse(422, "id and secret are required");
  }
  const base::Context ctx = Bounded(r, kNotifyFetchTimeout);
  auto res = ids.CompletePairing(ctx, id, secret);
  if (!res) return ErrorResponse(502, res.error().message());
  // Only a claimed pairing yields an identity to send a heartbeat for; other statuses just go back
  // to the caller.
  if (res->status == runnerid::kPairingClaimed) {
    // The values fill Identity by position, so they must follow the order in which its members are
    // declared.
    FirstHeartbeat({res->org_slug, res->name, res->token, res->runner_id}, false);
  }
  // The runner token stays in the daemon.
  json::Writer w;
  w.BeginObject();
  w.Key("status").String(res->status);
  w.Key("org_slug").String(res->org_slug);
  w.Key("runner_id").String(res->runner_id);
  w.Key("name").String(res->name);
  // The member stays in the answer, empty, so its shape does not change.
  w.Key("token").String("");
  w.EndObject();
  return JSONResponse(200, w.Take());
}

// ---- relays ----

Response Server::HandleNotify(const Request& r, runnerid::Store& ids) {
  runnerid::NotifyRequest n;
  std::string slug;
  if (auto st = DecodeNotify(r.body, n, slug); !st) return InvalidBody(st.error());
  // A well-formed body that lacks content gets 400; one of the wrong shape was answered with 422
  // above.
  if (n.subject.empty() || n.html.empty()) {
    return ErrorResponse(400, "subject and html are required");
  }
  // Settled before the exchange, so an unclear choice of organisation costs no call to the back
  // end.
  auto org = ResolveOrgSlug(ids, slug);
  if (!org) return ErrorResponse(400, org.error().message());
  const base::Context ctx = Bounded(r, kNotifyFetchTimeout);
  if (auto st = ids.SendNotify(ctx, *org, n); !st) {
    // A refusal (4xx, 5xx) is the back end's to word; any other
    // answer but 200 is no success, and a redirect's Location
    // would not come along.
    if (const auto* refused = st.error().As<runnerid::NotifyError>();
        refused != nullptr && refused->status_code >= 400 && refused->status_code <= 599) {
      // A back-end 429 thus reaches the client as 429 with its detail, while a 302 becomes a 502
      // with our own wording.
      return ErrorResponse(static_cast<int>(refused->status_code), refused->detail);
    }
    return ErrorResponse(502, "send notify: " + st.error().message());
  }
  json::Writer w;
  w.BeginObject().Key("ok").Bool(true).Key("org_slug").String(*org).EndObject();
  return JSONResponse(200, w.Take());
}

Response Server::HandleInbox(const Request& r, runnerid::Store& ids) {
  auto org = ResolveOrgSlug(ids, r.Query("org_slug").value_or(""));
  if (!org) return ErrorResponse(400, org.error().message());
  const base::Context ctx = Bounded(r, kNotifyFetchTimeout);
  // Tells an unregistered organisation apart, for which messages is null whatever the fetch
  // returns.
  const bool known = ids.Get(*org).has_value();
  // since goes to the store unread, empty when the query has none.
  auto messages = ids.FetchInbox(ctx, *org, r.Query("since").value_or(""));
  if (!messages) return ErrorResponse(502, "fetch inbox: " + messages.error().message());
  json::Writer w;
  w.BeginObject().Key("messages");
  // No messages gives null and not an empty list, so a reader must accept both null and an array.
  if (!known || messages->empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& m : *messages) {
      w.BeginObject();
      w.Key("id").String(m.id);
      w.Key("from_address").String(m.from);
      w.Key("to_address").String(m.to);
      w.Key("subject").String(m.subject);
      w.Key("text_body").String(m.text);
      w.Key("html_body").String(m.html);
      // Unlike messages, this is an empty list when there are none. Each entry describes an
      // attachment by name, type and size, without its content.
      w.Key("attachments").BeginArray();
      for (const auto& a : m.attachments) {
        w.BeginObject().Key("filename").String(a.filename);
        w.Key("content_type").String(a.content_type).Key("size").Int(a.size).EndObject();
      }
      w.EndArray();
      w.Key("received_at").String(m.received_at);
      w.EndObject();
    }
    w.EndArray();
  }
  // Repeated in the answer because the request may have left the choice to ResolveOrgSlug.
  w.Key("org_slug").String(*org).EndObject();
  return JSONResponse(200, w.Take());
}

}  // namespace vellicor::api
