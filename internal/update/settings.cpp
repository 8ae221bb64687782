// update_settings.json: {"check_automatically": bool, "auto_install": bool},
// indented by two spaces, mode 0600.
#include "internal/update/settings.h"

#include <stdlib.h>

#include <mutex>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/update/verify.h"

namespace vellicor::update {
namespace {

namespace json = base::json;

// One mutex serves every path. It is not recursive, so code that already holds it must call the
// functions ending in Locked, not the public ones.
std::mutex& SettingsMu() {
  static std::mutex mu;
  return mu;
}

std::pair<Settings, bool> LoadSettingsLocked(const std::string& path) {
  auto text = base::ReadFileLimited(path, 1 << 20);
  if (!text) return {Settings{}, false};
  auto parsed = json::Parse(*text);
  if (!parsed || !parsed->is_object()) return {Settings{}, false};
  // Starts from off, not from the struct's defaults of on, so a file holding just auto_install
  // true gives check off and install on.
  Settings s{false, false};
  for (auto [key, field] : {std::pair{"check_automatically", &s.CheckAutomatically},
                            std::pair{"auto_install", &s.AutoInstall}}) {
    const json::Json* v = json::Find(*parsed, key);
    // A JSON null counts as an absent key. A value of another type rejects the whole file, even if
    // the first switch was already read.
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_boolean()) return {Settings{}, false};
    *field = v->get<bool>();
  }
  return {s, true};
}

base::Status SaveSettingsLocked(const std::string& path, const Settings& s) {
  json::Json j = json::Json::object();
  j["check_automatically"] = s.CheckAutomatically;
  j["auto_install"] = s.AutoInstall;
  return base::WriteFileAtomic(path, json::DumpIndent(j, 2), 0600);
}

// The read flag decides, not the values: a valid file with both switches off still wins over the
// environment.
Settings EffectiveSettingsLocked(const std::string& settings_path) {
  if (!settings_path.empty()) {
    if (auto [s, read] = LoadSettingsLocked(settings_path); read) return s;
  }
  return Settings{APIBoolEnv("VELLICOR_CHECK_FOR_UPDATES"), APIBoolEnv("VELLICOR_AUTO_UPDATE")};
}

}  // namespace

std::pair<Settings, bool> LoadSettings(const std::string& path) {
  std::lock_guard lock(SettingsMu());
  return LoadSettingsLocked(path);
}

base::Status SaveSettings(const std::string& path, const Settings& s) {
  std::lock_guard lock(SettingsMu());
  return SaveSettingsLocked(path, s);
}

StatusReporter::StatusReporter() {
  status_.Phase = kPhaseIdle;
  status_.Changed = Now();
}

// Detail is replaced even by an empty text, and Changed moves even when the phase stays the same.
void StatusReporter::Set(std::string_view phase, std::string_view detail) {
  if (phase.empty()) return;
  std::unique_lock lock(mu_);
  status_.Phase = phase;
  status_.Detail = detail;
  status_.Changed = Now();
}

void StatusReporter::SetLatest(std::string_view version) {
  if (version.empty()) return;
  std::unique_lock lock(mu_);
  status_.LatestVersion = version;
}

// The copy is made under the lock, so its fields belong together.
Status StatusReporter::Snapshot() const {
  std::shared_lock lock(mu_);
  return status_;
}

// The match is exact. Other text gives an empty view, which Set ignores, so the earlier phase
// stays.
std::string_view PhaseFromStage(std::string_view stage) {
  if (stage == "Downloading update...") return kPhaseDownloading;
  if (stage == "Verifying...") return kPhaseVerifying;
  if (stage == "Installing...") return kPhaseInstalling;
  if (stage == "Restarting...") return kPhaseRestarting;
  return {};
}

bool APIBoolEnv(const char* name) {
  const char* v = getenv(name);
  if (v == nullptr) return true;
  return std::string_view(v) == "1" || base::EqualFold(v, "true");
}

Settings EffectiveSettings(const std::string& settings_path) {
  std::lock_guard lock(SettingsMu());
  return EffectiveSettingsLocked(settings_path);
}

// The callback runs with the mutex held and must not call back into the settings functions. With
// no valid file, the first change also writes the untouched switch's environment value into the
// file, which from then on overrides the environment.
base::Result<Settings> ChangeSettings(const std::string& settings_path,
                                      const std::function<void(Settings&)>& change) {
  std::lock_guard lock(SettingsMu());
  Settings s = EffectiveSettingsLocked(settings_path);
  change(s);
  VL_RETURN_IF_ERROR(SaveSettingsLocked(settings_path, s));
  return s;
}

}  // namespace vellicor::update
