// The runner identity store: this machine's registrations with
// organisations of the cloud back end, one identity per organisation (slug,
// runner name, bearer token, runner id), kept in `runner.json` of the
// configuration folder, plus the outcome of the last heartbeat of each
// organisation (memory only).
//
// The same object is the client of every per-runner call to the back end.
// Each call takes the caller's Context, which alone sets its deadline; it
// looks up the organisation's identity, and sends one request through the
// shared HTTP client with the identity's bearer token. Runner calls follow no
// redirect, so a token never leaves the back end's host. The back end's URL
// is fixed in the source; only tests change it (SetBackendURL).
//
// Thread-safe. Two locks, never held together and never across a network
// call: one over the identities and the file, one over heartbeat results.
// Identities handed out are copies.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/thread_annotations.h"
#include "internal/base/time.h"
#include "internal/base/url.h"
#include "internal/httpclient/httpclient.h"

namespace vellicor::runnerid {

// The cloud back end's base URL: https, no trailing slash.
inline constexpr std::string_view kBackendURL = "https://api.vellicor.app";

// What a runner call reads of an answer at most; BusinessDay reads less.
inline constexpr size_t kMaxAnswerBytes = size_t{16} << 20;
inline constexpr size_t kMaxBusinessDayBytes = 64 << 10;
// Answer bodies quoted in error texts are cut to this size.
inline constexpr size_t kMaxQuotedBody = 4 << 10;

// A call made for an organisation that has no identity.
inline const base::Error ErrNotRegistered{"not registered"};

// One registration. JSON keys: "org_slug", "name", "token", "runner_id"
// (left out when empty).
struct Identity {
  std::string org_slug;  // empty only for the legacy single-identity file
  std::string name;      // runner name: a path segment of every runner call
  std::string token;     // bearer token of the runner calls
  std::string runner_id;

  friend bool operator==(const Identity&, const Identity&) = default;
};

// The last heartbeat of one organisation.
struct HeartbeatResult {
  base::Time tried;  // zero: never tried
  bool ok = false;
  base::Time last_ok;  // zero: never; kept by a failure
  std::string err;     // text of the last failure; empty after a success
};

struct OrgStatus : HeartbeatResult {
  std::string org_slug;
  std::string name;
};

// A notification e-mail. Serialised in this order; empty optional texts and
// an empty attachment list are left out.
struct NotifyRequest {
  std::string subject;
  std::string html;
  std::string text;  // optional
  std::string to;    // optional
  // The JSON list of attachments, sent as it stands: a relay passes large
  // lists on without holding a copy of every attachment. REQUIRES: valid
  // JSON.
  std::string attachments_json;  // optional
};

// The payload of the error of a notification the back end refused; the
// error's text is "HTTP <status>: <detail>".
struct NotifyError {
  int64_t status_code = 0;
  std::string detail;
};

// The payload of an error caused by an answer with a wrong status.
struct StatusError {
  int status_code = 0;
};

struct TypedAction {
  std::string id;
  std::string correlation_id;
  std::string action_type;
  std::string payload;  // raw JSON as received; empty when absent
};

// Whether an id may stand as one segment of a request path: not empty, and
// neither "." nor ".." nor holding a slash, a backslash or a NUL, also
// once percent-decoded (as often as it decodes). Servers that decode a
// segment before routing would otherwise take the others as directions.
bool SafePathSegment(std::string_view id);

struct TypedActionResult {
  std::string status;
  std::string result;  // raw JSON; left out when empty
  std::string error;   // raw JSON; left out when empty
};

struct InboxAttachment {
  std::string filename;
  std::string content_type;
  int64_t size = 0;
};

// An open pairing session, as the back end sent it.
struct PairingSession {
  std::string id;
  std::string machine_name;
  std::string secret;
  std::string pairing_url;
  std::string expires_at;  // passed on unparsed
};

// The result of a pairing session; "claimed" once a user claimed it.
struct PairingResult {
  std::string status;
  std::string org_slug;
  std::string runner_id;
  std::string name;
  std::string token;
};

inline constexpr char kPairingClaimed[] = "claimed";

// Heartbeats: the loop's period, and the deadline of each heartbeat (the
// loop's and the one-off heartbeat after a registration).
inline constexpr base::Duration kHeartbeatInterval = std::chrono::seconds(180);
inline constexpr base::Duration kHeartbeatTimeout = std::chrono::seconds(30);
// What the daemon gives every shutdown notice, all of them together.
inline constexpr base::Duration kShutdownNoticeTimeout = std::chrono::seconds(2);

struct InboxMessage {
  std::string id;
  std::string from;  // "from_address"
  std::string to;    // "to_address"
  std::string subject;
  std::string text;  // "text_body"
  std::string html;  // "html_body"
  std::vector<InboxAttachment> attachments;
  std::string received_at;  // as the back end wrote it
};

class Store;

// Loads `runner.json` from dir: a missing or empty file, or JSON null, gives
// an empty store; an array of identities is the content; a legacy single
// object stands for one identity without organisation. Anything else is the
// error "runnerid: parse <path>: ..."; a read error other than a missing
// file is returned as it is.
[[nodiscard]] base::Result<std::unique_ptr<Store>> NewStore(const std::string& dir);

class Store {
 public:
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // ---- identities ----

