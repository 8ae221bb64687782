// What the start-up sequence gives the tray: who the user and the machine
// are, and the reading of the daemon's condition that the tray refreshes.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/clerkauth/clerkauth.h"
#include "internal/runnerid/runnerid.h"
#include "internal/store/store.h"
#include "internal/tray/tray.h"
#include "internal/update/loop.h"

namespace vellicor::cmd {

struct TrayIdentity {
  std::string email;
  std::string machine;
  std::vector<std::string> orgs;
  std::string exe_path;
  bool is_canonical = false;
};

// Either store may be null. The machine is the first runner name, else the
// host's name; organisations in file order without repeats; the running
// executable with links resolved, and whether it lies in the install
// folder.
TrayIdentity BuildTrayIdentity(const clerkauth::Store* auth, const runnerid::Store* identity);

// The identity's fields of the tray's configuration.
void ApplyTrayIdentity(const TrayIdentity& ident, tray::UpdateConfig& config);

// The running-job count (0 when it cannot be read) and each organisation's
// last heartbeat; the machine is left to the tray's configured name.
std::function<tray::State()> TrayStateProvider(store::Store& st, const runnerid::Store& identity);

// The update loop behind the tray's Updates submenu: its seven items are
// the menu's update items, their clicks go to the loop (and are refused
// once it has stopped), and the loop runs until the tray asks it to stop.
using TrayUpdateLoopFn = decltype(tray::UpdateConfig::UpdateLoop);
TrayUpdateLoopFn TrayUpdateLoop(update::LoopConfig config);

}  // namespace vellicor::cmd
