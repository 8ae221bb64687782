// The client drives each transfer with a curl multi handle on the calling
// thread, so that a cancel can wake the wait at once (curl_multi_wakeup from
// the Context's OnDone callback) instead of being seen at the next progress
// tick. A multi handle and its easy handle form one pooled pair: the
// connections a transfer leaves open stay in that multi handle's cache and
// serve the next request that takes the pair, so sequential callers reuse
// their connections. DNS answers and TLS sessions are shared by all pairs
// through one share handle with a lock per kind of data.
//
// Redirects are followed here, not by curl, so that each hop gets the same
// checks as the first request and the method, body and credentials change
// the way browsers and Go's client change them: 301, 302 and 303 turn a
// request other than GET or HEAD into a GET without body; 307 and 308 keep
// method and body; Authorization and cookies are dropped when the host
// changes.
#include "internal/httpclient/httpclient.h"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "internal/base/memory.h"
#include "internal/base/text.h"
#include "internal/base/time.h"

namespace vellicor::httpclient {
namespace {

using base::Error;
using base::Result;
using base::Status;
using base::Unexpected;
using SteadyClock = std::chrono::steady_clock;

// Idle pairs kept for reuse; more are closed when returned.
constexpr size_t kMaxIdleHandles = 8;
// Bounds one wait of a transfer. Only insurance: curl shortens the wait to its
// own next timer, and a cancel wakes it.
constexpr int kPollMillis = 30000;

void ReleaseTLSCode() {
  base::ReleaseLibraryCode({reinterpret_cast<const void*>(&OPENSSL_init_crypto),
                            reinterpret_cast<const void*>(&OPENSSL_init_ssl)});
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // Setting OpenSSL up runs, once, the error-table loader of each of its
    // thirty-odd parts, each in its own corner of the library, and every
    // call maps in the code around it: about 1.4 MiB of libcrypto and
    // libssl that nothing runs again, kept resident for good by a daemon
    // whose only outgoing call is an occasional update check. A transfer
    // faults back in, from the page cache, only what it runs.
    ReleaseTLSCode();
  });
}

Error TransportFailure(std::string message, TransportError payload) {
  return Error::WithPayload(std::move(message), payload);
}

Error Invalid(std::string message) {
  return TransportFailure("httpclient: " + std::move(message),
                          TransportError{ErrorKind::kInvalidRequest, 0, 0});
}

bool IsTChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

std::string UrlPart(CURLU* u, CURLUPart part) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, 0) != CURLUE_OK || out == nullptr) return {};
  std::string s(out);
  curl_free(out);
  return s;
}

// The parsed URL when it is an absolute http or https URL with a host.
Result<UrlHandle> ParseURL(const std::string& url) {
  UrlHandle u(curl_url());
  if (!u) return Unexpected(Invalid("out of memory"));
  if (url.find_first_of(" \t\r\n") != std::string::npos) {
    return Unexpected(Invalid(fmt::format("invalid URL {}: white space", base::Quote(url))));
  }
  const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    return Unexpected(
        Invalid(fmt::format("invalid URL {}: {}", base::Quote(url), curl_url_strerror(rc))));
  }
  // curl reads "http:///x" as host "x"; an absolute URL needs its authority.
  const size_t sep = url.find("://");
  if (sep == std::string::npos || sep + 3 >= url.size() ||
      std::string_view("/?#").find(url[sep + 3]) != std::string_view::npos) {
    return Unexpected(Invalid(fmt::format("no host in URL {}", base::Quote(url))));
  }
  const std::string scheme = base::ToLowerASCII(UrlPart(u.get(), CURLUPART_SCHEME));
  if (scheme != "http" && scheme != "https") {
    return Unexpected(Invalid(fmt::format("unsupported protocol scheme {} in {}",
                                          base::Quote(scheme), base::Quote(url))));
  }
  if (UrlPart(u.get(), CURLUPART_HOST).empty()) {
    return Unexpected(Invalid(fmt::format("no host in URL {}", base::Quote(url))));
  }
  return u;
}

