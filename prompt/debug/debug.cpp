#include "prompt/debug/debug.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

namespace tarvilo::prompt::debug {
namespace {

constexpr const char* kLogFileName = "tarvilo.log";

bool SwitchedOn(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && (std::strcmp(v, "true") == 0 || std::strcmp(v, "1") == 0);
}

struct State {
  std::mutex mu;
  bool assert_enabled = false;
  int log_fd = -1;
  int next_hook_id = 1;
  std::vector<std::pair<int, std::function<void()>>> hooks;

  State() {
    assert_enabled = SwitchedOn("TARVILO_ENABLE_ASSERT");
    if (SwitchedOn("TARVILO_ENABLE_LOG")) {
      // Owner-only, and never through a symbolic link: the working directory
      // may be shared, and the log can hold what the user typed.
      log_fd = ::open(kLogFileName, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    }
  }
};

State& GetState() {
  static State state;
  return state;
}

// The switches are read before main runs, as the environment was at start.
[[maybe_unused]] const bool kSwitchesRead = (GetState(), true);

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void WriteLine(std::string_view message, const std::source_location& where) {
  State& s = GetState();
  std::lock_guard lock(s.mu);
  if (s.log_fd < 0) return;
  std::string line = fmt::format("{}:{}: {}", where.file_name(), where.line(), message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  WriteAll(s.log_fd, line);
  ::fsync(s.log_fd);
}

}  // namespace

bool AssertEnabled() { return GetState().assert_enabled; }

bool LogEnabled() {
  State& s = GetState();
  std::lock_guard lock(s.mu);
  return s.log_fd >= 0;
}

void Log(std::string_view message, std::source_location where) { WriteLine(message, where); }

void Close() {
  State& s = GetState();
  std::lock_guard lock(s.mu);
  if (s.log_fd >= 0) {
    ::close(s.log_fd);
    s.log_fd = -1;
  }
}

int AddFatalHook(std::function<void()> hook) {
  State& s = GetState();
  std::lock_guard lock(s.mu);
  int id = s.next_hook_id++;
  s.hooks.emplace_back(id, std::move(hook));
  return id;
}

void RemoveFatalHook(int id) {
  State& s = GetState();
  std::lock_guard lock(s.mu);
  std::erase_if(s.hooks, [id](const auto& h) { return h.first == id; });
}

namespace detail {

void Fail(std::string_view text, const std::source_location& where) {
  WriteLine(fmt::format("[ASSERT] {}", text), where);
  State& s = GetState();
  if (!s.assert_enabled) return;
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(s.mu);
    for (auto it = s.hooks.rbegin(); it != s.hooks.rend(); ++it) hooks.push_back(it->second);
  }
  // The terminal goes back to its normal mode first, so that the message is
  // readable and the shell is usable after the program ends.
  for (auto& hook : hooks) hook();
  std::string report = fmt::format("tarvilo: assertion failed at {}:{}: {}\n", where.file_name(),
                                   where.line(), text);
  WriteAll(STDERR_FILENO, report);
  std::abort();
}

}  // namespace detail
}  // namespace tarvilo::prompt::debug
