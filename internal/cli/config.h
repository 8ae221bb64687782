// The client's configuration folder and its preferences file
// `cli_config.json`: rows of the list menus, the default daemon host and
// port, and the colour overrides of the theme.
//
// The preferences are read once at start (a missing or malformed file means
// the defaults, without a message) and written whole after every change,
// through a temporary file (mode 0644), fsync and rename, so that a crash
// never leaves a torn file.
//
// Not thread-safe: the client changes its preferences on its one command
// thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace vellicor::cli {

inline constexpr int64_t kDefaultMaxMenuItems = 10;
// The most rows a menu may be asked for: the line editor counts its rows in
// 16 bits.
inline constexpr int64_t kMaxMenuItemsLimit = 65535;
inline constexpr std::string_view kPreferencesFile = "cli_config.json";

struct Preferences {
  // Rows shown by the list menus; always 1 to kMaxMenuItemsLimit.
  int64_t max_menu_items = kDefaultMaxMenuItems;
  // Daemon host when no flag and no VELLICOR_HOST name one; empty means
  // 127.0.0.1.
  std::string default_host;
  // Daemon port when no flag and no VELLICOR_PORT name one; 0 means 7654.
  int64_t default_port = 0;
  // Colour overrides, token key to "#rrggbb", as stored (entries that name
  // no token or hold no colour are kept). nullopt: no "theme" member.
  std::optional<std::map<std::string, std::string>> theme;
};

// The client's configuration folder, created (0755) when missing: the
// user's configuration directory joined with "Vellicor". Without one (no
// HOME and no absolute XDG_CONFIG_HOME), a private folder of this user under
// $TMPDIR (or /tmp): "Vellicor-<uid>", created 0700 and used only when it is
// a real folder owned by this user that nobody else can write, so another
// account cannot plant a token or preferences there.
base::Result<std::string> ConfigDir();

// The preferences in a file's text; the defaults when it does not parse.
Preferences ParsePreferences(std::string_view text);
// The file's text: one object indented by two spaces, keys in the order
// max_menu_items, default_host (left out when empty), default_port (left out
// when 0), theme (left out when empty; keys sorted).
std::string FormatPreferences(const Preferences& prefs);

// Reads the preferences of the configuration folder.
Preferences LoadPreferences();
// Writes them to the configuration folder.
base::Status SavePreferences(const Preferences& prefs);

// The option keys of /options, in the order of every listing.
inline constexpr std::array<std::string_view, 3> kOptionKeys = {"max_menu_items", "default_host",
                                                                "default_port"};
// The description of an option key; empty for an unknown key.
std::string_view OptionDescription(std::string_view key);
// The shown value of an option: decimal for the numbers, "—" for an empty
// host or a port of 0; empty for an unknown key.
std::string OptionValueString(const Preferences& prefs, std::string_view key);

// A message for the user and whether the change took effect.
struct Outcome {
  std::string message;
  bool ok = false;
};
// Validates and sets one option, then saves the preferences. A failed save
// keeps the new value in force and is not ok.
Outcome ApplyOption(Preferences& prefs, std::string_view key, std::string_view value);

}  // namespace vellicor::cli
