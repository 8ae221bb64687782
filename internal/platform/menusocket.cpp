#include "internal/platform/menusocket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "internal/base/log.h"

namespace vellicor::platform {
namespace {

constexpr size_t kMaxConnections = 16;
// An owner that stops reading its answers is dropped rather than buffered.
constexpr size_t kMaxPendingOutput = 4 << 20;

std::string ErrorAnswer(std::string_view message) {
  return base::json::Dump(base::json::Json{{"error", message}});
}

using SteadyClock = std::chrono::steady_clock;

struct Connection {
  explicit Connection(base::UniqueFd f) : fd(std::move(f)) {}

  // Since when the connection has been of no use to anyone: idle since its
  // last request, or stalled since its answers stopped draining, whichever
  // began earlier. A peer that asks and never reads is as idle as one that
  // says nothing: both only hold a place.
  SteadyClock::time_point QuietSince() const {
    return unsent_since ? std::min(last_request, *unsent_since) : last_request;
  }

  base::UniqueFd fd;
  std::string in;
  std::string out;
  bool discarding = false;  // inside a line that was too long
  // Blank lines and the bytes of an unfinished line are no request: a
  // client could keep its place with them without ever asking anything.
  SteadyClock::time_point last_request = SteadyClock::now();
  std::optional<SteadyClock::time_point> unsent_since;  // while `out` is not empty
};

}  // namespace

MenuSocket::~MenuSocket() { Stop(); }

std::string MenuSocket::Answer(std::string_view line) {
  auto parsed = base::json::Parse(line);
  if (!parsed) return ErrorAnswer("bad JSON: " + parsed.error().message());
  const base::json::Json& req = *parsed;
  const base::json::Json* op = req.is_object() ? base::json::FindExact(req, "op") : nullptr;
  if (op == nullptr || !op->is_string())
    return ErrorAnswer("a request is an object with a text \"op\"");
  const std::string& name = op->get_ref<const std::string&>();
  if (name == "menu") return base::json::Dump(menu_.Snapshot());
  if (name == "click") {
    const base::json::Json* id = base::json::FindExact(req, "id");
    if (id == nullptr || !id->is_string()) return ErrorAnswer("click needs a text \"id\"");
    if (auto s = menu_.Click(id->get_ref<const std::string&>()); !s)
      return ErrorAnswer(s.error().message());
    return R"({"ok":true})";
  }
  return ErrorAnswer("unknown op " + base::json::Quote(name));
}

base::Status MenuSocket::Start(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    // A socket left by a daemon that did not exit in order.
    if (!S_ISSOCK(st.st_mode))
      return base::Unexpected(base::Errorf("{} exists and is not a socket", path));
    if (unlink(path.c_str()) != 0)
      return base::Unexpected(base::PosixError("remove stale " + path, errno));
  }
  // Bound and made private under a temporary name, then moved into place:
  // the socket never exists at its path with a wider mode, and a client
  // that finds the path finds a listener.
  const std::string temp = path + ".new";
  sockaddr_un temp_addr = {};
  temp_addr.sun_family = AF_UNIX;
  if (temp.size() >= sizeof temp_addr.sun_path) {
    return base::Unexpected(base::Errorf("control socket path too long: {}", path));
  }
  std::memcpy(temp_addr.sun_path, temp.c_str(), temp.size() + 1);
  unlink(temp.c_str());  // left by a start that failed half-way
  base::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return base::Unexpected(base::PosixError("socket", errno));
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&temp_addr), sizeof temp_addr) != 0) {
    return base::Unexpected(base::PosixError("bind " + temp, errno));
  }
  if (chmod(temp.c_str(), 0600) != 0 || listen(fd.get(), 8) != 0 ||
      rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    unlink(temp.c_str());
    return base::Unexpected(base::PosixError("listen " + path, err));
  }
  path_ = path;
  int wake[2];
  if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    const int err = errno;
    unlink(path.c_str());
    path_.clear();
    return base::Unexpected(base::PosixError("pipe", err));
  }
  wake_read_.Reset(wake[0]);
  wake_write_.Reset(wake[1]);
  listener_ = std::move(fd);
  thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
  return {};
}

void MenuSocket::Stop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    [[maybe_unused]] ssize_t n = write(wake_write_.get(), "s", 1);
    thread_.join();
  }
  listener_.Reset();
  if (!path_.empty()) {
    unlink(path_.c_str());
    path_.clear();
  }
}

