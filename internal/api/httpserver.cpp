// The Beast side of the loopback server. Shape of Beast's async server
// example: the listener accepts on the io_context, each connection gets a
// Session on its own strand, and every read and write runs under the
// stream's time-out. A complete request leaves the I/O thread for the
// worker pool; its answer comes back to the session's strand.
//
// A request is judged on its head before its body is read: a malformed
// target, a refusal by the head check and a declared length above the
// route's limit are answered at once. A body that may be large first needs
// one of the server's few places for large bodies; it keeps that place
// until its handler returns, and a session that finds none queues for the
// next one given back, until its body time-out.
#include "internal/api/httpserver.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/api/websocket_hub.h"
#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/base/task_group.h"
#include "internal/base/text.h"

namespace vellicor::api {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// ---------------------------------------------------------------------------
// Listener

Listener::Listener(Listener&& o) noexcept : fd_(o.fd_), port_(o.port_) { o.fd_ = -1; }

Listener& Listener::operator=(Listener&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) close(fd_);
    fd_ = o.fd_;
    port_ = o.port_;
    o.fd_ = -1;
  }
  return *this;
}

Listener::~Listener() {
  if (fd_ >= 0) close(fd_);
}

int Listener::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

base::Result<Listener> Listener::Bind(const std::string& ip, int port) {
  const std::string addr = fmt::format("{}:{}", ip, port);
  auto fail = [&](const char* step, int err) {
    return base::Unexpected(base::PosixError(fmt::format("listen tcp {}: {}", addr, step), err));
  };
  sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) != 1) {
    return base::Unexpected(base::Errorf("listen tcp {}: not an IPv4 address", addr));
  }
  base::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail("socket", errno);
  const int one = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return fail("bind", errno);
  if (listen(fd.get(), SOMAXCONN) != 0) return fail("listen", errno);
  socklen_t len = sizeof sa;
  if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return fail("getsockname", errno);
  }
  return Listener(fd.Release(), ntohs(sa.sin_port));
}

base::Result<Listener> Listener::Listen(const std::string& ip, int port) {
  if (port < 1 || port > 65535) return base::Unexpected(base::Errorf("port {} out of range", port));
  return Bind(ip, port);
}

base::Result<Listener> Listener::ListenAnyPort(const std::string& ip) { return Bind(ip, 0); }

// ---------------------------------------------------------------------------
// Server and sessions

