/*
 * Decides which personality pack applies at a given time and supplies its texts. LoadSelection
 * reduces the stored file to a usable choice, Effective turns that choice and a time into a pack,
 * and QuoteOfTheDay picks from the list that QuotesOf reads and caches. Two independent mutexes
 * are at work: one for the selection file, one for the asset reader together with the quote cache.
 * The day's pack and the day's quote both come from DayOrdinal through DayIndex, so they change at
 * the same moment.
 */
#include "internal/theme/theme.h"

#include <map>
#include <mutex>
#include <random>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/text.h"

namespace vellicor::theme {
namespace {

// The order is the rotation order: inserting, removing or moving an entry changes which pack a
// given day gets.
const std::vector<Theme>& Table() {
  static const std::vector<Theme> kBuiltins = {
      {"zorvane",
       "Zorvane",
       "Steady hands at the helm of every schedule.",
       "plane_ship",
       {"READY -- All hands on deck; the manifest is loaded.",
        "READY -- Engines warm, flight plan filed.",
        "READY -- Charts plotted; the next run sails on time.", "READY -- Cleared for departure.",
        "READY -- Hull sealed, holds stowed, crew standing by.",
        "READY -- Wind in the sails and cron on the compass."},
       true,
       true,
       {575, 250, 550, 190}},
      {"graddock",
       "Graddock",
       "Built like a dreadnought, punctual as the tide.",
       "plane_ship",
       {"READY -- Anchors aweigh.", "READY -- Propellers turning, queue in formation.",
        "READY -- Radar clear; every job accounted for.",
        "READY -- Boilers stoked and logs ship-shape."},
       true,
       true,
       {585, 292, 530, 158}},
      {"hollimar",
       "Hollimar",
       "Rides out at the appointed hour, never a minute late.",
       "cavalry",
       {"READY -- Saddled and at the gate.", "READY -- The troop awaits your signal.",
        "READY -- Lances high, schedules sharp.", "READY -- Horses watered, riders mounted."},
       true,
       true,
       {590, 290, 520, 170}},
      {"pellith",
       "Pellith",
       "Every run a brushstroke, every schedule a canvas.",
       "paint",
       {"READY -- Palette mixed, canvas primed.", "READY -- Brushes clean and colours true.",
        "READY -- The easel is set; the first stroke waits.",
        "READY -- Sketch done, ready for colour."},
       true,
       true,
       {590, 294, 515, 155}},
  };
  return kBuiltins;
}

// Serialises every read and write of the selection file in this process.
std::mutex& SelectionMu() {
  // One mutex for all paths, built on first use.
  static std::mutex mu;
  return mu;
}

// mu guards both the reader and the lists made with it.
struct QuoteCache {
  std::mutex mu;
  AssetReader reader;
  std::map<std::string, std::vector<std::string>> quotes;
};

QuoteCache& Cache() {
  static QuoteCache* cache = new QuoteCache();  // outlives request threads at exit
  return *cache;
}

// A non-negative index into a list of n, also for days before 1970.
size_t DayIndex(int64_t day, size_t n) {
  // Signed on purpose: with an unsigned n a negative day would be converted to a huge number. n
  // must not be 0, so callers check for an empty list first.
  const auto m = static_cast<int64_t>(n);
  // The first % can be negative, and adding m repairs that: day -1 with n = 4 gives -1, then 3,
  // then 3. Day 5 gives 1, then 5, then 1.
  return static_cast<size_t>(((day % m) + m) % m);
}

}  // namespace

std::vector<Theme> Builtins() { return Table(); }

std::optional<Theme> ByID(const std::string& id) {
  for (const Theme& t : Table()) {
    if (t.ID == id) return t;
  }
  return std::nullopt;
}

Selection LoadSelection(const std::string& path) {
  Selection out;
  if (path.empty()) return out;
  std::string content;
  {
    // Held for the read alone; parsing works on the private copy.
    std::lock_guard<std::mutex> lock(SelectionMu());
    auto read = base::ReadFileLimited(path, 1 << 20);
    if (!read) return out;
    content = std::move(*read);
  }
  auto doc = base::json::Parse(content);
  if (!doc || !doc->is_object()) return out;
  const auto* mode = base::json::Find(*doc, "mode");
  const auto* pack = base::json::Find(*doc, "pack_id");
  // A missing or null pack_id is accepted and becomes an empty id; any other non-string value
  // rejects the whole file.
  if (mode == nullptr || !mode->is_string() ||
      (pack != nullptr && !pack->is_string() && !pack->is_null())) {
    return out;
  }
  const std::string pack_id = pack != nullptr && pack->is_string() ? pack->get<std::string>() : "";
  // Manual is returned only with an id that ByID finds, so a choice of a pack that has since been
  // removed falls back to the daily rotation.
  if (mode->get<std::string>() == kModeManual && ByID(pack_id)) {
    out.Mode = kModeManual;
    out.PackID = pack_id;
  }
  return out;
}

// Stores the selection unchecked; an unknown mode or id is filtered out when LoadSelection reads
// it back.
base::Status SaveSelection(const std::string& path, const Selection& selection) {
  base::json::Json doc = base::json::Json::object();
  doc["mode"] = selection.Mode;
  if (!selection.PackID.empty()) doc["pack_id"] = selection.PackID;
  std::lock_guard<std::mutex> lock(SelectionMu());
  return base::WriteFileAtomic(path, base::json::DumpIndent(doc, 2), 0600);
}

// Integer division drops the fraction: second 86399 is still day 0 and 86400 starts day 1.
int64_t DayOrdinal(base::Time now) { return now.Unix() / 86400; }

Theme OfTheDay(base::Time now) {
  const auto& table = Table();
  return table[DayIndex(DayOrdinal(now), table.size())];
}

Theme Effective(const Selection& selection, base::Time now) {
  if (selection.Mode == kModeManual) {
    // Checked again because a caller may have filled in the Selection itself instead of loading
    // it.
    if (auto t = ByID(selection.PackID)) return *t;
  }
  return OfTheDay(now);
}

void SetAssetReader(AssetReader reader) {
  QuoteCache& c = Cache();
  std::lock_guard<std::mutex> lock(c.mu);
  c.reader = std::move(reader);
  // Lists from the previous reader, including empty ones, would otherwise be served on.
  c.quotes.clear();
}

std::optional<std::string> ReadAsset(const std::string& path) {
  AssetReader reader;
  {
    std::lock_guard<std::mutex> lock(Cache().mu);
    // The copy keeps the function alive if SetAssetReader replaces it meanwhile. The reader may
    // therefore run on several threads at once.
    reader = Cache().reader;
  }
  // Read without the lock: a template is large and quotes wait on it.
  if (!reader) return std::nullopt;
  return reader(path);
}

std::vector<std::string> QuotesOf(const std::string& id) {
  QuoteCache& c = Cache();
  // Held during the read too, so concurrent first requests read the file once. The reader must not
  // call back into QuotesOf or ReadAsset: this mutex is not recursive and the thread would block
  // itself.
  std::lock_guard<std::mutex> lock(c.mu);
  if (auto it = c.quotes.find(id); it != c.quotes.end()) return it->second;
  std::vector<std::string> quotes;
  if (c.reader) {
    if (auto content = c.reader("theme-assets/" + id + "/quotes.txt")) {
      for (const std::string& line : base::Split(*content, '\n')) {
        std::string_view q = base::TrimSpace(line);
        if (!q.empty()) quotes.emplace_back(q);
      }
    }
  }
  // An empty result is cached as well, so a missing quote file is not looked for again until a new
  // reader is installed.
  c.quotes.emplace(id, quotes);
  return quotes;
}

std::string QuoteOfTheDay(const Theme& theme, base::Time now) {
  const std::vector<std::string> quotes = QuotesOf(theme.ID);
  if (quotes.empty()) return "";
  return quotes[DayIndex(DayOrdinal(now), quotes.size())];
}

std::string RandomReadyLine(const Theme& theme) {
  if (theme.ReadyLines.empty()) return "";
  // A generator per thread, seeded on that thread's first use, needs no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // Both bounds are inclusive, hence the - 1; the check for an empty list keeps it from wrapping
  // around.
  std::uniform_int_distribution<size_t> pick(0, theme.ReadyLines.size() - 1);
  return theme.ReadyLines[pick(rng)];
}

}  // namespace vellicor::theme
