// The user's saved terminal commands ("launchers"), kept in
// terminal-launchers.json of the configuration folder: a JSON array of
// {"id", "name", "command", "cwd"} objects, indented by two spaces, mode
// 0600, replaced whole on every change.
//
// Thread-safe: the store's lock serialises reading and writing the file,
// which is read afresh on every call.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_writer.h"
#include "internal/base/thread_annotations.h"

namespace vellicor::terminal {

inline constexpr size_t kMaxLaunchers = 24;
inline constexpr size_t kMaxNameLen = 40;       // bytes
inline constexpr size_t kMaxCommandLen = 1000;  // bytes

struct Launcher {
  std::string ID;
  std::string Name;
  std::string Command;
  std::string Cwd;  // left out of the JSON when empty
};
void WriteLauncher(base::json::Writer& w, const Launcher& l);
// The JSON array form.
std::string LaunchersJSON(const std::vector<Launcher>& list, int indent = 0);

// Trims each entry and checks it ("too many launchers", "launcher name is
// required (40 characters at most)", "launcher command is required (1000
// characters at most)"); ids are derived from the names, unique within the
// list ("build-test", "build-test-2", ...).
base::Result<std::vector<Launcher>> Normalize(std::vector<Launcher> list);
// Lower-case letters and digits, other runs as one "-", trimmed of "-";
// "launcher" when nothing is left.
std::string Slug(std::string_view name);

class LauncherStore {
 public:
  explicit LauncherStore(std::string path) : path_(std::move(path)) {}

  // The saved list; empty when the file is missing, unreadable or malformed.
  std::vector<Launcher> List();
  // Normalises and saves `list` in place of the old one; returns what was
  // saved. On a validation error nothing is written.
  base::Result<std::vector<Launcher>> Replace(std::vector<Launcher> list);
  // The first saved launcher with exactly this id.
  std::optional<Launcher> Get(const std::string& id);

 private:
  std::vector<Launcher> ListLocked() REQUIRES(mu_);

  std::mutex mu_;
  const std::string path_;
};

}  // namespace vellicor::terminal
