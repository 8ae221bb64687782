// Personality packs: the four built-in personalities that greet the user,
// the stored choice of one (`personality.json`), the pack in effect for a
// day and its quote of the day.
//
// The table of packs is constant. The selection file is read afresh on
// every call and written whole; one process-wide lock serialises both. The
// quote lists are read once per pack from the asset reader and cached.
// Thread-safe.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace vellicor::theme {

// The rectangle of a poster template in which the quote is drawn (pixels).
struct Region {
  int X = 0;
  int Y = 0;
  int Width = 0;
  int Height = 0;
};

// One built-in pack.
struct Theme {
  std::string ID;  // also the folder name under "theme-assets/"
  std::string DisplayName;
  std::string Tagline;
  std::string Motif;                    // a label of the pack's imagery; informational
  std::vector<std::string> ReadyLines;  // each begins "READY -- "
  bool HasPortrait = false;
  bool HasTemplate = false;
  Region QuoteRegion;
};

// The stored choice: "auto" (daily rotation) or "manual" with a pack id.
struct Selection {
  std::string Mode = "auto";
  std::string PackID;  // empty unless manual
};

inline constexpr char kModeAuto[] = "auto";
inline constexpr char kModeManual[] = "manual";

// The four packs in rotation order.
std::vector<Theme> Builtins();
// The pack with exactly that id.
std::optional<Theme> ByID(const std::string& id);

// The selection stored at `path`; {"mode": "auto"} for an empty path, a
// missing or unreadable file, or a choice that names no built-in pack.
Selection LoadSelection(const std::string& path);
// Writes the selection (JSON indented by two spaces, mode 0600).
[[nodiscard]] base::Status SaveSelection(const std::string& path, const Selection& selection);

// The manual pack when the selection names one, else the pack of the day.
Theme Effective(const Selection& selection, base::Time now);
// Builtins()[DayOrdinal(now) mod 4]: the rotation advances at 00:00 UTC.
Theme OfTheDay(base::Time now);
// Whole days since 1970-01-01 00:00 UTC, rounded toward zero.
int64_t DayOrdinal(base::Time now);

// The pack's quote for the UTC day of `now`; empty when it has none.
std::string QuoteOfTheDay(const Theme& theme, base::Time now);
// One of the ready lines, chosen at random on every call; empty when none.
std::string RandomReadyLine(const Theme& theme);

// Reads a file of the served page tree ("theme-assets/<id>/quotes.txt");
// nullopt when it holds no such file.
using AssetReader = std::function<std::optional<std::string>(const std::string& path)>;
// Installs the page tree's reader. Until one is installed every pack has no
// quotes. REQUIRES: called at start, before the first quote is asked for.
void SetAssetReader(AssetReader reader);

// A file of the page tree through the installed reader ("theme-assets/<id>/
// template.png"); nullopt when there is no reader or no such file.
std::optional<std::string> ReadAsset(const std::string& path);
// The pack's quotes: the non-empty trimmed lines of its quote file.
std::vector<std::string> QuotesOf(const std::string& id);

}  // namespace vellicor::theme
