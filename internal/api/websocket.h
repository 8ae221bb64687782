// An upgraded WebSocket connection as a handler sees it, without Beast.
//
// A route accepts the upgrade by answering with `Response::upgrade` set; the
// HTTP server then completes the handshake (no subprotocol, no compression)
// and calls that function on a thread of its own, outside the worker pool
// and without the HTTP time-outs. The connection allows one reader and one
// writer at a time; Close and Abort may come from either. Server shutdown
// aborts every open connection, so no call blocks past it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace vellicor::api {

// A read that did not complete within its time.
inline const base::Error ErrWebSocketTimeout{"websocket: read timed out"};
// How long Send and Close wait for a peer that takes no data.
inline constexpr std::chrono::seconds kWebSocketSendDeadline{5};

class WebSocket {
 public:
  struct Message {
    bool binary = false;
    std::string data;
  };
  virtual ~WebSocket() = default;

  // The largest message Read accepts (1 MiB until set).
  virtual void SetReadLimit(size_t bytes) = 0;
  // The next whole message. With a timeout, gives ErrWebSocketTimeout when
  // none arrived in time (the read stays pending: the connection is then
  // only good for Close). A message above the read limit fails the read and
  // closes the connection with status 1009.
  virtual base::Result<Message> Read(std::optional<std::chrono::milliseconds> timeout) = 0;
  // Queues one message; messages are written in order. Blocks while much
  // is still unwritten (a peer that does not read); a failed write is
  // reported by the next call. A peer that takes nothing for
  // kWebSocketSendDeadline fails the call and is aborted.
  virtual base::Status Send(bool binary, std::string_view data) = 0;
  // Sends a close frame with this status and reason after what was sent,
  // and waits (briefly) for the peer's answer; aborts when what was sent
  // does not leave within kWebSocketSendDeadline.
  virtual void Close(uint16_t code, std::string_view reason) = 0;
  // Closes the socket at once, without a close handshake and discarding
  // what was not written yet (the peer sees a reset); pending and later
  // calls fail.
  virtual void Abort() = 0;
};

}  // namespace vellicor::api