namespace {

Endpoint ToEndpoint(const tcp::endpoint& e) {
  Endpoint out;
  if (e.address().is_v4()) out.addr = e.address().to_v4().to_uint();
  out.port = e.port();
  return out;
}

bool IsEmptyStatus(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

std::string_view SV(beast::string_view s) { return std::string_view(s.data(), s.size()); }

// Whether the parser refused what the client sent (as opposed to the
// connection ending before a request was complete).
bool IsMalformed(const beast::error_code& ec) {
  return &ec.category() == &http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// How long a connection that we close after an error answer keeps reading
// (and discarding) what the client still sends, so that the answer is not
// lost to a reset.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr size_t kLingerBytes = 256 * 1024;

}  // namespace

class Session;
class BodyPlace;

class HttpServer::Impl {
 public:
  Impl(ServerOptions o, RequestHandler h, BodyLimitFn b, AcceptFn a, HeadCheckFn c)
      : opts(o),
        handler(std::move(h)),
        body_limit(std::move(b)),
        accept(std::move(a)),
        check_head(std::move(c)) {}

  void DoAccept();
  void OnAccept(beast::error_code ec, tcp::socket socket);
  void Register(const std::shared_ptr<Session>& s);
  void Deregister(Session* s);
  bool IsShutdown() {
    std::lock_guard<std::mutex> lock(mu);
    return shutdown;
  }

  // A place for a large body; null when there is none free, and then the
  // session waits in the queue until GrantBodyPlace or LeaveBodyQueue.
  std::shared_ptr<BodyPlace> TakeBodyPlace(const std::shared_ptr<Session>& s);
  // Whether the session was still waiting (and is no longer); false when
  // a place is on its way to it.
  bool LeaveBodyQueue(const std::shared_ptr<Session>& s);
  // Passes a place given back to the first session still waiting.
  void GiveBackBodyPlace();

  const ServerOptions opts;
  const RequestHandler handler;
  const BodyLimitFn body_limit;
  const AcceptFn accept;
  const HeadCheckFn check_head;

  // Declared before the io_context: sessions destroyed with its pending
  // handlers still deregister themselves here, and the body places those
  // handlers carry are given back here.
  std::mutex mu;
  bool shutdown = false;
  bool serving = false;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;
  size_t bodies_held = 0;
  std::deque<std::weak_ptr<Session>> bodies_waiting;  // first come, first served

  // Handler threads: a thread that finds no request waits 30 s for the
  // next (any number of them), four wait for as long as it takes. Each
  // connection has at most one request in flight, so the thread count
  // follows the number of busy connections, and a handler that blocks for
  // minutes (a stop waiting out the job's grace) keeps nobody waiting.
  base::TaskGroup pool{std::chrono::seconds(30), std::numeric_limits<size_t>::max(),
                       /*keep_idle=*/4};
  WebSocketHub websockets;
  net::io_context ioc;
  std::optional<tcp::acceptor> acceptor;
  std::optional<net::steady_timer> accept_retry;
};

// One of the places for a large body, held by the request that reads the
// body until its handler returns; given back when the last holder drops it.
class BodyPlace {
 public:
  explicit BodyPlace(HttpServer::Impl* server) : server_(server) {}
  ~BodyPlace() { server_->GiveBackBodyPlace(); }
  BodyPlace(const BodyPlace&) = delete;
  BodyPlace& operator=(const BodyPlace&) = delete;

 private:
  HttpServer::Impl* const server_;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket&& socket, HttpServer::Impl* server, std::string remote)
      : stream_(std::move(socket)),
        server_(server),
        remote_(std::move(remote)),
        place_timer_(stream_.get_executor()) {}
  ~Session() { server_->Deregister(this); }

  // A place for a large body has come to this waiting session. Called
  // from any thread.
  void GrantBodyPlace(std::shared_ptr<BodyPlace> place) {
    net::post(stream_.get_executor(),
              [self = shared_from_this(), place = std::move(place)]() mutable {
                self->OnBodyPlace(std::move(place));
              });
  }

  void Run() {
    // Start on the session's strand: the accept handler does not run there.
    net::dispatch(stream_.get_executor(),
                  beast::bind_front_handler(&Session::DoRead, shared_from_this()));
  }

  // Called with no I/O thread running (after the io_context stopped).
  void CloseNow() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

 private:
  void DoRead() {
    parser_.emplace();
    parser_->header_limit(server_->opts.header_limit);
    // The route's own limit is set once the head names the route; until
    // then the parser must not judge a declared length by its default.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    stream_.expires_after(server_->opts.head_timeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            beast::bind_front_handler(&Session::OnHeader, shared_from_this()));
  }

  void OnHeader(beast::error_code ec, std::size_t) {
    if (ec) return OnReadError(ec);
    auto& msg = parser_->get();
    version_ = msg.version();
    head_ = msg.method() == http::verb::head;
    if (auto malformed = ReadHead(msg)) return Fail(400, *malformed);
    if (server_->check_head) {
      if (auto refusal = server_->check_head(req_)) return Write(std::move(*refusal), false);
    }
    body_limit_ = server_->body_limit(SV(msg.method_string()), SV(msg.target()));
    if (auto n = parser_->content_length(); n && *n > body_limit_) {
      return Fail(413, fmt::format("request body exceeds the limit of {} bytes", body_limit_));
    }
    parser_->body_limit(body_limit_);
    if (parser_->is_done()) return OnBody({}, 0);
    body_deadline_ = std::chrono::steady_clock::now() + server_->opts.body_timeout;
    if (!MayBeLarge()) return StartBody();
    place_ = server_->TakeBodyPlace(shared_from_this());
    if (place_) return StartBody();
    // Waiting for a place is part of the body's time; meanwhile nothing is
    // read, so the head's time-out has nothing left to end.
    stream_.expires_never();
    place_timer_.expires_at(body_deadline_);
    place_timer_.async_wait(
        beast::bind_front_handler(&Session::OnBodyPlaceTimeout, shared_from_this()));
  }

  // Fills req_ from the head: everything but the body. The 400 detail when
  // the target is unusable.
  std::optional<std::string> ReadHead(const http::request<http::string_body>& msg) {
    Request r;
    r.method = std::string(SV(msg.method_string()));
    r.target = std::string(SV(msg.target()));
    // "OPTIONS *" asks about the server as a whole; the CORS layer answers it.
    const bool asterisk = r.target == "*" && r.method == "OPTIONS";
    if (!asterisk && (r.target.empty() || r.target.front() != '/')) {
      return "malformed request: the target must be an absolute path";
    }
    const size_t q = r.target.find('?');
    auto path = asterisk ? base::Result<std::string>("*")
                         : PercentDecode(std::string_view(r.target).substr(0, q), false);
    if (!path) return "malformed request: invalid escape in the path";
    r.path = std::move(*path);
    if (q != std::string::npos) r.query = r.target.substr(q + 1);
    r.headers.reserve(std::distance(msg.begin(), msg.end()));
    for (const auto& f : msg) {
      r.headers.emplace_back(std::string(SV(f.name_string())), std::string(SV(f.value())));
    }
    r.remote = remote_;
    req_ = std::move(r);
    return std::nullopt;
  }

  // Whether the body may grow past the size that needs a place: a
  // chunked body is as large as its route allows.
  bool MayBeLarge() {
    const uint64_t size = parser_->content_length().value_or(body_limit_);
    return size > server_->opts.large_body;
  }

  void OnBodyPlace(std::shared_ptr<BodyPlace> place) {
    place_timer_.cancel();
    place_ = std::move(place);
    StartBody();
  }

  void OnBodyPlaceTimeout(beast::error_code ec) {
    if (ec) return;                                            // cancelled: a place came
    if (!server_->LeaveBodyQueue(shared_from_this())) return;  // one is on its way
    Fail(503, "server busy");
  }

  void StartBody() {
    stream_.expires_at(body_deadline_);
    auto& msg = parser_->get();
    if (base::EqualFold(SV(msg[http::field::expect]), "100-continue")) {
      // Clients that wait for this before sending a body would otherwise
      // stall for a second on every larger request.
      auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_,
                                                                     msg.version());
      http::async_write(stream_, *cont,
                        [self = shared_from_this(), cont](beast::error_code wec, std::size_t) {
                          if (wec) return self->Close();
                          self->ReadBody();
                        });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    http::async_read(stream_, buffer_, *parser_,
                     beast::bind_front_handler(&Session::OnBody, shared_from_this()));
  }

  void OnReadError(beast::error_code ec) {
    place_.reset();  // the body is not going to be held
    if (ec == http::error::header_limit) return Fail(431, "request header fields too large");
    if (ec == http::error::body_limit) {
      return Fail(413, fmt::format("request body exceeds the limit of {} bytes", body_limit_));
    }
    if (IsMalformed(ec)) return Fail(400, "malformed request: " + ec.message());
    // A closed connection, a time-out or a network error: nobody to answer.
    Close();
  }

  void OnBody(beast::error_code ec, std::size_t) {
    if (ec) return OnReadError(ec);
    stream_.expires_never();
    auto& msg = parser_->get();
    Request r = std::move(req_);
    if (auto n = parser_->content_length()) r.content_length = *n;
    r.chunked = parser_->chunked();
    r.body = std::move(msg.body());
    // The request's context ends when its caller goes away, so that a
    // handler waiting on its behalf (a stop's grace) gives up at once.
    request_ctx_ = base::Context::Background().WithCancel();
    r.ctx = request_ctx_;
    keep_alive_ = msg.keep_alive();
    // Kept for the handshake, should the route accept the upgrade.
    if (beast::websocket::is_upgrade(msg)) upgrade_req_.emplace(parser_->release());
    parser_.reset();
    in_flight_ = true;
    // Bytes already read past this request are a pipelined next request:
    // the client is still there, and what it sends next is not ours to read.
    if (buffer_.size() == 0) WatchPeer();

    auto handle = [self = shared_from_this(), req = std::move(r),
                   place = std::move(place_)](std::stop_token) mutable {
      Response res;
      try {
        res = self->server_->handler(req);
      } catch (const std::exception& e) {
        base::Logf("api: {} {}: {}", req.method, req.path, e.what());
        res = ErrorResponse(500, "internal error");
      }
      // The body is done with: its place goes to the next one waiting now,
      // not after the answer's write.
      req = Request{};
      place.reset();
      net::post(self->stream_.get_executor(), [self, res = std::move(res)]() mutable {
        self->in_flight_ = false;
        beast::error_code ec;
        self->stream_.socket().cancel(ec);  // ends WatchPeer's wait
        if (res.upgrade) return self->Upgrade(std::move(res.upgrade));
        self->upgrade_req_.reset();
        self->Write(std::move(res), self->keep_alive_);
      });
    };
    // No thread to be had (the process is at its limit): answer at once
    // rather than leave the connection hanging.
    if (auto started = server_->pool.Start(std::move(handle)); !started) {
      base::Logf("api: {}", started.error().message());
      in_flight_ = false;
      beast::error_code ec;
      stream_.socket().cancel(ec);
      upgrade_req_.reset();
      Write(ErrorResponse(503, "server busy"), false);
    }
  }

  // While a handler runs nothing else is read; the socket is only watched
  // for its end (EOF or a reset), which cancels the request's context.
  void WatchPeer() {
    stream_.socket().async_wait(
        tcp::socket::wait_read,
        [self = shared_from_this()](beast::error_code ec) { self->OnPeerReadable(ec); });
  }

  void OnPeerReadable(beast::error_code ec) {
    if (!in_flight_ || ec == net::error::operation_aborted) return;
    if (ec) {
      request_ctx_.Cancel();
      return;
    }
    char byte;
    const ssize_t n = recv(stream_.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      request_ctx_.Cancel();  // the caller is gone
      return;
    }
    // Data: a pipelined request, left in the socket for the next read; the
    // caller is there. Nothing yet: a spurious wake-up.
    if (n < 0) WatchPeer();
  }

  void Write(Response res, bool keep_alive) {
    if (res.shared_body) {
      // The shared text outlives the write: the message holds on to it.
      struct Shared : http::response<http::span_body<const char>> {
        std::shared_ptr<const std::string> text;
      };
      auto msg = std::make_shared<Shared>();
      msg->text = std::move(res.shared_body);
      const bool with_body = Head(*msg, res, keep_alive, msg->text->size());
      if (with_body) msg->body() = {msg->text->data(), msg->text->size()};
      return Send(std::move(msg), keep_alive);
    }
    auto msg = std::make_shared<http::response<http::string_body>>();
    if (Head(*msg, res, keep_alive, res.body.size())) msg->body() = std::move(res.body);
    Send(std::move(msg), keep_alive);
  }

  // The status line and headers; whether a body goes with them.
  template <typename Message>
  bool Head(Message& msg, Response& res, bool keep_alive, size_t body_size) {
    msg.version(version_);
    msg.result(static_cast<unsigned>(res.status));
    for (auto& [name, value] : res.headers) msg.insert(name, value);
    msg.keep_alive(keep_alive);
    if (IsEmptyStatus(res.status)) return false;
    msg.content_length(body_size);
    return !head_;
  }

  template <typename Message>
  void Send(std::shared_ptr<Message> msg, bool keep_alive) {
    stream_.expires_after(server_->opts.write_timeout);
    http::async_write(
        stream_, *msg,
        [self = shared_from_this(), msg, keep_alive](beast::error_code ec, std::size_t) {
          if (ec) return self->Close();
          if (!keep_alive) return self->Linger();
          self->DoRead();
        });
  }

  // The connection leaves this session (and the HTTP time-outs) for the
  // route's WebSocket function.
  void Upgrade(WebSocketHub::UpgradeFn fn) {
    if (!upgrade_req_) return Fail(400, "websocket upgrade required");
    server_->websockets.Accept(std::move(stream_), std::move(*upgrade_req_), std::move(fn));
    upgrade_req_.reset();
  }

  // Answers a request that cannot be served and closes the connection.
  void Fail(int status, std::string detail) {
    Response r = ErrorResponse(status, detail);
    head_ = false;
    Write(std::move(r), false);
  }

  void Linger() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return Close();
    stream_.expires_after(kLingerTime);
    DrainSome();
  }

