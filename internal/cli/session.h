// The state of one client process: its preferences, palette, console and
// daemon connection, the mode it runs in, and the seams through which the
// interactive shell adds its full-screen parts and tests replace the
// browser opener.
//
// Not thread-safe: the client runs its commands on one thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/cli/apiclient.h"
#include "internal/cli/config.h"
#include "internal/cli/console.h"
#include "internal/cli/input.h"
#include "internal/cli/palette.h"
#include "internal/platform/opener.h"
#include "internal/termstyle/output.h"

namespace tarvilo::prompt {
class Prompt;
}

namespace vellicor::cli {

struct Session;

// The full-screen parts of the interactive prompt. Commands use them only
// while `Session::interactive_mode` is set and a Screens is installed;
// otherwise they print tables or usage errors.
class Screens {
 public:
  virtual ~Screens() = default;
  // The job browser of /jobs.
  virtual void JobsBrowser(Session& s) = 0;
  // The job picker of /edit without arguments.
  virtual void EditPicker(Session& s) = 0;
  // The command list of /help, starting with `filter`.
  virtual void HelpList(Session& s, std::string_view filter) = 0;
  // The editors of /options and /theme without arguments.
  virtual void OptionsEditor(Session& s) = 0;
  virtual void ThemeEditor(Session& s) = 0;
  // Waits for one key press.
  virtual void WaitForKey() = 0;
};

// Starts the system's URL opener on `url` without waiting for it.
using OpenURLFunc = std::function<base::Status(const std::string& url)>;
// The real opener: xdg-open, found in PATH, started without a shell and
// reaped in the background (shared with the tray and the launcher).
using platform::OpenWithXdgOpen;

struct Session {
  // Applies the theme overrides of `preferences` before anything is printed.
  Session(termstyle::Output output, Preferences preferences, std::string host, int64_t port,
          httpclient::Client& http = httpclient::DefaultClient());
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Preferences prefs;
  Palette palette;
  Console out;
  APIClient api;
  // Set by the interactive shell before its prompt starts.
  bool interactive_mode = false;
  Screens* screens = nullptr;
  OpenURLFunc open_url = OpenWithXdgOpen;
  // The running prompt, into whose input the /edit picker inserts; null
  // outside the interactive shell.
  tarvilo::prompt::Prompt* repl = nullptr;
  // Standard input, shared by piped commands and the questions commands
  // ask; null when the commands came from -c and nothing reads it yet.
  LineReader* input = nullptr;

  // Whether commands may open full-screen parts.
  bool Interactive() const { return interactive_mode && screens != nullptr; }
};

}  // namespace vellicor::cli