void MenuSocket::Serve(std::stop_token stop) {
  std::vector<Connection> conns;
  while (!stop.stop_requested()) {
    std::vector<pollfd> fds;
    fds.push_back({wake_read_.get(), POLLIN, 0});
    fds.push_back({listener_.get(), POLLIN, 0});
    for (const Connection& c : conns) {
      fds.push_back({c.fd.get(), static_cast<short>(c.out.empty() ? POLLIN : POLLIN | POLLOUT), 0});
    }
    // Wake in time to drop the connection that goes quiet first.
    int timeout_ms = -1;
    const auto now = SteadyClock::now();
    for (const Connection& c : conns) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c.QuietSince() +
                                                                              idle_timeout_ - now);
      const int ms = static_cast<int>(std::max<int64_t>(0, left.count()) + 1);
      if (timeout_ms < 0 || ms < timeout_ms) timeout_ms = ms;
    }
    if (poll(fds.data(), fds.size(), timeout_ms) < 0) {
      if (errno == EINTR) continue;
      base::Logf("tray: control socket: {}", base::PosixError("poll", errno));
      return;
    }
    if (fds[0].revents != 0) continue;  // the stop request is looked at above

    std::vector<bool> drop(conns.size(), false);
    for (size_t i = 0; i < conns.size(); ++i) {
      Connection& c = conns[i];
      const short rev = fds[i + 2].revents;
      if (rev & POLLIN) {
        char buf[4096];
        const ssize_t n = read(c.fd.get(), buf, sizeof buf);
        if (n <= 0) {
          if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
          drop[i] = true;
          continue;
        }
        c.in.append(buf, static_cast<size_t>(n));
        const size_t answered = c.out.size();
        size_t start = 0;
        for (size_t nl; (nl = c.in.find('\n', start)) != std::string::npos; start = nl + 1) {
          std::string_view line(c.in.data() + start, nl - start);
          if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
          if (c.discarding) {
            c.discarding = false;
          } else if (line.size() > kMenuSocketMaxLine) {
            c.out +=
                ErrorAnswer(fmt::format("line longer than {} bytes", kMenuSocketMaxLine)) + "\n";
          } else if (line.find_first_not_of(" \t") != std::string_view::npos) {
            c.out += Answer(line) + "\n";
          }
        }
        c.in.erase(0, start);
        if (c.in.size() > kMenuSocketMaxLine && !c.discarding) {
          c.out += ErrorAnswer(fmt::format("line longer than {} bytes", kMenuSocketMaxLine)) + "\n";
          c.discarding = true;
        }
        if (c.discarding) c.in.clear();
        // Every request is answered: an answer is what marks one.
        if (c.out.size() > answered) c.last_request = SteadyClock::now();
      } else if (rev & (POLLHUP | POLLERR | POLLNVAL)) {
        drop[i] = true;
        continue;
      }
      if (!c.out.empty()) {
        const ssize_t n = send(c.fd.get(), c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          c.out.erase(0, static_cast<size_t>(n));
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
          drop[i] = true;
        }
        if (c.out.size() > kMaxPendingOutput) drop[i] = true;
      }
      // Only a drain to the last byte ends a stall: a peer that reads a
      // little now and then still holds its answers back.
      if (c.out.empty()) {
        c.unsent_since.reset();
      } else if (!c.unsent_since) {
        c.unsent_since = SteadyClock::now();
      }
    }
    // A connection quiet for idle_timeout_ gives its place up, so that
    // clients that neither ask nor read never lock the owner out.
    const auto after = SteadyClock::now();
    std::vector<Connection> kept;
    for (size_t i = 0; i < conns.size(); ++i) {
      if (drop[i] || after - conns[i].QuietSince() >= idle_timeout_) continue;
      kept.push_back(std::move(conns[i]));
    }
    conns = std::move(kept);

    if (fds[1].revents & POLLIN) {
      base::UniqueFd fd(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!fd.valid()) continue;
      ucred cred = {};
      socklen_t len = sizeof cred;
      if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        base::Logf("tray: control socket: {}", base::PosixError("peer credentials", errno));
        continue;
      }
      if (cred.uid != geteuid()) {
        base::Logf("tray: control socket: refused a connection from uid {}", cred.uid);
        continue;
      }
      if (conns.size() >= kMaxConnections) {
        // Full: the connection quiet the longest makes room, whatever it
        // still has to send, so that a newcomer always finds a place.
        conns.erase(std::min_element(conns.begin(), conns.end(),
                                     [](const Connection& a, const Connection& b) {
                                       return a.QuietSince() < b.QuietSince();
                                     }));
      }
      conns.emplace_back(std::move(fd));
    }
  }
}

}  // namespace vellicor::platform
