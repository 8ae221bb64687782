// The update loop behind the tray's "Updates" menu: a check at start and
// about every six hours, "Check now", install and retry, "View log", the two
// switches, and install requests from the API. Every step is mirrored into
// the shared status record.
//
// The loop drives its seven menu items through `UpdateMenu`, a small
// interface that the tray implements over its own menu model, and clicks
// reach it through Click. Events are handled one at a time on the loop's
// own thread, an install included.
//
// The switches are read from update_settings.json (or, without it, the
// environment by the API's rule) before each decision, so a change made
// from the dashboard reaches the running loop.
//
// The pending release is the newest stored check's (the API's check route
// stores too), so an install never uses a release a later check replaced.
// A version that failed three times is given up: it is neither offered
// nor installed until a newer one appears or automatic installs are
// turned off and on. An automatic install waits until no batch run is in
// progress, looking again every BusyRecheck; a manual one goes ahead and
// logs the runs it stops. A build that cannot verify releases (no signing
// key) checks nothing and says "Updates need a signed build".
//
// Thread-safe: Click, and the install request queue, from any thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/thread_annotations.h"
#include "internal/update/apply.h"
#include "internal/update/check.h"
#include "internal/update/settings.h"

namespace vellicor::update {

// The seven items of the Updates menu.
enum class UpdateItem {
  kStatus,       // the disabled status line
  kInstallNow,   // "Download and install <version>"
  kRetry,        // "Retry update to <version>"
  kViewLog,      // "View log"
  kCheckNow,     // "Check now"
  kCheckAuto,    // check box "Check for updates automatically"
  kAutoInstall,  // check box "Automatically install updates"
};

// The menu as the loop sees it. Calls come from the loop's thread.
class UpdateMenu {
 public:
  virtual ~UpdateMenu() = default;
  virtual void SetTitle(UpdateItem item, const std::string& title) = 0;
  virtual void SetHidden(UpdateItem item, bool hidden) = 0;
  virtual void SetDisabled(UpdateItem item, bool disabled) = 0;
  virtual void SetChecked(UpdateItem item, bool checked) = 0;
  virtual bool Checked(UpdateItem item) const = 0;
};

// The items' state kept in memory: the daemon's menu while no tray shows
// one, and the tests' record of what the loop showed.
class MenuState final : public UpdateMenu {
 public:
  struct Item {
    std::string title;
    bool hidden = false;
    bool disabled = false;
    bool checked = false;
  };
  void SetTitle(UpdateItem item, const std::string& title) override;
  void SetHidden(UpdateItem item, bool hidden) override;
  void SetDisabled(UpdateItem item, bool disabled) override;
  void SetChecked(UpdateItem item, bool checked) override;
  bool Checked(UpdateItem item) const override;
  Item Get(UpdateItem item) const;

 private:
  mutable std::mutex mu_;
  Item items_[7];
};

// Room for exactly one pending install request: the API offers without
// waiting, the loop takes.
class InstallRequests {
 public:
  // False when one is already waiting (the new one is dropped).
  bool Offer();
  bool Take();
  bool Pending() const;
  // Called after each accepted offer (the loop wakes on it).
  void SetNotify(std::function<void()> fn);

 private:
  mutable std::mutex mu_;
  bool pending_ = false;
  std::function<void()> notify_;
};

struct LoopConfig {
  std::string ManifestURL;
  std::string Binary = "vellicor";
  std::string CurrentVersion;
  std::string StatePath;
  std::string SettingsPath;
  base::Duration CheckInterval = std::chrono::minutes(30);
  base::Duration PeriodicInterval = std::chrono::hours(6);
  std::string LogPath;
  // Empty: the running executable.
  std::string ExePath;
  StatusReporter* Status = nullptr;
  InstallRequests* Requests = nullptr;
  // Null: the system clock.
  base::Clock* clock = nullptr;
  // Opens a file for the user ("View log").
  std::function<void(const std::string&)> OpenPath;
  // Ends the daemon after the helper was started.
  std::function<void()> Quit;
  // The installer; empty: ApplyWithOptions.
  std::function<base::Status(const Manifest&, const std::string& target, const Progress&)> Apply;
  // The timer's random extra delay in [0, bound); empty: a uniform draw.
  std::function<base::Duration(base::Duration bound)> Jitter;
  // The daemon's own arguments, for the builds the apply helper starts.
  std::vector<std::string> Arguments;
  // The batch runs in progress, each as a short description; empty: none.
  std::function<std::vector<std::string>()> BusyRuns;
  // How often a waiting automatic install looks at the runs again.
  base::Duration BusyRecheck = std::chrono::seconds(5);
  // Whether this build may install updates; empty: CanInstallUpdates.
  std::function<bool()> CanInstall;
};

inline constexpr auto kJitterEvery = std::chrono::minutes(20);

class UpdateLoop {
 public:
  UpdateLoop(LoopConfig config, UpdateMenu& menu);
  ~UpdateLoop();  // Stop()
  UpdateLoop(const UpdateLoop&) = delete;
  UpdateLoop& operator=(const UpdateLoop&) = delete;

  // Starts the loop's thread (the tray's menu-ready action).
  void Start();
  void Stop();
  // A click on an item; handled on the loop's thread.
  void Click(UpdateItem item);
  // Blocks until every event queued so far was handled (tests).
  bool WaitIdle(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The next timer deadline (tests).
  base::Time NextPeriodic() const;

 private:
  void Run(std::stop_token stop);
  void Handle(UpdateItem item);
  void HandleInstallRequest();
  void ScheduledCheck();
  void Reflect(const base::Result<CheckResult>& r);
  // The release to install now: the newest stored check's, else the one
  // this loop found; nullopt when none.
  std::optional<Manifest> Pending();
  // Installs at once when no batch run is in progress, else waits.
  void InstallAutomatically(const Manifest& m);
  void HandleWaitingInstall();
  // Refuses a given-up version; `manual` logs the runs the install stops.
  void DoInstall(const Manifest& m, bool manual);
  bool GaveUp(const Manifest& m);
  bool CanInstall() const;
  void SayNeedsSignedBuild();
  void SetStatus(std::string_view phase, const std::string& label);
  // Flips a switch in the settings file; the switches now in force.
  Settings Toggle(const Settings& current, const std::function<void(Settings&)>& flip);
  Settings ReadSettings();
  void InterimNote();
  base::Time NextPeriodicFrom(base::Time now) const;
  base::Context Ctx() const;

  LoopConfig cfg_;
  UpdateMenu& menu_;
  base::Clock& clock_;
  Checker checker_;
  std::optional<Manifest> pending_;
  // An automatic install waits for runs to end; looked at again at recheck_.
  // Loop thread only.
  bool waiting_ = false;
  base::Time recheck_;

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<UpdateItem> clicks_ GUARDED_BY(mu_);
  bool busy_ GUARDED_BY(mu_) = false;  // an event is being handled
  base::Time periodic_ GUARDED_BY(mu_);
  std::jthread thread_;
};

// The error's text without "update: ", at most 90 bytes: else its first 45
// bytes, "… " and its last 40, cut between characters.
std::string ShortReason(const base::Error& e);
// "dev" for a blank or "dev" version.
std::string DisplayVer(std::string_view v);

}  // namespace vellicor::update
