#include "internal/macapp/loginitem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "internal/base/files.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"

namespace vellicor::macapp {
namespace {

base::Result<std::string> HomeDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0')
    return base::Unexpected(base::Error("$HOME is not defined"));
  return std::string(home);
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Writes `data` as `path` through path + ".tmp" (mode 0644), creating the
// folder (0755). A failure leaves the ".tmp" file for the next attempt to
// overwrite.
base::Status WriteReplacing(const std::string& path, std::string_view data) {
  if (auto s = base::MakeDirs(base::DirName(path), 0755); !s) return s;
  const std::string tmp = path + ".tmp";
  base::UniqueFd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd.valid()) return base::Unexpected(base::PosixError("open " + tmp, errno));
  if (fchmod(fd.get(), 0644) != 0) return base::Unexpected(base::PosixError("chmod " + tmp, errno));
  if (auto s = base::WriteAll(fd.get(), data); !s) return s;
  if (close(fd.Release()) != 0) return base::Unexpected(base::PosixError("close " + tmp, errno));
  if (rename(tmp.c_str(), path.c_str()) != 0)
    return base::Unexpected(base::PosixError("rename " + tmp, errno));
  return {};
}

// One word of a desktop entry's command line, by the Exec rules: in double
// quotes, with '"', '`', '$' and '\' escaped by a backslash inside them,
// and '%' doubled (field codes). `what` names it in the error.
base::Result<std::string> ExecWord(std::string_view word, std::string_view what) {
  std::string quoted = "\"";
  for (unsigned char c : word) {
    if (c < 0x20 || c == 0x7f) {
      return base::Unexpected(base::Errorf("{} holds a control character", what));
    }
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += static_cast<char>(c);
  }
  quoted += '"';
  return quoted;
}

base::Status RemoveIfPresent(const std::string& path) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT)
    return base::Unexpected(base::PosixError("remove " + path, errno));
  return {};
}

}  // namespace

base::Result<std::string> AgentPath(std::string_view label) {
  auto home = HomeDir();
  if (!home) return home;
  return base::JoinPath(base::JoinPath(*home, "Library/LaunchAgents"),
                        std::string(label) + ".plist");
}

std::string LaunchAgentPlist(std::string_view exe) {
  std::string out;
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out +=
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  out += "<plist version=\"1.0\">\n<dict>\n";
  out += "\t<key>Label</key>\n\t<string>" + base::EscapeMarkup(kAgentLabel) + "</string>\n";
  out += "\t<key>ProgramArguments</key>\n\t<array>\n\t\t<string>" + base::EscapeMarkup(exe) +
         "</string>\n\t</array>\n";
  out += "\t<key>RunAtLoad</key>\n\t<true/>\n";
  out += "\t<key>AbandonProcessGroup</key>\n\t<true/>\n";
  out += "\t<key>ProcessType</key>\n\t<string>Interactive</string>\n";
  out += "</dict>\n</plist>\n";
  return out;
}

bool LaunchAgentInstalled() {
  for (std::string_view label : {kAgentLabel, kLegacyAgentLabel}) {
    auto path = AgentPath(label);
    if (path && Exists(*path)) return true;
  }
  return false;
}

bool LoginItemInstalled() {
  auto path = AutostartPath();
  return path && Exists(*path);
}

base::Result<std::string> AutostartPath() {
  auto dir = base::UserConfigDir();
  if (!dir) return dir;
  return base::JoinPath(base::JoinPath(*dir, "autostart"), std::string(kAgentLabel) + ".desktop");
}

base::Result<std::string> AutostartEntry(std::string_view exe, std::span<const std::string> args) {
  // Every word quoted, the executable and each argument alike, words
  // separated by a space; then every backslash doubled again, the escaping
  // of string values, which readers undo before they unquote.
  VL_ASSIGN_OR_RETURN(std::string command, ExecWord(exe, "the executable path"));
  for (const std::string& arg : args) {
    VL_ASSIGN_OR_RETURN(auto word, ExecWord(arg, "an argument of the daemon"));
    command += ' ' + word;
  }
  std::string value;
  for (char c : command) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return "[Desktop Entry]\nType=Application\nName=Vellicor\nExec=" + value + "\n";
}

base::Status SetLaunchAgent(bool enabled, std::string_view exe, std::span<const std::string> args) {
  if (!enabled) {
    for (std::string_view label : {kAgentLabel, kLegacyAgentLabel}) {
      VL_ASSIGN_OR_RETURN(auto path, AgentPath(label));
      if (auto s = RemoveIfPresent(path); !s) return s;
    }
    VL_ASSIGN_OR_RETURN(auto autostart, AutostartPath());
    return RemoveIfPresent(autostart);
  }
  // Checked before anything is written, so that no half item is left.
  VL_ASSIGN_OR_RETURN(auto entry, AutostartEntry(exe, args));
  if (!LaunchAgentInstalled()) {
    VL_ASSIGN_OR_RETURN(auto path, AgentPath(kAgentLabel));
    if (auto s = WriteReplacing(path, LaunchAgentPlist(exe)); !s) return s;
  }
  VL_ASSIGN_OR_RETURN(auto autostart, AutostartPath());
  if (Exists(autostart)) return {};
  return WriteReplacing(autostart, entry);
}

}  // namespace vellicor::macapp
