#include "internal/platform/opener.h"

#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "internal/platform/run.h"
#include "internal/platform/spawn.h"

namespace vellicor::platform {
namespace {

bool EnvSet(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

// The clipboard tool of this session, its argv, or empty.
std::vector<std::string> ClipboardCommand() {
  if (EnvSet("WAYLAND_DISPLAY")) {
    if (std::string p = FindInPath("wl-copy"); !p.empty()) return {p};
  }
  if (EnvSet("DISPLAY")) {
    if (std::string p = FindInPath("xclip"); !p.empty()) return {p, "-selection", "clipboard"};
    if (std::string p = FindInPath("xsel"); !p.empty()) return {p, "--clipboard", "--input"};
  }
  return {};
}

// Why no clipboard tool applies, and what would make one: the tools of
// the session's kind, or a session at all.
base::Error NoClipboardTool() {
  const bool wayland = EnvSet("WAYLAND_DISPLAY"), x11 = EnvSet("DISPLAY");
  const std::string_view remedy =
      wayland && x11 ? "install wl-clipboard, xclip or xsel"
      : wayland      ? "install wl-clipboard"
      : x11          ? "install xclip or xsel"
                     : "no graphical session (neither WAYLAND_DISPLAY nor DISPLAY is set)";
  return ErrNoClipboardTool.WrapAs(fmt::format("{}; {}", ErrNoClipboardTool.message(), remedy));
}

// xdg-open, found in PATH, with `target` as its only argument.
base::Result<Child> StartXdgOpen(const std::string& target) {
  SpawnOptions opts;
  opts.path = "xdg-open";
  opts.argv = {"xdg-open", target};
  opts.search_path = true;
  return Spawn(opts);
}

// Openers let go while still running. Each open reaps those that ended
// since the last, so no thread waits on a browser that may live on and at
// most the ones still running are left unreaped. Should the caller exit
// first, init reaps them.
std::mutex openers_mu;
std::vector<pid_t> openers;

void ReapEndedOpenersLocked() {
  std::erase_if(openers, [](pid_t pid) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    return r == pid || (r < 0 && errno == ECHILD);
  });
}

}  // namespace

base::Status OpenWithXdgOpen(const std::string& target) {
  std::lock_guard<std::mutex> lock(openers_mu);
  ReapEndedOpenersLocked();
  VL_ASSIGN_OR_RETURN(auto child, StartXdgOpen(target));
  // Destroying the Child would signal its process group, and with it a
  // browser started inside it: it is let go instead.
  openers.push_back(child.Release());
  return {};
}

base::Status OpenWithXdgOpenAndWait(const std::string& url) {
  auto child = StartXdgOpen(url);
  if (!child) return base::Unexpected(child.error().Wrap("xdg-open"));
  // No time limit: without a desktop, xdg-open may run the browser itself
  // and return only when it closes, and a limit would have to kill it.
  auto status = child->Wait();
  if (!status) return base::Unexpected(status.error().Wrap("xdg-open"));
  if (auto failure = FailureText(*status))
    return base::Unexpected(base::Error("xdg-open: " + *failure));
  return {};
}

base::Status CopyToClipboard(std::string_view text) {
  std::vector<std::string> argv = ClipboardCommand();
  if (argv.empty()) return base::Unexpected(NoClipboardTool());
  const std::string tool = argv.front().substr(argv.front().rfind('/') + 1);
  SpawnOptions opts;
  opts.path = argv.front();
  opts.argv = argv;
  // The tools fork a process that keeps serving the selection; the one
  // started here ends once it has read the text.
  auto run = RunToEnd(opts, {.input = text, .limit = std::chrono::seconds(10)});
  if (!run)
    return base::Unexpected(
        base::Error(fmt::format("clipboard: {}: {}", tool, run.error().message())));
  if (auto failure = FailureText(run->status)) {
    return base::Unexpected(base::Error(fmt::format("clipboard: {}: {}", tool, *failure)));
  }
  return {};
}

base::Status ClipboardReady() {
  if (ClipboardCommand().empty()) return base::Unexpected(NoClipboardTool());
  return {};
}

}  // namespace vellicor::platform
