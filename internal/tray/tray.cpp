/*
 * Builds and serves the daemon's tray menu, keeps its texts current and carries out its clicks.
 * Run waits on a headless menu; when that is ready, Tray::Ready adds the items, fills them from
 * the config's callbacks, attaches the click listeners and starts the background threads, and only
 * then does the control socket open. Clicks go through Handle, which acts at once or hands slow
 * work to StartTask. Signals and Quit write a byte to a pipe, a watcher thread turns it into
 * menu.Quit, and the exit callback then stops the socket, the tray and the watcher before on_exit
 * runs. One mutex guards the tasks and the start-up handshake, a second one the last values shown.
 */
#include "internal/tray/tray.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <span>

#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/base/product.h"
#include "internal/base/text.h"
#include "internal/base/thread_annotations.h"
#include "internal/base/url.h"
#include "internal/daemontoken/daemontoken.h"
#include "internal/macapp/loginitem.h"
#include "internal/platform/menusocket.h"
#include "internal/platform/opener.h"
#include "internal/platform/process.h"
#include "internal/runnerid/runnerid.h"
#include "internal/tray/icon.h"

namespace vellicor::tray {
namespace {

using platform::MenuItem;
using platform::MenuItemKind;

// Counts bytes, not characters, and leaves out the three dots that Reason adds to a cut text.
constexpr size_t kReasonMaxBytes = 60;

// The self-pipe through which signal handlers and Quit wake Run. Its ends
// are written once and then only read, also from signal handlers.
int g_wake_read = -1;
// Stays -1 when the pipe could not be made; Wake then does nothing and Run starts no watcher.
int g_wake_write = -1;
std::once_flag g_pipe_once;
// SIGINT and SIGTERM share this count, so one of each is already a second request.
std::atomic<int> g_signals{0};

// Run, Quit and InstallSignalHandlers all call this, in whatever order they come; call_once makes
// the first caller create the pipe and the others wait until it is there.
void EnsurePipe() {
  std::call_once(g_pipe_once, [] {
    int fds[2];
    // Non-blocking, so that a write from a signal handler can't hang on a full pipe;
    // close-on-exec, so that started programs such as the browser don't inherit the ends.
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      base::Logf("tray: cannot create the quit pipe: {}", base::PosixError("pipe", errno));
      return;
    }
    g_wake_read = fds[0];
    g_wake_write = fds[1];
  });
}

// Runs inside a signal handler, so it may use only async-signal-safe calls such as write: no
// locks, no allocation, no logging.
void Wake(char byte) {
  if (g_wake_write < 0) return;
  // A full pipe already holds a wake-up; nothing is lost by ignoring it.
  [[maybe_unused]] ssize_t n = write(g_wake_write, &byte, 1);
}

extern "C" void OnQuitSignal(int sig) {
  // write may change errno, and the handler can interrupt code that is about to read it.
  const int saved_errno = errno;
  if (g_signals.fetch_add(1) > 0) {
    // The orderly shutdown was already asked for and has not finished.
    signal(sig, SIG_DFL);
    // The signal is blocked while its own handler runs, so the raised one stays pending and takes
    // its default action when the handler returns.
    raise(sig);
  }
  Wake('q');
  errno = saved_errno;
}

// The host and port of an absolute URL ("127.0.0.1:7654"); empty when it
// has none.
std::string HostPort(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return "";
  std::string_view rest = url.substr(scheme + 3);
  // Cutting before the search for "@" keeps an "@" in the path or query from being taken for the
  // end of the user part.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  return std::string(rest);
}

bool Contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

std::string_view StripPrefix(std::string_view s, std::string_view prefix) {
  return base::HasPrefix(s, prefix) ? s.substr(prefix.size()) : s;
}

// The running executable with links resolved, for the login item.
base::Result<std::string> LoginItemExecutable() {
  const std::string& exe = platform::OwnExecutable();
  if (exe.empty()) return base::Unexpected(base::Error("cannot find executable path"));
  char resolved[PATH_MAX];
  // When the links can't be resolved, the unresolved path is still used; only an empty path is an
  // error.
  if (realpath(exe.c_str(), resolved) != nullptr) return std::string(resolved);
  return exe;
}

base::Status SetLaunchAtStartup(bool enabled, std::span<const std::string> args) {
  VL_ASSIGN_OR_RETURN(auto exe, LoginItemExecutable());
  return macapp::SetLaunchAgent(enabled, exe, args);
}

}  // namespace

