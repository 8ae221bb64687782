/*
 * Tests whether a host's TCP port accepts a connection and keeps the latest answer for readers.
 * probePort resolves the name and tries its addresses in turn, all within one deadline and cut
 * short when ctx ends. Detect puts the answer in a Status, and Watcher repeats that periodically,
 * storing each result under mu_ and reporting changes. Beside this, the code reads the settings
 * from the environment, writes a Status as JSON, and encodes and decodes stream markers.
 */
#include "internal/bloomberg/bloomberg.h"

#include <netdb.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <system_error>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/text.h"

namespace vellicor::bloomberg {
namespace {

// Unset and blank variables both come back empty, so callers need one test for either.
std::string Env(const char* name) {
  const char* v = getenv(name);
  return v != nullptr ? std::string(base::TrimSpace(v)) : std::string();
}

// The last character decides the comma, so out must not be empty: it has to hold at least the
// opening brace.
void AppendMember(std::string& out, std::string_view key) {
  if (out.back() != '{') out += ',';
  base::json::AppendQuoted(out, key);
  out += ':';
}

}  // namespace

// A value that cannot be used leaves the default in place, as a port of 70000 does. Detection
// stays on unless the variable says "0" or "off" in any letter case.
Settings SettingsFromEnv() {
  Settings s;
  if (std::string host = Env("VELLICOR_BLOOMBERG_HOST"); !host.empty()) s.Host = host;
  if (auto port = base::ParseInt(Env("VELLICOR_BLOOMBERG_PORT"));
      port && *port >= 1 && *port <= 65535) {
    s.Port = static_cast<int>(*port);
  }
  const std::string detect = base::ToLowerASCII(Env("VELLICOR_BLOOMBERG_DETECT"));
  s.Enabled = !(detect == "0" || detect == "off");
  return s;
}

// Writes members without braces, so a caller can place them in an object it has already opened,
// among members of its own.
void AppendStatusMembers(std::string& out, const Status& s) {
  auto flag = [&](std::string_view key, bool v) {
    AppendMember(out, key);
    out += v ? "true" : "false";
  };
  flag("available", s.Available);
  flag("bbcomm", s.BBComm);
  flag("terminal", s.Terminal);
  flag("port_open", s.PortOpen);
  AppendMember(out, "host");
  base::json::AppendQuoted(out, s.Host);
  AppendMember(out, "port");
  out += std::to_string(s.Port);
  AppendMember(out, "checked_at");
  base::json::AppendQuoted(out, base::FormatRFC3339(s.CheckedAt));
}

std::string StatusJSON(const Status& s) {
  std::string out = "{";
  AppendStatusMembers(out, s);
  out += '}';
  return out;
}

namespace {

// The answer of a name lookup on its own thread. getaddrinfo cannot be
// interrupted, so a slow resolver is abandoned at the probe's limit: the
// thread finishes on its own and the last owner of this record frees it.
struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;       // guarded by mu
  bool cancelled = false;  // guarded by mu
  // Set before done, so whoever has seen done under mu can walk the list without the lock.
  addrinfo* result = nullptr;
  ~Lookup() {
    if (result != nullptr) freeaddrinfo(result);
  }
};

// Resolves host and port before the deadline; nullptr when the name does
// not resolve in time or ctx ends.
std::shared_ptr<Lookup> Resolve(const base::Context& ctx, const std::string& host, int port,
                                std::chrono::steady_clock::time_point deadline) {
  auto lookup = std::make_shared<Lookup>();
  // An address needs no resolver, and so no thread.
  addrinfo numeric{};
  numeric.ai_socktype = SOCK_STREAM;
  numeric.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &numeric, &lookup->result) == 0) {
    lookup->done = true;
    return lookup;
  }
  // A failed call need not leave the pointer null, and the destructor would free whatever it held.
  lookup->result = nullptr;
  try {
    // The thread can outlive this call, so it captures copies and a share of the record, and
    // touches no reference to the caller's data.
    std::thread([lookup, host, service = std::to_string(port)] {
      addrinfo hints{};
      hints.ai_socktype = SOCK_STREAM;
      hints.ai_flags = AI_NUMERICSERV;
      addrinfo* result = nullptr;
      if (getaddrinfo(host.c_str(), service.c_str(), &hints, &result) != 0) result = nullptr;
      std::lock_guard lock(lookup->mu);
      lookup->result = result;
      lookup->done = true;
      lookup->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return nullptr;
  }
  base::DoneRegistration on_done = ctx.OnDone([lookup] {
    std::lock_guard lock(lookup->mu);
    lookup->cancelled = true;
    lookup->cv.notify_all();
  });
  // Declared after on_done, so it is released first and a callback running at that moment can
  // still take mu.
  std::unique_lock lock(lookup->mu);
  // The predicate covers an answer that came before the wait began, as well as spurious wakeups.
  lookup->cv.wait_until(lock, deadline, [&] { return lookup->done || lookup->cancelled; });
  if (!lookup->done || lookup->cancelled || lookup->result == nullptr) return nullptr;
  return lookup;
}

// One non-blocking connection attempt to addr, waited for until the
// deadline or until `wake` (ctx's end) becomes readable.
bool Connect(const addrinfo& addr, int wake, std::chrono::steady_clock::time_point deadline) {
  base::UniqueFd fd(
      socket(addr.ai_family, addr.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, addr.ai_protocol));
  if (!fd.valid()) return false;
  if (connect(fd.get(), addr.ai_addr, addr.ai_addrlen) == 0) return true;
  // EINPROGRESS means the attempt is under way; any other error is final for this address.
  if (errno != EINPROGRESS) return false;
  for (;;) {
    // Rounded up, so that 0.4 ms left waits 1 ms and zero means the deadline has really passed.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[2] = {{fd.get(), POLLOUT, 0}, {wake, POLLIN, 0}};
    const int n = poll(fds, 2, static_cast<int>(left.count()));
    // A signal ended the wait early; the loop works out the remaining time again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || (fds[1].revents & POLLIN) != 0) return false;
    // The socket also becomes writable when the attempt fails, so SO_ERROR tells success from
    // refusal.
    int err = 0;
    socklen_t len = sizeof err;
    return getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  }
}

}  // namespace