  // A copy of the first identity whose slug equals org_slug byte for byte.
  std::optional<Identity> Get(std::string_view org_slug) const;
  // Copies of all identities in stored order.
  std::vector<Identity> List() const;
  // Replaces the first identity of the same organisation whole, or appends
  // one, then rewrites the file. On a write error the change stays in memory
  // and the error is returned.
  [[nodiscard]] base::Status Set(const Identity& id);
  // Drops every identity of the organisation and rewrites the file when one
  // was dropped. false when none was; an error means one was dropped (it
  // stays dropped in memory) but the file could not be written.
  [[nodiscard]] base::Result<bool> Remove(std::string_view org_slug);
  // One entry per identity in stored order, with its last heartbeat.
  std::vector<OrgStatus> Status() const;
  // Records a heartbeat outcome (error: nullopt on success) at `now`. For
  // the heartbeat loop only.
  void RecordHeartbeat(std::string_view org_slug, const std::optional<base::Error>& error,
                       base::Time now);

  // Points the runner calls at another back end. For tests only.
  void SetBackendURL(std::string url);
  // The version every heartbeat reports as "version"; empty: none. Set once
  // at start, before the heartbeat loop.
  void SetDaemonVersion(std::string version);
  // Called for every heartbeat; its JSON text is sent as "sources", nothing
  // leaves the member out. Set once at start, before the heartbeat loop.
  void SetSourcesReport(std::function<std::optional<std::string>()> report);

  // ---- pairing (no bearer token) ----

  // POST /runner-pairing/sessions for this machine; 201 expected.
  [[nodiscard]] base::Result<PairingSession> StartPairing(const base::Context& ctx,
                                                          std::string_view machine_name);
  // POST /runner-pairing/sessions/<id>/result. A "claimed" result is stored
  // as the organisation's identity (replacing an earlier one) before it is
  // returned; one that lacks its slug, name or token stores nothing and
  // fails. Any other status is returned as it came.
  [[nodiscard]] base::Result<PairingResult> CompletePairing(const base::Context& ctx,
                                                            std::string_view session_id,
                                                            std::string_view secret);

  // ---- heartbeats and the shutdown notice ----

  // One heartbeat for `id`. A runner id learned from the answer is stored on
  // the organisation's identity while that still has the name and token
  // the heartbeat was sent with. Records nothing.
  [[nodiscard]] base::Status Heartbeat(const base::Context& ctx, const Identity& id);
  // A heartbeat for every identity at once, then one pass every `interval`
  // of `ticks`, until ctx ends. A tick that falls due during a pass is held
  // (one at most) and starts the next pass when that one ends. Each outcome
  // is recorded (RecordHeartbeat) at the time `wall` tells. The period is
  // an interval, so by default it follows the monotonic clock: setting the
  // system time does not hold heartbeats back. REQUIRES: interval > 0.
  void RunHeartbeatLoop(const base::Context& ctx, base::Duration interval,
                        base::Clock& ticks = base::MonotonicClock::Get(),
                        const base::Clock& wall = base::SystemClock::Get());
  // Tells every organisation in parallel that the runner stops, under one
  // deadline `timeout` from now, and returns when every notice has ended.
  // Failures are only logged.
  void AnnounceShutdown(std::string_view reason, base::Duration timeout);

  // ---- runner calls ----
  // Without an identity for org_slug, PublishHealth, PublishJobs,
  // FetchSecrets, ClaimNextTypedActionWait and FetchInbox succeed with
  // nothing sent; SendNotify and SubmitTypedActionResult fail with
  // ErrNotRegistered.