std::string OrgSlotID(int i) { return fmt::format("org.{}", i); }

std::pair<std::string, bool> Connection(const std::vector<OrgState>& orgs) {
  // Has to come first: with no organizations the test online == orgs.size() below would be 0 == 0
  // and report "Connected".
  if (orgs.empty()) return {"Not connected: no organization yet", false};
  size_t online = 0;
  bool tried = false;
  for (const OrgState& o : orgs) {
    if (o.Online) ++online;
    if (o.Tried) tried = true;
  }
  if (online == orgs.size()) return {"Connected", true};
  // One reachable organization is enough for the check mark: with 2 of 3 online this gives
  // "Connected to 2 of 3 organizations" and true.
  if (online > 0)
    return {fmt::format("Connected to {} of {} organizations", online, orgs.size()), true};
  // Reached only with nothing online. A single attempted heartbeat turns "Connecting..." into
  // "Offline", even if other organizations have not been tried yet.
  if (tried) return {"Offline: can't reach Vellicor", false};
  return {"Connecting...", false};
}

std::string FriendlyOrg(std::string_view slug) {
  size_t digits = 0;
  // Counts digits from the end. The cast matters because isdigit is undefined for negative char
  // values, which bytes above 127 can be.
  while (digits < slug.size() &&
         std::isdigit(static_cast<unsigned char>(slug[slug.size() - 1 - digits]))) {
    ++digits;
  }
  // "acme-1712345678" ends in 10 digits with "-" at index 15 - 1 - 10 = 4, so "acme" remains;
  // "acme-2024" has too few digits and stays whole. The test digits < slug.size() keeps the index
  // from wrapping below zero for a slug made of digits alone.
  if (digits >= 10 && digits < slug.size() && slug[slug.size() - 1 - digits] == '-') {
    return std::string(slug.substr(0, slug.size() - 1 - digits));
  }
  return std::string(slug);
}

std::string OrgLine(const OrgState& org) {
  std::string line = FriendlyOrg(org.Slug);
  // Online is tested before Tried, so an error text still held in Err is not shown for an
  // organization that is reachable again.
  if (org.Online) return line + ": online";
  if (org.Tried) return line + ": offline (" + Reason(org.Err) + ")";
  return line + ": connecting...";
}

std::string PairedLine(int64_t paired) {
  if (paired == 0) return "No browsers paired";
  if (paired == 1) return "1 browser paired";
  return fmt::format("{} browsers paired", paired);
}

std::string Reason(std::string_view err) {
  // The lower-case copy serves only the matching; text quoted further down keeps its own case.
  const std::string lower = base::ToLowerASCII(err);
  // The first match wins, so the status codes take precedence over the network phrases: an error
  // with both "HTTP 503" and "timeout" reads as a server error.
  if (Contains(lower, "http 401") || Contains(lower, "http 403"))
    return "this machine's credential was rejected";
  if (Contains(lower, "http 404")) return "this machine is no longer registered there";
  // A prefix match that covers the whole 5xx range, for example "http 502".
  if (Contains(lower, "http 5")) return "the server returned an error";
  for (std::string_view unreachable :
       {"timeout", "deadline", "no such host", "connection attempt failed", "connection refused",
        "network is unreachable"}) {
    if (Contains(lower, unreachable)) return "can't reach the server";
  }
  if (base::TrimSpace(err).empty()) return "unknown";
  // The longer prefix is tried first; the other way round, "runnerid: " would go and "heartbeat: "
  // would stay in the title.
  std::string_view rest = StripPrefix(err, "runnerid: heartbeat: ");
  rest = base::TrimSpace(StripPrefix(rest, "runnerid: "));
  // A menu title must be valid UTF-8: bad bytes are replaced, and the cut
  // falls between characters.
  const std::string clean = base::SanitizeUTF8(rest);
  // Measured after the clean-up, because replacing bad bytes can change the length.
  if (clean.size() <= kReasonMaxBytes) return clean;
  return std::string(base::TruncateUTF8(clean, kReasonMaxBytes)) + "...";
}

