/*
 * Gathers the signed-in email, machine name, organisations and resolved executable path into a
 * snapshot that is then copied into the tray's configuration. It also builds two callables for
 * later use: one reads the run count and heartbeats afresh at each call, the other runs the update
 * loop against a menu and blocks its thread until a stop is requested. Menu clicks reach that loop
 * through a mutex-guarded pointer shared with the listeners, set before they are registered and
 * cleared before the loop is stopped.
 */
#include "cmd/vellicor/trayconfig.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/base/thread_annotations.h"
#include "internal/macapp/install.h"
#include "internal/platform/process.h"

namespace vellicor::cmd {
namespace {

std::string HostName() {
  // Zeroed, and one byte is held back from gethostname, so even a truncated name ends in a NUL.
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// Whether `exe` lies directly in the launcher's install folder, the folder
// names compared without regard to case.
bool InInstallDir(const std::string& exe) {
  auto dir = macapp::InstallDir();
  if (!dir || dir->empty() || exe.empty()) return false;
  char resolved[PATH_MAX];
  // A folder that cannot be resolved, for instance because it does not exist yet, is compared by
  // its plain name. `exe` must come in already resolved, or a link could make equal folders look
  // different.
  const std::string canonical = realpath(dir->c_str(), resolved) != nullptr ? resolved : *dir;
  return base::EqualFold(base::DirName(exe), canonical);
}

}  // namespace

TrayIdentity BuildTrayIdentity(const clerkauth::Store* auth, const runnerid::Store* identity) {
  TrayIdentity ident;
  if (auth != nullptr) {
    if (clerkauth::State s = auth->State(); s.SignedIn) ident.email = s.Email;
  }
  if (identity != nullptr) {
    for (const runnerid::Identity& id : identity->List()) {
      // The first non-empty name wins, even from an entry without an organisation. Entries (acme,
      // ""), (beta, box-1), (acme, box-2) give machine box-1 and organisations acme, beta.
      if (ident.machine.empty() && !id.name.empty()) ident.machine = id.name;
      if (!id.org_slug.empty() && std::ranges::find(ident.orgs, id.org_slug) == ident.orgs.end()) {
        ident.orgs.push_back(id.org_slug);
      }
    }
  }
  if (ident.machine.empty()) ident.machine = HostName();
  if (const std::string& exe = platform::OwnExecutable(); !exe.empty()) {
    char resolved[PATH_MAX];
    ident.exe_path = realpath(exe.c_str(), resolved) != nullptr ? resolved : exe;
    // Tested on the resolved path, so a link elsewhere that points into the install folder still
    // counts as canonical.
    ident.is_canonical = InInstallDir(ident.exe_path);
  }
  return ident;
}

void ApplyTrayIdentity(const TrayIdentity& ident, tray::UpdateConfig& config) {
  config.UserEmail = ident.email;
  config.Machine = ident.machine;
  config.Orgs = ident.orgs;
  config.RunningExePath = ident.exe_path;
  config.IsCanonical = ident.is_canonical;
}

std::function<tray::State()> TrayStateProvider(store::Store& st, const runnerid::Store& identity) {
  // Both stores are held by reference and must outlive the returned function.
  return [&st, &identity] {
    tray::State s;
    auto count = st.ActiveRunCount();
    s.ActiveRuns = count ? *count : 0;
    for (const runnerid::OrgStatus& o : identity.Status()) {
      // A zero time means no heartbeat was tried yet, which lets the tray tell that apart from one
      // that failed.
      s.Orgs.push_back(tray::OrgState{o.org_slug, !o.tried.IsZero(), o.ok, o.err});
    }
    return s;
  };
}

namespace {

std::string_view UpdateItemID(update::UpdateItem item) {
  switch (item) {
    case update::UpdateItem::kStatus:
      return tray::UpdateItems::kStatus;
    case update::UpdateItem::kInstallNow:
      return tray::UpdateItems::kInstall;
    case update::UpdateItem::kRetry:
      return tray::UpdateItems::kRetry;
    case update::UpdateItem::kViewLog:
      return tray::UpdateItems::kViewLog;
    case update::UpdateItem::kCheckNow:
      return tray::UpdateItems::kCheckNow;
    case update::UpdateItem::kCheckAuto:
      return tray::UpdateItems::kCheckAuto;
    case update::UpdateItem::kAutoInstall:
      return tray::UpdateItems::kAutoInstall;
  }
  return tray::UpdateItems::kStatus;
}

class MenuUpdateItems final : public update::UpdateMenu {
 public:
  explicit MenuUpdateItems(platform::Menu& menu) : menu_(menu) {}
  void SetTitle(update::UpdateItem item, const std::string& title) override {
    menu_.SetItemTitle(UpdateItemID(item), title);
  }
  void SetHidden(update::UpdateItem item, bool hidden) override {
    menu_.SetItemHidden(UpdateItemID(item), hidden);
  }
  void SetDisabled(update::UpdateItem item, bool disabled) override {
    menu_.SetItemDisabled(UpdateItemID(item), disabled);
  }
  void SetChecked(update::UpdateItem item, bool checked) override {
    menu_.SetItemChecked(UpdateItemID(item), checked);
  }
  bool Checked(update::UpdateItem item) const override {
    // An item missing from the menu reads as unchecked.
    const auto it = menu_.Item(UpdateItemID(item));
    return it && it->checked;
  }

