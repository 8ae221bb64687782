// Upgraded connections over Beast. Every operation on the stream runs on the
// connection's strand; the blocking calls of the handler's threads post
// their operation there and wait for its completion (or for an abort).
#include <boost/asio/post.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>

#include "internal/api/websocket_hub.h"
#include "internal/base/log.h"
#include "internal/base/thread_annotations.h"

namespace vellicor::api {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;

namespace {

// How long a close handshake (and the opening one) may take.
constexpr auto kHandshakeTimeout = std::chrono::seconds(5);
// The default read limit of a message.
constexpr size_t kDefaultReadLimit = 1 << 20;
// Bytes sent but not yet written beyond which Send waits.
constexpr size_t kSendBuffered = 256 * 1024;

base::Error FromBeast(std::string_view step, const beast::error_code& ec) {
  return base::Errorf("websocket: {}: {}", step, ec.message());
}

}  // namespace

class BeastWebSocket final : public WebSocket, public std::enable_shared_from_this<BeastWebSocket> {
 public:
  explicit BeastWebSocket(beast::tcp_stream&& stream) : ws_(std::move(stream)) {
    ws_.set_option(
        websocket::stream_base::timeout{kHandshakeTimeout, websocket::stream_base::none(), false});
    ws_.read_message_max(kDefaultReadLimit);
  }

  template <typename Handler>
  void AsyncAccept(http::request<http::string_body>& req, Handler&& h) {
    ws_.async_accept(req, std::forward<Handler>(h));
  }

  void SetReadLimit(size_t n) override {
    net::post(ws_.get_executor(),
              [self = shared_from_this(), n] { self->ws_.read_message_max(n); });
  }

  base::Result<Message> Read(std::optional<std::chrono::milliseconds> timeout) override {
    std::shared_ptr<Op> op;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (aborted_) return base::Unexpected(base::Error("websocket: closed"));
      op = pending_read_;
      if (!op) {
        op = std::make_shared<Op>();
        pending_read_ = op;
        net::post(ws_.get_executor(), [self = shared_from_this(), op] {
          self->ws_.async_read(self->rbuf_, [self, op](beast::error_code ec, std::size_t) {
            if (!ec) {
              op->binary = self->ws_.got_binary();
              op->data = beast::buffers_to_string(self->rbuf_.data());
            }
            self->rbuf_.consume(self->rbuf_.size());
            self->Complete(op, ec);
          });
        });
      }
    }
    std::unique_lock<std::mutex> lock(mu_);
    auto ready = [&] { return op->done || aborted_; };
    if (timeout) {
      if (!cv_.wait_for(lock, *timeout, ready)) return base::Unexpected(ErrWebSocketTimeout);
    } else {
      cv_.wait(lock, ready);
    }
    if (!op->done) return base::Unexpected(base::Error("websocket: closed"));
    pending_read_.reset();
    if (op->ec) return base::Unexpected(FromBeast("read", op->ec));
    return Message{op->binary, std::move(op->data)};
  }