// Empty parts are left out together with their separator: ("mini", "1.4", 2) gives "mini - v1.4 -
// 2 jobs running", and ("", "", 0) gives just "no jobs running".
std::string Activity(std::string_view machine, std::string_view version, int64_t active_runs) {
  std::vector<std::string> parts;
  if (!machine.empty()) parts.emplace_back(machine);
  if (!version.empty()) parts.push_back("v" + std::string(version));
  if (active_runs == 1) {
    parts.emplace_back("1 job running");
  } else if (active_runs > 1) {
    parts.push_back(fmt::format("{} jobs running", active_runs));
  } else {
    parts.emplace_back("no jobs running");
  }
  return base::JoinStrings(parts, " - ");
}

std::string AppURL(std::string_view dashboard_url, std::string_view page) {
  std::vector<std::string> query;
  if (std::string daemon = HostPort(dashboard_url); !daemon.empty())
    query.push_back("daemon=" + base::EscapeQueryValue(daemon));
  if (!page.empty()) query.push_back("open=" + base::EscapeQueryValue(page));
  std::string url = base::kHostedAppURL;
  if (!query.empty()) url += "/?" + base::JoinStrings(query, "&");
  return url;
}

void OpenPath(const std::string& path) {
  if (auto s = platform::OpenWithXdgOpen(path); !s) {
    base::Logf("tray: open path {}: {}", base::Quote(path), s.error());
  }
}

struct Tray::Impl {
  // Borrowed, not owned: the menu must outlive this object, since its threads and listeners use it
  // until Stop has joined them.
  platform::Menu& menu;
  const std::string dashboard_url;
  const UpdateConfig config;
  Effects fx;
  std::string base_tooltip;

  std::mutex mu;
  // The _any variant is needed for waiting with a stop token. It serves both the refresher's pause
  // and Ready's wait for the update loop.
  std::condition_variable_any cv;
  struct Task {
    std::jthread thread;
    // Shared between the entry and its thread, because the Task may move within the vector while
    // the thread still has to set the flag.
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Task> tasks GUARDED_BY(mu);
  bool stopped GUARDED_BY(mu) = false;
  bool update_items_attached GUARDED_BY(mu) = false;
  // What the menu shows, so that a refresh that reads the same leaves the
  // menu (and the thread that applies its changes) alone.
  std::mutex shown_mu;
  // Empty until the first refresh, and an empty optional equals no value, so the first reading is
  // always drawn.
  std::optional<State> shown_state GUARDED_BY(shown_mu);
  std::optional<int64_t> shown_paired GUARDED_BY(shown_mu);
  // Declared last and therefore destroyed first, while the mutexes, the condition variable and the
  // config that these threads use still exist.
  std::jthread refresher, update_loop;

  Impl(platform::Menu& m, std::string url, UpdateConfig c, Effects e)
      : menu(m), dashboard_url(std::move(url)), config(std::move(c)), fx(std::move(e)) {
    // Fills each effect the caller left empty, so that the rest of the code can call them without
    // a check.
    if (!fx.open_browser) fx.open_browser = platform::OpenWithXdgOpen;
    if (!fx.open_path) fx.open_path = OpenPath;
    if (!fx.clipboard_ready) fx.clipboard_ready = platform::ClipboardReady;
    if (!fx.copy_to_clipboard) fx.copy_to_clipboard = platform::CopyToClipboard;
    base_tooltip = "Vellicor";
    if (!config.DisplayVersion.empty()) base_tooltip += " v" + config.DisplayVersion;
    if (!config.IsCanonical && !config.RunningExePath.empty()) {
      base_tooltip += " — running from " + config.RunningExePath;
    }
  }

