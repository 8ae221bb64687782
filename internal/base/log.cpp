#include "internal/base/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "internal/base/time.h"

namespace vellicor::base {
namespace {

struct Logger {
  std::mutex mu;
  int file_fd = -1;
  bool to_stderr = true;
  std::function<void(const std::string&)> hook;
};

Logger& Get() {
  // Leaked on purpose: threads may log while the process exits.
  static Logger* logger = new Logger();
  return *logger;
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void LogLine(std::string_view text) {
  std::string line = FormatLogTime(Time::Now());
  line += ' ';
  line += text;
  if (line.empty() || line.back() != '\n') line += '\n';
  Logger& l = Get();
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard<std::mutex> lock(l.mu);
    if (l.to_stderr) WriteAll(STDERR_FILENO, line);
    if (l.file_fd >= 0) WriteAll(l.file_fd, line);
    hook = l.hook;
  }
  if (hook) hook(line.substr(0, line.size() - 1));
}

LogSummary::LogSummary(Duration period, const Clock& clock) : period_(period), clock_(clock) {}

bool LogSummary::Log(std::string_view text) {
  std::string line;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const Time now = clock_.Now();
    // A clock set back counts as a period gone by: nothing is held back for
    // longer than one period of real time.
    if (written_ && now - last_ < period_ && !(now < last_)) {
      ++left_out_;
      return false;
    }
    line = std::string(text);
    if (left_out_ > 0) {
      line += fmt::format(" (and {} more like it since {})", left_out_, FormatLogTime(last_));
    }
    written_ = true;
    last_ = now;
    left_out_ = 0;
  }
  LogLine(line);
  return true;
}

Status SetLogFile(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Unexpected(PosixError("open log file " + path, errno));
  Logger& l = Get();
  std::lock_guard<std::mutex> lock(l.mu);
  if (l.file_fd >= 0) close(l.file_fd);
  l.file_fd = fd;
  return {};
}

void SetLogToStderr(bool on) {
  Logger& l = Get();
  std::lock_guard<std::mutex> lock(l.mu);
  l.to_stderr = on;
}

void SetLogHook(std::function<void(const std::string&)> hook) {
  Logger& l = Get();
  std::lock_guard<std::mutex> lock(l.mu);
  l.hook = std::move(hook);
}

void RotateLogFile(const std::string& path, int64_t max_bytes) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && st.st_size > max_bytes) {
    rename(path.c_str(), (path + ".1").c_str());
  }
}

}  // namespace vellicor::base