  void DrainSome() {
    buffer_.consume(buffer_.size());
    stream_.async_read_some(buffer_.prepare(16 * 1024),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->drained_ += n;
                              if (ec || self->drained_ > kLingerBytes) return self->Close();
                              self->buffer_.commit(n);
                              self->DrainSome();
                            });
  }

  void Close() {
    place_.reset();
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.close();
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::request<http::string_body>> upgrade_req_;
  HttpServer::Impl* const server_;
  const std::string remote_;
  Request req_;                       // from the head, while its body is read
  std::shared_ptr<BodyPlace> place_;  // while a large body is read
  net::steady_timer place_timer_;     // ends the wait for a place
  std::chrono::steady_clock::time_point body_deadline_;
  base::Context request_ctx_ = base::Context::Background();
  bool in_flight_ = false;  // a handler runs for this connection
  bool keep_alive_ = false;
  bool head_ = false;
  unsigned version_ = 11;
  size_t drained_ = 0;
  uint64_t body_limit_ = 0;
};

void HttpServer::Impl::Register(const std::shared_ptr<Session>& s) {
  std::lock_guard<std::mutex> lock(mu);
  sessions.emplace(s.get(), s);
}

void HttpServer::Impl::Deregister(Session* s) {
  std::lock_guard<std::mutex> lock(mu);
  sessions.erase(s);
}

