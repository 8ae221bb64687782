// Personality routes: the packs and the stored choice among them, and the
// day's quote poster of a pack.
#include <fmt/format.h>

#include "internal/api/server.h"
#include "internal/base/json.h"
#include "internal/poster/poster.h"
#include "internal/theme/theme.h"

namespace vellicor::api {
namespace {

namespace json = base::json;

}  // namespace

// Reads the selection file afresh on each call. The current pack is worked out once, so the
// top-level id and the flags in the list agree even if the day changes meanwhile.
std::string Server::PersonalityState() const {
  const theme::Selection selection = theme::LoadSelection(personality_path_);
  const theme::Theme current = theme::Effective(selection, base::Time::Now());
  json::Writer w;
  w.BeginObject().Key("mode").String(selection.Mode).Key("current").String(current.ID);
  w.Key("packs").BeginArray();
  for (const theme::Theme& t : theme::Builtins()) {
    w.BeginObject()
        .Key("id")
        .String(t.ID)
        .Key("display_name")
        .String(t.DisplayName)
        .Key("version")
        .String("built-in")
        .Key("installed")
        .Bool(true)
        .Key("template")
        .Bool(t.HasTemplate)
        .Key("current")
        .Bool(t.ID == current.ID)
        .EndObject();
  }
  w.EndArray().EndObject();
  return w.Take();
}

// Saves first, then answers with the state read back from the file, so the client sees what was
// stored. Without a path nothing is written.
Response Server::SavePersonality(const theme::Selection& selection) {
  if (personality_path_.empty()) {
    return ErrorResponse(503, "personality selection is not configured on this daemon");
  }
  if (auto s = theme::SaveSelection(personality_path_, selection); !s) {
    return ErrorResponse(500, s.error().message());
  }
  return JSONResponse(200, PersonalityState());
}

Response Server::HandleGetPersonality(const Request&) {
  return JSONResponse(200, PersonalityState());
}

Response Server::HandleSelectPersonality(const Request& r) {
  auto doc = json::ParseFirstObject(r.body);
  if (!doc) return ErrorResponse(400, "invalid JSON body");
  // A missing or null pack_id leaves this empty and ends in the 404 below; a value of another type
  // is a 400.
  std::string id;
  if (const json::Json* v = json::Find(*doc, "pack_id"); v != nullptr && !v->is_null()) {
    if (!v->is_string()) return ErrorResponse(400, "invalid JSON body");
    id = v->get<std::string>();
  }
  // Checked before saving, so this route does not store an id that no pack has. The match is
  // exact: "Graddock" does not find "graddock".
  if (!theme::ByID(id)) return ErrorResponse(404, "Unknown Personality Pack: " + id);
  return SavePersonality({theme::kModeManual, id});
}

// The request body is not read. Automatic mode names no pack, hence the empty id.
Response Server::HandleAutoPersonality(const Request&) {
  return SavePersonality({theme::kModeAuto, ""});
}

Response Server::HandleRefreshPersonality(const Request&) {
  return ErrorResponse(501,
                       "this daemon ships built-in Personality Packs only; there is no remote "
                       "catalog to refresh");
}

Response Server::HandlePoster(const Request& r) {
  const auto pack = theme::ByID(r.Param("id"));
  if (!pack || !pack->HasTemplate) return ErrorResponse(404, "no template for this theme");
  // The path is built from the ID of the pack that was found, not from the request's text. A pack
  // may claim a template whose asset cannot be read, which gets its own 404 message.
  auto tpl = theme::ReadAsset("theme-assets/" + pack->ID + "/template.png");
  if (!tpl) return ErrorResponse(404, "template asset missing");
  const theme::Region& q = pack->QuoteRegion;
  auto png = poster::Render(*tpl, theme::QuoteOfTheDay(*pack, base::Time::Now()),
                            {q.X, q.Y, q.Width, q.Height});
  // The template was found, so a failure to draw on it is the server's error.
  if (!png) return ErrorResponse(500, png.error().message());
  Response res;
  res.status = 200;
  res.SetHeader("Content-Type", "image/png");
  res.body = std::move(*png);
  return res;
}

}  // namespace vellicor::api