// The URL as it may appear in an error text: a password is masked.
std::string Redacted(const std::string& url) {
  UrlHandle u(curl_url());
  if (!u ||
      curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return url;
  }
  if (UrlPart(u.get(), CURLUPART_PASSWORD).empty()) return url;
  curl_url_set(u.get(), CURLUPART_PASSWORD, "xxxxx", 0);
  const std::string out = UrlPart(u.get(), CURLUPART_URL);
  return out.empty() ? url : out;
}

std::string HostOf(const std::string& url) {
  UrlHandle u(curl_url());
  if (!u ||
      curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return {};
  }
  return base::ToLowerASCII(UrlPart(u.get(), CURLUPART_HOST));
}

ErrorKind Classify(CURLcode code, int err) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return ErrorKind::kResolve;
    case CURLE_COULDNT_CONNECT:
      return err == ECONNREFUSED ? ErrorKind::kRefused : ErrorKind::kConnect;
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::kTimeout;
    case CURLE_GOT_NOTHING:
      return ErrorKind::kEmptyReply;
    case CURLE_PARTIAL_FILE:
      return ErrorKind::kPartialBody;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return ErrorKind::kReset;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return ErrorKind::kTLS;
    case CURLE_TOO_MANY_REDIRECTS:
      return ErrorKind::kTooManyRedirects;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return ErrorKind::kProtocol;
    case CURLE_URL_MALFORMAT:
      return ErrorKind::kInvalidRequest;
    default:
      return ErrorKind::kOther;
  }
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Headers the client owns: a caller's value would contradict what curl
// sends.
bool IsManagedHeader(std::string_view name) {
  return base::EqualFold(name, "Content-Length") || base::EqualFold(name, "Transfer-Encoding") ||
         base::EqualFold(name, "Expect");
}

// Credentials that must not follow a redirect to another host.
constexpr std::string_view kCredentialHeaders[] = {"Authorization", "Cookie", "Cookie2",
                                                   "Www-Authenticate"};

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// One multi handle with its easy handle.
struct HandlePair {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  HandlePair() : multi(curl_multi_init()), easy(curl_easy_init()) {}
  ~HandlePair() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
  HandlePair(const HandlePair&) = delete;
  HandlePair& operator=(const HandlePair&) = delete;
};

// What the curl callbacks of one hop write into.
struct Hop {
  Response* resp = nullptr;
  CURL* easy = nullptr;
  const Policy* policy = nullptr;
  bool head_filled = false;  // resp's status and headers set for the sink
  size_t cap = 0;
  bool discard = false;
  size_t received = 0;
  bool capped = false;
  bool sink_refused = false;
  const std::atomic<bool>* canceled = nullptr;
  std::vector<Headers::Field> fields;  // of the answer, in order
};

size_t OnBody(char* data, size_t size, size_t nmemb, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const size_t n = size * nmemb;
  if (hop->canceled->load(std::memory_order_relaxed)) return CURL_WRITEFUNC_ERROR;
  const size_t room = hop->cap - hop->received;
  if (hop->policy->body_sink) {
    if (!hop->head_filled) {
      long status = 0;
      curl_easy_getinfo(hop->easy, CURLINFO_RESPONSE_CODE, &status);
      hop->resp->status = static_cast<int>(status);
      for (const auto& [name, value] : hop->fields) hop->resp->headers.Add(name, value);
      hop->head_filled = true;
    }
    const size_t take = std::min(n, room);
    if (take > 0 && !hop->policy->body_sink(*hop->resp, std::string_view(data, take))) {
      hop->sink_refused = true;
      return CURL_WRITEFUNC_ERROR;
    }
    hop->received += take;
    if (n > room) {
      hop->capped = true;
      return CURL_WRITEFUNC_ERROR;
    }
    return n;
  }
  if (n > room) {
    if (!hop->discard) hop->resp->body.append(data, room);
    hop->received = hop->cap;
    hop->capped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (!hop->discard) hop->resp->body.append(data, n);
  hop->received += n;
  return n;
}

size_t OnHeader(char* data, size_t size, size_t nmemb, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const size_t n = size * nmemb;
  std::string_view line(data, n);
  if (base::HasPrefix(line, "HTTP/")) {
    // A new status line: an interim 1xx answer came before this one.
    hop->fields.clear();
    return n;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) return n;
  if ((line.front() == ' ' || line.front() == '\t') && !hop->fields.empty()) {
    // Obsolete line folding continues the previous field.
    hop->fields.back().second += ' ';
    hop->fields.back().second += base::TrimSpace(line);
    return n;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  hop->fields.emplace_back(std::string(base::TrimSpace(line.substr(0, colon))),
                           std::string(base::TrimSpace(line.substr(colon + 1))));
  return n;
}

}  // namespace

// ---- Headers ----

void Headers::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Set(std::string name, std::string value) {
  Remove(name);
  Add(std::move(name), std::move(value));
}

void Headers::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return base::EqualFold(f.first, name); });
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return base::EqualFold(f.first, name); });
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (base::EqualFold(f.first, name)) return f.second;
  }
  return {};
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_) {
    if (base::EqualFold(f.first, name)) out.push_back(f.second);
  }
  return out;
}

