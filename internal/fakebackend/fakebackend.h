// A loopback HTTP/1.1 server that plays an outside service in tests: the
// cloud back end, a web server behind an HTTP job or a health probe.
//
// It listens on 127.0.0.1 at a port the kernel picks, records every request
// (method, raw path and query, headers, body, the client's port) and answers
// from a script: per method and exact raw path, one-shot answers first, then
// the standing answer; a request without either gets 404. An answer may be
// delayed, held until the test releases it or the client goes away, written
// as raw bytes, or replaced by a connection reset. Connections are kept
// alive as HTTP/1.1 allows, one thread each.
//
// Thread-safe: tests script and inspect it while requests arrive.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace vellicor::fakebackend {

using Fields = std::vector<std::pair<std::string, std::string>>;

// One request as the server received it.
struct Request {
  std::string method;
  std::string target;   // as on the request line
  std::string path;     // the target before "?", not decoded
  std::string query;    // the target after "?", not decoded; empty when none
  Fields headers;       // in order, as received
  std::string body;     // after removing a chunked transfer coding
  int remote_port = 0;  // the client's port: equal ports mean one connection

  // The first value of the header, names matched without regard to case.
  std::optional<std::string> Header(std::string_view name) const;
};

// One scripted answer.
struct Reply {
  int status = 200;
  Fields headers;    // Content-Length is added unless given here
  std::string body;  // not sent for HEAD, 1xx, 204 and 304
  // Waits this long before answering (cut short when the client goes away
  // or the server stops; then nothing is sent).
  std::chrono::milliseconds delay{0};
  // Holds the answer until Release is called; the client going away or the
  // server stopping ends the hold without an answer.
  bool hang = false;
  // Written verbatim instead of a formatted answer, then the connection is
  // closed; an empty text closes it without a byte.
  std::optional<std::string> raw;
  // Resets the connection (RST) instead of answering.
  bool reset = false;
  // Closes the connection after the answer.
  bool close = false;
};

// A reply with a JSON (or any) body and "Content-Type: application/json".
Reply JSONReply(int status, std::string body);
// A reply held until the test calls Release.
Reply HeldReply(int status = 200, std::string body = "");

using Handler = std::function<Reply(const Request&)>;

// A self-signed certificate for 127.0.0.1 and "localhost", made at test
// time, that may also serve as its own trust anchor (a client's CA file).
struct TestCertificate {
  std::string cert_path;  // PEM
  std::string key_path;   // PEM, the private key
};
// Writes cert.pem and key.pem into `dir`.
base::Result<TestCertificate> MakeTestCertificate(const std::string& dir);

class Server {
 public:
  // Listens on 127.0.0.1 with a kernel-chosen port.
  static base::Result<std::unique_ptr<Server>> Start();
  // The same, speaking TLS with the given certificate; URL() says https.
  static base::Result<std::unique_ptr<Server>> StartTLS(const TestCertificate& cert);
  // Stops accepting, ends held answers and joins every connection thread.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" ("https" in TLS mode), without a trailing
  // slash.
  std::string URL() const;

  // The standing answer for method and raw path (replacing an earlier one).
  void On(std::string method, std::string path, Reply reply);
  void On(std::string method, std::string path, Handler handler);
  // A one-shot answer, used before the standing one; several are used in
  // the order given.
  void Once(std::string method, std::string path, Reply reply);

  // Every request received so far, in arrival order.
  std::vector<Request> Requests() const;
  size_t RequestCount() const;
  // Blocks until at least n requests arrived or the timeout passed.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Answers that are held (hang) right now.
  int Held() const;
  // Blocks until at least n answers are held or the timeout passed.
  bool WaitForHeld(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Blocks until no answer is held any more (each ended by a release, the
  // client going away or the stop) or the timeout passed.
  bool WaitForNoneHeld(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Sends every held answer now.
  void Release();
  // Connections accepted so far.
  int Connections() const;

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl, int port);
  static base::Result<std::unique_ptr<Server>> StartWith(void* tls_ctx);

  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  bool tls_ = false;
};

}  // namespace vellicor::fakebackend
