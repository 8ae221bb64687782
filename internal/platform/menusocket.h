// The owner's way to the headless menu: a Unix stream socket (tray.sock in
// the configuration folder, mode 0600) that speaks one JSON object a line.
//
//   {"op":"menu"}             -> the menu's snapshot (HeadlessMenu::Snapshot)
//   {"op":"click","id":"quit"} -> {"ok":true}, or {"error":...} for an item
//                                 a real menu would not let one click, that
//                                 has no action, or whose action failed at
//                                 once
//
// Bad JSON, an unknown op or a line over 4 KiB gets {"error":...}; the
// connection stays open. A connection is closed once it has been quiet
// for kMenuSocketIdleTimeout: it asked nothing (blank lines ask nothing),
// or answers waited for it to read them all that time. When 16 are open,
// the one quiet the longest makes room for a new one, so the owner always
// gets in. Connections from another user are closed at once
// (the kernel's SO_PEERCRED names the peer). The socket file is replaced
// when a stale one is found, which is safe because only the daemon that
// holds the configuration folder's lock opens it, and removed by Stop.
//
// One background thread serves every connection. A click runs the item's
// listener, which answers at once and leaves slow work to tasks of its
// own, so no request waits long for another.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "internal/base/error.h"
#include "internal/base/files.h"
#include "internal/platform/menu.h"

namespace vellicor::platform {

inline constexpr size_t kMenuSocketMaxLine = 4096;
inline constexpr auto kMenuSocketIdleTimeout = std::chrono::seconds(5);

class MenuSocket {
 public:
  explicit MenuSocket(HeadlessMenu& menu,
                      std::chrono::milliseconds idle_timeout = kMenuSocketIdleTimeout)
      : menu_(menu), idle_timeout_(idle_timeout) {}
  ~MenuSocket();  // Stop()
  MenuSocket(const MenuSocket&) = delete;
  MenuSocket& operator=(const MenuSocket&) = delete;

  // Creates the socket at `path` and starts serving it.
  [[nodiscard]] base::Status Start(const std::string& path);
  // Stops serving, closes every connection and removes the socket file.
  void Stop();

  // The answer to one request line (without its line feed).
  std::string Answer(std::string_view line);

 private:
  void Serve(std::stop_token stop);

  HeadlessMenu& menu_;
  const std::chrono::milliseconds idle_timeout_;
  std::string path_;
  base::UniqueFd listener_;
  base::UniqueFd wake_read_, wake_write_;
  std::jthread thread_;
};

}  // namespace vellicor::platform