// ---- errors ----

ErrorKind KindOf(const Error& e) {
  const TransportError* t = e.As<TransportError>();
  return t ? t->kind : ErrorKind::kOther;
}

int AnsweredStatus(const Error& e) {
  const TransportError* t = e.As<TransportError>();
  return t ? t->status : 0;
}

bool IsTimeout(const Error& e) {
  return KindOf(e) == ErrorKind::kTimeout || e.Is(base::ErrDeadlineExceeded);
}

std::string_view KindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kInvalidRequest:
      return "invalid request";
    case ErrorKind::kResolve:
      return "resolve";
    case ErrorKind::kRefused:
      return "refused";
    case ErrorKind::kConnect:
      return "connect";
    case ErrorKind::kReset:
      return "reset";
    case ErrorKind::kEmptyReply:
      return "empty reply";
    case ErrorKind::kPartialBody:
      return "partial body";
    case ErrorKind::kTLS:
      return "tls";
    case ErrorKind::kTimeout:
      return "timeout";
    case ErrorKind::kCanceled:
      return "canceled";
    case ErrorKind::kTooManyRedirects:
      return "too many redirects";
    case ErrorKind::kBadRedirect:
      return "bad redirect";
    case ErrorKind::kProtocol:
      return "protocol";
    case ErrorKind::kOther:
      return "other";
  }
  return "other";
}

bool IsToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), IsTChar); }

// ---- Client ----

struct Client::Impl {
  CURLSH* share = nullptr;
  std::string ca_file;  // empty: the system's trust store
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;

  std::mutex pool_mu;
  std::vector<std::unique_ptr<HandlePair>> idle;  // guarded by pool_mu

  std::once_flag started;

  // curl and its TLS library are set up at the first transfer, not when the
  // client is made: that set-up touches megabytes of library code and
  // tables, which a daemon that never calls out would keep for nothing.
  void Start() {
    std::call_once(started, [this] {
      GlobalInit();
      share = curl_share_init();
      if (share) {
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::Lock);
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::Unlock);
        curl_share_setopt(share, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
      }
    });
  }
  ~Impl() {
    idle.clear();  // every easy handle lets go of the share first
    if (share) curl_share_cleanup(share);
  }

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->share_locks[static_cast<size_t>(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->share_locks[static_cast<size_t>(data)].unlock();
  }

  std::unique_ptr<HandlePair> Acquire() {
    Start();
    {
      std::lock_guard lock(pool_mu);
      if (!idle.empty()) {
        auto h = std::move(idle.back());
        idle.pop_back();
        return h;
      }
    }
    auto h = std::make_unique<HandlePair>();
    if (!h->multi || !h->easy) return nullptr;
    return h;
  }

  void Release(std::unique_ptr<HandlePair> h) {
    std::lock_guard lock(pool_mu);
    if (idle.size() < kMaxIdleHandles) idle.push_back(std::move(h));
  }
};

Client::Client() : impl_(std::make_unique<Impl>()) {}
Client::~Client() = default;

void Client::ReleaseIdle() {
  std::vector<std::unique_ptr<HandlePair>> closing;
  {
    std::lock_guard lock(impl_->pool_mu);
    closing.swap(impl_->idle);
  }
  const bool started = !closing.empty();
  closing.clear();
  if (!started) return;  // nothing was set up since the last release
  ReleaseTLSCode();
  base::ReleaseFreeMemory();
}

