/*
 * Runs a small HTTP/1.1 server on a loopback port, with one acceptor thread and one thread per
 * connection. Each connection thread parses a request, records it, picks the scripted answer and
 * sends it, looping while the connection is kept alive. Scripts, recorded requests and counters
 * sit behind one mutex, and a condition variable wakes tests waiting for requests or held answers.
 * A byte in the stop pipe ends the blocking polls, which lets the destructor join every thread. In
 * TLS mode the same serving code runs on a decrypted socket pair.
 */
#include "internal/fakebackend/fakebackend.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/text.h"

namespace vellicor::fakebackend {
namespace {

using base::UniqueFd;
using Clock = std::chrono::steady_clock;

// Tested before a read, so the buffer can pass this limit by up to one read. It bounds request
// heads and chunk-size lines, not bodies.
constexpr size_t kMaxHead = 1 << 20;

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      // The phrase is only informative to clients, so an unlisted code still gives a well-formed
      // status line, such as "HTTP/1.1 418 Status".
      return "Status";
  }
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE would
    // end the whole test process. A short send is normal, and the loop goes on with what is left.
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Parses an unsigned size in base 10 or 16; empty text, a sign or any foreign character gives
// nullopt. In base 16, "1a" runs 1, then 1 * 16 + 10 = 26.
std::optional<size_t> ParseSize(std::string_view s, int base) {
  s = base::TrimSpace(s);
  if (s.empty()) return std::nullopt;
  size_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    // Tested before multiplying: v is at most 2^40 here, so the next step stays near 2^44 and
    // cannot overflow a 64-bit size_t.
    if (v > (size_t{1} << 40)) return std::nullopt;
    v = v * base + d;
  }
  return v;
}

// Whether buf can be the start of an HTTP request: a method of token
// characters, then a space.
bool LooksLikeHTTP(std::string_view buf) {
  for (char c : buf) {
    if (c == ' ') return true;
    const bool tchar = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!tchar) return false;
  }
  // An empty buffer or an unfinished method still counts as HTTP, so the caller goes on reading.
  return true;
}

// Field names compare without regard to case, and the first of several equal names wins.
std::optional<std::string> FindField(const Fields& fields, std::string_view name) {
  for (const auto& [k, v] : fields) {
    if (base::EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

}  // namespace

// TLS mode (tls.cpp).
void* NewServerTLSContext(const TestCertificate& cert, std::string* error);
void FreeServerTLSContext(void* ctx);
void ServeDecrypted(void* tls_ctx, int fd, int stop_fd, const std::function<void(int)>& serve);

std::optional<std::string> Request::Header(std::string_view name) const {
  return FindField(headers, name);
}

Reply HeldReply(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  // The hang flag makes Serve park the connection thread before sending, until Release, a client
  // disconnect or server shutdown.
  r.hang = true;
  return r;
}

Reply JSONReply(int status, std::string body) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

// State shared by the acceptor, the connection threads and the test's own calls. The descriptors
// and tls_ctx are set before the acceptor starts and then only read; the containers, counters and
// stopping flag are guarded by mu.
struct Server::Impl {
  struct Route {
    // One-shot answers are used up in the order they were queued, before the standing handler is
    // consulted.
    std::deque<Reply> once;
    Handler standing;
  };

  UniqueFd listen_fd;
  UniqueFd stop_read;
  UniqueFd stop_write;

  mutable std::mutex mu;
  std::condition_variable cv;  // requests, held and hold_fds changed
  // Keyed by exact method and path, the path without its query string.
  std::map<std::pair<std::string, std::string>, Route> routes;
  std::vector<Request> requests;
  std::set<int> hold_fds;  // eventfds of held answers not yet released
  // Counts threads still inside a held wait. After Release it can exceed the size of hold_fds
  // until those threads have woken.
  int held = 0;
  int connections = 0;
  // Open accepted sockets, kept so that the destructor can shut them down.
  std::set<int> conn_fds;
  // Keyed by a running id rather than by descriptor, since the kernel may reuse a descriptor
  // number while its old thread still waits to be joined.
  std::map<uint64_t, std::thread> conn_threads;
  std::vector<uint64_t> finished;  // connection threads that have returned
  uint64_t next_conn = 0;
  bool stopping = false;
  std::thread acceptor;

  // TLS mode: the context every connection's handshake uses (tls.cpp).
  void* tls_ctx = nullptr;

  ~Impl() {
    // Covers failed starts too: once StartWith has stored the context, each early return frees it
    // here.
    if (tls_ctx != nullptr) FreeServerTLSContext(tls_ctx);
  }

  void AcceptLoop();
  void Serve(int fd);
  // Decrypts the connection into a socket pair whose other end Serve reads.
  void ServeTLS(int fd) {
    ServeDecrypted(tls_ctx, fd, stop_read.get(), [this](int plain) { Serve(plain); });
  }
  // Reads more bytes into buf; false when the client closed or the server
  // stops.
  bool ReadMore(int fd, std::string& buf);
  bool ReadExact(int fd, std::string& buf, size_t n);
  bool ReadLine(int fd, std::string& buf, std::string* line);
  // Waits until `until` (or for a release when hold is set). False when the
  // client went away or the server stops first.
  bool Wait(int fd, std::optional<Clock::time_point> until, bool hold);
  Reply Answer(const Request& req);
};

bool Server::Impl::ReadMore(int fd, std::string& buf) {
  // Watches the stop pipe beside the socket, as an idle keep-alive connection would otherwise
  // block here with no time limit. Stop wins even when data is waiting.
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop_read.get(), POLLIN, 0}};
  for (;;) {
    const int rc = poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents) return false;
    break;
  }
  char chunk[16384];
  for (;;) {
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    return true;
  }
}