 private:
  platform::Menu& menu_;
};

// Where the menu's click listeners find the loop: they may outlive it, so
// they reach it only while it is there.
struct ClickTarget {
  // Held for the whole of a Click, so clearing `loop` waits for a click in progress and no later
  // one can touch the loop.
  std::mutex mu;
  update::UpdateLoop* loop GUARDED_BY(mu) = nullptr;
};

}  // namespace

TrayUpdateLoopFn TrayUpdateLoop(update::LoopConfig config) {
  return [config = std::move(config)](platform::Menu& menu, const tray::UpdateConfig&,
                                      std::stop_token stop, const std::function<void()>& attached) {
    // Declared before the loop that is given it, so it is destroyed after the loop.
    MenuUpdateItems items(menu);
    update::UpdateLoop loop(config, items);
    auto target = std::make_shared<ClickTarget>();
    {
      std::lock_guard<std::mutex> lock(target->mu);
      target->loop = &loop;
    }
    // The status item gets no listener here; it only shows text.
    for (update::UpdateItem item :
         {update::UpdateItem::kInstallNow, update::UpdateItem::kRetry, update::UpdateItem::kViewLog,
          update::UpdateItem::kCheckNow, update::UpdateItem::kCheckAuto,
          update::UpdateItem::kAutoInstall}) {
      // Clicks come on the menu's thread and only queue work for the loop.
      menu.OnClick(std::string(UpdateItemID(item)), [target, item]() -> base::Status {
        std::lock_guard<std::mutex> lock(target->mu);
        if (target->loop == nullptr)
          return base::Unexpected(base::Error("updates: the update loop has stopped"));
        target->loop->Click(item);
        return {};
      });
    }
    loop.Start();
    // Called after the listeners are in place and the loop is started, so whoever waits for it can
    // click at once.
    attached();
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock<std::mutex> lock(mu);
    // The predicate is always false and nothing notifies `cv`, so only the stop request ends the
    // wait; one made earlier returns at once.
    cv.wait(lock, stop, [] { return false; });
    {
      // Cleared before Stop, so a late click gets an error instead of reaching a stopping loop.
      // The block ends first, so Stop runs without the lock and cannot block a listener that wants
      // it.
      std::lock_guard<std::mutex> target_lock(target->mu);
      target->loop = nullptr;
    }
    loop.Stop();
  };
}

}  // namespace vellicor::cmd
