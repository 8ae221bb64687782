// The loopback HTTP/1.1 server: a listener, one session per connection,
// and a time-out on every read and write. Beast and Asio stay inside
// httpserver.cpp and websocket.cpp.
//
// Each accepted connection is first checked with the accept filter (the
// peer's uid); each request head with the head check, which may answer it
// at once, its body unread, and close the connection; each complete
// request is handed to the request handler on a thread of its task group,
// never on an I/O thread, so a slow handler stalls nobody else. Only a few
// large bodies are held at once (ServerOptions::large_bodies), so that
// memory stays bounded whatever the number of clients. A connection
// carries at most one request at a time; while its handler runs, the
// connection is watched for its end, which cancels the request's context
// (Request::ctx). A request whose answer accepts a WebSocket upgrade
// (Response::upgrade) leaves all of this: its connection runs the route's
// function on a thread of its own (websocket_hub.h), without the
// time-outs, until the function returns or the server shuts down.
//
// Thread-safe: Shutdown may be called from any thread while Serve runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/api/http.h"
#include "internal/api/peercred.h"
#include "internal/base/error.h"

namespace vellicor::api {

// Serve's answer after Shutdown.
inline const base::Error ErrServerClosed{"http: Server closed"};

// A listening TCP socket.
class Listener {
 public:
  Listener() = default;
  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) noexcept;
  ~Listener();

  // Binds `ip` (an IPv4 literal) at `port`, which must lie in 1-65535:
  // "port %d out of range" otherwise, or the bind error ("listen tcp
  // 127.0.0.1:7654: bind: Address already in use").
  [[nodiscard]] static base::Result<Listener> Listen(const std::string& ip, int port);
  // Binds `ip` at a port the kernel picks (tests and benchmarks).
  [[nodiscard]] static base::Result<Listener> ListenAnyPort(const std::string& ip);

  int port() const { return port_; }
  int fd() const { return fd_; }
  int Release();

 private:
  Listener(int fd, int port) : fd_(fd), port_(port) {}
  [[nodiscard]] static base::Result<Listener> Bind(const std::string& ip, int port);

  int fd_ = -1;
  int port_ = 0;
};

struct ServerOptions {
  // From the end of the previous request (or the accept) until the request
  // head is complete. Also how long an idle kept-alive connection stays.
  std::chrono::milliseconds head_timeout{60000};
  // From the end of the head until the body is complete.
  std::chrono::milliseconds body_timeout{60000};
  // Writing one response.
  std::chrono::milliseconds write_timeout{60000};
  // Request line and header fields together.
  uint32_t header_limit = 64 * 1024;
  // Threads that run the sockets (two keep up with a busy client on a
  // small machine). Handlers run on the worker pool.
  int io_threads = 2;
  // Requests whose body may exceed large_body (a declared length above it,
  // or a chunked body on a route that allows more) hold one of
  // large_bodies places from the start of the body's reading until their
  // handler returns. The others wait for a place within their body
  // time-out, or are answered 503 "server busy".
  uint64_t large_body = 1 << 20;
  size_t large_bodies = 2;
};

class HttpServer {
 public:
  // Answers one request. Runs on a worker thread; must not throw.
  using RequestHandler = std::function<Response(Request&)>;
  // The largest body accepted for a request with this method and target.
  using BodyLimitFn = std::function<uint64_t(std::string_view method, std::string_view target)>;
  // Whether to serve a connection from `peer` accepted at `self`; runs on
  // an I/O thread before anything is read.
  using AcceptFn = std::function<bool(Endpoint self, Endpoint peer)>;
  // The answer to a request refused on its head (`head` has no body yet),
  // sent before the body is read, after which the connection closes;
  // nullopt lets the request go on. Runs on an I/O thread; must be quick
  // and must not throw.
  using HeadCheckFn = std::function<std::optional<Response>(Request& head)>;

  // Without a head check every request goes on to its body.
  HttpServer(ServerOptions options, RequestHandler handler, BodyLimitFn body_limit, AcceptFn accept,
             HeadCheckFn check_head = nullptr);
  // Shuts down and waits for handlers still running.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Serves the listener on the calling thread (and options.io_threads - 1
  // more) until Shutdown; then returns ErrServerClosed. Other errors end it
  // early. REQUIRES: called once.
  base::Status Serve(Listener listener);

  // Closes the listener and every connection at once; requests in flight
  // lose their answers. Safe before, during and after Serve.
  void Shutdown();

  // Waits until every handler that was running has returned. REQUIRES:
  // Shutdown was called.
  void WaitForHandlers();

  // Requests that hold a place for a large body, and those waiting for one.
  struct LargeBodyCounts {
    size_t held = 0;
    size_t waiting = 0;
  };
  LargeBodyCounts LargeBodies() const;

  // Opaque; defined with the sessions in httpserver.cpp.
  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vellicor::api
