// The daemon's tray: the status item's menu and the owner of the process's
// main thread once start-up is done.
//
// A Linux build has no menu bar, so the menu is the headless one of
// internal/platform: `Run` serves it on the calling (main) thread and on
// the owner-only socket `tray.sock` in the configuration folder, until
// Quit; then it runs the exit callback (the daemon's orderly shutdown) and
// returns. SIGINT and SIGTERM ask for Quit too; a second such signal ends
// the process at once, for a shutdown that hangs.
//
// The menu's items have stable ids (the k* constants below), which the
// socket, the tests and the update loop address them by. The update loop
// is not part of this package: it receives the menu and drives its seven
// items through `platform::Menu` (titles, flags, click listeners).
//
// Thread-safe: Quit may be called from any thread, any number of times.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "internal/platform/menu.h"

namespace vellicor::tray {

// One organisation's heartbeat condition.
struct OrgState {
  std::string Slug;
  bool Tried = false;   // a heartbeat was attempted
  bool Online = false;  // the last heartbeat succeeded
  std::string Err;      // the last heartbeat error

  friend bool operator==(const OrgState&, const OrgState&) = default;
};

// One reading of the daemon's condition.
struct State {
  std::string Machine;  // empty: the configured machine name
  int64_t ActiveRuns = 0;
  std::vector<OrgState> Orgs;

  friend bool operator==(const State&, const State&) = default;
};

// A one-time browser pairing code and how long it stays valid.
struct PairingCode {
  std::string Code;
  std::chrono::seconds Validity{0};
};

// The ids of the menu, in menu order. The twelve organisation slots are
// "org.0" to "org.11" (OrgSlotID); separators are "sep.1" to "sep.4".
inline constexpr std::string_view kConnection = "connection";
inline constexpr std::string_view kMachine = "machine";
inline constexpr std::string_view kOrgs = "orgs";
inline constexpr std::string_view kNoOrg = "org.none";
inline constexpr std::string_view kOpenApp = "open_app";
inline constexpr std::string_view kSettings = "settings";
inline constexpr std::string_view kConnect = "connect";
inline constexpr std::string_view kPairBrowser = "pair_browser";
inline constexpr std::string_view kPaired = "paired";
inline constexpr std::string_view kRevokeAll = "revoke_all";
inline constexpr std::string_view kPairPhone = "pair_phone";
inline constexpr std::string_view kCopyToken = "copy_token";
inline constexpr std::string_view kUpdates = "updates";
inline constexpr std::string_view kAbout = "about";
inline constexpr std::string_view kLaunchAtLogin = "launch_at_login";
inline constexpr std::string_view kQuit = "quit";
inline constexpr int kOrgSlots = 12;
std::string OrgSlotID(int i);

// The seven items of the Updates submenu, for the update loop.
struct UpdateItems {
  static constexpr std::string_view kStatus = "update.status";  // disabled status line
  static constexpr std::string_view kInstall = "update.install";
  static constexpr std::string_view kRetry = "update.retry";
  static constexpr std::string_view kViewLog = "update.view_log";
  static constexpr std::string_view kCheckNow = "update.check_now";
  static constexpr std::string_view kCheckAuto = "update.check_auto";      // check box
  static constexpr std::string_view kAutoInstall = "update.auto_install";  // check box
};

// What the start-up sequence gives the tray. The update loop's fields
// (status record, install requests, manifest and state paths) come with
// the loop.
struct UpdateConfig {
  bool Enabled = true;      // check for updates automatically
  bool AutoInstall = true;  // install found updates automatically
  std::string LogPath;      // may be empty
  std::string ConfigDir;    // may be empty: no token copy, no control socket
  // Each may be empty.
  std::function<tray::State()> State;
  std::function<base::Result<PairingCode>()> PairBrowser;
  std::function<int64_t()> PairedBrowserCount;
  std::function<int64_t()> RevokePairedBrowsers;
  std::string ExePath;
  std::string DisplayVersion;
  std::string UserEmail;  // carried, not shown
  std::string Machine;
  std::vector<std::string> Orgs;  // carried, not shown
  std::string RunningExePath;
  bool IsCanonical = false;
  // The arguments the login item starts the daemon with: its own (without
  // the program name), naming the port it serves on, so that it comes back
  // there.
  std::vector<std::string> Arguments;
  // The update loop, started as a task once the menu is built; it returns
  // when `stop` is requested (the tray is ending). It calls `attached` once
  // its items' click listeners are in place and their clicks reach it: the
  // menu is not served before then (or before the loop returns), so that
  // no click on an Updates item is taken before it has its action. Without
  // it the Updates submenu stays hidden.
  std::function<void(platform::Menu& menu, const UpdateConfig& config, std::stop_token stop,
                     const std::function<void()>& attached)>
      UpdateLoop;
};

// The menu's texts.
// (text, connected) of the connection line.
std::pair<std::string, bool> Connection(const std::vector<OrgState>& orgs);
std::string OrgLine(const OrgState& org);
// The slug without a trailing "-" and ten or more digits.
std::string FriendlyOrg(std::string_view slug);
std::string PairedLine(int64_t paired);
// A short explanation of a heartbeat error, at most 60 bytes of it quoted.
std::string Reason(std::string_view err);
std::string Activity(std::string_view machine, std::string_view version, int64_t active_runs);
// The hosted web application's address for this daemon, opened at `page`
// (none when empty).
std::string AppURL(std::string_view dashboard_url, std::string_view page);

// What the tray does to the world, replaceable in tests.
struct Effects {
  // Starts the browser, not waited for. Default: platform::OpenWithXdgOpen.
  std::function<base::Status(const std::string& url)> open_browser;
  std::function<void(const std::string& path)> open_path;  // default: OpenPath
  // Default: platform::ClipboardReady and platform::CopyToClipboard.
  std::function<base::Status()> clipboard_ready;
  std::function<base::Status(std::string_view text)> copy_to_clipboard;
  std::chrono::milliseconds refresh_every = std::chrono::seconds(5);
};

// xdg-open on a path, not waited for; failures are logged.
void OpenPath(const std::string& path);

// The menu and its tasks: the refresher and the short tasks that clicks
// start. A click is handled on the thread that delivers it, so that an
// action that fails at once fails the click (and the control socket's
// answer); what takes its time, a copy to the clipboard, runs as a task
// and its failure is logged.
class Tray {
 public:
  Tray(platform::Menu& menu, std::string dashboard_url, UpdateConfig config, Effects effects = {});
  ~Tray();  // Stop()
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // The menu-ready action: builds the menu, refreshes it once and starts
  // the tasks. Returns once every item with an action has it, the update
  // loop's included, so that the menu can be served. Call once.
  void Ready();
  // Ends the tasks and waits for them.
  void Stop();

  // The refreshes the refresher runs every 5 s.
  void RefreshState();
  void RefreshPaired();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Makes SIGINT and SIGTERM ask for Quit; a second one ends the process with
// that signal's default action. Call once, early in main.
void InstallSignalHandlers();

// Serves the tray until Quit is asked for, then runs `on_exit` on this
// thread and returns when it has returned.
void Run(const std::string& dashboard_url, UpdateConfig config, std::function<void()> on_exit);

// Asks Run to end; only the first request counts.
void Quit();

}  // namespace vellicor::tray
