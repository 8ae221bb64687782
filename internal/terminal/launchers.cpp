/*
 * Turns a list of launchers into checked, uniquely identified entries and keeps them as one JSON
 * file. Saving normalises the whole list, then replaces the file in a single atomic write; reading
 * parses the file again each time, with no cached copy. Lookup by id goes through the same read,
 * so both see what was last saved.
 */
#include "internal/terminal/launchers.h"

#include <set>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/text.h"

namespace vellicor::terminal {

namespace json = base::json;

void WriteLauncher(json::Writer& w, const Launcher& l) {
  w.BeginObject();
  w.Key("id").String(l.ID);
  w.Key("name").String(l.Name);
  w.Key("command").String(l.Command);
  if (!l.Cwd.empty()) w.Key("cwd").String(l.Cwd);
  w.EndObject();
}

std::string LaunchersJSON(const std::vector<Launcher>& list, int indent) {
  json::Writer w;
  w.BeginArray();
  for (const Launcher& l : list) WriteLauncher(w, l);
  w.EndArray();
  // An indent of zero or less gives the compact form.
  return indent > 0 ? json::Indent(w.str(), indent) : w.Take();
}

// A separator is only remembered when met and written before the next kept character, so none can
// lead, trail or repeat: " Build & Test!" gives "build-test". Bytes outside ASCII count as
// separators.
std::string Slug(std::string_view name) {
  std::string out;
  bool dash = false;
  for (char c : base::ToLowerASCII(name)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      if (dash && !out.empty()) out.push_back('-');
      dash = false;
      out.push_back(c);
    } else {
      dash = true;
    }
  }
  return out.empty() ? "launcher" : out;
}

// Ids passed in are overwritten, so they depend on the names and their order alone. The length
// limits apply after trimming.
base::Result<std::vector<Launcher>> Normalize(std::vector<Launcher> list) {
  if (list.size() > kMaxLaunchers) return base::Unexpected(base::Error("too many launchers"));
  std::set<std::string> given;
  for (Launcher& l : list) {
    l.Name = std::string(base::TrimSpace(l.Name));
    l.Command = std::string(base::TrimSpace(l.Command));
    l.Cwd = std::string(base::TrimSpace(l.Cwd));
    if (l.Name.empty() || l.Name.size() > kMaxNameLen) {
      return base::Unexpected(base::Error("launcher name is required (40 characters at most)"));
    }
    if (l.Command.empty() || l.Command.size() > kMaxCommandLen) {
      return base::Unexpected(
          base::Error("launcher command is required (1000 characters at most)"));
    }
    const std::string base_id = Slug(l.Name);
    std::string id = base_id;
    // Tries suffixes until one is free, as a name may already have taken it: "a", "a-2", "a"
    // become "a", "a-2", "a-3".
    for (int n = 2; given.contains(id); ++n) id = base_id + "-" + std::to_string(n);
    given.insert(id);
    l.ID = std::move(id);
  }
  return list;
}

std::vector<Launcher> LauncherStore::ListLocked() {
  std::vector<Launcher> out;
  auto text = base::ReadFile(path_);
  if (!text) return out;
  auto doc = json::Parse(*text);
  if (!doc || !doc->is_array()) return out;
  // A missing key and a value that isn't a string both read as empty text.
  auto str = [](const json::Json& obj, std::string_view key) {
    const json::Json* v = json::Find(obj, key);
    return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
  };
  for (const json::Json& item : *doc) {
    // One element that isn't an object discards the whole list, including entries already read.
    if (!item.is_object()) return {};
    out.push_back(
        Launcher{str(item, "id"), str(item, "name"), str(item, "command"), str(item, "cwd")});
  }
  return out;
}

std::vector<Launcher> LauncherStore::List() {
  std::lock_guard<std::mutex> lock(mu_);
  return ListLocked();
}

base::Result<std::vector<Launcher>> LauncherStore::Replace(std::vector<Launcher> list) {
  // Done before taking the lock, since it works only on the caller's list.
  auto normal = Normalize(std::move(list));
  if (!normal) return normal;
  std::lock_guard<std::mutex> lock(mu_);
  VL_RETURN_IF_ERROR(base::WriteFileAtomic(path_, LaunchersJSON(*normal, 2), 0600));
  return normal;
}

std::optional<Launcher> LauncherStore::Get(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  for (Launcher& l : ListLocked()) {
    if (l.ID == id) return std::move(l);
  }
  return std::nullopt;
}

}  // namespace vellicor::terminal