// Ensures at least n bytes; buf may hold more, such as the start of a pipelined request. Callers
// erase just what they consume.
bool Server::Impl::ReadExact(int fd, std::string& buf, size_t n) {
  while (buf.size() < n) {
    if (!ReadMore(fd, buf)) return false;
  }
  return true;
}

// Takes one CRLF-ended line off the front of buf and returns it without the CRLF. On failure *line
// is left untouched.
bool Server::Impl::ReadLine(int fd, std::string& buf, std::string* line) {
  size_t end;
  while ((end = buf.find("\r\n")) == std::string::npos) {
    if (buf.size() > kMaxHead || !ReadMore(fd, buf)) return false;
  }
  *line = buf.substr(0, end);
  buf.erase(0, end + 2);
  return true;
}

// With hold set, registers an eventfd that Release can signal; with a deadline, reaching it counts
// as success. Serve uses one or the other, for a hang or a delay.
bool Server::Impl::Wait(int fd, std::optional<Clock::time_point> until, bool hold) {
  UniqueFd release;
  if (hold) {
    release.Reset(eventfd(0, EFD_CLOEXEC));
    if (!release.valid()) return false;
    std::lock_guard lock(mu);
    hold_fds.insert(release.get());
    ++held;
    cv.notify_all();
  }
  bool ok = false;
  for (;;) {
    // POLLRDHUP, not POLLIN: a client that closes its side ends the wait,
    // a client that pipelines its next request does not.
    pollfd fds[3] = {{fd, POLLRDHUP, 0}, {stop_read.get(), POLLIN, 0}, {release.get(), POLLIN, 0}};
    int timeout = -1;
    if (until) {
      // Rounds up, so 0.4 ms left becomes a 1 ms poll instead of a run of zero-timeout polls. The
      // cap keeps the value within int; a longer wait just goes round the loop again.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
      if (left <= 0) {
        ok = true;
        break;
      }
      timeout = static_cast<int>(std::min<int64_t>(left, 1 << 30));
    }
    // Without a hold there is no eventfd, so only the first two entries are polled. A timeout
    // returns 0 and leads back to the deadline check above.
    const int rc = poll(fds, release.valid() ? 3 : 2, timeout);
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Checked before the release, so a client that has gone away gets no answer even if both
    // happen together.
    if (fds[0].revents || fds[1].revents) break;
    if (release.valid() && fds[2].revents) {
      ok = true;
      break;
    }
  }
  if (hold) {
    std::lock_guard lock(mu);
    // Unregistered under the lock before the eventfd closes on return, so Release cannot write to
    // a closed or reused descriptor. If Release has already cleared the set, the erase does
    // nothing.
    hold_fds.erase(release.get());
    --held;
    cv.notify_all();
  }
  return ok;
}

