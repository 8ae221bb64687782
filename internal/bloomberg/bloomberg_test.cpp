/*
 * Checks marker parsing, settings from the environment, single probes and the periodic watcher
 * against real loopback sockets instead of a terminal. Listen opens a port that the probe and
 * watcher tests connect to; closing its descriptor makes the port unreachable again. The marker
 * and settings tests are tables of inputs and expected results. The watcher tests run Run on a
 * second thread, poll Current from the test thread, and must cancel the context before joining,
 * because Run returns only when its context ends.
 */
#include "internal/bloomberg/bloomberg.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/text.h"
#include "internal/testutil/testutil.h"

namespace vellicor::bloomberg {
namespace {

using testutil::ScopedEnv;

TEST(DecodeStreamMarker, TellsMarkersFromOtherDescriptions) {
  struct Case {
    std::optional<std::string> description;
    bool marker;
    const char* channel;
  };
  // Only the kind decides whether an object is a marker: missing text members come back empty, as
  // in the fourth row, and the unknown "x" is skipped. A known member of the wrong type, such as
  // channel 5, rejects the whole description, as do a different letter case in the kind and text
  // after the object.
  const Case cases[] = {
      {std::nullopt, false, ""},
      {"", false, ""},
      {"nightly backup", false, ""},
      {R"({"kind":"bbg-stream-v1"})", true, ""},
      {R"({"kind":"bbg-stream-v1","security":"IBM US Equity","field":"PX_LAST","channel":"c/1","x":1})",
       true, "c/1"},
      {R"({"kind":"BBG-STREAM-V1"})", false, ""},
      {R"({"kind":"bbg-stream-v2"})", false, ""},
      {R"({"kind":"bbg-stream-v1","channel":5})", false, ""},
      {R"([{"kind":"bbg-stream-v1"}])", false, ""},
      {R"({"kind":"bbg-stream-v1"} x)", false, ""},
  };
  for (const Case& c : cases) {
    auto m = DecodeStreamMarker(c.description);
    EXPECT_EQ(m.has_value(), c.marker) << c.description.value_or("(absent)");
    if (m) {
      EXPECT_EQ(m->Channel, c.channel);
    }
  }
  auto round = DecodeStreamMarker(EncodeStreamMarker("IBM", "PX_LAST", "ch"));
  ASSERT_TRUE(round.has_value());
  EXPECT_EQ(round->Security, "IBM");
  // Compares the exact text, so a change in key order or spacing fails here even though the round
  // trip above would still pass.
  EXPECT_EQ(EncodeStreamMarker("a", "B", "c"),
            R"({"kind":"bbg-stream-v1","security":"a","field":"B","channel":"c"})");
}

TEST(SettingsFromEnv, DefaultsAndOverrides) {
  struct Case {
    std::optional<std::string> host, port, detect;
    std::string want_host;
    int want_port;
    bool want_enabled;
  };
  // Each variable falls back on its own: in the third row port 70000 exceeds 65535 and becomes
  // 8194, while "0" still switches detection off. Blank text counts as unset for the host. Only
  // "0" and "off", trimmed and in any letter case, disable detection; "false" and "no" leave it
  // on.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, "127.0.0.1", 8194, true},
      {" bbg.local ", " 9000 ", "OFF", "bbg.local", 9000, false},
      {"", "70000", "0", "127.0.0.1", 8194, false},
      {std::nullopt, "0", "on", "127.0.0.1", 8194, true},
      {std::nullopt, "12ab", "1", "127.0.0.1", 8194, true},
      {" \t ", " 8195 ", " 0 ", "127.0.0.1", 8195, false},
      {std::nullopt, "-1", "false", "127.0.0.1", 8194, true},
      {std::nullopt, "abc", "no", "127.0.0.1", 8194, true},
      {std::nullopt, "+443", "", "127.0.0.1", 443, true},
      {"::1", "65535", "Off", "::1", 65535, false},
  };
  for (const Case& c : cases) {
    ScopedEnv h("VELLICOR_BLOOMBERG_HOST", c.host);
    ScopedEnv p("VELLICOR_BLOOMBERG_PORT", c.port);
    ScopedEnv d("VELLICOR_BLOOMBERG_DETECT", c.detect);
    const Settings s = SettingsFromEnv();
    EXPECT_EQ(s.Host, c.want_host);
    EXPECT_EQ(s.Port, c.want_port);
    EXPECT_EQ(s.Enabled, c.want_enabled);
  }
}

// A loopback listener; connections wait in its backlog, never accepted.
struct Listener {
  base::UniqueFd fd;
  int port = 0;
};
// Port 0 lets the kernel pick a free port; a given port reopens that one. On failure the returned
// port stays 0 and the test is marked failed, but the caller carries on.
Listener Listen(int port = 0) {
  Listener l{base::UniqueFd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), 0};
  const int one = 1;
  // Lets the watcher test bind the same port again soon after closing it, when earlier probe
  // connections may still linger in the kernel.
  setsockopt(l.fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(l.fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(l.fd.get(), 64) != 0) {
    ADD_FAILURE() << "listen: " << strerror(errno);
    return l;
  }
  // After binding port 0, addr still holds 0, so the port actually assigned has to be read back
  // from the socket.
  socklen_t len = sizeof addr;
  getsockname(l.fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  l.port = ntohs(addr.sin_port);
  return l;
}

TEST(Detect, ReportsWhetherThePortAccepts) {
  const Listener listener = Listen();
  const int open_port = listener.port;
  const base::Time before = base::Time::Now();
  Status s = Detect(base::Context::Background(), "127.0.0.1", open_port);
  EXPECT_TRUE(s.Available);
  EXPECT_TRUE(s.PortOpen);
  EXPECT_FALSE(s.BBComm);
  EXPECT_FALSE(s.Terminal);
  EXPECT_EQ(s.Port, open_port);
  EXPECT_GE(s.CheckedAt, before);

  s = Detect(base::Context::Background(), "127.0.0.1", testutil::FreePort());
  EXPECT_FALSE(s.Available);
  EXPECT_FALSE(s.PortOpen);
  EXPECT_EQ(s.Host, "127.0.0.1");

  s = Detect(base::Context::Background(), "[::1]", testutil::FreePort());
  EXPECT_FALSE(s.PortOpen);
  EXPECT_EQ(s.Host, "[::1]");
  // The comparison stops before the port number, which differs from run to run.
  EXPECT_TRUE(base::HasPrefix(
      StatusJSON(s),
      R"({"available":false,"bbcomm":false,"terminal":false,"port_open":false,"host":"[::1]","port":)"));
}

TEST(ProbePort, CancelledAndIPv6) {
  const Listener listener = Listen();
  EXPECT_TRUE(probePort(base::Context::Background(), "127.0.0.1", listener.port));
  // A name goes through the resolver (here the hosts file), every address
  // of it tried in turn.
  EXPECT_TRUE(probePort(base::Context::Background(), "localhost", listener.port));
  // Cancelled before the probe starts, on a port that was just shown to accept, so a false answer
  // can only come from the context.
  const base::Context cancelled = base::Context::Background().WithCancel();
  cancelled.Cancel();
  EXPECT_FALSE(probePort(cancelled, "127.0.0.1", listener.port));
  // An IPv6 literal is probed with or without its brackets.
  const int closed = testutil::FreePort();
  for (const char* host : {"::1", "[::1]"}) {
    const Status s = Detect(base::Context::Background(), host, closed);
    EXPECT_FALSE(s.PortOpen) << host;
    EXPECT_EQ(s.Host, host);
    EXPECT_EQ(s.Port, closed);
  }
}

TEST(Watcher, CallsBackAtStartAndOncePerChange) {
  using namespace std::chrono_literals;
  Listener listener = Listen();
  const int port = listener.port;
  Watcher w(Settings{"127.0.0.1", port, true});
  EXPECT_FALSE(w.Current().has_value());

  std::mutex mu;
  std::vector<bool> seen;  // Current().Available at each callback
  const base::Context ctx = base::Context::Background().WithCancel();
  std::thread run([&] {
    // The callback reads Current, which takes the watcher's mutex, so Run must store the new
    // status first and release that mutex before calling; otherwise this would deadlock or
    // dereference an empty optional.
    w.Run(ctx, 20ms, [&] {
      std::lock_guard lock(mu);
      seen.push_back(w.Current()->Available);
    });
  });
  // Returns a copy made under the lock, since the watcher's thread may append to seen at any
  // moment.
  auto calls = [&] {
    std::lock_guard lock(mu);
    return seen;
  };
  ASSERT_TRUE(testutil::Eventually([&] { return calls().size() == 1; }));
  EXPECT_TRUE(calls()[0]);
  // Identical results call back no more; let several probes pass.
  const base::Time first = w.Current()->CheckedAt;
  // 60 ms spans about three 20 ms intervals, so later probes have replaced the status by then
  // without adding a callback.
  ASSERT_TRUE(testutil::Eventually([&] { return w.Current()->CheckedAt > first + 60ms; }));
  EXPECT_EQ(calls().size(), 1u);

  listener.fd.Reset();  // reachable -> unreachable: one call
  ASSERT_TRUE(testutil::Eventually([&] { return calls().size() == 2; }));
  const base::Time closed = w.Current()->CheckedAt;
  ASSERT_TRUE(testutil::Eventually([&] { return w.Current()->CheckedAt > closed + 60ms; }));
  EXPECT_EQ(calls(), (std::vector<bool>{true, false}));

  // The watcher's port is fixed at construction, so the new listener must take the same one to be
  // noticed.
  listener = Listen(port);  // and back
  ASSERT_TRUE(testutil::Eventually([&] { return calls().size() == 3; }));
  EXPECT_EQ(calls(), (std::vector<bool>{true, false, true}));
  ctx.Cancel();
  run.join();
}

TEST(Watcher, CallsBackAtStartWhenNothingListensAndWaitsItsDefault) {
  using namespace std::chrono_literals;
  Watcher w(Settings{"127.0.0.1", testutil::FreePort(), true});
  // Needs no lock: only the watcher's thread writes it, and the test reads it after the join.
  int calls = 0;
  const base::Context ctx = base::Context::Background().WithCancel();
  std::thread run([&] { w.Run(ctx, 0s, [&] { ++calls; }); });
  ASSERT_TRUE(testutil::Eventually([&] { return w.Current().has_value(); }));
  const base::Time first = w.Current()->CheckedAt;
  // Interval 0 means the default of 30 s, not a busy loop.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(w.Current()->CheckedAt, first);
  ctx.Cancel();
  run.join();
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(w.Current()->Available);
}

}  // namespace
}  // namespace vellicor::bloomberg
