/*
 * Issues one short pairing code at a time, trades a correct one for a long-lived bearer token, and
 * recognises that token later. NewCode sets the current code; Exchange compares a typed code with
 * it, adds an entry that holds only the token's digest and writes the list to disk; Verify hashes
 * a presented token and searches for that digest. Wrong guesses feed two counters, one for the
 * current code and one for a time window. Manager's helpers ending in Locked work on state guarded
 * by mu_ and need the caller to hold it.
 */
#include "internal/browserpair/browserpair.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/random.h"
#include "internal/base/text.h"

namespace vellicor::browserpair {
namespace {

namespace json = base::json;

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// Equality whose time depends on the length only.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads a.size() bytes of both texts, so the sizes have to match before it is
  // called.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string Normalize(std::string_view typed) {
  std::string out;
  for (char c : base::ToUpperASCII(typed)) {
    if (c != '-' && c != ' ') out.push_back(c);
  }
  return out;
}

std::string CleanLabel(std::string_view label) {
  const std::string_view trimmed = base::TrimSpace(label);
  if (trimmed.empty()) return "browser";
  // The label is shown on pages and terminals: no escape sequence of a page
  // that paired may ride along in it.
  const std::string shown = base::SanitizeForTerminal(trimmed);
  // Cut last, so that the limit counts the bytes that are really stored.
  return std::string(base::TruncateUTF8(shown, kMaxLabelBytes));
}

base::Result<base::Time> TimeMember(const json::Json& obj, const char* key) {
  const json::Json* v = json::FindExact(obj, key);
  if (v == nullptr || v->is_null()) return base::Time();
  if (!v->is_string()) return base::Unexpected(base::Error(fmt::format("{}: not a time", key)));
  return base::ParseRFC3339(v->get<std::string>());
}

std::string TextMember(const json::Json& obj, const char* key) {
  const json::Json* v = json::FindExact(obj, key);
  // A member of another type reads as empty here, whereas a malformed time makes TimeMember fail
  // the whole load.
  return v != nullptr && v->is_string() ? v->get<std::string>() : "";
}

base::Result<std::vector<Browser>> ParseFile(std::string_view text) {
  VL_ASSIGN_OR_RETURN(auto doc, json::Parse(text));
  std::vector<Browser> out;
  if (doc.is_null()) return out;
  if (!doc.is_array()) {
    return base::Unexpected(base::Error("paired browsers: not a JSON array"));
  }
  for (const auto& item : doc) {
    if (!item.is_object()) {
      return base::Unexpected(base::Error("paired browsers: an entry is not an object"));
    }
    Browser b;
    b.ID = TextMember(item, "id");
    b.Label = TextMember(item, "label");
    b.Hash = TextMember(item, "hash");
    for (auto [key, field] : {std::pair{"created", &b.Created}, std::pair{"last_used", &b.LastUsed},
                              std::pair{"expires_at", &b.ExpiresAt}}) {
      auto t = TimeMember(item, key);
      if (!t) return base::Unexpected(t.error().Wrap("paired browsers"));
      *field = *t;
    }
    out.push_back(std::move(b));
  }
  return out;
}

std::string WriteBrowser(const Browser& b) {
  json::Writer w;
  w.BeginObject().Key("id").String(b.ID).Key("label").String(b.Label);
  if (!b.Hash.empty()) w.Key("hash").String(b.Hash);
  w.Key("created")
      .String(base::FormatRFC3339Local(b.Created))
      .Key("last_used")
      .String(base::FormatRFC3339Local(b.LastUsed))
      .Key("expires_at")
      .String(base::FormatRFC3339Local(b.ExpiresAt))
      .EndObject();
  return w.Take();
}

Browser WithoutHash(Browser b) {
  b.Hash.clear();
  return b;
}

}  // namespace

std::string BrowserJSON(const Browser& b) { return WriteBrowser(b); }

std::string FormatCode(std::string_view code) {
  // Any other length comes back unchanged; substr(4) would throw on a text shorter than four.
  if (code.size() != kCodeLength) return std::string(code);
  return std::string(code.substr(0, 4)) + "-" + std::string(code.substr(4));
}

Manager::Manager(std::string path, const base::Clock* clock, RandomSource random)
    : path_(std::move(path)),
      clock_(clock != nullptr ? clock : &base::SystemClock::Get()),
      random_(random ? std::move(random) : RandomSource(base::RandomBytes)) {}

base::Result<std::unique_ptr<Manager>> Manager::New(std::string path, const base::Clock* clock,
                                                    RandomSource random) {
  std::unique_ptr<Manager> m(new Manager(std::move(path), clock, std::move(random)));
  auto data = base::ReadFile(m->path_);
  if (!data) {
    if (!base::IsNotExist(data.error())) return base::Unexpected(data.error());
    return m;
  }
  VL_ASSIGN_OR_RETURN(auto browsers, ParseFile(*data));
  std::lock_guard<std::mutex> lock(m->mu_);
  m->browsers_ = std::move(browsers);
  m->DropExpiredLocked(m->clock_->Now());
  return m;
}

std::string Manager::DrawCodeLocked() {
  // 248 = 8 x 31: bytes below it map evenly onto the alphabet.
  std::string bytes = random_(kCodeLength);
  std::string code;
  for (size_t i = 0; i < kCodeLength; ++i) {
    // Bytes missing from a short answer count as 255, which the loop below draws again.
    unsigned char b = i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 255;
    while (b >= 248) b = static_cast<unsigned char>(random_(1).at(0));
    // There are 31 symbols: byte 31 gives A again, and 247, the highest byte let through, gives
    // 247 % 31 = 30, the last symbol.
    code.push_back(kAlphabet[b % kAlphabet.size()]);
  }
  return code;
}

