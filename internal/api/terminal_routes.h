// The terminal routes: the session table, saved launchers and the on/off
// flag of the terminal, and the WebSocket stream of one session.
//
// The Server gates every route but the stream (404 without a terminal, 401
// without a bearer token, 403 while switched off where the route needs it)
// and then calls in here. The flag file "terminal-enabled" in the
// configuration folder is the owner's consent: while it is missing no
// session can start or be watched.
//
// Thread-safe: the routes run on request threads; the stream of each viewer
// on its connection's own thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "internal/api/http.h"
#include "internal/api/server.h"
#include "internal/api/websocket.h"
#include "internal/base/clock.h"
#include "internal/terminal/launchers.h"
#include "internal/terminal/terminal.h"

namespace vellicor::api {

inline constexpr size_t kTerminalMessageLimit = 256 * 1024;
inline constexpr size_t kMaxDirEntries = 500;

struct TerminalOptions {
  base::Clock* clock = nullptr;  // nullptr: the system clock
  // How long a new viewer has to send its ticket.
  std::chrono::milliseconds hello_timeout{5000};
  terminal::SpawnFn spawn;  // nullptr: real pseudo-terminals
};

class TerminalRoutes {
 public:
  TerminalRoutes(const std::string& config_dir, TerminalOptions options);

  // Whether the flag file exists.
  bool Enabled() const;

  Response Get(const Request& r);
  // Switching on needs the daemon token: a paired browser cannot grant
  // itself the owner's consent. Switching off is open to both.
  Response Enable(const Request& r, Server::Bearer who);
  Response PutLaunchers(const Request& r);
  Response Dirs(const Request& r);
  Response CreateSession(const Request& r);
  Response IssueTicket(const Request& r);
  Response DeleteSession(const Request& r);
  // The upgrade answer of GET /api/terminal/ws (the flag is checked by the
  // caller).
  Response Stream(const Request& r);
  // One viewer's connection, from hello to close.
  void ServeViewer(WebSocket& ws);

  void KillAll() { mgr_->KillAll(); }
  terminal::Manager& manager() { return *mgr_; }

 private:
  const std::string enabled_at_;
  const std::chrono::milliseconds hello_timeout_;
  std::unique_ptr<terminal::LauncherStore> launchers_;
  std::unique_ptr<terminal::Manager> mgr_;
};

}  // namespace vellicor::api
