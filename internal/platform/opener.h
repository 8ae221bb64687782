// The desktop's openers and the clipboard, one of each for the daemon's
// tray, the client and the launcher: URLs and files open through
// `xdg-open`, text goes to the clipboard through the tool of the session
// (wl-copy under Wayland, else xclip or xsel under X11).
//
// Secrets (the daemon token, a pairing code) are handed to the clipboard
// tool on its standard input only, never on a command line.
//
// Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace vellicor::platform {

// Starts xdg-open (found in PATH) on `target` without waiting for it: the
// opener may take its time or hand over to a browser that lives on. It is
// reaped in the background. An error when it cannot be started.
base::Status OpenWithXdgOpen(const std::string& target);

// Runs xdg-open on `url` and waits for it; a non-zero exit is an error
// ("xdg-open: exit status 3").
base::Status OpenWithXdgOpenAndWait(const std::string& url);

inline const base::Error ErrNoClipboardTool{"clipboard: no clipboard tool available"};

// Puts `text` on the clipboard: wl-copy when WAYLAND_DISPLAY is set and it
// is installed, else with DISPLAY set xclip -selection clipboard or xsel
// --clipboard --input. When none applies, ErrNoClipboardTool wrapped with
// what would make one apply ("...; install xclip or xsel"). The tool's
// failure is the error ("clipboard: xclip: exit status 1").
base::Status CopyToClipboard(std::string_view text);

// The error CopyToClipboard would give at once for want of a tool, or
// none; nothing runs. For callers that answer before they copy.
base::Status ClipboardReady();

}  // namespace vellicor::platform
