// runner.json holds one compact JSON array of identity objects, keys in the
// order "org_slug", "name", "token", "runner_id" (the last left out when
// empty), no trailing newline; an empty list is "[]". Mode 0600: the bearer
// tokens are stored in plain text and the owner-only file is their
// protection. The file is replaced whole through a temporary file, so a crash
// mid-write leaves the old or the new list, never a file that stops the
// daemon at its next start.
//
// Older builds wrote a single object {"name", "token", ...}: it is read as
// one identity without organisation and rewritten as an array at the next
// change. Readers match keys without regard to case, the last duplicate
// winning, as the files were always read.
#include "internal/runnerid/runnerid.h"

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <stop_token>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/text.h"

namespace vellicor::runnerid {
namespace {

using base::Error;
using base::Result;
using base::Status;
using base::Unexpected;
using base::json::Json;

constexpr mode_t kFileMode = 0600;
constexpr char kFileName[] = "runner.json";

// ---- decoding with the file's and the back end's rules ----

Error TypeError(std::string_view what, const Json& v, std::string_view want) {
  return base::Errorf("json: cannot read {} {} as {}", v.type_name(), what, want);
}

// A text member: absent or null reads as empty.
Result<std::string> TextMember(const Json& obj, std::string_view key) {
  // Absent and null count as empty, but a member of another type is an error: {"name": null} gives
  // "", while {"name": 5} fails the whole decode it is part of.
  const Json* v = base::json::Find(obj, key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string())
    return Unexpected(TypeError(fmt::format("member {}", base::Quote(key)), *v, "text"));
  return v->get<std::string>();
}

// Absent or null reads as 0. A number written with a fraction is refused, not rounded.
Result<int64_t> IntMember(const Json& obj, std::string_view key) {
  const Json* v = base::json::Find(obj, key);
  if (v == nullptr || v->is_null()) return int64_t{0};
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<int64_t>();
  // An unsigned value is compared with the int64 maximum before the cast: 9223372036854775807
  // passes, 9223372036854775808 is refused instead of wrapping round to a negative size.
  if (v->is_number_unsigned() &&
      v->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return static_cast<int64_t>(v->get<uint64_t>());
  }
  return Unexpected(TypeError(fmt::format("member {}", base::Quote(key)), *v, "a 64-bit integer"));
}

Result<Identity> DecodeIdentity(const Json& v) {
  Identity id;
  // A null element is no error: it becomes an identity with all texts empty.
  if (v.is_null()) return id;
  if (!v.is_object()) return Unexpected(TypeError("value", v, "an identity object"));
  auto slug = TextMember(v, "org_slug");
  auto name = TextMember(v, "name");
  auto token = TextMember(v, "token");
  auto runner = TextMember(v, "runner_id");
  // All four members are read before any is checked, so the error reported is the first in this
  // order. The moves below dereference the results and rely on this loop having returned on
  // failure.
  for (auto* r : {&slug, &name, &token, &runner}) {
    if (!*r) return Unexpected(r->error());
  }
  id.org_slug = std::move(*slug);
  id.name = std::move(*name);
  id.token = std::move(*token);
  id.runner_id = std::move(*runner);
  return id;
}

// One bad element fails the whole list, so no identity is dropped unnoticed. NewStore takes a
// failure here as the sign to try the legacy form.
Result<std::vector<Identity>> DecodeIdentityList(std::string_view text) {
  VL_ASSIGN_OR_RETURN(auto v, base::json::Parse(text));
  std::vector<Identity> ids;
  if (v.is_null()) return ids;
  if (!v.is_array()) return Unexpected(TypeError("value", v, "a list of identities"));
  for (const Json& item : v) {
    VL_ASSIGN_OR_RETURN(auto id, DecodeIdentity(item));
    ids.push_back(std::move(id));
  }
  return ids;
}

// The legacy form: one object, of which only name and token count.
Result<std::vector<Identity>> DecodeLegacy(std::string_view text) {
  VL_ASSIGN_OR_RETURN(auto v, base::json::Parse(text));
  std::vector<Identity> ids;
  if (v.is_null()) return ids;
  if (!v.is_object()) return Unexpected(TypeError("value", v, "an identity object"));
  VL_ASSIGN_OR_RETURN(auto name, TextMember(v, "name"));
  VL_ASSIGN_OR_RETURN(auto token, TextMember(v, "token"));
  // An object without a name, such as {}, gives an empty list instead of an unusable identity. The
  // empty slug stored here is what a lookup for "" finds later.
  if (!name.empty()) ids.push_back(Identity{"", std::move(name), std::move(token), ""});
  return ids;
}

// Writes the members that DecodeIdentity reads and no others, so an unknown member found in the
// file is gone after the next rewrite. A runner_id left out reads back as empty, so those four
// survive the round trip.
std::string EncodeIdentities(const std::vector<Identity>& ids) {
  base::json::Writer w;
  w.BeginArray();
  for (const Identity& id : ids) {
    w.BeginObject();
    w.Key("org_slug").String(id.org_slug);
    w.Key("name").String(id.name);
    w.Key("token").String(id.token);
    if (!id.runner_id.empty()) w.Key("runner_id").String(id.runner_id);
    w.EndObject();
  }
  w.EndArray();
  return w.Take();
}

Result<TypedAction> DecodeTypedAction(std::string_view body) {
  // Only the envelope is read here: the payload is handed on byte for byte,
  // cut from the text, and judged by the dispatcher. A payload the parser
  // would refuse (a number beyond a double, 1e400) must not fail the claim,
  // or the action would never be answered.
  VL_ASSIGN_OR_RETURN(auto first, base::json::FirstValue(body));
  TypedAction a;
  // A null body succeeds with an empty action; ClaimNextTypedActionWait returns it as an action
  // present, unlike the nullopt it gives for status 204.
  if (first == "null") return a;
  // front() needs a non-empty text, so FirstValue must not succeed with an empty one.
  if (first.front() != '{') {
    // A value that is not an object is parsed only so that the error can name its type; if the
    // parse itself fails, that error is returned instead.
    VL_ASSIGN_OR_RETURN(auto v, base::json::Parse(first));
    return Unexpected(TypeError("value", v, "a typed action"));
  }
  VL_ASSIGN_OR_RETURN(auto members, base::json::ScanObject(first));
  // The envelope is a small object rebuilt from the known members alone and then parsed normally.
  // From {"id":"a1","payload":{"n":1e400},"x":2} it becomes {"id":"a1"}, while payload keeps the
  // text {"n":1e400}, which the parser never sees.
  std::string envelope = "{";
  for (const auto& m : members) {
    // A repeated payload overwrites the earlier one, so the last wins here as it does for the
    // other members.
    if (base::EqualFold(m.key, "payload")) {
      a.payload = std::string(m.raw);
      continue;
    }
    // Unknown members are left out of the envelope, so a value in them that the parser would
    // refuse cannot fail the claim either.
    if (!base::EqualFold(m.key, "id") && !base::EqualFold(m.key, "correlation_id") &&
        !base::EqualFold(m.key, "action_type")) {
      continue;
    }
    // The text starts as "{", so a size above 1 means that a member is already in it and a comma
    // is due.
    if (envelope.size() > 1) envelope += ',';
    // The key goes in as it was spelled, with duplicates kept, so that Find settles case and
    // repetition in the same way as for every other object.
    base::json::AppendQuoted(envelope, m.key);
    envelope += ':';
    envelope += m.raw;
  }
  envelope += '}';
  VL_ASSIGN_OR_RETURN(auto v, base::json::Parse(envelope));
  auto id = TextMember(v, "id");
  auto correlation = TextMember(v, "correlation_id");
  auto type = TextMember(v, "action_type");
  for (auto* r : {&id, &correlation, &type}) {
    if (!*r) return Unexpected(r->error());
  }
  a.id = std::move(*id);
  a.correlation_id = std::move(*correlation);
  a.action_type = std::move(*type);
  return a;
}

// Decoding is all or nothing: a known member of the wrong type in any message or attachment fails
// the whole inbox, and messages already decoded are thrown away. A missing list is an empty inbox.
Result<std::vector<InboxMessage>> DecodeInbox(std::string_view body) {
  VL_ASSIGN_OR_RETURN(auto v, base::json::ParseFirst(body));
  std::vector<InboxMessage> out;
  if (v.is_null()) return out;
  if (!v.is_object()) return Unexpected(TypeError("value", v, "an inbox"));
  const Json* list = base::json::Find(v, "messages");
  if (list == nullptr || list->is_null()) return out;
  if (!list->is_array()) return Unexpected(TypeError("member \"messages\"", *list, "a list"));
  for (const Json& item : *list) {
    InboxMessage m;
    // A null entry stays in the list as an empty message, so the result has as many entries as the
    // answer.
    if (item.is_null()) {
      out.push_back(std::move(m));
      continue;
    }
    if (!item.is_object()) return Unexpected(TypeError("message", item, "an object"));
    // The table holds pointers into m, so it is built anew for each message and must not be used
    // after m is moved into the list.
    const std::pair<const char*, std::string*> texts[] = {{"id", &m.id},
                                                          {"from_address", &m.from},
                                                          {"to_address", &m.to},
                                                          {"subject", &m.subject},
                                                          {"text_body", &m.text},
                                                          {"html_body", &m.html},
                                                          {"received_at", &m.received_at}};
    for (const auto& [key, dest] : texts) {
      VL_ASSIGN_OR_RETURN(auto t, TextMember(item, key));
      *dest = std::move(t);
    }
    const Json* atts = base::json::Find(item, "attachments");
    if (atts != nullptr && !atts->is_null()) {
      if (!atts->is_array()) {
        return Unexpected(TypeError("member \"attachments\"", *atts, "a list"));
      }
      for (const Json& a : *atts) {
        // As with messages, a null entry is kept, as an attachment with empty texts and size 0.
        InboxAttachment att;
        if (!a.is_null()) {
          if (!a.is_object()) return Unexpected(TypeError("attachment", a, "an object"));
          VL_ASSIGN_OR_RETURN(auto filename, TextMember(a, "filename"));
          VL_ASSIGN_OR_RETURN(auto type, TextMember(a, "content_type"));
          VL_ASSIGN_OR_RETURN(auto size, IntMember(a, "size"));
          att = InboxAttachment{std::move(filename), std::move(type), size};
        }
        m.attachments.push_back(std::move(att));
      }
    }
    out.push_back(std::move(m));
  }
  return out;
}

Result<std::map<std::string, std::string>> DecodeSecrets(std::string_view body) {
  VL_ASSIGN_OR_RETURN(auto v, base::json::ParseFirst(body));
  std::map<std::string, std::string> out;
  if (v.is_null()) return out;
  if (!v.is_object()) return Unexpected(TypeError("value", v, "an object of secrets"));
  // Names are taken exactly; a repeated name keeps its last value.
  for (const auto& [name, value] : v.items()) {
    // A null secret stays in the map with an empty value, so a caller can tell it from a name that
    // was not sent.
    if (value.is_null()) {
      out[name] = "";
    } else if (value.is_string()) {
      out[name] = value.get<std::string>();
    } else {
      // The error names the secret and the type found, not the value, because this text ends up in
      // the caller's error message.
      return Unexpected(TypeError(fmt::format("secret {}", base::Quote(name)), value, "text"));
    }
  }
  return out;
}

// There are three outcomes: an error for a malformed answer, nullopt when the answer is null or
// business_day is absent or null, and otherwise the boolean. Callers must not read nullopt as
// false.
Result<std::optional<bool>> DecodeBusinessDay(std::string_view body) {
  VL_ASSIGN_OR_RETURN(auto v, base::json::Parse(body));
  if (v.is_null()) return std::optional<bool>();
  if (!v.is_object()) return Unexpected(TypeError("value", v, "an object"));
  const Json* day = base::json::Find(v, "business_day");
  if (day == nullptr || day->is_null()) return std::optional<bool>();
  if (!day->is_boolean())
    return Unexpected(TypeError("member \"business_day\"", *day, "a boolean"));
  return std::optional<bool>(day->get<bool>());
}

// A refused notification's detail: the "detail" text of a JSON object, else
// the whole body.
std::string NotifyDetail(const std::string& body) {
  auto v = base::json::Parse(body);
  if (v && v->is_object()) {
    const Json* d = base::json::Find(*v, "detail");
    // An empty detail says nothing, so it falls back to the body: {"detail":"too large"} gives
    // "too large", while {"detail":""} and a plain text page come back whole.
    if (d != nullptr && d->is_string() && !d->get<std::string>().empty()) {
      return d->get<std::string>();
    }
  }
  return body;
}

// Bodies quoted in error texts end up in logs; a back end that answers with
// a huge page must not flood them.
std::string_view Quoted(const std::string& body) {
  // The result is a view into body, so it must be used while the response is still alive; the
  // callers format it into their message at once.
  return base::TruncateUTF8(body, kMaxQuotedBody);
}

// A transport failure of a call: the client's refusal to build the request
// comes back unwrapped, anything else under the call's prefix.
Error CallFailure(const Error& e, std::string_view prefix) {
  if (httpclient::KindOf(e) == httpclient::ErrorKind::kInvalidRequest) return e;
  return e.Wrap(prefix);
}

// The status travels as a StatusError payload beside the text, so that a caller can act on the
// number without parsing the message.
Error WrongStatus(std::string message, int status) {
  return Error::WithPayload(std::move(message), StatusError{status});
}

// The text of a parse error fit for a log: the JSON parser quotes the token
// it stopped at, which may be a secret or megabytes long, so that part goes
// and the rest is cut.
std::string ParseErrorText(const Error& e) {
  std::string_view text = e.message();
  std::string_view position;  // " (at byte N)", kept
  // Everything from the marker on is dropped except the position: "bad value; last read: 'abc' (at
  // byte 12)" becomes "bad value (at byte 12)". A text without the marker is only cut to length.
  if (const size_t at = text.find("; last read:"); at != std::string_view::npos) {
    // The search runs from the end because the quoted token may itself contain " (at byte "; the
    // last one is the parser's own. The check against at makes sure that the position follows the
    // marker.
    if (const size_t pos = text.rfind(" (at byte "); pos != std::string_view::npos && pos > at) {
      position = text.substr(pos);
    }
    text = text.substr(0, at);
  }
  // The position is appended after the cut, so it survives even when the text before it is
  // shortened.
  return std::string(base::TruncateUTF8(text, kMaxQuotedBody)) + std::string(position);
}

// The decode error of an answer; one cut at the read cap says so.
Error DecodeFailure(const Error& e, std::string_view prefix, const httpclient::Response& resp,
                    size_t cap) {
  // A capped answer usually fails to parse just because its end is missing. Naming the cap keeps
  // the reader from looking for a syntax error that the back end never sent.
  if (resp.truncated) {
    return e.WrapAs(fmt::format("{}: answer exceeds {} bytes: {}", prefix, cap, ParseErrorText(e)));
  }
  return e.WrapAs(fmt::format("{}: {}", prefix, ParseErrorText(e)));
}

Error NotRegistered(std::string_view slug) {
  return ErrNotRegistered.WrapAs(
      fmt::format("runnerid: not registered for org {}", base::Quote(slug)));
}

}  // namespace

// ---- the store ----

Result<std::unique_ptr<Store>> NewStore(const std::string& dir) {
  const std::string path = base::JoinPath(dir, kFileName);
  auto text = base::ReadFile(path);
  if (!text) {
    // A missing file is the normal state of a machine not yet paired. Any other read error is
    // returned: starting with an empty list would let the next Set replace a file whose identities
    // were never loaded.
    if (base::IsNotExist(text.error())) return std::unique_ptr<Store>(new Store(path, {}));
    return Unexpected(text.error());
  }
  if (text->empty()) return std::unique_ptr<Store>(new Store(path, {}));
  // The array form is tried first, and the legacy form only when that fails. A text that fits
  // neither is therefore reported with the legacy decoder's error.
  if (auto ids = DecodeIdentityList(*text)) {
    return std::unique_ptr<Store>(new Store(path, std::move(*ids)));
  }
  auto legacy = DecodeLegacy(*text);
  if (!legacy) {
    return Unexpected(legacy.error().WrapAs(
        fmt::format("runnerid: parse {}: {}", path, ParseErrorText(legacy.error()))));
  }
  return std::unique_ptr<Store>(new Store(path, std::move(*legacy)));
}

Store::Store(std::string path, std::vector<Identity> ids)
    : client_(&httpclient::DefaultClient()),
      path_(std::move(path)),
      ids_(std::move(ids)),
      base_url_(kBackendURL) {}

Store::~Store() = default;

// Slugs are compared exactly, case included. The identity is returned as a copy, so it stays valid
// after the lock is dropped and does not follow later changes.
std::optional<Identity> Store::Get(std::string_view org_slug) const {
  std::shared_lock lock(mu_);
  for (const Identity& id : ids_) {
    if (id.org_slug == org_slug) return id;
  }
  return std::nullopt;
}

// Returns a snapshot. Status, HeartbeatPass and AnnounceShutdown loop over it without holding mu_,
// so slow network calls do not block Set or Remove.
std::vector<Identity> Store::List() const {
  std::shared_lock lock(mu_);
  return ids_;
}

// The caller must hold mu_ exclusively, as Set, Remove and LearnRunnerID do. It takes no lock
// itself, because locking mu_ again on the same thread would deadlock.
Status Store::WriteLocked() {
  if (auto st = base::WriteFileAtomic(path_, EncodeIdentities(ids_), kFileMode); !st) {
    return Unexpected(st.error().Wrap(fmt::format("runnerid: write {}", path_)));
  }
  return {};
}

Status Store::Set(const Identity& id) {
  std::unique_lock lock(mu_);
  // There is one identity per slug: an existing one is replaced where it stands and a new one goes
  // to the end. The place matters, because Lookup may fall back to the first entry.
  auto it = std::find_if(ids_.begin(), ids_.end(),
                         [&](const Identity& x) { return x.org_slug == id.org_slug; });
  if (it != ids_.end()) {
    *it = id;
  } else {
    ids_.push_back(id);
  }
  // Written under the lock so that the file always holds the latest list
  // and two writers never interleave.
  return WriteLocked();
}

Result<bool> Store::Remove(std::string_view org_slug) {
  std::unique_lock lock(mu_);
  const size_t dropped =
      std::erase_if(ids_, [&](const Identity& x) { return x.org_slug == org_slug; });
  // False means that no identity matched; the file is then not written.
  if (dropped == 0) return false;
  VL_RETURN_IF_ERROR(WriteLocked());
  return true;
}

std::vector<OrgStatus> Store::Status() const {
  // List takes and drops mu_ before hb_mu_ is taken: the two locks are never
  // held together.
  const std::vector<Identity> ids = List();
  std::lock_guard lock(hb_mu_);
  std::vector<OrgStatus> out;
  out.reserve(ids.size());
  for (const Identity& id : ids) {
    OrgStatus s;
    // The list decides what is reported: an organisation without a heartbeat so far appears with
    // default values, and a record left in hb_ for a removed organisation is not shown.
    if (auto it = hb_.find(id.org_slug); it != hb_.end()) {
      // Only the HeartbeatResult base of s is assigned here; slug and name come from the identity
      // below.
      static_cast<HeartbeatResult&>(s) = it->second;
    }
    s.org_slug = id.org_slug;
    s.name = id.name;
    out.push_back(std::move(s));
  }
  return out;
}

void Store::RecordHeartbeat(std::string_view org_slug, const std::optional<Error>& error,
                            base::Time now) {
  std::lock_guard lock(hb_mu_);
  // The lookup goes by the view, and a string key is built only for an organisation seen for the
  // first time.
  auto it = hb_.find(org_slug);
  if (it == hb_.end()) it = hb_.emplace(std::string(org_slug), HeartbeatResult{}).first;
  HeartbeatResult& r = it->second;
  r.tried = now;
  // A failure leaves last_ok alone, so the last success stays visible. After a success at 10:00
  // and a failure at 10:01, tried is 10:01, ok is false and last_ok is still 10:00.
  if (error) {
    r.ok = false;
    r.err = error->message();
  } else {
    r.ok = true;
    r.last_ok = now;
    r.err.clear();
  }
}

// Takes effect for calls that look up their target afterwards; a call already under way keeps the
// URL it copied.
void Store::SetBackendURL(std::string url) {
  std::unique_lock lock(mu_);
  base_url_ = std::move(url);
}

std::optional<Store::Target> Store::Lookup(std::string_view org_slug,
                                           bool fall_back_to_first) const {
  // Identity and base URL are copied under one lock, so they belong together, and the request then
  // runs without holding mu_.
  std::shared_lock lock(mu_);
  for (const Identity& id : ids_) {
    if (id.org_slug == org_slug) return Target{id, base_url_};
  }
  // An exact match goes first. With identities for "a" and "b", a lookup for "c" gives "a" when
  // the fallback is asked for, and nothing otherwise.
  if (fall_back_to_first && !ids_.empty()) return Target{ids_.front(), base_url_};
  return std::nullopt;
}

std::string Store::BaseURL() const {
  std::shared_lock lock(mu_);
  return base_url_;
}

Result<httpclient::Response> Store::Send(const base::Context& ctx, const Target& target,
                                         std::string_view method, std::string_view path,
                                         std::optional<std::string> body, size_t max_bytes,
                                         bool discard_body) const {
  // The runner's name is escaped here but path is not: it must start with a slash, and the caller
  // must already have escaped any id or query value in it.
  return SendTo(
      ctx, method,
      target.base_url + "/runners/" + EscapePathSegment(target.id.name) + std::string(path),
      target.id.token, std::move(body), max_bytes, discard_body);
}

Result<httpclient::Response> Store::SendTo(const base::Context& ctx, std::string_view method,
                                           std::string url, std::optional<std::string> bearer,
                                           std::optional<std::string> body, size_t max_bytes,
                                           bool discard_body) const {
  httpclient::Request req;
  req.method = std::string(method);
  req.url = std::move(url);
  // Pairing calls pass no bearer, since the machine has no token yet; an absent one leaves the
  // header out.
  if (bearer) req.headers.Add("Authorization", "Bearer " + *bearer);
  // The test must come before the move in the next statement. A request without a body also goes
  // without a Content-Type.
  if (body) req.headers.Add("Content-Type", "application/json");
  req.body = std::move(body);
  // No time-out of its own: the caller's context decides. No redirect: a
  // bearer token must never be sent to another host.
  req.policy.timeout = std::nullopt;
  req.policy.max_redirects = 0;
  // An answer longer than this is marked as truncated in the response, which DecodeFailure looks
  // at when the decode fails.
  req.policy.max_body_bytes = max_bytes;
  // Set by callers that look only at the status; resp->body is then not to be relied on.
  req.policy.discard_body = discard_body;
  return client_->Do(ctx, req);
}

// ---- runner calls ----

Status Store::PublishHealth(const base::Context& ctx, std::string_view org_slug,
                            std::string_view body) {
  const auto target = Lookup(org_slug);
  // An organisation without an identity is no failure here: the report is dropped and no request
  // is made. SendNotify and SubmitTypedActionResult return an error instead.
  if (!target) return {};
  auto resp = Send(ctx, *target, "POST", "/health", std::string(body), kMaxAnswerBytes, true);
  if (!resp) return Unexpected(CallFailure(resp.error(), "runnerid: publish health"));
  // Only 200 counts as success; even another 2xx status is returned as an error.
  if (resp->status != 200) {
    return Unexpected(
        WrongStatus(fmt::format("runnerid: publish health: HTTP {}", resp->status), resp->status));
  }
  return {};
}

Status Store::PublishJobs(const base::Context& ctx, std::string_view org_slug,
                          std::string_view body) {
  const auto target = Lookup(org_slug);
  if (!target) return {};
  auto resp = Send(ctx, *target, "POST", "/jobs", std::string(body), kMaxAnswerBytes, true);
  if (!resp) return Unexpected(CallFailure(resp.error(), "runnerid: publish jobs"));
  if (resp->status != 200) {
    return Unexpected(
        WrongStatus(fmt::format("runnerid: publish jobs: HTTP {}", resp->status), resp->status));
  }
  return {};
}

Status Store::SendNotify(const base::Context& ctx, std::string_view org_slug,
                         const NotifyRequest& req) {
  const auto target = Lookup(org_slug);
  if (!target) return Unexpected(NotRegistered(org_slug));
  base::json::Writer w;
  w.BeginObject();
  w.Key("subject").String(req.subject);
  w.Key("html").String(req.html);
  // Empty optional members are left out instead of being sent as "".
  if (!req.text.empty()) w.Key("text").String(req.text);
  if (!req.to.empty()) w.Key("to").String(req.to);
  // The text goes into the body unquoted, so the caller must supply one complete JSON value;
  // anything else would break the whole document.
  if (!req.attachments_json.empty()) w.Key("attachments").Raw(req.attachments_json);
  w.EndObject();
  auto resp = Send(ctx, *target, "POST", "/notify", w.Take(), kMaxAnswerBytes, false);
  if (!resp) return Unexpected(CallFailure(resp.error(), "runnerid: send notify"));
  if (resp->status == 200) return {};
  // The detail stays whole: the caller passes it on to the user.
  NotifyError refused{resp->status, NotifyDetail(resp->body)};
  // The text is formatted before refused is moved into the payload below; the other way round it
  // would read a moved-from detail.
  std::string text = fmt::format("HTTP {}: {}", refused.status_code, refused.detail);
  return Unexpected(Error::WithPayload(std::move(text), std::move(refused)));
}

Result<std::map<std::string, std::string>> Store::FetchSecrets(const base::Context& ctx,
                                                               std::string_view org_slug) {
  const auto target = Lookup(org_slug);
  // Without an identity the result is an empty map, the same as for an organisation that has no
  // secrets.
  if (!target) return std::map<std::string, std::string>();
  auto resp = Send(ctx, *target, "GET", "/secrets", std::nullopt, kMaxAnswerBytes, false);
  if (!resp) return Unexpected(CallFailure(resp.error(), "runnerid: fetch secrets"));
  if (resp->status != 200) {
    return Unexpected(WrongStatus(
        fmt::format("runnerid: fetch secrets: HTTP {}: {}", resp->status, Quoted(resp->body)),
        resp->status));
  }
  auto secrets = DecodeSecrets(resp->body);
  if (!secrets) {
    return Unexpected(
        DecodeFailure(secrets.error(), "runnerid: decode secrets", *resp, kMaxAnswerBytes));
  }
  return secrets;
}

Result<std::optional<TypedAction>> Store::ClaimNextTypedActionWait(const base::Context& ctx,
                                                                   std::string_view org_slug,
                                                                   base::Duration wait) {
  const auto target = Lookup(org_slug);
  if (!target) return std::optional<TypedAction>();
  std::string path = "/actions/next";
  // The cast cuts towards zero: 2500 ms asks for wait=2, while 900 ms, zero or a negative wait
  // sends no parameter. Since the request has no time-out of its own, the deadline of ctx has to
  // leave room for the wait.
  const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
  if (seconds >= 1) path += fmt::format("?wait={}", seconds);
  auto resp = Send(ctx, *target, "GET", path, std::nullopt, kMaxAnswerBytes, false);
  if (!resp) return Unexpected(CallFailure(resp.error(), "runnerid: claim next action"));
  // 204 says that no action is waiting, which is an ordinary answer and not an error.
  if (resp->status == 204) return std::optional<TypedAction>();
  if (resp->status != 200) {
    return Unexpected(WrongStatus(
        fmt::format("runnerid: claim next action: HTTP {}: {}", resp->status, Quoted(resp->body)),
        resp->status));
  }
  auto action = DecodeTypedAction(resp->body);
  if (!action) {
    return Unexpected(
        DecodeFailure(action.error(), "runnerid: decode typed action", *resp, kMaxAnswerBytes));
  }
  return std::optional<TypedAction>(std::move(*action));
}

// Tells whether an id stays a single path segment however often it is unescaped on its way.
// "%252e%252e" passes the first check, decodes to "%2e%2e", then to "..", and is refused in the
// third round; "a1" decodes to itself and is accepted at once.
bool SafePathSegment(std::string_view id) {
  std::string text(id);
  // Each round undoes one layer of escapes; a text that no longer decodes
  // (or no longer changes) is what a server could make of it at most.
  for (int round = 0; round < 8; ++round) {
    if (text.empty() || text == "." || text == "..") return false;
    // The length is given because the set ends in a NUL character: built from the bare literal,
    // the view would stop before it and the NUL would not be looked for.
    if (text.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) return false;
    auto decoded = base::PercentDecode(text, false);
    if (!decoded || *decoded == text) return true;
    text = std::move(*decoded);
  }
  // A text that still changes after eight rounds is refused, which also bounds the work for a
  // deeply nested id.
  return false;
}

Status Store::SubmitTypedActionResult(const base::Context& ctx, std::string_view org_slug,
                                      std::string_view action_id, const TypedActionResult& result) {
  // Checked before the lookup, so a bad id is reported as such even for an organisation that is
  // not registered. The id becomes part of the URL, where a value like ".." could lead a server to
  // another path.
  if (!SafePathSegment(action_id)) {
    return Unexpected(
        base::Errorf("runnerid: action id {} is not a safe path segment", base::Quote(action_id)));
  }
  const auto target = Lookup(org_slug);
  if (!target) return Unexpected(NotRegistered(org_slug));
  for (const auto& [key, raw] :
       {std::pair<const char*, const std::string&>{"result", result.result},
        {"error", result.error}}) {
    // Both members are raw JSON that is copied into the body below, so one malformed text would
    // spoil the whole document. Empty means absent and is left out.
    if (!raw.empty() && !base::json::Valid(raw)) {
      return Unexpected(base::Errorf(
          "runnerid: encode typed action result: member {} is not valid JSON", base::Quote(key)));
    }
  }
  base::json::Writer w;
  w.BeginObject();
  w.Key("status").String(result.status);
  if (!result.result.empty()) w.Key("result").Raw(result.result);
  if (!result.error.empty()) w.Key("error").Raw(result.error);
  w.EndObject();
  const std::string path = "/actions/" + EscapePathSegment(action_id) + "/result";
  auto resp = Send(ctx, *target, "POST", path, w.Take(), kMaxAnswerBytes, true);
  if (!resp) return Unexpected(CallFailure(resp.error(), "runnerid: submit typed action result"));
  if (resp->status != 200) {
    return Unexpected(WrongStatus(
        fmt::format("runnerid: submit typed action result: HTTP {}", resp->status), resp->status));
  }
  return {};
}

Result<std::vector<InboxMessage>> Store::FetchInbox(const base::Context& ctx,
                                                    std::string_view org_slug,
                                                    std::string_view since) {
  const auto target = Lookup(org_slug);
  if (!target) return std::vector<InboxMessage>();
  std::string path = "/inbox";
  // An empty since asks without the parameter; otherwise the value is only escaped, and its format
  // is left to the back end.
  if (!since.empty()) path += "?since=" + EscapeQueryValue(since);
  auto resp = Send(ctx, *target, "GET", path, std::nullopt, kMaxAnswerBytes, false);
  if (!resp) return Unexpected(CallFailure(resp.error(), "runnerid: fetch inbox"));
  if (resp->status != 200) {
    return Unexpected(WrongStatus(
        fmt::format("runnerid: fetch inbox: HTTP {}: {}", resp->status, Quoted(resp->body)),
        resp->status));
  }
  auto messages = DecodeInbox(resp->body);
  if (!messages) {
    return Unexpected(
        DecodeFailure(messages.error(), "runnerid: decode inbox", *resp, kMaxAnswerBytes));
  }
  return messages;
}

Result<std::optional<bool>> Store::BusinessDay(const base::Context& ctx,
                                               std::string_view preferred_org_slug,
                                               std::string_view calendar, std::string_view date) {
  // The slug is only a preference: any identity will do to authorise the question, so the call
  // fails as not registered only when the store holds none at all.
  const auto target = Lookup(preferred_org_slug, /*fall_back_to_first=*/true);
  if (!target) {
    return Unexpected(ErrNotRegistered.WrapAs(
        "runnerid: business day: this machine is not registered with Vellicor"));
  }
  const std::string path = "/borvex/business_day?calendar=" + EscapeQueryValue(calendar) +
                           "&date=" + EscapeQueryValue(date);
  auto resp = Send(ctx, *target, "GET", path, std::nullopt, kMaxBusinessDayBytes, false);
  if (!resp) return Unexpected(CallFailure(resp.error(), "runnerid: business day"));
  if (resp->status != 200) {
    // The body is quoted without the cut made elsewhere, because the read cap of this call already
    // bounds it.
    return Unexpected(WrongStatus(fmt::format("runnerid: business day: HTTP {}: {}", resp->status,
                                              base::TrimSpace(resp->body)),
                                  resp->status));
  }
  auto day = DecodeBusinessDay(resp->body);
  if (!day) {
    return Unexpected(
        DecodeFailure(day.error(), "runnerid: business day", *resp, kMaxBusinessDayBytes));
  }
  return day;
}

// ---- pairing ----

namespace {

// A pairing answer decoded leniently: other members ignored, missing ones
// empty.
Status DecodeTexts(std::string_view body,
                   std::initializer_list<std::pair<const char*, std::string*>> fields) {
  VL_ASSIGN_OR_RETURN(auto v, base::json::ParseFirst(body));
  // Success does not mean that the fields are filled: a null answer or a missing member leaves or
  // makes them empty, so callers that need a value must test for it.
  if (v.is_null()) return {};
  if (!v.is_object()) return Unexpected(TypeError("value", v, "an object"));
  // Fields are filled in order, so those before a wrong one are already set when the error
  // returns. Callers must not use them after a failure.
  for (const auto& [key, dest] : fields) {
    VL_ASSIGN_OR_RETURN(auto t, TextMember(v, key));
    *dest = std::move(t);
  }
  return {};
}

std::string OneMember(std::string_view key, std::string_view value) {
  base::json::Writer w;
  w.BeginObject().Key(key).String(value).EndObject();
  return w.Take();
}

}  // namespace

// First step of pairing: the id and secret returned here are what CompletePairing is to be called
// with. Nothing is stored yet.
Result<PairingSession> Store::StartPairing(const base::Context& ctx,
                                           std::string_view machine_name) {
  auto resp = SendTo(ctx, "POST", BaseURL() + "/runner-pairing/sessions", std::nullopt,
                     OneMember("machine_name", machine_name), kMaxAnswerBytes, false);
  if (!resp) return Unexpected(CallFailure(resp.error(), "start pairing"));
  // A new session is answered with 201; 200 would count as a failure here, unlike in the other
  // calls.
  if (resp->status != 201) {
    return Unexpected(
        WrongStatus(fmt::format("start pairing: HTTP {}", resp->status), resp->status));
  }
  PairingSession s;
  if (auto st = DecodeTexts(resp->body, {{"id", &s.id},
                                         {"machine_name", &s.machine_name},
                                         {"secret", &s.secret},
                                         {"pairing_url", &s.pairing_url},
                                         {"expires_at", &s.expires_at}});
      !st) {
    return Unexpected(DecodeFailure(st.error(), "start pairing", *resp, kMaxAnswerBytes));
  }
  return s;
}

Result<PairingResult> Store::CompletePairing(const base::Context& ctx, std::string_view session_id,
                                             std::string_view secret) {
  const std::string url =
      BaseURL() + "/runner-pairing/sessions/" + EscapePathSegment(session_id) + "/result";
  auto resp =
      SendTo(ctx, "POST", url, std::nullopt, OneMember("secret", secret), kMaxAnswerBytes, false);
  if (!resp) return Unexpected(CallFailure(resp.error(), "complete pairing"));
  if (resp->status != 200) {
    return Unexpected(
        WrongStatus(fmt::format("complete pairing: HTTP {}", resp->status), resp->status));
  }
  PairingResult r;
  if (auto st = DecodeTexts(resp->body, {{"status", &r.status},
                                         {"org_slug", &r.org_slug},
                                         {"runner_id", &r.runner_id},
                                         {"name", &r.name},
                                         {"token", &r.token}});
      !st) {
    return Unexpected(DecodeFailure(st.error(), "complete pairing", *resp, kMaxAnswerBytes));
  }
  // With any other status the answer is returned as it is and nothing is stored, so the caller
  // must look at status before taking the machine as paired.
  if (r.status != kPairingClaimed) return r;
  // An empty slug would replace the legacy identity, and an empty name or
  // token makes an identity that no runner call can use.
  if (r.org_slug.empty() || r.name.empty() || r.token.empty()) {
    return Unexpected(base::Error("complete pairing: incomplete identity"));
  }
  // Set replaces an identity already held for this organisation, so pairing again renews its name
  // and token. Success is returned only after the file has been written.
  if (auto st = Set(Identity{r.org_slug, r.name, r.token, r.runner_id}); !st) {
    return Unexpected(st.error().Wrap("persist paired identity"));
  }
  return r;
}

// ---- heartbeats ----

void Store::SetDaemonVersion(std::string version) {
  std::unique_lock lock(mu_);
  daemon_version_ = std::move(version);
}

// The function is called from Heartbeat, on whatever thread runs it and without mu_ held, so it
// must do its own locking.
void Store::SetSourcesReport(std::function<std::optional<std::string>()> report) {
  std::unique_lock lock(mu_);
  sources_report_ = std::move(report);
}

// Called after the heartbeat's answer, when the list may have changed, so the entry is searched
// again instead of trusting sent. If the organisation was paired anew with another token
// meanwhile, the id is dropped and a later heartbeat can learn it.
void Store::LearnRunnerID(const Identity& sent, const std::string& runner_id) {
  std::unique_lock lock(mu_);
  auto it = std::find_if(ids_.begin(), ids_.end(),
                         [&](const Identity& x) { return x.org_slug == sent.org_slug; });
  // Writing back the identity as sent would bring back an organisation
  // removed meanwhile, or undo a new name or token stored meanwhile.
  if (it == ids_.end() || it->name != sent.name || it->token != sent.token ||
      it->runner_id == runner_id) {
    return;
  }
  it->runner_id = runner_id;
  if (auto st = WriteLocked(); !st) {
    // Only logged, since the heartbeat itself has succeeded and must not be recorded as failed.
    base::Logf("runnerid: persist learned runner_id ({}): {}", sent.org_slug, st.error());
  }
}

Status Store::Heartbeat(const base::Context& ctx, const Identity& id) {
  std::string version;
  std::function<std::optional<std::string>()> report;
  {
    // Both settings are copied under the lock and the report runs after it is dropped. A report
    // that called one of the store's setters would otherwise deadlock, and a slow one would hold
    // up writers.
    std::shared_lock lock(mu_);
    version = daemon_version_;
    report = sources_report_;
  }
  std::optional<std::string> sources;
  if (report) sources = report();
  // A malformed report is left out instead of spoiling the body, so the heartbeat still goes out.
  if (sources && !base::json::Valid(*sources)) sources.reset();
  std::optional<std::string> body;
  // With neither a version nor sources, body stays unset and the request is sent without one, not
  // with an empty object.
  if (!version.empty() || sources) {
    base::json::Writer w;
    w.BeginObject();
    if (!version.empty()) w.Key("version").String(version);
    if (sources) w.Key("sources").Raw(*sources);
    w.EndObject();
    body = w.Take();
  }
  // The identity is used as the caller passed it, not looked up again, so that LearnRunnerID can
  // compare what was sent with what is stored now.
  const Target target{id, BaseURL()};
  auto resp = Send(ctx, target, "POST", "/heartbeat", std::move(body), kMaxAnswerBytes, false);
  if (!resp) return Unexpected(CallFailure(resp.error(), "runnerid: heartbeat"));
  if (resp->status != 200) {
    return Unexpected(
        WrongStatus(fmt::format("runnerid: heartbeat: HTTP {}", resp->status), resp->status));
  }
  std::string runner_id;
  // An answer that does not decode is ignored, since status 200 already makes the heartbeat a
  // success. An id that is already known leads to no write, so the file is not rewritten at every
  // beat.
  if (DecodeTexts(resp->body, {{"runner_id", &runner_id}}) && !runner_id.empty() &&
      runner_id != id.runner_id) {
    LearnRunnerID(id, runner_id);
  }
  return {};
}

void Store::HeartbeatPass(const base::Context& ctx, const base::Clock& wall) {
  for (const Identity& id : List()) {
    // Each request gets its own time-out, so one that hangs cannot use up the time of the next.
    // They run one after the other, and a pass can last up to the sum of them.
    const base::Context hb_ctx = ctx.WithTimeout(kHeartbeatTimeout);
    auto st = Heartbeat(hb_ctx, id);
    hb_ctx.Cancel();
    // Taken after the answer, so the recorded time is the end of the attempt, not its start.
    const base::Time now = wall.Now();
    if (st) {
      RecordHeartbeat(id.org_slug, std::nullopt, now);
    } else {
      RecordHeartbeat(id.org_slug, st.error(), now);
      base::Logf("runnerid: heartbeat ({}): {}", id.org_slug, st.error());
    }
  }
}

// Runs until ctx is done, on the calling thread. ticks measures the interval and wall supplies the
// times recorded. The interval must be above zero, because it is used as a divisor below.
void Store::RunHeartbeatLoop(const base::Context& ctx, base::Duration interval, base::Clock& ticks,
                             const base::Clock& wall) {
  // mu and cv exist only because WaitUntil needs them: nothing notifies cv, so a wait ends when
  // the time is due or a stop is requested.
  std::mutex mu;
  std::condition_variable_any cv;
  std::stop_source stop;
  // Turns the end of ctx into a stop request, which wakes the wait. It is declared after stop and
  // so destroyed before it, as the callback refers to stop.
  base::DoneRegistration done = ctx.OnDone([&stop] { stop.request_stop(); });
  // Ticks fall at start + k * interval, as a ticker's do.
  const base::Time start = ticks.Now();
  int64_t tick = 1;
  // The first pass runs at once instead of one interval after the start.
  HeartbeatPass(ctx, wall);
  while (!ctx.Done()) {
    const base::Time now = ticks.Now();
    // With 60 s between ticks, suppose the pass begun at 60 s lasts until 200 s. Tick 2 was due at
    // 120, so a pass runs now and tick becomes 200 / 60 + 1 = 4, due at 240; the one at 180 is
    // dropped.
    const base::Time due = start + interval * tick;
    if (now < due) {
      std::unique_lock<std::mutex> lock(mu);
      ticks.WaitUntil(lock, cv, stop.get_token(), due, [] { return false; });
      if (ctx.Done()) return;
      // The wait may return early, so the time is read again; without this a pass could run before
      // its tick.
      if (ticks.Now() < due) continue;
      ++tick;
    } else {
      // The tick fell due during the pass: it is held and runs now; the
      // ones after it in that time are dropped.
      tick = (now - start) / interval + 1;
    }
    HeartbeatPass(ctx, wall);
  }
}

void Store::AnnounceShutdown(std::string_view reason, base::Duration timeout) {
  const std::vector<Identity> ids = List();
  // With nobody to tell, no context or thread is created.
  if (ids.empty()) return;
  // One deadline for all, tied to no caller.
  const base::Context ctx = base::Context::Background().WithTimeout(
      std::chrono::duration_cast<base::Context::Clock::duration>(timeout));
  const std::string body = OneMember("reason", reason);
  const std::string base_url = BaseURL();
  std::vector<std::jthread> tasks;
  tasks.reserve(ids.size());
  for (const Identity& id : ids) {
    // The notices go out in parallel because they share one deadline: one after the other, a
    // hanging request could leave no time for the rest. Context, body and URL are captured by
    // reference and must outlive the threads; the identity is copied.
    tasks.emplace_back([this, &ctx, &body, &base_url, id] {
      auto resp = Send(ctx, Target{id, base_url}, "POST", "/shutdown", body, kMaxAnswerBytes, true);
      // A failure is logged and nothing more, as no caller waits for it. A request that the client
      // refused to build is passed over in silence.
      if (!resp && httpclient::KindOf(resp.error()) != httpclient::ErrorKind::kInvalidRequest) {
        base::Logf("runnerid: announce shutdown ({}): {}", id.org_slug, resp.error());
      }
    });
  }
  // A jthread joins when destroyed, so this waits for each request to finish or reach the
  // deadline. It must come before Cancel, which would cut off those still running.
  tasks.clear();  // joins every notice
  ctx.Cancel();
}

}  // namespace vellicor::runnerid