std::shared_ptr<BodyPlace> HttpServer::Impl::TakeBodyPlace(const std::shared_ptr<Session>& s) {
  {
    std::lock_guard<std::mutex> lock(mu);
    if (bodies_held >= opts.large_bodies) {
      bodies_waiting.push_back(s);
      return nullptr;
    }
    ++bodies_held;
  }
  return std::make_shared<BodyPlace>(this);
}

bool HttpServer::Impl::LeaveBodyQueue(const std::shared_ptr<Session>& s) {
  std::lock_guard<std::mutex> lock(mu);
  return std::erase_if(bodies_waiting, [&](const std::weak_ptr<Session>& w) {
           return !w.owner_before(s) && !s.owner_before(w);
         }) > 0;
}

void HttpServer::Impl::GiveBackBodyPlace() {
  std::shared_ptr<Session> next;
  {
    std::lock_guard<std::mutex> lock(mu);
    // After shutdown nobody runs the waiting sessions any more.
    while (!next && !bodies_waiting.empty() && !shutdown) {
      next = bodies_waiting.front().lock();
      bodies_waiting.pop_front();
    }
    if (!next) {
      --bodies_held;
      return;
    }
  }
  // Handed on as a new holder's: the number held stays. Not under the lock,
  // since the session (whose end deregisters under it) may be the last
  // owner of itself here.
  next->GrantBodyPlace(std::make_shared<BodyPlace>(this));
}