void Client::SetCAFile(std::string path) { impl_->ca_file = std::move(path); }

Client& DefaultClient() {
  static Client* client = new Client();
  return *client;
}

Status Client::Validate(const Request& req) {
  if (!IsToken(req.method)) {
    return Unexpected(Invalid(fmt::format("invalid method {}", base::Quote(req.method))));
  }
  if (req.method == "HEAD" && req.body) return Unexpected(Invalid("HEAD request with a body"));
  if (auto u = ParseURL(req.url); !u) return Unexpected(u.error());
  for (const auto& [name, value] : req.headers.fields()) {
    if (!IsToken(name)) {
      return Unexpected(Invalid(fmt::format("invalid header field name {}", base::Quote(name))));
    }
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return Unexpected(
          Invalid(fmt::format("invalid header field value for {}", base::Quote(name))));
    }
  }
  const Policy& p = req.policy;
  if (p.max_redirects < 0 || p.max_redirects > kMaxRedirectsLimit) {
    return Unexpected(Invalid(
        fmt::format("redirect limit {} outside 0 to {}", p.max_redirects, kMaxRedirectsLimit)));
  }
  if (p.max_body_bytes == 0 || p.max_body_bytes > kMaxBodyLimit) {
    return Unexpected(
        Invalid(fmt::format("read cap {} outside 1 to {}", p.max_body_bytes, kMaxBodyLimit)));
  }
  if (p.timeout && p.timeout->count() <= 0) {
    return Unexpected(Invalid("time-out must be positive"));
  }
  return {};
}

namespace {

// An error that names the request as it stands: method and URL, a password
// in it masked.
Error RequestError(std::string_view method, const std::string& url, std::string_view detail,
                   TransportError t) {
  return TransportFailure(fmt::format("{} {}: {}", method, base::Quote(Redacted(url)), detail), t);
}

Error CanceledError(const base::Context& ctx, std::string_view method, const std::string& url) {
  const Error cause = ctx.Err() ? base::ErrCanceled : ctx.Err().error();
  return cause.WrapWithPayload(
      fmt::format("{} {}: {}", method, base::Quote(Redacted(url)), cause.message()),
      TransportError{ErrorKind::kCanceled, 0, 0});
}

// One request on its way through its redirect hops: what a hop may change
// (method, URL, body, headers) and the pooled pair that carries it. Lives
// on the calling thread for one call of Client::Do.
class Exchange {
 public:
  Exchange(const base::Context& ctx, const Request& req, HandlePair& pair,
           const std::atomic<bool>& cancel_flag, CURLSH* share, const std::string& ca_file)
      : ctx_(ctx),
        policy_(req.policy),
        method_(req.method),
        url_(req.url),
        body_(req.body),
        headers_(req.headers),
        // The policy's time-out covers every hop of the request.
        deadline_(policy_.timeout ? SteadyClock::now() + *policy_.timeout
                                  : SteadyClock::time_point::max()),
        multi_(pair.multi),
        easy_(pair.easy),
        cancel_flag_(cancel_flag),
        share_(share),
        ca_file_(ca_file) {}

  // Sends the request, following redirects as the policy allows.
  Result<Response> Run();

  // Whether the pair's connections can no longer be trusted.
  bool drop_connections() const { return drop_connections_; }

 private:
  std::unexpected<Error> Fail(std::string_view detail, TransportError t) const {
    return Unexpected(RequestError(method_, url_, detail, t));
  }
  std::unexpected<Error> Canceled() const { return Unexpected(CanceledError(ctx_, method_, url_)); }

  // How one hop's transfer ended.
  struct Outcome {
    CURLcode code = CURLE_OK;
    CURLMcode mc = CURLM_OK;
    bool canceled = false;
  };

  // Sets the easy handle up for one hop to url_; the header list must
  // outlive the transfer. Fails when the time-out has already passed.
  Status ConfigureHop(Hop& hop, Slist& header_list, char* errbuf);
  // Runs the hop on the multi handle until it ends or is cancelled.
  Outcome Transfer();
  // The error of a transfer that ended with a curl failure.
  Error ClassifyFailure(CURLcode code, const char* errbuf) const;
  // Moves the request on to the redirect target of resp. true: there is a
  // next hop; false: resp is the answer.
  Result<bool> NextHop(const Response& resp);

