// Browser pairing routes: the exchange of a pairing code for a browser
// token (the code is the credential), and the list and revocation of paired
// browsers behind the bearer check.
#include <fmt/format.h>

#include "internal/api/server.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/browserpair/browserpair.h"

namespace vellicor::api {
namespace {

namespace json = base::json;

// The exchange reads no more of a body than this.
constexpr size_t kExchangeBodyLimit = 1024;

Response PairingUnavailable() {
  return ErrorResponse(404, "browser pairing is not available on this build");
}

}  // namespace

Server& Server::WithBrowserPairing(browserpair::Manager* pairing) {
  pairing_ = pairing;
  return *this;
}

Response Server::HandlePairExchange(const Request& r) {
  if (pairing_ == nullptr) return PairingUnavailable();
  const std::string_view body = std::string_view(r.body).substr(0, kExchangeBodyLimit);
  auto doc = json::ParseFirstObject(body);
  if (!doc) return ErrorResponse(400, "invalid request body");
  std::string code, label;
  for (auto [key, out] : {std::pair{"code", &code}, std::pair{"label", &label}}) {
    const json::Json* v = json::Find(*doc, key);
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_string()) return ErrorResponse(400, "invalid request body");
    *out = v->get<std::string>();
  }
  auto paired = pairing_->Exchange(code, label);
  if (!paired) {
    // Anyone on the machine may guess as fast as it likes: its refusals are
    // summarised, one line a minute with their count.
    static auto* throttled = new base::LogSummary();  // never destroyed, as the request threads
    static auto* wrong = new base::LogSummary();
    const base::Error& e = paired.error();
    if (e.Is(browserpair::ErrThrottled)) {
      throttled->Log("pairing: refused (too many wrong codes)");
      return ErrorResponse(429, e.message());
    }
    if (e.Is(browserpair::ErrInvalid)) {
      wrong->Log("pairing: wrong or expired code");
      return ErrorResponse(401, e.message());
    }
    if (e.Is(browserpair::ErrFull)) return ErrorResponse(409, e.message());
    base::Logf("pairing: {}", e);
    return ErrorResponse(500, "could not save the pairing");
  }
  base::Logf("pairing: browser {} paired ({})", paired->ID, base::Quote(label));
  json::Writer w;
  w.BeginObject()
      .Key("expires_at")
      .String(base::FormatRFC3339(paired->ExpiresAt))
      .Key("id")
      .String(paired->ID)
      .Key("token")
      .String(paired->Token)
      .EndObject();
  return JSONResponse(200, w.Take());
}

Response Server::HandlePairBrowsers(const Request& r) {
  if (pairing_ == nullptr) return PairingUnavailable();
  if (!Authorized(r)) return BearerRequired();
  std::string out = "{\"browsers\":[";
  bool first = true;
  for (const browserpair::Browser& b : pairing_->List()) {
    if (!first) out += ",";
    first = false;
    out += browserpair::BrowserJSON(b);
  }
  out += "]}";
  return JSONResponse(200, std::move(out));
}

Response Server::HandlePairRevoke(const Request& r) {
  if (pairing_ == nullptr) return PairingUnavailable();
  if (!Authorized(r)) return BearerRequired();
  const std::string& id = r.Param("id");
  if (!pairing_->Revoke(id)) return ErrorResponse(404, "no such paired browser");
  base::Logf("pairing: browser {} revoked", id);
  return NoContent();
}

}  // namespace vellicor::api
