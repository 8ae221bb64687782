// Browser pairing: a page that the daemon does not serve (the hosted web
// application) earns a bearer token of its own by typing a short one-time
// code that the owner asks the tray for. The manager holds the current code
// and the paired browsers, throttles guessing, keeps each browser for 30
// days after its last use, and persists the browsers in
// "paired-browsers.json" of the configuration folder.
//
// The file is a JSON array of browsers (all six keys, the token's SHA-256
// included; the token itself is never stored), indented by two spaces,
// without a final line feed, mode 0600. "null" (after RevokeAll) and "[]"
// both read as no browsers. It is replaced whole through a temporary file,
// so a crash mid-write cannot lose the browsers already paired.
//
// Thread-safe: one lock over everything, held across the file write.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/thread_annotations.h"
#include "internal/base/time.h"

namespace vellicor::browserpair {

inline constexpr base::Duration kCodeTTL = std::chrono::seconds(120);
inline constexpr base::Duration kTokenTTL = std::chrono::hours(24 * 30);
inline constexpr size_t kCodeLength = 8;
inline constexpr int kMaxFailsPerCode = 5;
inline constexpr size_t kMaxBrowsers = 20;
inline constexpr base::Duration kFailWindow = std::chrono::seconds(60);
inline constexpr size_t kFailsBeforeLock = 10;
inline constexpr base::Duration kLockFor = std::chrono::seconds(60);
// A successful token check rewrites the file at most this often.
inline constexpr base::Duration kSaveEvery = std::chrono::seconds(300);
// Longest label kept, in bytes (cut between characters).
inline constexpr size_t kMaxLabelBytes = 60;
// The code's symbols: upper-case letters without I, L and O, digits 2-9.
inline constexpr std::string_view kAlphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";

inline const base::Error ErrInvalid{"invalid or expired pairing code"};
inline const base::Error ErrThrottled{"too many wrong codes; wait a minute and ask for a new code"};
inline const base::Error ErrFull{"too many paired browsers; revoke one first"};

struct Browser {
  std::string ID;     // 12 lower-case hex digits
  std::string Label;  // trimmed, "browser" when empty, control characters as
                      // "?", at most 60 bytes
  std::string Hash;   // SHA-256 hex of the token; empty in copies handed out
  base::Time Created;
  base::Time LastUsed;
  base::Time ExpiresAt;
};

// A browser as pages see it: {"id","label","created","last_used",
// "expires_at"} ("hash" only when set), times local with their offset.
std::string BrowserJSON(const Browser& b);

// "ABCD-EFGH" for "ABCDEFGH".
std::string FormatCode(std::string_view code);

struct Exchanged {
  std::string ID;
  std::string Token;  // 64 lower-case hex digits, handed out once
  base::Time ExpiresAt;
};

struct NewCodeResult {
  std::string Code;  // display form
  base::Time Expires;
};

class Manager {
 public:
  // n random bytes from a cryptographic source.
  using RandomSource = std::function<std::string(size_t)>;

  // Reads `path`: a missing file means no browsers; any other read error
  // or a file that is not a list of browsers is returned. Expired browsers
  // are dropped in memory only. `clock` and `random` default to the
  // system's; a given clock must outlive the manager.
  static base::Result<std::unique_ptr<Manager>> New(std::string path,
                                                    const base::Clock* clock = nullptr,
                                                    RandomSource random = nullptr);

  // A new code, valid for 120 s; the previous one stops working at once.
  NewCodeResult NewCode();
  // Trades a live code (any case, "-" and spaces ignored) for a browser
  // token. ErrThrottled, ErrInvalid, ErrFull, or the save error.
  base::Result<Exchanged> Exchange(std::string_view typed_code, std::string_view label);
  // The browser whose token this is, without its hash, when it is live;
  // a successful check extends it by 30 days.
  std::optional<Browser> Verify(std::string_view token);
  // The live browsers without their hashes, in pairing order.
  std::vector<Browser> List();
  size_t Count();
  // Whether a browser with that exact id was removed.
  bool Revoke(std::string_view id);
  // How many browsers were held (expired ones included); the file then
  // holds "null".
  size_t RevokeAll();

 private:
  Manager(std::string path, const base::Clock* clock, RandomSource random);

  std::string DrawCodeLocked() REQUIRES(mu_);
  void DropExpiredLocked(base::Time now) REQUIRES(mu_);
  bool TooManyFailsLocked(base::Time now) REQUIRES(mu_);
  void RecordFailLocked(base::Time now, bool code_live) REQUIRES(mu_);
  // Writes the list; `as_null` writes "null" (what RevokeAll leaves).
  base::Status SaveLocked(base::Time now, bool as_null = false) REQUIRES(mu_);

  const std::string path_;
  const base::Clock* const clock_;
  const RandomSource random_;

  std::mutex mu_;
  std::vector<Browser> browsers_ GUARDED_BY(mu_);
  base::Time last_save_ GUARDED_BY(mu_);
  std::string code_ GUARDED_BY(mu_);  // without separator; empty when none
  base::Time code_expires_ GUARDED_BY(mu_);
  int code_fails_ GUARDED_BY(mu_) = 0;
  std::vector<base::Time> fails_ GUARDED_BY(mu_);
  base::Time lock_until_ GUARDED_BY(mu_);
};

}  // namespace vellicor::browserpair