void HttpServer::Impl::DoAccept() {
  acceptor->async_accept(net::make_strand(ioc), beast::bind_front_handler(&Impl::OnAccept, this));
}

void HttpServer::Impl::OnAccept(beast::error_code ec, tcp::socket socket) {
  if (ec == net::error::operation_aborted || IsShutdown()) return;
  if (ec) {
    // Out of descriptors, this repeats ten times a second until some are
    // given back: one line a minute says it.
    static auto* accept_errors = new base::LogSummary();  // never destroyed, as the I/O threads
    accept_errors->Logf("api: accept: {}", ec.message());
    // Out of descriptors and the like: pause instead of spinning.
    accept_retry.emplace(ioc);
    accept_retry->expires_after(std::chrono::milliseconds(100));
    accept_retry->async_wait([this](beast::error_code wec) {
      if (!wec && !IsShutdown()) DoAccept();
    });
    return;
  }
  beast::error_code lec, rec;
  const tcp::endpoint local = socket.local_endpoint(lec);
  const tcp::endpoint remote = socket.remote_endpoint(rec);
  if (lec || rec) {
    beast::error_code cec;
    socket.close(cec);
  } else {
    const Endpoint self = ToEndpoint(local);
    const Endpoint peer = ToEndpoint(remote);
    if (accept(self, peer)) {
      auto session = std::make_shared<Session>(std::move(socket), this, FormatEndpoint(peer));
      Register(session);
      session->Run();
    } else {
      beast::error_code cec;
      socket.close(cec);
    }
  }
  DoAccept();
}

