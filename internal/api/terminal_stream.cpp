// The WebSocket stream of one terminal session, for one viewer:
//
//   viewer -> {"ticket": "..."}            within the hello time, text or binary
//   daemon -> replay                       one binary message, unless empty
//   daemon -> output chunks                one binary message each, in order
//   viewer -> keyboard input               binary messages, as they are
//   viewer -> {"type":"resize","cols":C,"rows":R}   text; others ignored
//   daemon -> {"code":N,"type":"exit"}     then close 1000 "session ended"
//
// Admission failures close with 1008 ("ticket required", "bad ticket"); a
// message above 256 KiB closes with 1009. A viewer dropped for falling
// behind, or whose connection fails, is cut off at once without a close
// handshake (and without the exit message).
#include <thread>

#include "internal/api/terminal_routes.h"
#include "internal/base/json.h"

namespace vellicor::api {

namespace json = base::json;

namespace {

constexpr uint16_t kCloseNormal = 1000;
constexpr uint16_t kClosePolicy = 1008;

// The ticket of a hello message; empty when the message holds none.
std::string TicketOf(const std::string& hello) {
  auto doc = json::Parse(hello);
  if (!doc || !doc->is_object()) return "";
  const json::Json* t = json::Find(*doc, "ticket");
  return t != nullptr && t->is_string() ? t->get<std::string>() : "";
}

// Applies a resize message; anything else, or a size out of bounds, is
// ignored without a word to the viewer.
void MaybeResize(terminal::Session& session, const std::string& text) {
  auto doc = json::Parse(text);
  if (!doc || !doc->is_object()) return;
  const json::Json* type = json::Find(*doc, "type");
  if (type == nullptr || !type->is_string() || type->get<std::string>() != "resize") return;
  uint16_t cols = 0, rows = 0;
  if (json::ReadMember(*doc, "cols", &cols) && json::ReadMember(*doc, "rows", &rows)) {
    (void)session.Resize(cols, rows);
  }
}

}  // namespace

void TerminalRoutes::ServeViewer(WebSocket& ws) {
  ws.SetReadLimit(kTerminalMessageLimit);
  auto hello = ws.Read(hello_timeout_);
  if (!hello) return ws.Close(kClosePolicy, "ticket required");
  const std::string ticket = TicketOf(hello->data);
  std::shared_ptr<terminal::Session> session = ticket.empty() ? nullptr : mgr_->Redeem(ticket);
  if (!session) return ws.Close(kClosePolicy, "bad ticket");

  terminal::Session::Subscription sub = session->Subscribe();
  // A viewer dropped for falling behind is let go at once: its writer may be
  // stuck sending to a peer that reads nothing, and what it would still get
  // has a gap anyway.
  sub.queue->OnDrop([&ws] { ws.Abort(); });
  if (!sub.replay.empty() && !ws.Send(true, sub.replay)) {
    sub.cancel();
    return;
  }
  std::jthread reader([&] {
    for (;;) {
      auto msg = ws.Read(std::nullopt);
      if (!msg) break;
      if (msg->binary) {
        if (!session->Write(msg->data)) break;
      } else {
        MaybeResize(*session, msg->data);
      }
    }
    sub.queue->Interrupt();
  });
  for (;;) {
    terminal::Chunk chunk;
    const auto next = sub.queue->Pop(&chunk);
    if (next == terminal::ViewerQueue::Next::kChunk) {
      if (!ws.Send(true, *chunk)) break;
      continue;
    }
    if (next == terminal::ViewerQueue::Next::kEnded) {
      const terminal::Info info = session->Snapshot();
      // Still running: this viewer was dropped for falling behind.
      if (info.Exited) {
        json::Writer w;
        w.BeginObject().Key("code").Int(info.ExitCode).Key("type").String("exit").EndObject();
        if (ws.Send(false, w.str())) ws.Close(kCloseNormal, "session ended");
      }
    }
    break;
  }
  sub.cancel();
  // Ends the reader's pending read.
  ws.Abort();
}

}  // namespace vellicor::api