// A one-shot answer comes first, then the standing handler, then a 404 whose body names the
// request that had no script.
Reply Server::Impl::Answer(const Request& req) {
  Handler handler;
  {
    std::lock_guard lock(mu);
    auto it = routes.find({req.method, req.path});
    if (it != routes.end()) {
      if (!it->second.once.empty()) {
        Reply r = std::move(it->second.once.front());
        it->second.once.pop_front();
        return r;
      }
      handler = it->second.standing;
    }
  }
  // Runs on a copy, outside the lock, so a handler may call back into the server without deadlock.
  // Several connections can run the same handler at once, so state it captures needs its own
  // synchronisation.
  if (handler) return handler(req);
  Reply r;
  r.status = 404;
  r.body = "fakebackend: no answer scripted for " + req.method + " " + req.path + "\n";
  return r;
}

void Server::Impl::Serve(int fd) {
  // Lives across requests: bytes read past the end of one request are the start of the next.
  std::string buf;
  for (;;) {
    size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!LooksLikeHTTP(buf)) {
        // A TLS handshake or other non-HTTP bytes: answer as a plain HTTP
        // server does instead of waiting for a head that never comes.
        SendAll(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
      }
      if (buf.size() > kMaxHead || !ReadMore(fd, buf)) return;
    }
    const std::string head = buf.substr(0, head_end);
    buf.erase(0, head_end + 4);

    Request req;
    const std::vector<std::string> lines = [&] {
      std::vector<std::string> out;
      size_t start = 0;
      for (;;) {
        const size_t end = head.find("\r\n", start);
        out.push_back(head.substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos) break;
        start = end + 2;
      }
      return out;
    }();
    // The request line must split into exactly three parts, as in "GET /a?b=1 HTTP/1.1", which
    // gives path /a and query b=1.
    const std::vector<std::string> parts = base::Split(lines[0], ' ');
    if (parts.size() != 3 || parts[0].empty() || parts[1].empty()) {
      SendAll(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    req.method = parts[0];
    req.target = parts[1];
    const std::string& version = parts[2];
    const size_t q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    for (size_t i = 1; i < lines.size(); ++i) {
      const size_t colon = lines[i].find(':');
      // Lines without a colon are skipped, not refused.
      if (colon == std::string::npos) continue;
      req.headers.emplace_back(lines[i].substr(0, colon),
                               std::string(base::TrimSpace(lines[i].substr(colon + 1))));
    }

    if (const auto expect = req.Header("Expect");
        expect && base::EqualFold(base::TrimSpace(*expect), "100-continue")) {
      // Must go out before the body is read, since a client that sent this header may hold its
      // body back until it sees the 100.
      if (!SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return;
    }
    // Chunked framing takes precedence over Content-Length when both are present.
    if (const auto te = req.Header("Transfer-Encoding");
        te && base::EqualFold(base::TrimSpace(*te), "chunked")) {
      for (;;) {
        std::string line;
        if (!ReadLine(fd, buf, &line)) return;
        // Anything after a semicolon is a chunk extension and is dropped: "1a;x=y" means 26 bytes.
        const auto size = ParseSize(line.substr(0, line.find(';')), 16);
        if (!size) return;
        if (*size == 0) {
          do {  // trailers up to the empty line
            if (!ReadLine(fd, buf, &line)) return;
          } while (!line.empty());
          break;
        }
        // The extra 2 bytes are the CRLF that follows the chunk's data; they are consumed but kept
        // out of the body.
        if (!ReadExact(fd, buf, *size + 2)) return;
        req.body.append(buf, 0, *size);
        buf.erase(0, *size + 2);
      }
    } else if (const auto cl = req.Header("Content-Length")) {
      const auto size = ParseSize(*cl, 10);
      if (!size) return;
      if (!ReadExact(fd, buf, *size)) return;
      req.body = buf.substr(0, *size);
      buf.erase(0, *size);
    }

    {
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
        req.remote_port = ntohs(peer.sin_port);
      }
    }
    {
      std::lock_guard lock(mu);
      // Recorded before the answer is chosen or sent, so a test can see a request whose reply is
      // still delayed or held.
      requests.push_back(req);
      cv.notify_all();
    }

    const Reply reply = Answer(req);
    if (reply.reset) {
      // Lingering for zero seconds makes the later close of a TCP socket send a reset instead of
      // an orderly end. This comes before the delay and hang steps, so a reset reply ignores both.
      linger lg{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
      return;
    }
    // The delay runs first, then the hold, so both also apply to raw replies below.
    if (reply.delay.count() > 0 && !Wait(fd, Clock::now() + reply.delay, false)) return;
    if (reply.hang && !Wait(fd, std::nullopt, true)) return;
    if (reply.raw) {
      // Raw bytes go out exactly as scripted, with no status line or headers added. The connection
      // then ends, as nothing here knows where such a reply stops.
      SendAll(fd, *reply.raw);
      return;
    }

    const auto conn = req.Header("Connection");
    // HTTP/1.1 stays open unless the client says close; other versions close unless it says
    // keep-alive. The reply can force a close but cannot force the connection to stay open.
    bool keep = version == "HTTP/1.1" ? !(conn && base::EqualFold(*conn, "close"))
                                      : (conn && base::EqualFold(*conn, "keep-alive"));
    keep = keep && !reply.close;
    // These replies carry no body bytes; sending some would make the client read them as the start
    // of its next response.
    const bool no_body = req.method == "HEAD" || reply.status / 100 == 1 || reply.status == 204 ||
                         reply.status == 304;
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, ReasonPhrase(reply.status));
    for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
    // A scripted Content-Length is left alone, even if it differs from the body's size. HEAD and
    // 304 answers still state the length of the body that is withheld, while 1xx and 204 state
    // none.
    if (!FindField(reply.headers, "Content-Length") && reply.status != 204 &&
        reply.status / 100 != 1) {
      out += fmt::format("Content-Length: {}\r\n", reply.body.size());
    }
    if (!keep) out += "Connection: close\r\n";
    out += "\r\n";
    if (!no_body) out += reply.body;
    if (!SendAll(fd, out) || !keep) return;
  }
}

// Accepts until the stop pipe becomes readable. It also reaps finished connection threads, but
// only when a new connection arrives; the destructor joins the rest.
void Server::Impl::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd.get(), POLLIN, 0}, {stop_read.get(), POLLIN, 0}};
    const int rc = poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    const int fd = accept4(listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::vector<std::thread> done;
    {
      std::lock_guard lock(mu);
      // The destructor may have set the flag after the poll returned, so it is checked again under
      // the lock before a thread is started.
      if (stopping) {
        close(fd);
        return;
      }
      // Threads of closed connections are joined here, so a test that opens
      // many connections does not pile up finished threads.
      for (uint64_t id : finished) {
        done.push_back(std::move(conn_threads[id]));
        conn_threads.erase(id);
      }
      finished.clear();
      ++connections;
      conn_fds.insert(fd);
      const uint64_t id = next_conn++;
      // Started while mu is held: the new thread needs mu to report itself finished, so its id
      // cannot appear in the finished list before its map entry exists.
      conn_threads.emplace(id, std::thread([this, fd, id] {
                             if (tls_ctx != nullptr) {
                               ServeTLS(fd);
                             } else {
                               Serve(fd);
                             }
                             std::lock_guard lock(mu);
                             // Erased and closed in one locked step, so the destructor cannot shut
                             // down a descriptor number that has since been reused.
                             conn_fds.erase(fd);
                             close(fd);
                             finished.push_back(id);
                           }));
    }
    // Joined after mu is released. These threads have already passed their last locked section, so
    // the joins are short.
    for (auto& t : done) t.join();
  }
}

