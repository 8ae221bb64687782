// The account sign-in store: the user's Clerk client and session, kept in
// `clerk_session.json` of the configuration folder, and the exchanges with
// Clerk's Frontend API (native mode: the client token travels in the
// Authorization header both ways) that sign the user in and out and hand
// out short-lived session tokens.
//
// One `Store` per daemon, built at start; the tray and the API read its
// `State`, the API's sign-in routes drive the rest. Thread-safe, with two
// locks: the operations that talk to Clerk are serialised by their own
// lock, held across their requests; the kept state sits under a second,
// short lock that is never held across the network or the disk, so that
// `State` answers at once while a sign-in waits for Clerk. `Refresh`, a
// best-effort re-read made on every state query, is skipped while another
// operation is under way rather than waiting for it.
//
// A sign-in that fails after Clerk completed it leaves the previous session
// in place, so that the answer and the state agree. A client token that
// Clerk rotates while a session is held is saved at the end of the
// operation that received it. Token reuse and refresh intervals follow a
// monotonic clock: setting the wall clock changes neither.
//
// Error texts have the form "clerkauth: <step>: <detail>" where a step is
// named, so that the API can show the user only what follows the step.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/thread_annotations.h"
#include "internal/base/time.h"

namespace vellicor::clerkauth {

inline constexpr char kSessionFileName[] = "clerk_session.json";
// The product's Clerk instance: a live key of the form prefix + base64 of
// the Frontend API host + "$".
inline constexpr char kPublishableKey[] = "pk_live_Y2xlcmsudmVsbGljb3IuYXBwJA==";
// A session token is served again for this long after it was fetched.
inline constexpr base::Duration kTokenReuse = std::chrono::seconds(45);
// Refresh reads the client at most this often.
inline constexpr base::Duration kRefreshMinInterval = std::chrono::seconds(60);
// Each Frontend API request; and what is read of an answer.
inline constexpr auto kRequestTimeout = std::chrono::seconds(30);
inline constexpr size_t kMaxAnswerBytes = 1 << 20;

// "https://" + the host a publishable key encodes: the live or test prefix
// dropped, the rest decoded as standard base64 with or without its "="
// fill, one trailing "$" dropped. Error "clerkauth: publishable key not
// base64: ..." otherwise.
[[nodiscard]] base::Result<std::string> DeriveFrontendAPI(std::string_view publishable_key);

// Whether the user is signed in, and as whom.
struct State {
  bool SignedIn = false;  // a session id and a client token are both held
  std::string Email;      // empty when unknown
  std::string UserID;     // empty when unknown
};

// {"signed_in", "email", "user_id"}; the two texts left out when empty.
std::string StateJSON(const State& state);

class Store;

// Loads `clerk_session.json` of `dir`. A missing or empty file means signed
// out. Errors: the file system's read error, or
// "clerkauth: parse <path>: <cause>" for content that is not the session
// record. The Frontend API is the one kPublishableKey names.
[[nodiscard]] base::Result<std::unique_ptr<Store>> NewStore(const std::string& dir);

class Store {
 public:
  clerkauth::State State() const;

  // Signs in with e-mail and password; saves the session on success.
  [[nodiscard]] base::Status SignInPassword(const base::Context& ctx, std::string_view email,
                                            std::string_view password);
  // Starts an e-mail code sign-in and remembers it as pending.
  [[nodiscard]] base::Status StartEmailCode(const base::Context& ctx, std::string_view email);
  // Completes the pending e-mail code sign-in; a refused code keeps it
  // pending for another try.
  [[nodiscard]] base::Status VerifyEmailCode(const base::Context& ctx, std::string_view code);
  // A session token (JWT): the cached one for kTokenReuse after its fetch.
  [[nodiscard]] base::Result<std::string> Token(const base::Context& ctx);
  // Re-reads the client at most once per kRefreshMinInterval while signed
  // in, and saves; a session ended elsewhere signs out here.
  [[nodiscard]] base::Status Refresh(const base::Context& ctx);
  // Ends the session at Clerk when there is one, then forgets everything
  // and saves, whatever Clerk said. Returns the save's error, else Clerk's.
  [[nodiscard]] base::Status SignOut(const base::Context& ctx);

  // Options for tests: the Frontend API's base URL (no trailing slash),
  // and the clock that times tokens and refreshes (by default a monotonic
  // one). Set before the store is used.
  void SetFrontendAPIBase(std::string url);
  void SetClock(const base::Clock* clock);

 private:
  friend base::Result<std::unique_ptr<Store>> NewStore(const std::string& dir);

  // The record of the session file; all four keys always written.
  struct Persisted {
    std::string ClientToken;
    std::string SessionID;
    std::string UserID;
    std::string Email;
  };
  struct Answer;
  struct SignIn;
  static base::Result<SignIn> DecodeSignIn(const std::string& text);
  explicit Store(std::string path, std::string base)
      : path_(std::move(path)), base_(std::move(base)) {}

  // The internal steps; op_mu_ is held. They read the kept state freely,
  // since only holders of op_mu_ change it, and change it under mu_.
  base::Result<Answer> Fapi(const base::Context& ctx, std::string_view method,
                            const std::string& path,
                            const std::vector<std::pair<std::string, std::string>>* form)
      REQUIRES(op_mu_);
  base::Status EnsureClient(const base::Context& ctx) REQUIRES(op_mu_);
  base::Result<SignIn> CreateSignIn(const base::Context& ctx, std::string_view email)
      REQUIRES(op_mu_);
  base::Status CompleteFrom(const base::Context& ctx, const Answer& attempt) REQUIRES(op_mu_);
  base::Status SyncClient(const base::Context& ctx) REQUIRES(op_mu_);
  base::Status Save() REQUIRES(op_mu_);
  // Saves when the client token changed since the last save while a
  // session is held; ends every operation.
  void SaveRotatedToken() REQUIRES(op_mu_);
  void Clear() REQUIRES(op_mu_);
  // Replaces the kept record.
  void Publish(const Persisted& st) REQUIRES(op_mu_);

  const std::string path_;
  // Serialises the operations; held across their requests and the saves.
  mutable std::mutex op_mu_;
  std::string base_ GUARDED_BY(op_mu_);
  // Intervals, not dates: a wall clock set back must not make a stale
  // token fresh again.
  const base::Clock* clock_ GUARDED_BY(op_mu_) = &base::MonotonicClock::Get();
  std::string pending_sign_in_id_ GUARDED_BY(op_mu_);
  std::string cached_jwt_ GUARDED_BY(op_mu_);
  base::Time jwt_expiry_ GUARDED_BY(op_mu_);
  base::Time last_refresh_ GUARDED_BY(op_mu_);         // zero: never
  std::string saved_client_token_ GUARDED_BY(op_mu_);  // as last written
  // Guards st_ for readers that do not hold op_mu_; never held across I/O.
  mutable std::mutex mu_;
  Persisted st_;  // written under both locks, read under either
};

}  // namespace vellicor::clerkauth