  base::Status Send(bool binary, std::string_view data) override {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, kWebSocketSendDeadline,
                      [&] { return out_bytes_ < kSendBuffered || aborted_ || write_ec_; })) {
      // A peer that takes nothing would hold this thread and the socket for
      // good.
      lock.unlock();
      Abort();
      return base::Unexpected(base::Error("websocket: send timed out"));
    }
    if (aborted_) return base::Unexpected(base::Error("websocket: closed"));
    if (write_ec_) return base::Unexpected(FromBeast("write", write_ec_));
    outq_.push_back(Message{binary, std::string(data)});
    out_bytes_ += data.size();
    if (!writing_) {
      writing_ = true;
      net::post(ws_.get_executor(), [self = shared_from_this()] { self->WriteNext(); });
    }
    return {};
  }

  void Close(uint16_t code, std::string_view reason) override {
    {
      // What was sent goes out before the close frame.
      std::unique_lock<std::mutex> lock(mu_);
      if (!cv_.wait_for(lock, kWebSocketSendDeadline,
                        [&] { return !writing_ || aborted_ || write_ec_; })) {
        lock.unlock();
        Abort();
        return;
      }
      if (aborted_ || write_ec_) return;
    }
    auto op = std::make_shared<Op>();
    websocket::close_reason cr(static_cast<websocket::close_code>(code),
                               beast::string_view(reason.data(), reason.size()));
    (void)Run(
        op,
        [this, op, cr](const std::shared_ptr<BeastWebSocket>& self) {
          ws_.async_close(cr, [self, op](beast::error_code ec) { self->Complete(op, ec); });
        },
        "close");
  }

  void Abort() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (aborted_) return;
      aborted_ = true;
      cv_.notify_all();
    }
    net::post(ws_.get_executor(), [self = shared_from_this()] {
      // Unwritten data would otherwise keep the connection (and its buffers)
      // open for as long as the peer reads nothing.
      beast::error_code ec;
      beast::get_lowest_layer(self->ws_).socket().set_option(net::socket_base::linger(true, 0), ec);
      self->CloseSocket();
    });
  }

  // Only with no I/O thread running, or on the strand.
  void CloseSocket() {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(net::ip::tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  // Fails every waiting and later call, without touching the socket.
  void MarkAborted() {
    std::lock_guard<std::mutex> lock(mu_);
    aborted_ = true;
    cv_.notify_all();
  }

 private:
  struct Op {
    bool done = false;
    beast::error_code ec;
    bool binary = false;
    std::string data;
  };

  void Complete(const std::shared_ptr<Op>& op, beast::error_code ec) {
    std::lock_guard<std::mutex> lock(mu_);
    op->ec = ec;
    op->done = true;
    cv_.notify_all();
  }

  // Writes the queued messages back to back; on the strand.
  void WriteNext() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (outq_.empty() || aborted_) {
        writing_ = false;
        cv_.notify_all();
        return;
      }
      current_ = std::move(outq_.front());
      outq_.pop_front();
    }
    ws_.binary(current_.binary);
    ws_.async_write(net::buffer(current_.data),
                    [self = shared_from_this()](beast::error_code ec, std::size_t) {
                      {
                        std::lock_guard<std::mutex> lock(self->mu_);
                        self->out_bytes_ -= self->current_.data.size();
                        self->cv_.notify_all();
                        if (ec) {
                          self->write_ec_ = ec;
                          self->writing_ = false;
                          self->outq_.clear();
                          self->out_bytes_ = 0;
                          return;
                        }
                      }
                      self->WriteNext();
                    });
  }

  // Starts `start` on the strand and waits for its completion.
  template <typename Start>
  base::Status Run(const std::shared_ptr<Op>& op, Start start, std::string_view step) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (aborted_) return base::Unexpected(base::Error("websocket: closed"));
    }
    net::post(ws_.get_executor(), [self = shared_from_this(), start] { start(self); });
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return op->done || aborted_; });
    if (!op->done) return base::Unexpected(base::Error("websocket: closed"));
    if (op->ec) return base::Unexpected(FromBeast(step, op->ec));
    return {};
  }

  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer rbuf_;  // strand only

  std::mutex mu_;  // also guards every Op
  std::condition_variable cv_;
  bool aborted_ GUARDED_BY(mu_) = false;
  // A read that outlived its caller's time-out.
  std::shared_ptr<Op> pending_read_ GUARDED_BY(mu_);
  // Messages sent but not written yet. Send returns once its message is
  // queued, so that a viewer's messages leave back to back instead of each
  // waiting for a round trip through the strand; it blocks only while more
  // than kSendBuffered bytes wait. A write error is reported by the next
  // Send.
  std::deque<Message> outq_ GUARDED_BY(mu_);
  size_t out_bytes_ GUARDED_BY(mu_) = 0;  // queued and in flight
  bool writing_ GUARDED_BY(mu_) = false;  // WriteNext runs or a write is in flight
  beast::error_code write_ec_ GUARDED_BY(mu_);
  Message current_;  // the message in flight; strand only
};

void WebSocketHub::Accept(beast::tcp_stream&& stream, http::request<http::string_body>&& req,
                          UpgradeFn fn) {
  stream.expires_never();
  auto conn = std::make_shared<BeastWebSocket>(std::move(stream));
  auto held_req = std::make_shared<http::request<http::string_body>>(std::move(req));
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return conn->CloseSocket();
    std::erase_if(conns_, [](const auto& w) { return w.expired(); });
    conns_.push_back(conn);
  }
  conn->AsyncAccept(*held_req, [this, conn, held_req, fn = std::move(fn)](beast::error_code ec) {
    // A failed handshake has been answered by Beast already.
    if (ec) return conn->CloseSocket();
    auto started = threads_.Start([conn, fn](std::stop_token) {
      try {
        fn(conn);
      } catch (const std::exception& e) {
        base::Logf("api: websocket handler: {}", e.what());
      }
      conn->Abort();
    });
    if (!started) {
      base::Logf("api: websocket handler: {}", started.error().message());
      conn->Abort();
    }
  });
}

void WebSocketHub::AbortAll() {
  std::vector<std::shared_ptr<BeastWebSocket>> live;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    for (auto& w : conns_) {
      if (auto c = w.lock()) live.push_back(std::move(c));
    }
  }
  for (auto& c : live) c->MarkAborted();
}

void WebSocketHub::CloseSockets() {
  std::vector<std::shared_ptr<BeastWebSocket>> live;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& w : conns_) {
      if (auto c = w.lock()) live.push_back(std::move(c));
    }
  }
  for (auto& c : live) c->CloseSocket();
}

void WebSocketHub::Wait() { threads_.JoinAll(); }

}  // namespace vellicor::api
