/*
 * Helpers for tests that touch the system: temporary folders and environment variables restored by
 * destructors, whole-file reads and writes, loopback and Unix sockets, log capture, and process
 * checks. Setup that a test cannot do without aborts the process on failure, while the connecting
 * and reading helpers return an empty value for the caller to check. LogCapture is fed by a hook
 * that may run on other threads, so its lines are guarded by a mutex and waited for with a
 * condition variable.
 */
#include "internal/testutil/testutil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/base/log.h"

namespace vellicor::testutil {

namespace {

// An empty variable counts as unset; both fall back to /tmp.
std::string TestRoot() {
  const char* root = getenv("VELLICOR_TEST_ROOT");
  return root && *root ? root : "/tmp";
}

}  // namespace

TempDir::TempDir() : TempDir(TestRoot(), "t") {}

TempDir::TempDir(const std::string& parent, const std::string& prefix) {
  std::string pattern = parent + "/" + prefix + "-XXXXXX";
  // mkdtemp replaces the X's in place, so afterwards `pattern` holds the real name.
  if (mkdtemp(pattern.data()) == nullptr) {
    perror("mkdtemp");
    abort();
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload does not throw on a file system error, which matters in a destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Join(const std::string& name) const { return path_ + "/" + name; }

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied before the change, because setenv may invalidate the pointer getenv returned. A
  // variable that was set but empty is remembered as set, and is later restored as empty rather
  // than removed.
  if (const char* v = getenv(name_.c_str())) old_ = v;
  if (value) {
    setenv(name_.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

// A file that cannot be opened gives "", the same as an empty one.
std::string ReadFileOrEmpty(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// `mode` applies only when the file is created, and the umask narrows it; an existing file keeps
// its permissions.
void WriteFileOrDie(const std::string& path, const std::string& data, int mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    perror(path.c_str());
    abort();
  }
  size_t off = 0;
  while (off < data.size()) {
    // write may take only part of the data, so the loop resumes at `off`.
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      perror(path.c_str());
      abort();
    }
    off += static_cast<size_t>(n);
  }
  close(fd);
}

int FreePort() {
  // Port 0 makes the kernel pick one; the socket is closed again at once,
  // so the port is free until someone else binds it.
  base::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  // bind accepts port 0 and getsockname then reports the port the kernel chose, in network byte
  // order.
  if (!fd.valid() || bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    perror("free loopback port");
    abort();
  }
  return ntohs(addr.sin_port);
}

base::UniqueFd ConnectLoopback(int port) {
  base::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (!fd.valid() || connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // An invalid descriptor tells the caller that nobody is listening; the socket itself is closed
    // by its owner.
    return base::UniqueFd();
  }
  return fd;
}

base::UniqueFd ConnectUnix(const std::string& path) {
  base::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (!fd.valid() || connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return base::UniqueFd();
  }
  return fd;
}

// Sends one line and reads its answer before sending the next. The result is shorter than `lines`
// when connecting or writing fails. If the peer closes early, whatever arrived, perhaps nothing,
// is still added as an answer.
std::vector<std::string> ExchangeLines(const std::string& path,
                                       const std::vector<std::string>& lines) {
  std::vector<std::string> answers;
  base::UniqueFd fd = ConnectUnix(path);
  if (!fd.valid()) return answers;
  for (const std::string& line : lines) {
    if (!base::WriteAll(fd.get(), line + "\n")) return answers;
    std::string answer;
    // Reading byte by byte stops exactly at the newline, so nothing of a later answer is
    // swallowed.
    char c;
    while (read(fd.get(), &c, 1) == 1 && c != '\n') answer += c;
    answers.push_back(std::move(answer));
  }
  return answers;
}

// The condition is tested at least once, even with a limit of zero, and then about every
// millisecond.
bool Eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Read the time first: a check that starts after the limit is the last.
    const bool last = std::chrono::steady_clock::now() >= until;
    if (ready()) return true;
    if (last) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

LogCapture::LogCapture(Echo echo) : echo_(echo) {
  if (echo_ == Echo::kQuiet) base::SetLogToStderr(false);
  // The hook holds a pointer to this object, so the destructor has to remove it before the members
  // go.
  base::SetLogHook([this](const std::string& line) {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(line);
    cv_.notify_all();
  });
}

LogCapture::~LogCapture() {
  base::SetLogHook(nullptr);
  if (echo_ == Echo::kQuiet) base::SetLogToStderr(true);
}

bool LogCapture::Contains(std::string_view text) const {
  std::lock_guard<std::mutex> lock(mu_);
  return std::any_of(lines_.begin(), lines_.end(),
                     [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// Returns copies, so the result stays valid while more lines are logged.
std::vector<std::string> LogCapture::Matching(std::string_view text) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  for (const std::string& l : lines_) {
    if (l.find(text) != std::string::npos) out.push_back(l);
  }
  return out;
}

// Counts all lines captured so far, not just new ones, so a message logged before the call
// satisfies it at once. Returns false if `count` is not reached within 30 seconds.
bool LogCapture::WaitFor(std::string_view text, size_t count) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(30), [&] {
    return static_cast<size_t>(std::count_if(
               lines_.begin(), lines_.end(),
               [&](const std::string& l) { return l.find(text) != std::string::npos; })) >= count;
  });
}

std::string RunAsNobody(const std::function<std::string()>& fn) {
  int result[2];
  if (pipe(result) != 0) return "(no pipe)";
  const pid_t pid = fork();
  if (pid == 0) {
    close(result[0]);
    // The group is changed first, because after setuid the process no longer has the right to
    // change it. fn runs in the child, so whatever it changes in memory is lost; only its string
    // comes back through the pipe.
    const std::string out = setgid(65534) == 0 && setuid(65534) == 0 ? fn() : "(setuid failed)";
    [[maybe_unused]] auto w = base::WriteAll(result[1], out);
    // _exit skips the exit handlers and stdio buffers inherited from the parent, which would
    // otherwise run or be flushed twice.
    _exit(0);
  }
  // The parent must close its own write end, or the read loop below would never see end of file.
  close(result[1]);
  std::string out;
  char buf[256];
  // Read to the end before waitpid: a child with more output than the pipe holds would otherwise
  // block in write while the parent waits for it.
  for (ssize_t n; (n = read(result[0], buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<size_t>(n));
  close(result[0]);
  waitpid(pid, nullptr, 0);
  return out;
}

int ProcessesShowing(const std::string& text) {
  int found = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Only entries made up entirely of digits are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = ReadFileOrEmpty(entry.path().string() + "/cmdline");
    // Arguments in cmdline are separated by NUL bytes; with spaces instead, `text` can span
    // several of them, such as "--port 80". A process that has ended meanwhile reads as empty. The
    // calling process is counted too if its own command line holds the text.
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(text) != std::string::npos) ++found;
  }
  return found;
}

}  // namespace vellicor::testutil
