/*
 * Finds the client's folder, turns the stored JSON into preferences and back, and applies single
 * option changes. Each load or save asks for the folder again through ConfigDir, which falls back
 * to a checked temporary folder when the user has none; nothing is cached here. Loading reports no
 * failure: whatever goes wrong on the way yields the defaults. Saving does report it, and
 * ApplyOption puts that report into the user's message after it has checked and set the value.
 */
#include "internal/cli/config.h"

#include <errno.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/paths.h"
#include "internal/cli/text.h"

namespace vellicor::cli {
namespace {

namespace json = base::json;

// An integer member the way a strict reader takes it: null leaves the field
// alone, a fraction or a value beyond 64 bits makes the file unreadable.
bool ReadInt(const json::Json* v, int64_t* out) {
  // A missing member counts as success too, so the caller's starting value in `out` stands.
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_number_integer()) return false;
  // Checked before the conversion, which would turn such a value into a negative one:
  // 9223372036854775808 is one above the largest int64_t.
  if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
    return false;
  }
  *out = v->get<int64_t>();
  return true;
}

base::Result<std::string> PrivateTempDir() {
  const char* tmp = getenv("TMPDIR");
  const std::string base_dir = tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp";
  const std::string dir = base::JoinPath(base_dir, fmt::format("Vellicor-{}", geteuid()));
  // Creating first and checking afterwards sends a new and an existing folder through the same
  // checks. For user 1000 without TMPDIR the path is /tmp/Vellicor-1000.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Unexpected(base::PosixError("create " + dir, errno));
  }
  struct stat st;
  // lstat looks at the name itself, so a symbolic link fails S_ISDIR even when it points to a good
  // folder. The mask 022 is write permission for group and others: 0755 passes, 0775 does not.
  if (lstat(dir.c_str(), &st) != 0) return base::Unexpected(base::PosixError("stat " + dir, errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022) != 0) {
    return base::Unexpected(
        base::Errorf("{} is not a private folder of this user; refusing to use it", dir));
  }
  return dir;
}

}  // namespace

base::Result<std::string> ConfigDir() {
  auto dir = base::VellicorConfigDir();
  if (!dir) return PrivateTempDir();
  // A failure shows up later as a failure to read or write a file in it.
  (void)base::MakeDirs(*dir, 0755);
  return dir;
}

// All or nothing: one known member of the wrong type discards those already read, so a file with 5
// rows and a numeric host yields 10 rows, not 5. Unknown members are ignored.
Preferences ParsePreferences(std::string_view text) {
  const Preferences defaults;
  auto doc = json::Parse(text);
  if (!doc || !doc->is_object()) return defaults;
  Preferences p;
  // Starts at 0 so that a missing or null member ends like a stored 0 or a negative count: the
  // default of 10 stays.
  int64_t max_items = 0;
  if (!ReadInt(json::Find(*doc, "max_menu_items"), &max_items)) return defaults;
  // The editor counts its rows in 16 bits: a larger count would show no
  // menu at all.
  if (max_items > 0) p.max_menu_items = std::min<int64_t>(max_items, kMaxMenuItemsLimit);
  if (const json::Json* host = json::Find(*doc, "default_host"); host && !host->is_null()) {
    if (!host->is_string()) return defaults;
    p.default_host = host->get<std::string>();
  }
  if (!ReadInt(json::Find(*doc, "default_port"), &p.default_port)) return defaults;
  if (const json::Json* theme = json::Find(*doc, "theme"); theme && !theme->is_null()) {
    if (!theme->is_object()) return defaults;
    std::map<std::string, std::string> entries;
    for (const auto& [key, value] : theme->items()) {
      if (!value.is_string()) return defaults;
      entries[key] = value.get<std::string>();  // a repeated key: the last wins
    }
    // An empty object gives an empty map, not nullopt; FormatPreferences leaves both out, so the
    // difference is lost with the next save.
    p.theme = std::move(entries);
  }
  return p;
}

std::string FormatPreferences(const Preferences& prefs) {
  json::Json doc = json::Json::object();
  // Members stand in the file in the order they are assigned here, so moving these lines changes
  // its text. The row count is written even at its default.
  doc["max_menu_items"] = prefs.max_menu_items;
  if (!prefs.default_host.empty()) doc["default_host"] = prefs.default_host;
  if (prefs.default_port != 0) doc["default_port"] = prefs.default_port;
  if (prefs.theme && !prefs.theme->empty()) {
    json::Json theme = json::Json::object();
    for (const auto& [key, value] : *prefs.theme) theme[key] = value;
    doc["theme"] = std::move(theme);
  }
  return json::DumpIndent(doc, 2) + "\n";
}

Preferences LoadPreferences() {
  auto dir = ConfigDir();
  if (!dir) return Preferences{};
  auto text = base::ReadFile(base::JoinPath(*dir, kPreferencesFile));
  if (!text) return Preferences{};
  return ParsePreferences(*text);
}

base::Status SavePreferences(const Preferences& prefs) {
  VL_ASSIGN_OR_RETURN(auto dir, ConfigDir());
  return base::WriteFileAtomic(base::JoinPath(dir, kPreferencesFile), FormatPreferences(prefs),
                               0644);
}

// The option keys are spelled out here, in OptionValueString and in ApplyOption; a new entry in
// kOptionKeys needs a branch in all three.
std::string_view OptionDescription(std::string_view key) {
  if (key == "max_menu_items") {
    return "Rows shown in interactive menus/dropdowns (/help, /edit's job picker, /options "
           "itself; also tarvilo's own completion list on next launch).";
  }
  if (key == "default_host") {
    return "Daemon host used when --host/-host/VELLICOR_HOST aren't given. Empty = 127.0.0.1.";
  }
  if (key == "default_port") {
    return "Daemon port used when --port/-port/VELLICOR_PORT aren't given. 0/empty = 7654.";
  }
  return "";
}

std::string OptionValueString(const Preferences& prefs, std::string_view key) {
  if (key == "max_menu_items") return fmt::format("{}", prefs.max_menu_items);
  if (key == "default_host") return OrDash(prefs.default_host);
  if (key == "default_port") {
    return prefs.default_port == 0 ? std::string(kDash) : fmt::format("{}", prefs.default_port);
  }
  return "";
}

Outcome ApplyOption(Preferences& prefs, std::string_view key, std::string_view value) {
  long long n = 0;
  // Each number is set only after its check, so a refused value or an unknown key returns with
  // prefs and the file as they were.
  if (key == "max_menu_items") {
    if (!ParseInt(value, &n) || n <= 0 || n > kMaxMenuItemsLimit) {
      return {fmt::format("Invalid number: {}", value), false};
    }
    prefs.max_menu_items = n;
  } else if (key == "default_host") {
    prefs.default_host = std::string(value);
  } else if (key == "default_port") {
    if (!ParseInt(value, &n) || n < 1 || n > 65535) {
      return {fmt::format("Invalid port: {}", value), false};
    }
    prefs.default_port = n;
  } else {
    return {fmt::format("Unknown option: {}", key), false};
  }
  if (auto saved = SavePreferences(prefs); !saved) {
    return {fmt::format("Failed to save config: {}", saved.error().message()), false};
  }
  // The value is read back in its shown form, so an emptied host is confirmed with a dash.
  return {fmt::format("Saved {} = {}.", key, OptionValueString(prefs, key)), true};
}

}  // namespace vellicor::cli