Server::Server(std::unique_ptr<Impl> impl, int port) : impl_(std::move(impl)), port_(port) {}

base::Result<std::unique_ptr<Server>> Server::StartTLS(const TestCertificate& cert) {
  std::string error;
  void* ctx = NewServerTLSContext(cert, &error);
  if (ctx == nullptr) return base::Unexpected(base::Error(error));
  return StartWith(ctx);
}

base::Result<std::unique_ptr<Server>> Server::Start() { return StartWith(nullptr); }

// Takes over tls_ctx, where null means plain HTTP. Each resource is stored in impl as soon as it
// is created, so an early return releases what came before.
base::Result<std::unique_ptr<Server>> Server::StartWith(void* tls_ctx) {
  auto impl = std::make_unique<Impl>();
  impl->tls_ctx = tls_ctx;
  impl->listen_fd.Reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!impl->listen_fd.valid())
    return base::Unexpected(base::PosixError("fakebackend: socket", errno));
  const int one = 1;
  setsockopt(impl->listen_fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, so servers in parallel tests do not collide. The
  // getsockname call below reads back the chosen one.
  addr.sin_port = 0;
  if (bind(impl->listen_fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return base::Unexpected(base::PosixError("fakebackend: bind", errno));
  }
  if (listen(impl->listen_fd.get(), 128) != 0) {
    return base::Unexpected(base::PosixError("fakebackend: listen", errno));
  }
  socklen_t len = sizeof addr;
  if (getsockname(impl->listen_fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return base::Unexpected(base::PosixError("fakebackend: getsockname", errno));
  }
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    return base::Unexpected(base::PosixError("fakebackend: pipe", errno));
  }
  impl->stop_read.Reset(pipe_fds[0]);
  impl->stop_write.Reset(pipe_fds[1]);
  // The thread keeps a raw pointer: moving the unique_ptr into the Server does not move the Impl,
  // and the destructor joins the thread before the Impl goes away.
  Impl* raw = impl.get();
  raw->acceptor = std::thread([raw] { raw->AcceptLoop(); });
  std::unique_ptr<Server> server(new Server(std::move(impl), ntohs(addr.sin_port)));
  server->tls_ = tls_ctx != nullptr;
  return server;
}

Server::~Server() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  // The stop pipe is never drained, so every poll on it sees it from now on.
  (void)!write(impl_->stop_write.get(), "x", 1);
  // The acceptor is joined first, so no connection can be added while the remaining ones are shut
  // down and collected.
  impl_->acceptor.join();
  std::map<uint64_t, std::thread> threads;
  {
    std::lock_guard lock(impl_->mu);
    // Wakes threads blocked in a socket call, which the stop pipe alone would not reach.
    for (int fd : impl_->conn_fds) shutdown(fd, SHUT_RDWR);
    threads.swap(impl_->conn_threads);
  }
  // Joined without the lock, because each connection thread takes mu on its way out.
  for (auto& [id, t] : threads) t.join();
}

