// The one HTTP client through which every outgoing call of the system is
// made: cloud back-end calls, HTTP jobs, health probes, sign-in, updates and
// page fetches.
//
// A request carries its own policy (overall time-out, redirects to follow,
// connection reuse, read cap), so one `Client` serves callers with different
// needs. Some rules hold for every request and cannot be changed: only
// http and https (also when following a redirect), no proxy whatever the
// environment says, no signals, no "Expect:" header, no Content-Type unless
// the caller sets one on a request with a body, and no body read for HEAD.
// A method that is not an HTTP token, a URL that does not parse, a header
// that could split the request, or a policy out of range is refused before
// anything is sent.
//
// A transfer runs on the calling thread. Cancelling the request's Context
// (or its deadline passing) aborts it at once: the cancel wakes the transfer
// instead of waiting for a periodic check. Errors carry a `TransportError`
// payload with a coarse kind, the curl code and the errno, so callers can
// tell a refused connection from a reset, an empty reply, a TLS failure, a
// time-out or a cancellation.
//
// Thread-safe: any number of threads may call Do on one Client at once.
// Connections are pooled per client and reused by later requests that allow
// it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace vellicor::httpclient {

// Header fields in order, names matched without regard to ASCII case.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // Appends a field (a name may occur several times).
  void Add(std::string name, std::string value);
  // Replaces every field of that name with one field.
  void Set(std::string name, std::string value);
  void Remove(std::string_view name);
  bool Has(std::string_view name) const;
  // The first value of the name; empty when absent.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  void clear() { fields_.clear(); }

 private:
  std::vector<Field> fields_;
};

// The largest read cap a caller may ask for.
inline constexpr size_t kMaxBodyLimit = size_t{1} << 30;
// What a request reads of an answer's body unless it says otherwise.
inline constexpr size_t kDefaultMaxBodyBytes = size_t{16} << 20;
inline constexpr int kMaxRedirectsLimit = 10;

struct Response;

// How one request is sent and read.
struct Policy {
  // Overall time-out covering connecting, every redirect hop, sending and
  // reading the body. nullopt: none (only the Context ends the request).
  std::optional<std::chrono::milliseconds> timeout;
  // Redirects followed in a row, 0 to kMaxRedirectsLimit. 0: a redirect
  // answer is returned as it is. One more than this is an error of kind
  // kTooManyRedirects.
  int max_redirects = 0;
  // false: a new connection is opened for this request and closed after it.
  bool reuse_connections = true;
  // At most this many bytes of the body are read; the rest is not read, the
  // connection is closed and Response::truncated is set. 1 to kMaxBodyLimit.
  size_t max_body_bytes = kDefaultMaxBodyBytes;
  // The body is read (up to the cap) and thrown away instead of kept.
  bool discard_body = false;
  // When set, the body goes here, chunk by chunk, instead of into
  // Response::body (a large download is never held in memory). The answer's
  // status and headers are filled in `head` before the first call. Returning
  // false aborts the transfer (an error of kind kOther). The cap still
  // applies: at most max_body_bytes reach the sink.
  std::function<bool(const Response& head, std::string_view chunk)> body_sink;
};

struct Request {
  std::string method = "GET";  // sent as given (methods are case-sensitive)
  std::string url;             // absolute http:// or https:// URL
  Headers headers;
  // nullopt: no body. A present body, even empty, is sent with its length.
  std::optional<std::string> body;
  Policy policy;
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;
  bool truncated = false;  // the body was longer than the read cap
  std::string final_url;   // the URL that gave this answer, after redirects
};

// The coarse reason a request failed.
enum class ErrorKind {
  kInvalidRequest,    // refused before sending: method, URL, header or policy
  kResolve,           // host name not resolved
  kRefused,           // connection refused
  kConnect,           // other failure to connect (unreachable, ...)
  kReset,             // connection reset or broken while talking
  kEmptyReply,        // the server closed the connection without an answer
  kPartialBody,       // the connection ended before the announced body did
  kTLS,               // handshake or certificate failure
  kTimeout,           // the request's own time-out passed
  kCanceled,          // the Context was cancelled or its deadline passed
  kTooManyRedirects,  // more redirects than the policy allows
  kBadRedirect,       // a Location that is unusable or not http/https
  kProtocol,          // the answer is not valid HTTP
  kOther,
};

// The payload of every error that Do returns.
struct TransportError {
  ErrorKind kind = ErrorKind::kOther;
  int curl_code = 0;  // CURLcode, 0 when the failure is not curl's
  int os_errno = 0;   // errno reported by the socket layer, 0 when none
  // The status of the answer whose body was being read when the request
  // failed; 0 when no answer had arrived, or when it was a redirect that
  // would have been followed. Callers that only need the status may use it.
  int status = 0;
};

// The kind of an error returned by Do; kOther for an error without payload.
ErrorKind KindOf(const base::Error& e);
// The status of the answer that had arrived when the request failed
// (TransportError::status); 0 when none had, or the request was cancelled.
int AnsweredStatus(const base::Error& e);
// Whether the request ran out of time: its own time-out or the Context's
// deadline.
bool IsTimeout(const base::Error& e);
// "refused", "timeout", ... for logs and tests.
std::string_view KindName(ErrorKind kind);

class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request under ctx and reads the answer. Any answer with a
  // status is a success, whatever the status; errors are transport failures
  // with a TransportError payload. A cancel of ctx gives an error that also
  // matches base::ErrCanceled or base::ErrDeadlineExceeded.
  [[nodiscard]] base::Result<Response> Do(const base::Context& ctx, const Request& req);

  // Checks what Do checks before sending; nothing is sent.
  [[nodiscard]] static base::Status Validate(const Request& req);

  // Closes the idle connections, and with them the trust store curl keeps
  // beside each for a day, then gives back the TLS library's code and the
  // freed heap: for after a call that will not come again for hours (an
  // update check), so that an idle daemon does not keep what one handshake
  // brought in. The next Do connects afresh.
  void ReleaseIdle();

  // Trusts the certificates of this PEM file instead of the system's. For
  // tests that serve TLS on loopback with a certificate they made.
  // REQUIRES: before the first Do.
  void SetCAFile(std::string path);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide client. Never destroyed, so it may be used until exit.
Client& DefaultClient();

// Whether s is a non-empty HTTP token (the syntax of methods and header
// names).
bool IsToken(std::string_view s);

}  // namespace vellicor::httpclient
