// The login item: what makes the daemon start when the user logs in.
//
// The tray's "Launch at Login" switch writes a launch-agent property list
// (label app.vellicor.daemon) in ~/Library/LaunchAgents, the form the
// product's builds share, and, because a Linux desktop reads no property
// list, an XDG autostart entry (app.vellicor.daemon.desktop in
// $XDG_CONFIG_HOME/autostart or ~/.config/autostart), which is what starts
// the daemon here. The autostart entry decides whether the item counts as
// installed (LoginItemInstalled); the agent files, the legacy label
// com.tessivor.vellicor among them, are kept as the other builds expect
// and removed when the item is switched off.
//
// Stateless; the files are the state.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace vellicor::macapp {

inline constexpr std::string_view kAgentLabel = "app.vellicor.daemon";
inline constexpr std::string_view kLegacyAgentLabel = "com.tessivor.vellicor";

// ~/Library/LaunchAgents/<label>.plist; an error when the home folder is
// unknown.
base::Result<std::string> AgentPath(std::string_view label);

// The property list that starts `exe` at login.
std::string LaunchAgentPlist(std::string_view exe);

// Whether the agent file of either label exists.
bool LaunchAgentInstalled();

// Whether the daemon starts at login here: the autostart entry exists (a
// desktop's start-up panel may delete it; the property list starts
// nothing on Linux). What the tray's check mark shows.
bool LoginItemInstalled();

// <user config dir>/autostart/app.vellicor.daemon.desktop.
base::Result<std::string> AutostartPath();

// The autostart entry that starts `exe` with `args` (the daemon's own
// arguments, so that it comes back as it was started); an error for a path
// or an argument holding a control character, which no entry can carry.
base::Result<std::string> AutostartEntry(std::string_view exe,
                                         std::span<const std::string> args = {});

// Switches the login item on or off. On: nothing is rewritten when an
// agent file (current or legacy) exists, even for another executable;
// otherwise the current label's file is written (".tmp", 0644, rename). The
// autostart entry, which alone carries `args`, is written likewise when
// missing. Off: both agent files and the autostart entry are removed;
// missing files are no error.
base::Status SetLaunchAgent(bool enabled, std::string_view exe,
                            std::span<const std::string> args = {});

}  // namespace vellicor::macapp
