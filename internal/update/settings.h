// The user's two update switches (update_settings.json) and the shared
// status record of what self-update is doing right now.
//
// The settings file is read and written under one process-wide lock and
// replaced whole (temporary file, fsync, rename): a torn file would read as
// "not there" and turn both switches back on.
//
// Thread-safe.
#pragma once

#include <functional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace vellicor::update {

struct Settings {
  bool CheckAutomatically = true;
  bool AutoInstall = true;
};

// The file's switches and true; both on and false when the file is missing
// or not valid. A key missing from a valid file reads as off.
std::pair<Settings, bool> LoadSettings(const std::string& path);
// Both keys, indented by two spaces, mode 0600.
base::Status SaveSettings(const std::string& path, const Settings& s);

// Phases of self-update.
inline constexpr std::string_view kPhaseIdle = "idle";
inline constexpr std::string_view kPhaseChecking = "checking";
inline constexpr std::string_view kPhaseAvailable = "available";
inline constexpr std::string_view kPhaseUpToDate = "up_to_date";
inline constexpr std::string_view kPhaseDownloading = "downloading";
inline constexpr std::string_view kPhaseVerifying = "verifying";
inline constexpr std::string_view kPhaseInstalling = "installing";
inline constexpr std::string_view kPhaseRestarting = "restarting";
inline constexpr std::string_view kPhaseFailed = "failed";

struct Status {
  std::string Phase;
  std::string Detail;
  std::string LatestVersion;
  base::Time Changed;
};

// The one status record the tray's loop and the API share.
class StatusReporter {
 public:
  StatusReporter();  // phase "idle", changed now
  // Nothing for an empty phase.
  void Set(std::string_view phase, std::string_view detail);
  // Nothing for an empty version; Changed stays.
  void SetLatest(std::string_view version);
  Status Snapshot() const;

 private:
  mutable std::shared_mutex mu_;
  Status status_;
};

// The phase of an installation's progress text; empty when none fits.
std::string_view PhaseFromStage(std::string_view stage);

// The environment's switch as the API reads it: unset is true, "1" or
// "true" in any case is true, anything else false.
bool APIBoolEnv(const char* name);
// The switches in force: the settings file when it is valid, else the two
// environment variables by the API's rule. The loop and the API both use
// this, so the dashboard is the only switch.
Settings EffectiveSettings(const std::string& settings_path);
// Reads the switches in force, lets `change` edit them and saves both, all
// under the settings lock, so that two writers never undo each other.
// Returns the new switches; on a save error, the error (the file keeps
// what it had).
base::Result<Settings> ChangeSettings(const std::string& settings_path,
                                      const std::function<void(Settings&)>& change);

}  // namespace vellicor::update
