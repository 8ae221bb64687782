// clerk_session.json holds one object, indented by two spaces, no newline
// at the end, mode 0600, all four keys always written as texts that may be
// empty: {"client_token", "session_id", "user_id", "email"}. The client
// token is the bearer credential of the Frontend API client; the file's
// owner-only mode is its protection. It is replaced whole through a
// temporary file, so a crash leaves the old or the new state, never a file
// that stops the daemon at its next start.
//
// Ids that come from Clerk's answers or from the file are escaped as one
// path segment before they go into a request path.
#include "internal/clerkauth/clerkauth.h"

#include <algorithm>

#include "internal/base/cleanup.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/httpclient/httpclient.h"

namespace vellicor::clerkauth {

namespace json = base::json;
using base::Error;
using base::Result;
using base::Status;
using base::Unexpected;
using json::Json;

namespace {

constexpr std::string_view kLivePrefix = "pk_live_";
constexpr std::string_view kTestPrefix = "pk_test_";
constexpr std::string_view kStatusComplete = "complete";
constexpr std::string_view kSessionActive = "active";

using Form = std::vector<std::pair<std::string, std::string>>;

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64; `padded` asks for the "=" fill to a multiple of four,
// else none may be there.
Result<std::string> DecodeBase64(std::string_view s, bool padded) {
  // Each symbol adds six bits to acc, and a byte is taken off the top as soon as eight are there.
  // For "TWE=" the fill goes first; T and W (19, 22) make acc 1238 with 12 bits, and 1238 >> 4 =
  // 77 is "M". E (4) makes 79236 with 10 bits, and the low byte of 79236 >> 2 is 97, "a". The two
  // bits left over are dropped.
  size_t pad = 0;
  if (padded) {
    if (s.size() % 4 != 0) return Unexpected(Error("illegal base64 data: length"));
    while (pad < 2 && pad < s.size() && s[s.size() - 1 - pad] == '=') ++pad;
    s.remove_suffix(pad);
  }
  // One symbol beyond a group of four holds six bits, too few for a byte.
  if (s.size() % 4 == 1) return Unexpected(Error("illegal base64 data: length"));
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const int v = Base64Value(s[i]);
    if (v < 0) return Unexpected(base::Errorf("illegal base64 data at input byte {}", i));
    // Bits shifted out at the top belong to bytes already written; only the low `bits` bits still
    // matter.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

Error TypeError(std::string_view what, const Json& v, std::string_view want) {
  return base::Errorf("json: cannot read {} {} as {}", v.type_name(), what, want);
}

// A text member: absent or null reads as empty.
Result<std::string> Text(const Json& obj, std::string_view key) {
  const Json* v = json::Find(obj, key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return Unexpected(TypeError(base::Quote(key), *v, "text"));
  return v->get<std::string>();
}

// A member that must be an object or absent; nullptr when absent or null.
Result<const Json*> Object(const Json& obj, std::string_view key) {
  const Json* v = json::Find(obj, key);
  if (v == nullptr || v->is_null()) return nullptr;
  if (!v->is_object()) return Unexpected(TypeError(base::Quote(key), *v, "an object"));
  return v;
}

// The pointers lead into obj, so obj has to outlive the list. Entries that are null are kept, and
// each caller has to test for them before reading members.
Result<std::vector<const Json*>> List(const Json& obj, std::string_view key) {
  std::vector<const Json*> out;
  const Json* v = json::Find(obj, key);
  if (v == nullptr || v->is_null()) return out;
  if (!v->is_array()) return Unexpected(TypeError(base::Quote(key), *v, "a list"));
  for (const Json& item : *v) {
    if (!item.is_object() && !item.is_null()) {
      return Unexpected(TypeError(base::Quote(key) + " entry", item, "an object"));
    }
    out.push_back(&item);
  }
  return out;
}

// Parses a record; null reads as an empty object.
Result<Json> Record(std::string_view text) {
  VL_ASSIGN_OR_RETURN(Json v, json::Parse(text));
  if (v.is_null()) return Json::object();
  if (!v.is_object()) return Unexpected(TypeError("value", v, "an object"));
  return v;
}

std::string EncodeForm(const Form& form) {
  // Sorted by key, with pairs of the same key left in their order: strategy then password goes out
  // as password=...&strategy=password.
  Form sorted = form;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : sorted) {
    if (!out.empty()) out += '&';
    out += base::EscapeQueryValue(k) + "=" + base::EscapeQueryValue(v);
  }
  return out;
}

std::string Segment(std::string_view id) { return base::EscapePathSegment(id); }

}  // namespace

// One answer of the Frontend API: its "response" as JSON text (empty when
// absent or null).
struct Store::Answer {
  std::string response;
  // The whole body as received; Token falls back on it when there is no "response".
  std::string raw;
};

struct Store::SignIn {
  std::string id;
  std::string status;
  std::string created_session_id;
  std::vector<std::pair<std::string, std::string>> factors;  // strategy, email_address_id
};

// Strips a known prefix, decodes the rest and drops one closing "$". If the rest is "YS5iJA==", it
// decodes to "a.b$", so the host is "a.b". A key with neither prefix is decoded as it stands.
Result<std::string> DeriveFrontendAPI(std::string_view key) {
  if (base::HasPrefix(key, kLivePrefix)) {
    key.remove_prefix(kLivePrefix.size());
  } else if (base::HasPrefix(key, kTestPrefix)) {
    key.remove_prefix(kTestPrefix.size());
  }
  auto host = DecodeBase64(key, true);
  // The fill is optional: a key that fails as padded text is tried without it, and the error
  // reported is that of the second try.
  if (!host) host = DecodeBase64(key, false);
  if (!host) return Unexpected(host.error().Wrap("clerkauth: publishable key not base64"));
  if (!host->empty() && host->back() == '$') host->pop_back();
  return "https://" + *host;
}

std::string StateJSON(const State& state) {
  json::Writer w;
  w.BeginObject().Key("signed_in").Bool(state.SignedIn);
  if (!state.Email.empty()) w.Key("email").String(state.Email);
  if (!state.UserID.empty()) w.Key("user_id").String(state.UserID);
  w.EndObject();
  return w.Take();
}

base::Result<std::unique_ptr<Store>> NewStore(const std::string& dir) {
  const std::string path = base::JoinPath(dir, kSessionFileName);
  std::unique_ptr<Store> store(new Store(path, DeriveFrontendAPI(kPublishableKey).value_or("")));
  auto content = base::ReadFileLimited(path, 1 << 20);
  if (!content) {
    // No file, an empty file and a null document all give a signed-out store; other read errors
    // and malformed content are returned, so no store is built over them.
    if (base::IsNotExist(content.error())) return store;
    return base::Unexpected(content.error());
  }
  if (content->empty()) return store;

  auto parse_error = [&](const base::Error& cause) {
    return base::Unexpected(cause.Wrap(fmt::format("clerkauth: parse {}", path)));
  };
  auto doc = json::Parse(*content);
  if (!doc) return parse_error(doc.error());
  // null decodes to nothing, as an absent record would.
  if (doc->is_null()) return store;
  if (!doc->is_object()) return parse_error(base::Error("not a JSON object"));
  const std::pair<const char*, std::string*> fields[] = {
      {"client_token", &store->st_.ClientToken},
      {"session_id", &store->st_.SessionID},
      {"user_id", &store->st_.UserID},
      {"email", &store->st_.Email},
  };
  for (const auto& [key, field] : fields) {
    const json::Json* v = json::Find(*doc, key);
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_string()) return parse_error(base::Errorf("{} is not a text", key));
    *field = v->get<std::string>();
  }
  // The token equals the one on disk now, so SaveRotatedToken stays idle until an answer brings
  // another.
  store->saved_client_token_ = store->st_.ClientToken;
  return store;
}

State Store::State() const {
  // Takes mu_ alone, so it can answer even while an operation holds op_mu_ and waits for the
  // network.
  std::lock_guard<std::mutex> lock(mu_);
  clerkauth::State s;
  s.SignedIn = !st_.SessionID.empty() && !st_.ClientToken.empty();
  s.Email = st_.Email;
  s.UserID = st_.UserID;
  return s;
}

void Store::SetFrontendAPIBase(std::string url) {
  std::lock_guard<std::mutex> lock(op_mu_);
  base_ = std::move(url);
}

void Store::SetClock(const base::Clock* clock) {
  std::lock_guard<std::mutex> lock(op_mu_);
  // Only the pointer is kept: the clock must be non-null and outlive the store's use of it, as
  // Token and Refresh call it.
  clock_ = clock;
}

// ---- internal steps (op_mu_ held) ----

void Store::Publish(const Persisted& st) {
  // Once the store is built, st_ changes here, in steps that hold op_mu_. Holders of op_mu_ may
  // thus read st_ without mu_; State does not hold op_mu_, so the write needs mu_.
  std::lock_guard<std::mutex> lock(mu_);
  st_ = st;
}

void Store::SaveRotatedToken() {
  // Does nothing without a session, so a client token gained by an unfinished first sign-in stays
  // in memory only.
  if (st_.SessionID.empty() || st_.ClientToken == saved_client_token_) return;
  // Nothing to tell the caller, whose operation has its own outcome; the
  // next save tries again.
  (void)Save();
}

Result<Store::Answer> Store::Fapi(const base::Context& ctx, std::string_view method,
                                  const std::string& path, const Form* form) {
  httpclient::Request req;
  req.method = std::string(method);
  req.url = base_ + path + "?_is_native=1";
  if (form != nullptr) {
    req.body = EncodeForm(*form);
    req.headers.Add("Content-Type", "application/x-www-form-urlencoded");
  }
  if (!st_.ClientToken.empty()) req.headers.Add("Authorization", "Bearer " + st_.ClientToken);
  req.policy.timeout = kRequestTimeout;
  req.policy.max_redirects = 0;
  req.policy.max_body_bytes = kMaxAnswerBytes;
  auto resp = httpclient::DefaultClient().Do(ctx, req);
  if (!resp) return Unexpected(resp.error().Wrap(fmt::format("clerkauth: {} {}", method, path)));
  // The client token rotates with every answer, whatever its status.
  if (std::string rotated = resp->headers.Get("Authorization"); !rotated.empty()) {
    if (base::HasPrefix(rotated, "Bearer ")) rotated.erase(0, 7);
    // Published before the status is looked at, so that even a failed request leaves the newest
    // token for the next one and for SaveRotatedToken.
    Persisted next = st_;
    next.ClientToken = std::move(rotated);
    Publish(next);
  }
  Answer a;
  a.raw = std::move(resp->body);
  std::vector<std::pair<std::string, std::string>> errors;  // text, code
  if (!a.raw.empty()) {
    auto env = Record(a.raw);
    if (!env) {
      return Unexpected(
          env.error().Wrap(fmt::format("clerkauth: {} {}: decode response", method, path)));
    }
    if (const Json* r = json::Find(*env, "response"); r != nullptr && !r->is_null()) {
      // Dumped back to text because env ends with this block.
      a.response = json::Dump(*r);
    }
    auto list = List(*env, "errors");
    if (!list) {
      return Unexpected(
          list.error().Wrap(fmt::format("clerkauth: {} {}: decode response", method, path)));
    }
    for (const Json* e : *list) {
      if (e->is_null()) {
        // Keeps its place as a blank pair, so errors[0] stays the answer's first entry.
        errors.emplace_back("", "");
        continue;
      }
      // Members of the wrong type read as empty, so an odd error entry does not replace the
      // server's failure with a decode error.
      const std::string msg = Text(*e, "message").value_or("");
      const std::string long_msg = Text(*e, "long_message").value_or("");
      errors.emplace_back(long_msg.empty() ? msg : long_msg, Text(*e, "code").value_or(""));
    }
  }
  if (resp->status < 400) return a;
  if (!errors.empty()) {
    return Unexpected(
        base::Errorf("clerkauth: {} {}: {} ({})", method, path, errors[0].first, errors[0].second));
  }
  return Unexpected(base::Errorf("clerkauth: {} {}: HTTP {}", method, path, resp->status));
}

Status Store::EnsureClient(const base::Context& ctx) {
  if (!st_.ClientToken.empty()) return {};
  // The token arrives as a side effect: Fapi publishes it from the answer's Authorization header,
  // and the body's content is not used. A success without that header is caught below.
  VL_RETURN_IF_ERROR(Fapi(ctx, "POST", "/v1/client", nullptr));
  if (st_.ClientToken.empty()) {
    return Unexpected(Error("clerkauth: no client token from POST /v1/client"));
  }
  return {};
}

Result<Store::SignIn> Store::DecodeSignIn(const std::string& text) {
  Store::SignIn s;
  if (text.empty()) return s;
  VL_ASSIGN_OR_RETURN(auto v, Record(text));
  for (auto [key, dest] : {std::pair{"id", &s.id},
                           {"status", &s.status},
                           {"created_session_id", &s.created_session_id}}) {
    VL_ASSIGN_OR_RETURN(auto t, Text(v, key));
    *dest = std::move(t);
  }
  VL_ASSIGN_OR_RETURN(auto factors, List(v, "supported_first_factors"));
  for (const Json* f : factors) {
    if (f->is_null()) continue;
    VL_ASSIGN_OR_RETURN(auto strategy, Text(*f, "strategy"));
    VL_ASSIGN_OR_RETURN(auto address, Text(*f, "email_address_id"));
    s.factors.emplace_back(std::move(strategy), std::move(address));
  }
  return s;
}

Result<Store::SignIn> Store::CreateSignIn(const base::Context& ctx, std::string_view email) {
  VL_RETURN_IF_ERROR(EnsureClient(ctx));
  const Form form = {{"identifier", std::string(email)}};
  VL_ASSIGN_OR_RETURN(auto a, Fapi(ctx, "POST", "/v1/client/sign_ins", &form));
  auto s = DecodeSignIn(a.response);
  if (!s) return Unexpected(s.error().Wrap("clerkauth: decode sign_in"));
  return s;
}

Status Store::CompleteFrom(const base::Context& ctx, const Answer& attempt) {
  auto s = DecodeSignIn(attempt.response);
  if (!s) return Unexpected(s.error().Wrap("clerkauth: decode completed sign_in"));
  // Any status other than "complete" ends here, before the session in st_ is touched, so the
  // earlier one stays as it was.
  if (s->status != kStatusComplete || s->created_session_id.empty()) {
    return Unexpected(
        base::Errorf("clerkauth: sign-in did not complete (status {})", base::Quote(s->status)));
  }
  // A failure from here on leaves the previous session in place (with the
  // newest client token Clerk gave), so that the caller's answer and the
  // state agree.
  const Persisted previous = st_;
  auto restore = [&](Status failure) -> Status {
    // SyncClient may have emptied st_ through Clear; then the previous token comes back as well.
    // Otherwise the newer one is kept.
    Persisted back = previous;
    if (!st_.ClientToken.empty()) back.ClientToken = st_.ClientToken;
    Publish(back);
    return failure;
  };
  // The new session id goes in first because SyncClient looks for st_.SessionID and falls back on
  // the last active session only when it is empty.
  Persisted next = st_;
  next.SessionID = s->created_session_id;
  Publish(next);
  // The cached JWT belongs to the session being replaced; Token would go on handing it out until
  // jwt_expiry_.
  cached_jwt_.clear();
  jwt_expiry_ = base::Time();
  if (auto st = SyncClient(ctx); !st) return restore(st);
  // SyncClient returns success also when the session is not listed as active and Clear has run;
  // only the empty id shows it.
  if (st_.SessionID.empty()) {
    return restore(Unexpected(Error("clerkauth: session not present after sign-in")));
  }
  // If the write fails, memory goes back too, so that it does not claim a session the file lacks.
  if (auto st = Save(); !st) return restore(st);
  return {};
}

Status Store::SyncClient(const base::Context& ctx) {
  VL_ASSIGN_OR_RETURN(auto a, Fapi(ctx, "GET", "/v1/client", nullptr));
  auto decode_error = [](const Error& e) { return Unexpected(e.Wrap("clerkauth: decode client")); };
  Json client = Json::object();
  if (!a.response.empty()) {
    auto v = Record(a.response);
    if (!v) return decode_error(v.error());
    client = std::move(*v);
  }
  auto last_active = Text(client, "last_active_session_id");
  if (!last_active) return decode_error(last_active.error());
  auto sessions = List(client, "sessions");
  if (!sessions) return decode_error(sessions.error());
  const std::string wanted = !st_.SessionID.empty() ? st_.SessionID : *last_active;
  for (const Json* s : *sessions) {
    if (s->is_null()) continue;
    auto id = Text(*s, "id");
    auto status = Text(*s, "status");
    if (!id) return decode_error(id.error());
    if (!status) return decode_error(status.error());
    if (*id != wanted || *status != kSessionActive) continue;
    // Changes gather in a copy that is published once at the end, so State cannot see a
    // half-filled record and a decode error leaves st_ as Fapi left it.
    Persisted next = st_;
    next.SessionID = *id;
    auto user = Object(*s, "user");
    if (!user) return decode_error(user.error());
    if (*user != nullptr) {
      const Json& u = **user;
      auto uid = Text(u, "id");
      auto primary = Text(u, "primary_email_address_id");
      auto addresses = List(u, "email_addresses");
      if (!uid) return decode_error(uid.error());
      if (!primary) return decode_error(primary.error());
      if (!addresses) return decode_error(addresses.error());
      next.UserID = *uid;
      // The primary address, else the first one.
      std::string email;
      for (const Json* e : *addresses) {
        if (e->is_null()) continue;
        if (Text(*e, "id").value_or("") == *primary) {
          email = Text(*e, "email_address").value_or("");
          break;
        }
      }
      // Reached when no entry matches the primary id or the matching one has no address. With
      // primary "b" and entries "a" and "c", the address of "a" is taken.
      if (email.empty() && !addresses->empty() && !addresses->front()->is_null()) {
        email = Text(*addresses->front(), "email_address").value_or("");
      }
      if (!email.empty()) next.Email = email;
    }
    if (next.Email.empty()) {
      auto pud = Object(*s, "public_user_data");
      if (!pud) return decode_error(pud.error());
      if (*pud != nullptr) next.Email = Text(**pud, "identifier").value_or("");
    }
    Publish(next);
    return {};
  }
  // The wanted session is gone or no longer active. That is a sign-out, not a failure, so the
  // status is success and callers look at st_ or save the emptied state.
  Clear();
  return {};
}

Status Store::Save() {
  json::Writer w;
  w.BeginObject();
  w.Key("client_token").String(st_.ClientToken);
  w.Key("session_id").String(st_.SessionID);
  w.Key("user_id").String(st_.UserID);
  w.Key("email").String(st_.Email);
  w.EndObject();
  VL_RETURN_IF_ERROR(base::WriteFileAtomic(path_, json::Indent(w.str(), 2), 0600));
  // Updated only after a successful write; after a failed one a changed token still differs from
  // it, and SaveRotatedToken tries again.
  saved_client_token_ = st_.ClientToken;
  return {};
}

void Store::Clear() {
  // Works on memory alone and drops the client token along with the session; the file changes when
  // a caller saves.
  Publish(Persisted{});
  pending_sign_in_id_.clear();
  cached_jwt_.clear();
  jwt_expiry_ = base::Time();
  last_refresh_ = base::Time();
}

// ---- public operations ----

Status Store::SignInPassword(const base::Context& ctx, std::string_view email,
                             std::string_view password) {
  std::lock_guard<std::mutex> lock(op_mu_);
  // Declared after the lock, so it is destroyed first: the save runs on every way out with op_mu_
  // still held. The thread analysis cannot see that lock inside the lambda, hence the annotation.
  const base::Cleanup save_rotated([this]() NO_THREAD_SAFETY_ANALYSIS { SaveRotatedToken(); });
  VL_ASSIGN_OR_RETURN(auto s, CreateSignIn(ctx, email));
  const Form form = {{"strategy", "password"}, {"password", std::string(password)}};
  VL_ASSIGN_OR_RETURN(
      auto a,
      Fapi(ctx, "POST", "/v1/client/sign_ins/" + Segment(s.id) + "/attempt_first_factor", &form));
  return CompleteFrom(ctx, a);
}

Status Store::StartEmailCode(const base::Context& ctx, std::string_view email) {
  std::lock_guard<std::mutex> lock(op_mu_);
  const base::Cleanup save_rotated([this]() NO_THREAD_SAFETY_ANALYSIS { SaveRotatedToken(); });
  VL_ASSIGN_OR_RETURN(auto s, CreateSignIn(ctx, email));
  std::string address_id;
  for (const auto& [strategy, id] : s.factors) {
    if (strategy == "email_code") {
      address_id = id;
      break;
    }
  }
  if (address_id.empty()) {
    return Unexpected(base::Errorf("clerkauth: email_code not available for {}", email));
  }
  const Form form = {{"strategy", "email_code"}, {"email_address_id", address_id}};
  VL_RETURN_IF_ERROR(
      Fapi(ctx, "POST", "/v1/client/sign_ins/" + Segment(s.id) + "/prepare_first_factor", &form));
  // Set only once the prepare step succeeded; VerifyEmailCode needs it. After a failure an earlier
  // pending id stays in place.
  pending_sign_in_id_ = s.id;
  return {};
}

Status Store::VerifyEmailCode(const base::Context& ctx, std::string_view code) {
  std::lock_guard<std::mutex> lock(op_mu_);
  const base::Cleanup save_rotated([this]() NO_THREAD_SAFETY_ANALYSIS { SaveRotatedToken(); });
  if (pending_sign_in_id_.empty()) {
    return Unexpected(Error("clerkauth: no email-code sign-in in progress"));
  }
  const Form form = {{"strategy", "email_code"}, {"code", std::string(code)}};
  VL_ASSIGN_OR_RETURN(
      auto a,
      Fapi(ctx, "POST",
           "/v1/client/sign_ins/" + Segment(pending_sign_in_id_) + "/attempt_first_factor", &form));
  // Dropped only after the request succeeded, so a code that Clerk rejects with an error status
  // can be followed by another try for the same sign-in. From here on a failure needs a new
  // StartEmailCode.
  pending_sign_in_id_.clear();
  return CompleteFrom(ctx, a);
}

Result<std::string> Store::Token(const base::Context& ctx) {
  std::lock_guard<std::mutex> lock(op_mu_);
  const base::Cleanup save_rotated([this]() NO_THREAD_SAFETY_ANALYSIS { SaveRotatedToken(); });
  if (st_.SessionID.empty()) return Unexpected(Error("clerkauth: not signed in"));
  // A JWT is reused until kTokenReuse has passed since it was fetched; at exactly jwt_expiry_ a
  // new one is asked for.
  if (!cached_jwt_.empty() && clock_->Now() < jwt_expiry_) return cached_jwt_;
  VL_ASSIGN_OR_RETURN(
      auto a,
      Fapi(ctx, "POST", "/v1/client/sessions/" + Segment(st_.SessionID) + "/tokens", nullptr));
  // The JWT may sit inside "response" or directly at the top of the body; the latter is read when
  // "response" is empty.
  const std::string& text = a.response.empty() ? a.raw : a.response;
  auto v = Record(text);
  std::string jwt = v ? Text(*v, "jwt").value_or("") : "";
  if (jwt.empty()) return Unexpected(Error("clerkauth: no jwt in token response"));
  cached_jwt_ = jwt;
  jwt_expiry_ = clock_->Now() + kTokenReuse;
  return jwt;
}

Status Store::Refresh(const base::Context& ctx) {
  // A best-effort re-read, asked for on every state query: it does not wait
  // behind a sign-in that waits for Clerk.
  std::unique_lock<std::mutex> lock(op_mu_, std::try_to_lock);
  if (!lock.owns_lock()) return {};
  const base::Cleanup save_rotated([this]() NO_THREAD_SAFETY_ANALYSIS { SaveRotatedToken(); });
  if (st_.ClientToken.empty() || st_.SessionID.empty()) return {};
  const base::Time now = clock_->Now();
  // A zero time means no refresh yet since the start or the last Clear, so the first one is not
  // held back.
  if (!last_refresh_.IsZero() && now - last_refresh_ < kRefreshMinInterval) return {};
  if (auto st = SyncClient(ctx); !st) return st;
  // Set only after success, so a failed refresh may be repeated at once; set after SyncClient also
  // because its Clear resets the field.
  last_refresh_ = clock_->Now();
  return Save();
}

Status Store::SignOut(const base::Context& ctx) {
  std::lock_guard<std::mutex> lock(op_mu_);
  const base::Cleanup save_rotated([this]() NO_THREAD_SAFETY_ANALYSIS { SaveRotatedToken(); });
  // Signing out locally does not depend on the server: a failed removal is remembered, the state
  // is cleared and saved, and the error is returned last. A save error takes precedence over it.
  Status removal;
  if (!st_.SessionID.empty() && !st_.ClientToken.empty()) {
    auto a =
        Fapi(ctx, "POST", "/v1/client/sessions/" + Segment(st_.SessionID) + "/remove", nullptr);
    if (!a) removal = Unexpected(a.error());
  }
  Clear();
  if (auto st = Save(); !st) return st;
  return removal;
}

}  // namespace vellicor::clerkauth