  const base::Context& ctx_;
  const Policy& policy_;
  std::string method_;
  std::string url_;
  std::optional<std::string> body_;
  Headers headers_;
  const SteadyClock::time_point deadline_;
  CURLM* const multi_;
  CURL* const easy_;
  const std::atomic<bool>& cancel_flag_;
  CURLSH* const share_;
  const std::string& ca_file_;
  int redirects_ = 0;
  bool drop_connections_ = false;
};

Status Exchange::ConfigureHop(Hop& hop, Slist& header_list, char* errbuf) {
  CURL* const easy = easy_;
  curl_easy_reset(easy);
  curl_easy_setopt(easy, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // An empty proxy turns off the proxy variables of the environment.
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &hop);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &hop);
  if (share_) curl_easy_setopt(easy, CURLOPT_SHARE, share_);
  if (!ca_file_.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, ca_file_.c_str());
  if (!policy_.reuse_connections) {
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  }
  if (policy_.timeout) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline_ - SteadyClock::now()).count();
    if (left <= 0) {
      return Fail(fmt::format("time-out of {} reached", base::FormatDuration(*policy_.timeout)),
                  TransportError{ErrorKind::kTimeout, CURLE_OPERATION_TIMEDOUT, 0});
    }
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
  }

  if (method_ == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (body_) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_->size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body_->data());
    if (method_ != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method_.c_str());
  } else if (method_ == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (method_ == "POST") {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method_.c_str());
  }

  auto append = [&header_list](const std::string& line) {
    curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
    if (next) {
      (void)header_list.release();
      header_list.reset(next);
    }
  };
  for (const auto& [name, value] : headers_.fields()) {
    if (IsManagedHeader(name)) continue;
    if (!body_ && base::EqualFold(name, "Content-Type")) continue;
    // "Name;" is curl's way of sending a field with an empty value.
    append(value.empty() ? name + ";" : name + ": " + value);
  }
  // "Name:" removes a field curl would add on its own.
  append("Expect:");
  if (!headers_.Has("Accept")) append("Accept:");
  if (!body_ || !headers_.Has("Content-Type")) append("Content-Type:");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list.get());
  return {};
}

Exchange::Outcome Exchange::Transfer() {
  Outcome out;
  out.mc = curl_multi_add_handle(multi_, easy_);
  if (out.mc != CURLM_OK) return out;
  for (bool done = false; !done;) {
    if (cancel_flag_.load()) {
      out.canceled = true;
      break;
    }
    int running = 0;
    out.mc = curl_multi_perform(multi_, &running);
    if (out.mc != CURLM_OK) break;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) {
        out.code = msg->data.result;
        done = true;
      }
    }
    if (done) break;
    out.mc = curl_multi_poll(multi_, nullptr, 0, kPollMillis, nullptr);
    if (out.mc != CURLM_OK) break;
  }
  curl_multi_remove_handle(multi_, easy_);
  return out;
}

Error Exchange::ClassifyFailure(CURLcode code, const char* errbuf) const {
  // curl keeps the errno of an earlier failure; it belongs to this one only
  // where the socket layer failed.
  long os_errno = 0;
  if (code == CURLE_COULDNT_CONNECT || code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR) {
    curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &os_errno);
  }
  const ErrorKind kind = Classify(code, static_cast<int>(os_errno));
  std::string detail = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(code);
  if (os_errno != 0) {
    const std::string os_text = std::strerror(static_cast<int>(os_errno));
    if (detail.find(os_text) == std::string::npos) detail += ": " + os_text;
  }
  long status = 0;
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
  if (policy_.max_redirects > 0 && IsRedirect(static_cast<int>(status))) status = 0;
  return RequestError(
      method_, url_, detail,
      TransportError{kind, code, static_cast<int>(os_errno), static_cast<int>(status)});
}

