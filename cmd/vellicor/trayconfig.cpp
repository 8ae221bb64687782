#include "cmd/vellicor/trayconfig.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/macapp/install.h"
#include "internal/platform/process.h"

namespace vellicor::cmd {
namespace {

std::string HostName() {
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
  return [&st, &identity] {
    tray::State s;
    auto count = st.ActiveRunCount();
    s.ActiveRuns = count ? *count : 0;
    for (const runnerid::OrgStatus& o : identity.Status()) {
      s.Orgs.push_back(tray::OrgState{o.org_slug, !o.tried.IsZero(), o.ok, o.err});
    }
    return s;
  };
}

}  // namespace vellicor::cmd
