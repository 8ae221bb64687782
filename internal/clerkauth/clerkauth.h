// The account sign-in store: the user's Clerk client and session, kept in
// `clerk_session.json` of the configuration folder.
//
// One `Store` per daemon, built at start; the tray and the API read its
// `State`. This build loads the session file and reports the state; the
// sign-in exchanges with Clerk arrive with the sign-in routes. Every public
// operation holds the store's one lock. Thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "internal/base/error.h"

namespace vellicor::clerkauth {

inline constexpr char kSessionFileName[] = "clerk_session.json";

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
// record.
[[nodiscard]] base::Result<std::unique_ptr<Store>> NewStore(const std::string& dir);

class Store {
 public:
  clerkauth::State State() const;

 private:
  friend base::Result<std::unique_ptr<Store>> NewStore(const std::string& dir);

  // The record of the session file; all four keys always written.
  struct Persisted {
    std::string ClientToken;
    std::string SessionID;
    std::string UserID;
    std::string Email;
  };
  explicit Store(std::string path) : path_(std::move(path)) {}

  const std::string path_;
  mutable std::mutex mu_;
  Persisted st_;
};

}  // namespace vellicor::clerkauth
