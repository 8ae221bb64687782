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
  std::string file_path;
  int64_t file_bytes = 0;    // the file's size as this process sees it
  int64_t rotate_above = 0;  // 0: never rotated here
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

// Moves the file to ".1" and goes on in a new one. The caller holds the
// logger's lock, so that no line falls between the two files.
void RotateLocked(Logger& l) {
  // The old descriptor writes on into ".1" until the new file is open.
  (void)rename(l.file_path.c_str(), (l.file_path + ".1").c_str());
  const int fd =
      open(l.file_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  // Without a new file, the lines go on where they went; the next try
  // comes after as many bytes again.
  l.file_bytes = 0;
  if (fd < 0) return;
  close(l.file_fd);
  l.file_fd = fd;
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
    if (l.file_fd >= 0) {
      // As at start: a file above the limit is moved aside before the next
      // line, so one of exactly the limit is kept.
      if (l.rotate_above > 0 && l.file_bytes > l.rotate_above) RotateLocked(l);
      WriteAll(l.file_fd, line);
      l.file_bytes += static_cast<int64_t>(line.size());
    }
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

Status SetLogFile(const std::string& path, int64_t rotate_above) {
  if (path.empty()) {
    Logger& l = Get();
    std::lock_guard<std::mutex> lock(l.mu);
    if (l.file_fd >= 0) close(l.file_fd);
    l.file_fd = -1;
    l.file_path.clear();
    return {};
  }
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Unexpected(PosixError("open log file " + path, errno));
  struct stat st {};
  const int64_t size = fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  Logger& l = Get();
  std::lock_guard<std::mutex> lock(l.mu);
  if (l.file_fd >= 0) close(l.file_fd);
  l.file_fd = fd;
  l.file_path = path;
  l.file_bytes = size;
  l.rotate_above = rotate_above;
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