HttpServer::HttpServer(ServerOptions options, RequestHandler handler, BodyLimitFn body_limit,
                       AcceptFn accept, HeadCheckFn check_head)
    : impl_(std::make_unique<Impl>(options, std::move(handler), std::move(body_limit),
                                   std::move(accept), std::move(check_head))) {}

HttpServer::~HttpServer() {
  Shutdown();
  WaitForHandlers();
}

base::Status HttpServer::Serve(Listener listener) {
  Impl& s = *impl_;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.shutdown) return base::Unexpected(ErrServerClosed);
    s.serving = true;
  }
  beast::error_code ec;
  s.acceptor.emplace(s.ioc);
  s.acceptor->assign(tcp::v4(), listener.Release(), ec);
  if (ec) return base::Unexpected(base::Errorf("serve: {}", ec.message()));
  s.DoAccept();

  auto run = [&s] {
    for (;;) {
      try {
        s.ioc.run();
        return;
      } catch (const std::exception& e) {
        base::Logf("api: server loop: {}", e.what());
      }
    }
  };
  std::vector<std::thread> extra;
  for (int i = 1; i < s.opts.io_threads; ++i) extra.emplace_back(run);
  run();
  for (auto& t : extra) t.join();

  // No I/O thread runs now: close what is still open from here.
  s.acceptor->close(ec);
  std::vector<std::shared_ptr<Session>> open;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    for (auto& [ptr, weak] : s.sessions) {
      if (auto live = weak.lock()) open.push_back(std::move(live));
    }
  }
  for (auto& session : open) session->CloseNow();
  s.websockets.CloseSockets();
  return base::Unexpected(ErrServerClosed);
}

void HttpServer::Shutdown() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->shutdown = true;
  }
  impl_->websockets.AbortAll();
  impl_->ioc.stop();
}

void HttpServer::WaitForHandlers() {
  impl_->pool.JoinAll();
  impl_->websockets.Wait();
}

HttpServer::LargeBodyCounts HttpServer::LargeBodies() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return {impl_->bodies_held, impl_->bodies_waiting.size()};
}

}  // namespace vellicor::api