  // POST /health with the caller's JSON bytes as they are; 200 expected.
  [[nodiscard]] base::Status PublishHealth(const base::Context& ctx, std::string_view org_slug,
                                           std::string_view body);
  // POST /jobs with the caller's JSON bytes as they are; 200 expected.
  [[nodiscard]] base::Status PublishJobs(const base::Context& ctx, std::string_view org_slug,
                                         std::string_view body);
  // POST /notify; a refusal is an error with a NotifyError payload.
  [[nodiscard]] base::Status SendNotify(const base::Context& ctx, std::string_view org_slug,
                                        const NotifyRequest& req);
  // GET /secrets: secret name to value.
  [[nodiscard]] base::Result<std::map<std::string, std::string>> FetchSecrets(
      const base::Context& ctx, std::string_view org_slug);
  // GET /actions/next, asking the back end to hold the request up to `wait`
  // (whole seconds, when at least one). nullopt: no action waits (204).
  [[nodiscard]] base::Result<std::optional<TypedAction>> ClaimNextTypedActionWait(
      const base::Context& ctx, std::string_view org_slug, base::Duration wait);
  // POST /actions/<id>/result. An id that is not a SafePathSegment, or a
  // raw member that is not valid JSON, fails before anything is sent.
  [[nodiscard]] base::Status SubmitTypedActionResult(const base::Context& ctx,
                                                     std::string_view org_slug,
                                                     std::string_view action_id,
                                                     const TypedActionResult& result);
  // GET /inbox, with "since" when it is not empty.
  [[nodiscard]] base::Result<std::vector<InboxMessage>> FetchInbox(const base::Context& ctx,
                                                                   std::string_view org_slug,
                                                                   std::string_view since);
  // GET /borvex/business_day for the calendar and the date (YYYY-MM-DD),
  // with the identity of preferred_org_slug, else the first one. nullopt:
  // the back end has no answer.
  [[nodiscard]] base::Result<std::optional<bool>> BusinessDay(const base::Context& ctx,
                                                              std::string_view preferred_org_slug,
                                                              std::string_view calendar,
                                                              std::string_view date);

 private:
  friend base::Result<std::unique_ptr<Store>> NewStore(const std::string& dir);
  Store(std::string path, std::vector<Identity> ids);

  struct Target {
    Identity id;
    std::string base_url;
  };
  // The identity of the organisation and the URL to send to, or nothing.
  // With fall_back_to_first, the first identity stands in for a missing one.
  std::optional<Target> Lookup(std::string_view org_slug, bool fall_back_to_first = false) const;
  // Sends one runner call: `path` follows "/runners/<name>". No lock is held.
  // A request that cannot be built fails with the client's kInvalidRequest
  // error, which callers return unwrapped.
  base::Result<httpclient::Response> Send(const base::Context& ctx, const Target& target,
                                          std::string_view method, std::string_view path,
                                          std::optional<std::string> body, size_t max_bytes,
                                          bool discard_body) const;
  // Sends one request to `url`; with a bearer token as "Authorization".
  base::Result<httpclient::Response> SendTo(const base::Context& ctx, std::string_view method,
                                            std::string url, std::optional<std::string> bearer,
                                            std::optional<std::string> body, size_t max_bytes,
                                            bool discard_body) const;
  // Serialises ids and writes the file.
  base::Status WriteLocked() REQUIRES(mu_);
  std::string BaseURL() const;
  // Stores runner_id on the organisation's identity when it still has the
  // name and token of `sent`.
  void LearnRunnerID(const Identity& sent, const std::string& runner_id);
  // One pass of the heartbeat loop.
  void HeartbeatPass(const base::Context& ctx, const base::Clock& wall);

  httpclient::Client* const client_;

  mutable std::shared_mutex mu_;  // also guards path_'s file
  const std::string path_;
  std::vector<Identity> ids_ GUARDED_BY(mu_);
  std::string base_url_ GUARDED_BY(mu_);
  std::string daemon_version_ GUARDED_BY(mu_);
  std::function<std::optional<std::string>()> sources_report_ GUARDED_BY(mu_);

  // Never held together with mu_.
  mutable std::mutex hb_mu_;
  std::map<std::string, HeartbeatResult, std::less<>> hb_ GUARDED_BY(hb_mu_);
};

// The escapes of ids in paths and of query values.
using base::EscapePathSegment;
using base::EscapeQueryValue;

}  // namespace vellicor::runnerid
