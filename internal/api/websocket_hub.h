// The Beast side of upgraded connections (websocket.h), for httpserver.cpp
// only: it takes a connection whose upgrade request was read, completes the
// handshake, and runs the route's function on a thread of its own.
#pragma once

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/api/websocket.h"
#include "internal/base/task_group.h"
#include "internal/base/thread_annotations.h"

namespace vellicor::api {

class BeastWebSocket;

class WebSocketHub {
 public:
  using UpgradeFn = std::function<void(std::shared_ptr<WebSocket>)>;

  // Takes the stream over (its time-out is switched off: the route's own
  // limits apply from here on). Runs on the connection's strand.
  void Accept(boost::beast::tcp_stream&& stream,
              boost::beast::http::request<boost::beast::http::string_body>&& req, UpgradeFn fn);
  // Refuses new connections and fails every call on the open ones.
  void AbortAll();
  // With no I/O thread running: closes the sockets still open.
  void CloseSockets();
  // Waits until every route function has returned. REQUIRES: AbortAll.
  void Wait();

 private:
  std::mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  std::vector<std::weak_ptr<BeastWebSocket>> conns_ GUARDED_BY(mu_);
  // A route function runs for as long as its connection lasts: threads
  // linger only briefly between them.
  base::TaskGroup threads_{std::chrono::milliseconds(100), std::numeric_limits<size_t>::max()};
};

}  // namespace vellicor::api