bool probePort(const base::Context& ctx, std::string_view host, int port) {
  // Taken before the lookup, so a slow resolver leaves less time for connecting.
  const auto deadline = std::chrono::steady_clock::now() + kDetectTimeout;
  std::string name(host);
  // An IPv6 address may arrive in URL form, as "[::1]", but getaddrinfo wants it without brackets.
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  if (name.empty() || port < 0 || port > 65535 || ctx.Done()) return false;
  std::shared_ptr<Lookup> lookup = Resolve(ctx, name, port, deadline);
  if (lookup == nullptr) return false;
  base::UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return false;
  // Declared after wake, so it is destroyed first, while the descriptor is still open.
  base::DoneRegistration on_done =
      ctx.OnDone([fd = wake.get()] { [[maybe_unused]] int rc = eventfd_write(fd, 1); });
  for (const addrinfo* a = lookup->result; a != nullptr; a = a->ai_next) {
    // A connection made just as ctx ended still counts as a failure.
    if (Connect(*a, wake.get(), deadline)) return !ctx.Done();
    if (ctx.Done() || std::chrono::steady_clock::now() >= deadline) return false;
  }
  return false;
}

// Available follows PortOpen alone; BBComm and Terminal keep their defaults here. The time is
// taken after the probe, so it marks when the answer was known.
Status Detect(const base::Context& ctx, std::string_view host, int port) {
  Status s;
  s.Host = std::string(host);
  s.Port = port;
  s.PortOpen = probePort(ctx, host, port);
  s.Available = s.PortOpen;
  s.CheckedAt = base::Time::Now();
  return s;
}

Status Watcher::CheckNow(const base::Context& ctx) {
  // The probe runs outside the lock: Current never waits for it.
  Status s = Detect(ctx, settings_.Host, settings_.Port);
  std::lock_guard lock(mu_);
  current_ = s;
  return s;
}

std::optional<Status> Watcher::Current() const {
  std::lock_guard lock(mu_);
  return current_;
}

// Blocks until ctx ends. on_change runs once after the first check whatever it found, then only
// when one of the four flags differs. CheckedAt is left out of the comparison because it moves
// with each check.
void Watcher::Run(const base::Context& ctx, base::Duration interval,
                  const std::function<void()>& on_change) {
  auto signals = [](const Status& s) {
    return std::array<bool, 4>{s.Available, s.BBComm, s.Terminal, s.PortOpen};
  };
  auto previous = signals(CheckNow(ctx));
  if (on_change) on_change();
  if (interval <= base::Duration::zero()) interval = kDefaultCheckInterval;
  const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval);
  auto next = std::chrono::steady_clock::now() + period;
  for (;;) {
    if (ctx.WaitFor(next - std::chrono::steady_clock::now())) return;
    const auto current = signals(CheckNow(ctx));
    // A probe cut short by ctx looks like a closed port, so it must not be reported as a change.
    if (ctx.Done()) return;
    if (current != previous && on_change) on_change();
    previous = current;
    // A tick missed while probing is taken at once, but only one.
    next += period;
    // With a 10 s period, if a check due at 10 s ends at 35 s, next would be 20 s and is moved to
    // 35 s: one check runs at once and the following one is due at 45 s.
    if (const auto now = std::chrono::steady_clock::now(); next < now) next = now;
  }
}

// Anything that is not a marker gives nullopt: no description, text that is not a JSON object, a
// field of the wrong type, or another kind. A missing or null field keeps its default.
std::optional<StreamMarker> DecodeStreamMarker(const std::optional<std::string>& description) {
  if (!description) return std::nullopt;
  auto v = base::json::Parse(*description);
  if (!v || !v->is_object()) return std::nullopt;
  StreamMarker m;
  const std::pair<const char*, std::string*> fields[] = {
      {"kind", &m.Kind}, {"security", &m.Security}, {"field", &m.Field}, {"channel", &m.Channel}};
  for (const auto& [key, dest] : fields) {
    const base::json::Json* f = base::json::Find(*v, key);
    if (f == nullptr || f->is_null()) continue;
    if (!f->is_string()) return std::nullopt;
    *dest = f->get<std::string>();
  }
  if (m.Kind != kStreamMarkerKind) return std::nullopt;
  return m;
}

// Writes the kind that DecodeStreamMarker requires, so its output can be recognised among other
// descriptions.
std::string EncodeStreamMarker(std::string_view security, std::string_view field,
                               std::string_view channel) {
  base::json::Writer w;
  w.BeginObject();
  w.Key("kind").String(kStreamMarkerKind);
  w.Key("security").String(security);
  w.Key("field").String(field);
  w.Key("channel").String(channel);
  w.EndObject();
  return w.Take();
}

}  // namespace vellicor::bloomberg
