// /login and /logout: the account sign-in is held by the daemon; the client
// asks for the e-mail address and the password or e-mail code and hands
// them to the daemon's sign-in route.
//
// The password is read without echo when standard input is a terminal, and
// the terminal's echo comes back on every way out, a signal included. It is
// wiped once its one request is done.
#include <fmt/format.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/cli/commands.h"

namespace vellicor::cli {
namespace {

namespace json = base::json;

// The terminal's attributes before echo went off, for the signal handler.
termios echo_saved;
volatile sig_atomic_t echo_fd = -1;

void RestoreEchoAndDie(int sig) {
  if (echo_fd >= 0) tcsetattr(echo_fd, TCSANOW, &echo_saved);
  signal(sig, SIG_DFL);
  raise(sig);
}

// Switches echo off on a terminal for its lifetime. Signals that would end
// the process as they stand (left at their default) restore the echo first;
// those the prompt catches stay with it.
class EchoOff {
 public:
  explicit EchoOff(int fd) {
    if (!isatty(fd) || tcgetattr(fd, &echo_saved) != 0) return;
    termios quiet = echo_saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    echo_fd = fd;
    for (size_t i = 0; i < kSignals.size(); ++i) {
      struct sigaction now {};
      sigaction(kSignals[i], nullptr, &previous_[i]);
      if (previous_[i].sa_handler != SIG_DFL) continue;
      now.sa_handler = RestoreEchoAndDie;
      sigemptyset(&now.sa_mask);
      sigaction(kSignals[i], &now, nullptr);
    }
    on_ = tcsetattr(fd, TCSANOW, &quiet) == 0;
  }
  ~EchoOff() {
    if (echo_fd < 0) return;
    if (on_) tcsetattr(echo_fd, TCSANOW, &echo_saved);
    for (size_t i = 0; i < kSignals.size(); ++i) sigaction(kSignals[i], &previous_[i], nullptr);
    echo_fd = -1;
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

  bool on() const { return on_; }

 private:
  static constexpr std::array<int, 4> kSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  std::array<struct sigaction, 4> previous_{};
  bool on_ = false;
};

std::string AuthErrText(const AuthAnswer& a) {
  if (const json::Json* e = json::Find(a.body, "error"); e && e->is_string()) {
    if (std::string text = e->get<std::string>(); !text.empty()) return text;
  }
  return fmt::format("HTTP {}", a.status);
}

// nullopt when an interrupt cancelled the question.
std::optional<std::string> ReadAnswer(Session& s) {
  if (s.input == nullptr) return "";
  std::string line;
  const LineReader::Status read = s.input->Next(&line);
  if (read == LineReader::Status::kInterrupted) return std::nullopt;
  if (read != LineReader::Status::kLine) {
    Wipe(line);
    return "";
  }
  std::string trimmed(base::TrimSpace(line));
  Wipe(line);
  return trimmed;
}

// Posts a sign-in body, then wipes every text in it.
base::Result<AuthAnswer> PostSignIn(Session& s, json::Json& body) {
  auto answer = s.api.AuthPost("/api/auth/signin", &body);
  for (auto& [key, value] : body.items()) {
    if (value.is_string()) Wipe(value.get_ref<std::string&>());
  }
  return answer;
}

}  // namespace

std::optional<std::string> PromptLine(Session& s, std::string_view prompt) {
  s.out.Write(Console::Plain(prompt));
  auto answer = ReadAnswer(s);
  // The terminal echoed "^C" behind whatever was typed.
  if (!answer) s.out.Write("\n");
  return answer;
}

std::optional<std::string> PromptPassword(Session& s, std::string_view prompt) {
  s.out.Write(Console::Plain(prompt));
  if (s.input == nullptr) return "";
  EchoOff echo(s.input->fd());
  auto answer = ReadAnswer(s);
  if (echo.on() || !answer) s.out.Write("\n");
  return answer;
}

void CmdLogin(Session& s) {
  Console& out = s.out;
  const Palette& p = s.palette;
  if (auto state = s.api.GetAuthState(); state && state->signed_in) {
    out.Line("Already signed in as " + out.Paint(p.accent(), state->email) +
             "  (use /logout first to switch accounts)");
    return;
  }
  const std::optional<std::string> typed = PromptLine(s, "Email: ");
  if (!typed || typed->empty()) {
    out.PrintDim("Cancelled.");
    return;
  }
  const std::string& email = *typed;
  std::optional<std::string> asked =
      PromptPassword(s, "Password (leave blank to get a code by email): ");
  if (!asked) {
    out.PrintDim("Cancelled.");
    return;
  }
  std::string password = std::move(*asked);
  Wipe(*asked);
  json::Json body = json::Json::object();
  body["email"] = email;
  base::Result<AuthAnswer> answer;
  if (!password.empty()) {
    body["password"] = std::move(password);
    Wipe(password);
    answer = PostSignIn(s, body);
  } else {
    answer = PostSignIn(s, body);
    const json::Json* status = answer ? json::Find(answer->body, "status") : nullptr;
    if (answer && answer->status < 300 && status && status->is_string() &&
        status->get<std::string>() == "needs_code") {
      const std::optional<std::string> code = PromptLine(s, "Enter the code from your email: ");
      if (!code || code->empty()) {
        out.PrintDim("Cancelled.");
        return;
      }
      json::Json finish = json::Json::object();
      finish["email"] = email;
      finish["code"] = *code;
      answer = PostSignIn(s, finish);
    }
  }
  if (!answer) {
    out.PrintErr(kCannotReach);
    return;
  }
  if (answer->status >= 300) {
    out.PrintErr("Sign-in failed: " + AuthErrText(*answer));
    return;
  }
  if (auto state = s.api.GetAuthState(); state && state->signed_in) {
    out.PrintSuccess("Signed in as " + state->email);
  } else {
    out.PrintSuccess("Signed in.");
  }
}

void CmdLogout(Session& s) {
  Console& out = s.out;
  if (auto state = s.api.GetAuthState(); state && !state->signed_in) {
    out.PrintDim("Not signed in.");
    return;
  }
  auto answer = s.api.AuthPost("/api/auth/signout", nullptr);
  if (!answer) {
    out.PrintErr(kCannotReach);
    return;
  }
  if (answer->status >= 300) {
    out.PrintErr(AuthErrText(*answer));
    return;
  }
  out.PrintSuccess("Signed out.");
}

}  // namespace vellicor::cli