Result<bool> Exchange::NextHop(const Response& resp) {
  if (policy_.max_redirects == 0 || !IsRedirect(resp.status) || !resp.headers.Has("Location")) {
    // A 204 has no body, so curl reads none; bytes a server sends after one
    // anyway would be taken for the next answer on this connection.
    if (resp.status == 204 && (resp.headers.Has("Transfer-Encoding") ||
                               (resp.headers.Has("Content-Length") &&
                                base::TrimSpace(resp.headers.Get("Content-Length")) != "0"))) {
      drop_connections_ = true;
    }
    return false;
  }
  char* target = nullptr;
  curl_easy_getinfo(easy_, CURLINFO_REDIRECT_URL, &target);
  if (target == nullptr) {
    return Fail(fmt::format("failed to follow the redirect to {}",
                            base::Quote(resp.headers.Get("Location"))),
                TransportError{ErrorKind::kBadRedirect, 0, 0});
  }
  const std::string next = target;
  if (++redirects_ > policy_.max_redirects) {
    return Fail(fmt::format("stopped after {} redirects", policy_.max_redirects),
                TransportError{ErrorKind::kTooManyRedirects, CURLE_TOO_MANY_REDIRECTS, 0});
  }
  if (auto parsed = ParseURL(next); !parsed) {
    return Fail(fmt::format("refused redirect: {}", parsed.error().message()),
                TransportError{ErrorKind::kBadRedirect, 0, 0});
  }
  if ((resp.status == 301 || resp.status == 302 || resp.status == 303) && method_ != "GET" &&
      method_ != "HEAD") {
    method_ = "GET";
    body_.reset();
  }
  if (HostOf(next) != HostOf(url_)) {
    for (std::string_view name : kCredentialHeaders) headers_.Remove(name);
  }
  url_ = next;
  if (cancel_flag_.load()) return Canceled();
  return true;
}

Result<Response> Exchange::Run() {
  char errbuf[CURL_ERROR_SIZE];
  for (;;) {
    Response resp;
    resp.final_url = url_;
    Hop hop;
    hop.resp = &resp;
    hop.easy = easy_;
    hop.policy = &policy_;
    hop.cap = policy_.max_body_bytes;
    hop.discard = policy_.discard_body;
    hop.canceled = &cancel_flag_;
    errbuf[0] = '\0';
    Slist header_list;
    if (auto st = ConfigureHop(hop, header_list, errbuf); !st) return Unexpected(st.error());

    Outcome out = Transfer();
    if (out.canceled || (out.code == CURLE_WRITE_ERROR && cancel_flag_.load() && !hop.capped)) {
      return Canceled();
    }
    if (out.mc != CURLM_OK) return Fail(curl_multi_strerror(out.mc), TransportError{});
    if (out.code == CURLE_WRITE_ERROR && hop.sink_refused) {
      return Fail("the body's receiver stopped the transfer", TransportError{});
    }
    if (out.code == CURLE_WRITE_ERROR && hop.capped) {
      out.code = CURLE_OK;
      resp.truncated = true;
    }
    if (out.code != CURLE_OK) return Unexpected(ClassifyFailure(out.code, errbuf));

    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    resp.status = static_cast<int>(status);
    if (!hop.head_filled) {
      for (auto& [name, value] : hop.fields) resp.headers.Add(std::move(name), std::move(value));
    }
    auto next = NextHop(resp);
    if (!next) return Unexpected(next.error());
    if (!*next) return resp;
  }
}

}  // namespace

Result<Response> Client::Do(const base::Context& ctx, const Request& req) {
  if (auto st = Validate(req); !st) return Unexpected(st.error());
  if (ctx.Done()) return Unexpected(CanceledError(ctx, req.method, req.url));
  std::unique_ptr<HandlePair> pair = impl_->Acquire();
  if (!pair) {
    return Unexpected(
        RequestError(req.method, req.url, "cannot create a curl handle", TransportError{}));
  }
  std::atomic<bool> cancel_flag{false};
  CURLM* const multi = pair->multi;
  // Deregistered before the pair goes back to the pool, so a late cancel can
  // never wake a transfer of another request.
  base::DoneRegistration on_done = ctx.OnDone([&cancel_flag, multi] {
    cancel_flag.store(true);
    curl_multi_wakeup(multi);
  });
  Exchange exchange(ctx, req, *pair, cancel_flag, impl_->share, impl_->ca_file);
  Result<Response> result = exchange.Run();
  on_done.Reset();
  if (!exchange.drop_connections()) impl_->Release(std::move(pair));
  return result;
}

}  // namespace vellicor::httpclient