std::string Server::URL() const {
  return fmt::format("{}://127.0.0.1:{}", tls_ ? "https" : "http", port_);
}

void Server::On(std::string method, std::string path, Reply reply) {
  // Wraps a fixed reply as a handler, so both kinds of standing answer share one path; each
  // request gets its own copy.
  On(std::move(method), std::move(path), Handler([reply](const Request&) { return reply; }));
}

void Server::On(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->mu);
  // Replaces an earlier standing handler for the same method and path but leaves queued one-shot
  // answers in place.
  impl_->routes[{std::move(method), std::move(path)}].standing = std::move(handler);
}

void Server::Once(std::string method, std::string path, Reply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[{std::move(method), std::move(path)}].once.push_back(std::move(reply));
}

std::vector<Request> Server::Requests() const {
  // Returns a copy, so the caller can go through it while further requests arrive.
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

size_t Server::RequestCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests.size();
}

bool Server::WaitForRequests(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  // Counts from server start, not from this call, so it returns at once if n requests have already
  // come in. False means the timeout passed first.
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->requests.size() >= n; });
}

int Server::Held() const {
  std::lock_guard lock(impl_->mu);
  return impl_->held;
}

bool Server::WaitForHeld(int n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->held >= n; });
}

bool Server::WaitForNoneHeld(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  // Also true when nothing has been held yet, so wait for the expected holds before releasing
  // them. Release only signals the threads; the count falls as each one leaves its wait.
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->held == 0; });
}

// Frees just the answers held at this moment. One that is held later needs another call.
void Server::Release() {
  std::lock_guard lock(impl_->mu);
  for (int fd : impl_->hold_fds) {
    const uint64_t one = 1;
    (void)!write(fd, &one, sizeof one);
  }
  impl_->hold_fds.clear();
}

int Server::Connections() const {
  std::lock_guard lock(impl_->mu);
  // Total accepted since the start; closed connections stay in the count, so a test can tell
  // whether a client reused one.
  return impl_->connections;
}

}  // namespace vellicor::fakebackend