  // A short task of a click; finished ones are joined as new ones start.
  // A click that comes after Stop starts none.
  void StartTask(std::function<void()> fn) {
    std::lock_guard lock(mu);
    // Checked under the same lock with which Stop sets the flag and takes the list, so no task can
    // slip in after Stop has collected them.
    if (stopped) return;
    // Erasing a Task joins its jthread. Only those whose flag is set go, so the join waits just
    // for a thread that is already returning, and mu is not held for the length of a task.
    std::erase_if(tasks, [](Task& t) { return t.done->load(); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks.push_back(Task{std::jthread([fn = std::move(fn), done] {
                           fn();
                           done->store(true);
                         }),
                         done});
  }

  void Add(std::string_view id, std::string_view parent, MenuItemKind kind, std::string title,
           std::string tooltip, bool checked = false, bool hidden = false, bool disabled = false) {
    menu.Add(MenuItem{std::string(id), std::string(parent), kind, std::move(title),
                      std::move(tooltip), checked, disabled, hidden});
  }

  // Adds every item up front, with those that don't apply hidden; later refreshes only change
  // titles and flags. An empty parent puts an item at the top level, otherwise it goes into that
  // item's submenu.
  void Build() {
    const MenuItemKind item = MenuItemKind::kItem, check = MenuItemKind::kCheckbox;
    menu.SetIcon(Icon());
    menu.SetTitle("Vellicor");
    menu.SetTooltip(base_tooltip);
    Add(kConnection, "", check, "Vellicor: connecting...",
        "Whether this machine can reach Vellicor. Click to open it.");
    Add(kMachine, "", item, Activity(config.Machine, config.DisplayVersion, 0),
        "This machine. Click to open Vellicor.");
    Add(kOrgs, "", item, "Organizations",
        "Organizations this machine belongs to, and whether each is reachable");
    // The slots start hidden and without a title; RefreshState names and shows as many as there
    // are organizations.
    for (int i = 0; i < kOrgSlots; ++i) Add(OrgSlotID(i), kOrgs, item, "", "", false, true);
    Add(kNoOrg, kOrgs, item, "None yet: register this machine in Vellicor", "");
    AddSeparator("sep.1");
    Add(kOpenApp, "", item, "Open Vellicor", "Open Vellicor in your browser");
    Add(kSettings, "", item, "Settings...",
        "This machine's settings, updates and registrations, in Vellicor");
    Add(kConnect, "", item, "Connect a device", "Pair a browser or phone with this machine");
    // Without the callback that issues codes, the three browser pairing items are hidden; pairing
    // a phone needs only the dashboard and stays.
    const bool no_pairing = !config.PairBrowser;
    Add(kPairBrowser, kConnect, item, "Pair this browser...",
        "Show a one-time code to type into the web app's Terminal page", false, no_pairing);
    Add(kPaired, kConnect, item, "No browsers paired",
        "Browsers paired with this machine: open the Terminal page", false, no_pairing);
    Add(kRevokeAll, kConnect, item, "Revoke all paired browsers",
        "Disconnect every browser paired with this machine", false, no_pairing);
    Add(kPairPhone, kConnect, item, "Pair with iPhone", "Show a one-time QR code for this machine");
    Add(kCopyToken, kConnect, item, "Copy terminal token",
        "Copy this machine's daemon token to the clipboard, to paste into the Terminal page", false,
        config.ConfigDir.empty());
    AddSeparator("sep.2");
    // Without an update loop nothing would drive the submenu.
    const bool no_updates = !config.UpdateLoop;
    Add(kUpdates, "", item, "Updates", "Update status and controls", false, no_updates);
    Add(UpdateItems::kStatus, kUpdates, item, "Checking for updates…", "", false, no_updates, true);
    // This item and the retry item start hidden even when there is an update loop, which drives
    // them from then on.
    Add(UpdateItems::kInstall, kUpdates, item, "", "Download, verify, and install", false, true);
    Add(UpdateItems::kRetry, kUpdates, item, "Retry last update", "Try the failed update again",
        false, true);
    Add(UpdateItems::kViewLog, kUpdates, item, "View log", "Open the Vellicor log file", false,
        no_updates || config.LogPath.empty());
    Add(UpdateItems::kCheckNow, kUpdates, item, "Check now", "Check R2 for a newer release now",
        false, no_updates);
    Add(UpdateItems::kCheckAuto, kUpdates, check, "Check for updates automatically", "",
        config.Enabled, no_updates);
    Add(UpdateItems::kAutoInstall, kUpdates, check, "Automatically install updates", "",
        config.AutoInstall, no_updates);
    AddSeparator("sep.3", no_updates);
    Add(kAbout, "", item, "About", "Version, build, and executable path");
    Add(kLaunchAtLogin, "", check, "Launch at Login",
        "Start Vellicor automatically when you sign in", macapp::LoginItemInstalled());
    AddSeparator("sep.4");
    Add(kQuit, "", item, "Quit", "Stop Vellicor");
  }

  void AddSeparator(std::string_view id, bool hidden = false) {
    Add(id, "", MenuItemKind::kSeparator, "", "", false, hidden);
  }

  // Runs on the refresher, on a click's task and from Ready. The state is read before shown_mu is
  // taken, so a slow reading doesn't hold up others; the lock then covers all the menu changes, so
  // that two refreshes can't mix their lines.
  void RefreshState() {
    if (!config.State) return;
    const State st = config.State();
    std::lock_guard shown(shown_mu);
    if (shown_state == st) return;
    shown_state = st;
    const auto [text, connected] = Connection(st.Orgs);
    menu.SetItemTitle(kConnection, "Vellicor: " + text);
    menu.SetItemChecked(kConnection, connected);
    menu.SetItemTitle(kMachine, Activity(st.Machine.empty() ? config.Machine : st.Machine,
                                         config.DisplayVersion, st.ActiveRuns));
    // The title counts all organizations, while only the first kOrgSlots get a line: with 14 it
    // says "Organizations (14)" above twelve entries.
    menu.SetItemTitle(kOrgs, fmt::format("Organizations ({})", st.Orgs.size()));
    for (int i = 0; i < kOrgSlots; ++i) {
      const std::string id = OrgSlotID(i);
      if (static_cast<size_t>(i) < st.Orgs.size()) {
        menu.SetItemTitle(id, OrgLine(st.Orgs[i]));
        menu.SetItemHidden(id, false);
      } else {
        menu.SetItemHidden(id, true);
      }
    }
    menu.SetItemHidden(kNoOrg, !st.Orgs.empty());
    menu.SetTooltip(base_tooltip + " - " + text);
  }

  void RefreshPaired() {
    if (!config.PairedBrowserCount) return;
    const int64_t n = config.PairedBrowserCount();
    std::lock_guard shown(shown_mu);
    if (shown_paired == n) return;
    shown_paired = n;
    menu.SetItemTitle(kPaired, PairedLine(n));
    // With nothing paired there is nothing to revoke, so the item is greyed out until the count
    // rises.
    menu.SetItemDisabled(kRevokeAll, n == 0);
  }

  void Refresher(std::stop_token stop) {
    std::unique_lock lock(mu);
    // The predicate is constantly false, so wait_for returns false both when the time is up and
    // when a stop is requested, and the loop body has to tell the two apart. It also means that a
    // notify meant for Ready doesn't cut the pause short.
    while (!cv.wait_for(lock, stop, fx.refresh_every, [] { return false; })) {
      if (stop.stop_requested()) return;
      // The refreshes call into the config and the menu; holding mu meanwhile would block clicks
      // that start tasks.
      lock.unlock();
      RefreshState();
      RefreshPaired();
      RefreshLoginItem();
      lock.lock();
    }
  }

  // A failed action: logged, and the click's answer.
  static base::Status Failed(std::string_view action, const base::Error& error) {
    base::Logf("tray: {}: {}", action, error);
    return base::Unexpected(error.Wrap(action));
  }

  base::Status Open(const std::string& url) {
    if (auto s = fx.open_browser(url); !s) return Failed("open browser", s.error());
    return {};
  }

  // The token and a clipboard tool are looked for at once; the copy, which
  // waits for the tool, runs as a task.
  base::Status CopyDaemonToken() {
    auto token = daemontoken::Read(config.ConfigDir);
    if (!token) return Failed("copy terminal token", token.error());
    if (auto s = fx.clipboard_ready(); !s) return Failed("copy terminal token", s.error());
    // From here the click counts as answered: a copy that fails later shows up only in the log.
    StartTask([this, token = std::move(*token)] {
      if (auto s = fx.copy_to_clipboard(token); !s)
        base::Logf("tray: copy terminal token: {}", s.error());
    });
    return {};
  }

  base::Status PairBrowser() {
    if (!config.PairBrowser) return {};
    // The code reaches the user through the clipboard alone: without a
    // tool no code is issued.
    if (auto s = fx.clipboard_ready(); !s) return Failed("pair browser", s.error());
    // Errors up to here fail the click itself; the copy that follows is a task and can only log.
    auto code = config.PairBrowser();
    if (!code) return Failed("pair browser", code.error());
    StartTask([this, code = std::move(*code)] {
      bool copied = true;
      if (auto s = fx.copy_to_clipboard(code.Code); !s) {
        base::Logf("tray: copy pairing code: {}", s.error());
        copied = false;
      }
      // Logs that a code was issued and for how long, but not the code. Whole minutes, rounded
      // down: 300 seconds print as 5, 90 as 1.
      base::Logf("tray: browser pairing code issued (valid {} minutes, {} the clipboard)",
                 code.Validity.count() / 60, copied ? "copied to" : "not copied to");
    });
    return {};
  }

  // The entry can go behind our back (a desktop's start-up panel deletes
  // it): the mark follows the file.
  void RefreshLoginItem() { menu.SetItemChecked(kLaunchAtLogin, macapp::LoginItemInstalled()); }

  base::Status ToggleLaunchAtLogin() {
    // The mark is brought in line with the installed entry first, so that the toggle reverses what
    // is really there and not an outdated mark.
    RefreshLoginItem();
    auto item = menu.Item(kLaunchAtLogin);
    // If the menu doesn't know the item, this comes out as true and the entry is installed.
    const bool want = !(item && item->checked);
    if (auto s = SetLaunchAtStartup(want, config.Arguments); !s)
      return Failed("launch at startup", s.error());
    // Only after success, so that a failed change leaves the old mark standing.
    menu.SetItemChecked(kLaunchAtLogin, want);
    return {};
  }

  // Handles one click, on the thread that delivers it.
  base::Status Handle(std::string_view id) {
    if (id == kConnection) {
      auto opened = Open(AppURL(dashboard_url, ""));
      // The state comes from the store: not on the thread of the click.
      StartTask([this] { RefreshState(); });
      return opened;
    }
    if (id == kMachine || id == kNoOrg || id == kOpenApp) return Open(AppURL(dashboard_url, ""));
    if (id == kSettings) return Open(AppURL(dashboard_url, "MACHINE"));
    if (id == kPaired) return Open(AppURL(dashboard_url, "TERMINAL"));
    if (id == kPairPhone) return Open(dashboard_url + "pair");
    if (id == kCopyToken) return CopyDaemonToken();
    if (id == kPairBrowser) return PairBrowser();
    if (id == kRevokeAll) {
      if (config.RevokePairedBrowsers) {
        // The revoking happens in the argument of this log call; taking the line out would take
        // the action with it.
        base::Logf("tray: revoked {} paired browser(s)", config.RevokePairedBrowsers());
        RefreshPaired();
      }
      return {};
    }
    // The dashboard's page holds the About panel; the splash page at the
    // root has none.
    if (id == kAbout) return Open(dashboard_url + "dashboard/#about");
    if (id == kLaunchAtLogin) return ToggleLaunchAtLogin();
    // Only asks the menu to end; the threads are stopped later, in Run's exit callback.
    if (id == kQuit) menu.Quit();
    return {};
  }

  void Ready() {
    // The items must exist before anything below refreshes them, listens to them or hands them to
    // the update loop.
    Build();
    for (int i = 0; i < kOrgSlots; ++i) {
      menu.OnClick(OrgSlotID(i), [this] { return Open(AppURL(dashboard_url, "")); });
    }
    RefreshState();
    RefreshPaired();
    // Its first round comes after one refresh_every interval, which is why both refreshes are run
    // directly above.
    refresher = std::jthread([this](std::stop_token stop) { Refresher(stop); });
    for (std::string_view id :
         {kConnection, kMachine, kNoOrg, kOpenApp, kSettings, kPaired, kPairPhone, kCopyToken,
          kPairBrowser, kRevokeAll, kAbout, kLaunchAtLogin, kQuit}) {
      // Capturing the string_view is enough, because the ids are constants whose text lives as
      // long as the program.
      menu.OnClick(std::string(id), [this, id] { return Handle(id); });
    }
    if (config.UpdateLoop) {
      update_loop = std::jthread([this](std::stop_token stop) {
        // The loop gets references to menu and config and may use them until it returns; Stop
        // joins it before either goes away.
        config.UpdateLoop(menu, config, stop, [this] { UpdateItemsAttached(); });
        UpdateItemsAttached();  // a loop that ended without saying so
      });
      std::unique_lock lock(mu);
      // Blocks until the loop reports or returns. A loop that does neither keeps Ready, and with
      // it the opening of the control socket, waiting.
      cv.wait(lock, [this] { return update_items_attached; });
    }
  }

  void UpdateItemsAttached() {
    // Setting the flag under mu keeps Ready from missing the notify between its test and its
    // sleep. A second call changes nothing.
    std::lock_guard lock(mu);
    update_items_attached = true;
    cv.notify_all();
  }

  // May be called again, as the destructor does after Run's exit callback: joined threads are
  // skipped and the task list is empty. It must not run on one of the threads it joins, which
  // would wait for itself.
  void Stop() {
    // Both are asked before either is joined, so that they wind down side by side. mu is not held
    // here, since the refresher has to retake it to leave its wait.
    for (std::jthread* t : {&refresher, &update_loop}) t->request_stop();
    for (std::jthread* t : {&refresher, &update_loop}) {
      if (t->joinable()) t->join();
    }
    std::vector<Task> left;
    {
      std::lock_guard lock(mu);
      stopped = true;
      left.swap(tasks);
    }
    // Outside the lock, so that a click arriving meanwhile gets mu, sees stopped and returns
    // instead of waiting for the old tasks.
    left.clear();  // joins them
  }
};

Tray::Tray(platform::Menu& menu, std::string dashboard_url, UpdateConfig config, Effects effects)
    : impl_(std::make_unique<Impl>(menu, std::move(dashboard_url), std::move(config),
                                   std::move(effects))) {}

Tray::~Tray() { Stop(); }

void Tray::Ready() { impl_->Ready(); }
void Tray::Stop() { impl_->Stop(); }
void Tray::RefreshState() { impl_->RefreshState(); }
void Tray::RefreshPaired() { impl_->RefreshPaired(); }

void InstallSignalHandlers() {
  // Before the handlers are in place, so that the first signal already finds a pipe to write to.
  EnsurePipe();
  struct sigaction sa = {};
  sa.sa_handler = OnQuitSignal;
  sigemptyset(&sa.sa_mask);
  // System calls that a signal interrupts elsewhere in the process resume where they can, instead
  // of failing with EINTR.
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

// Can come before Run: the byte stays in the pipe until Run's watcher reads it.
void Quit() {
  EnsurePipe();
  Wake('q');
}

void Run(const std::string& dashboard_url, UpdateConfig config, std::function<void()> on_exit) {
  EnsurePipe();
  platform::HeadlessMenu menu;
  platform::MenuSocket socket(menu);
  // Worked out before config is moved into the tray on the next line, after which its fields can't
  // be relied on.
  const std::string socket_path =
      config.ConfigDir.empty() ? "" : base::JoinPath(config.ConfigDir, "tray.sock");
  Tray tray(menu, dashboard_url, std::move(config));

  // Signals and Quit reach the menu through the pipe; "s" only ends this
  // watcher once the menu has closed. Without the pipe only the menu's own
  // Quit item ends the tray.
  std::jthread watcher;
  if (g_wake_read >= 0) {
    watcher = std::jthread([&menu] {
      for (;;) {
        struct pollfd p = {g_wake_read, POLLIN, 0};
        // poll returns EINTR after a signal even with SA_RESTART, so an interrupted wait simply
        // starts over.
        if (poll(&p, 1, -1) < 0) continue;
        char buf[64];
        const ssize_t n = read(g_wake_read, buf, sizeof buf);
        if (n <= 0) continue;
        // One read can return several bytes, so the whole buffer is searched and a "q" behind an
        // "s" still counts.
        if (std::string_view(buf, static_cast<size_t>(n)).find('q') != std::string_view::npos)
          break;
        if (menu.Quitting()) return;
      }
      menu.Quit();
    });
  }

  menu.Run(
      [&] {
        // Before the socket starts: a client that connects finds the listeners in place.
        tray.Ready();
        if (socket_path.empty()) {
          base::Logf("tray: no menu bar on this system; dashboard at {}; SIGINT or SIGTERM quits",
                     dashboard_url);
          return;
        }
        // A socket that can't start is not fatal: the tray keeps running and the signals still end
        // it.
        if (auto s = socket.Start(socket_path); !s) {
          base::Logf("tray: control socket unavailable: {}", s.error());
        } else {
          base::Logf(
              "tray: no menu bar on this system; the menu is served on {}; SIGINT or SIGTERM quits",
              socket_path);
        }
      },
      [&] {
        // The socket goes first, so that it delivers no more clicks while the tray's threads are
        // being joined.
        socket.Stop();
        tray.Stop();
        // The watcher sits in poll without a timeout; without this byte the join below would wait
        // forever when the menu was closed by its own Quit item.
        Wake('s');
        if (watcher.joinable()) watcher.join();
        // Last, when the refresher, the update loop, the click tasks and the watcher have ended
        // and no longer call into what on_exit shuts down.
        if (on_exit) on_exit();
      });
}

}  // namespace vellicor::tray