NewCodeResult Manager::NewCode() {
  std::lock_guard<std::mutex> lock(mu_);
  code_ = DrawCodeLocked();
  code_expires_ = clock_->Now() + kCodeTTL;
  // Only the count against the code restarts; fails_ and lock_until_ stay, so asking for a new
  // code does not lift a lock.
  code_fails_ = 0;
  return {FormatCode(code_), code_expires_};
}

void Manager::DropExpiredLocked(base::Time now) {
  // An entry whose expiry equals now goes too, the same limit that Verify applies.
  std::erase_if(browsers_, [now](const Browser& b) { return !(b.ExpiresAt > now); });
}

// Pruning happens only when no lock is running. A failure exactly kFailWindow old no longer
// counts, and a try at exactly lock_until_ is let in.
bool Manager::TooManyFailsLocked(base::Time now) {
  if (now < lock_until_) return true;
  std::erase_if(fails_, [now](base::Time t) { return now - t >= kFailWindow; });
  return false;
}

void Manager::RecordFailLocked(base::Time now, bool code_live) {
  fails_.push_back(now);
  if (fails_.size() >= kFailsBeforeLock) {
    lock_until_ = now + kLockFor;
    // The next lock then takes ten fresh failures instead of following from the first one after
    // this lock.
    fails_.clear();
  }
  // Without a live code the failure counts toward the lock alone. The fifth wrong try against a
  // live code empties code_, so even the right code fails afterwards.
  if (code_live && ++code_fails_ >= kMaxFailsPerCode) code_.clear();
}

base::Result<Exchanged> Manager::Exchange(std::string_view typed_code, std::string_view label) {
  std::lock_guard<std::mutex> lock(mu_);
  const base::Time now = clock_->Now();
  // Leaving here skips RecordFailLocked, so tries during a lock do not prolong it.
  if (TooManyFailsLocked(now)) return base::Unexpected(ErrThrottled);
  const bool live = !code_.empty() && now < code_expires_;
  const std::string given = Normalize(typed_code);
  if (!(live && given.size() == kCodeLength && code_.size() == kCodeLength &&
        ConstantTimeEqual(given, code_))) {
    RecordFailLocked(now, live);
    return base::Unexpected(ErrInvalid);
  }
  // Expired entries go first so that they take up no place, and the limit is checked before the
  // code is spent: after ErrFull the same code still works once a browser is revoked, as long as
  // it has not expired.
  DropExpiredLocked(now);
  if (browsers_.size() >= kMaxBrowsers) return base::Unexpected(ErrFull);
  code_.clear();  // each code pairs one browser

  Exchanged out;
  out.Token = base::HexEncode(random_(32));
  out.ID = base::HexEncode(random_(6));
  out.ExpiresAt = now + kTokenTTL;
  browsers_.push_back(
      Browser{out.ID, CleanLabel(label), Sha256Hex(out.Token), now, now, out.ExpiresAt});
  if (auto s = SaveLocked(now); !s) {
    // The new entry is still the last one, because mu_ has been held since it was added.
    browsers_.pop_back();
    return base::Unexpected(s.error());
  }
  return out;
}

std::optional<Browser> Manager::Verify(std::string_view token) {
  if (token.empty()) return std::nullopt;
  const std::string digest = Sha256Hex(token);
  std::lock_guard<std::mutex> lock(mu_);
  const base::Time now = clock_->Now();
  for (Browser& b : browsers_) {
    if (!ConstantTimeEqual(b.Hash, digest)) continue;
    if (!(b.ExpiresAt > now)) return std::nullopt;  // dropped at the next prune
    b.LastUsed = now;
    b.ExpiresAt = now + kTokenTTL;
    Browser copy = WithoutHash(b);
    // Between these writes the extended expiry lives in memory only. The token is accepted
    // whatever the write returns.
    if (now - last_save_ > kSaveEvery) (void)SaveLocked(now);
    return copy;
  }
  return std::nullopt;
}

std::vector<Browser> Manager::List() {
  std::lock_guard<std::mutex> lock(mu_);
  // Pruned in memory only; the file keeps expired entries until the next save.
  DropExpiredLocked(clock_->Now());
  std::vector<Browser> out;
  out.reserve(browsers_.size());
  for (const Browser& b : browsers_) out.push_back(WithoutHash(b));
  return out;
}

size_t Manager::Count() { return List().size(); }

bool Manager::Revoke(std::string_view id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = std::find_if(browsers_.begin(), browsers_.end(),
                         [id](const Browser& b) { return b.ID == id; });
  if (it == browsers_.end()) return false;
  browsers_.erase(it);
  (void)SaveLocked(clock_->Now());
  return true;
}

size_t Manager::RevokeAll() {
  std::lock_guard<std::mutex> lock(mu_);
  const size_t n = browsers_.size();
  browsers_.clear();
  (void)SaveLocked(clock_->Now(), /*as_null=*/true);
  return n;
}

base::Status Manager::SaveLocked(base::Time now, bool as_null) {
  // Set before the write, so after a failed one Verify also waits kSaveEvery before it writes
  // again.
  last_save_ = now;
  std::string text;
  if (as_null) {
    text = "null";
  } else {
    text = "[";
    for (size_t i = 0; i < browsers_.size(); ++i) {
      text += i == 0 ? "" : ",";
      text += WriteBrowser(browsers_[i]);
    }
    text += "]";
    text = json::Indent(text, 2);
  }
  return base::WriteFileAtomic(path_, text, 0600);
}

}  // namespace vellicor::browserpair
