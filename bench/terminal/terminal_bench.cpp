// Terminal sessions end to end: an in-process API server on loopback, real
// shells on pseudo-terminals, and Beast WebSocket clients as viewers.
//
//   BM_KeystrokeRoundTrip   one byte typed into `cat` until it comes back
//                           (p50, p99 in microseconds; goal p99 < 5 ms)
//   BM_Output/N             32 MiB of output to N viewers (MB/s each viewer saw)
//   BM_OutputBesideStalledViewer  the same to one viewer while another never
//                           reads: it is dropped after 256 chunks (its cost is
//                           bounded by its queue and 256 KiB of unsent
//                           messages), the reader keeps its pace
//
// Output comes from `head -c` of /dev/zero, faster than any viewer: a viewer
// that falls 256 chunks behind is dropped by design, so the figures say how
// much each viewer got and at what pace, and how many were dropped.
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <thread>

#include "bench/common/bench.h"
#include "internal/api/client_testutil.h"
#include "internal/api/server.h"
#include "internal/api/terminal_routes.h"
#include "internal/base/json.h"
#include "internal/testutil/testutil.h"

namespace vellicor::bench {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using api::testing::Exchange;
using api::testing::Req;

constexpr size_t kOutputBytes = 32 << 20;
const std::string kToken(64, 'b');

// One server for every benchmark.
class Daemon {
 public:
  Daemon() : server_(nullptr, nullptr, nullptr, nullptr) {
    setenv("SHELL", "/bin/bash", 1);
    server_.WithTerminal(dir_.path(), kToken);
    auto l = Must(api::Listener::ListenAnyPort("127.0.0.1"), "listen");
    port_ = l.port();
    serve_ = std::thread(
        [this, l = std::move(l)]() mutable { (void)server_.ServeListener(std::move(l)); });
    Call("POST", "/api/terminal/enable", R"({"enabled":true})");
    Call("PUT", "/api/terminal/launchers",
         R"({"launchers":[{"name":"cat","command":"stty raw -echo; echo READY; exec cat"},)"
         R"({"name":"zero","command":"stty raw -echo; echo READY; read -r x; head -c )" +
             std::to_string(kOutputBytes) + R"( /dev/zero; sleep 30"}]})");
  }
  ~Daemon() {
    server_.ShutdownTerminal();
    (void)server_.Shutdown();
    serve_.join();
  }

  std::string Call(std::string_view method, std::string_view target, std::string_view body = "") {
    auto res =
        Exchange(port_, Req(method, target, body, "Authorization: Bearer " + kToken + "\r\n"));
    if (res.status / 100 != 2) {
      fprintf(stderr, "%.*s %.*s: %d %s\n", (int)method.size(), method.data(), (int)target.size(),
              target.data(), res.status, res.body.c_str());
      abort();
    }
    return res.body;
  }
  std::string Create(const std::string& launcher) {
    auto doc = base::json::Parse(
        Call("POST", "/api/terminal/sessions", R"({"launcher":")" + launcher + "\"}"));
    return (*doc)["id"];
  }
  std::string Ticket(const std::string& id) {
    auto doc = base::json::Parse(Call("POST", "/api/terminal/sessions/" + id + "/ticket"));
    return (*doc)["ticket"];
  }
  void Kill(const std::string& id) { Call("DELETE", "/api/terminal/sessions/" + id); }
  int port() const { return port_; }

 private:
  testutil::TempDir dir_;
  api::Server server_;
  int port_ = 0;
  std::thread serve_;
};

Daemon& TheDaemon() {
  static Daemon* d = new Daemon();  // left to the exit: the server's threads outlive main
  return *d;
}

class Viewer {
 public:
  Viewer(Daemon& d, const std::string& id) : ws_(ioc_) {
    ws_.next_layer().connect(
        {net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(d.port())});
    ws_.next_layer().set_option(net::ip::tcp::no_delay(true));
    ws_.handshake("127.0.0.1", "/api/terminal/ws");
    ws_.text(true);
    ws_.write(net::buffer(R"({"ticket":")" + d.Ticket(id) + "\"}"));
    ws_.binary(true);
  }
  void Type(std::string_view s) { ws_.write(net::buffer(s.data(), s.size())); }
  // The next output message; empty when the stream ended.
  std::string Next() {
    beast::flat_buffer buf;
    beast::error_code ec;
    ws_.read(buf, ec);
    if (ec) return "";
    return beast::buffers_to_string(buf.data());
  }
  // Reads until `want` has been seen; false when the stream ended first.
  bool Await(std::string_view want) {
    std::string seen;
    while (seen.find(want) == std::string::npos) {
      std::string m = Next();
      if (m.empty()) return false;
      seen += m;
      if (seen.size() > 4096) seen.erase(0, seen.size() - 64);
    }
    return true;
  }
  websocket::stream<net::ip::tcp::socket>& ws() { return ws_; }

 private:
  net::io_context ioc_;
  websocket::stream<net::ip::tcp::socket> ws_;
};

void BM_KeystrokeRoundTrip(benchmark::State& state) {
  Daemon& d = TheDaemon();
  const std::string id = d.Create("cat");
  Viewer v(d, id);
  if (!v.Await("READY")) abort();
  std::vector<double> us;
  char key = 'a';
  for (auto _ : state) {
    key = key == 'z' ? 'a' : static_cast<char>(key + 1);
    const auto t0 = std::chrono::steady_clock::now();
    v.Type(std::string_view(&key, 1));
    if (!v.Await(std::string_view(&key, 1))) abort();
    us.push_back(Us(std::chrono::steady_clock::now() - t0));
  }
  state.counters["p50_us"] = Percentile(us, 0.50);
  state.counters["p99_us"] = Percentile(us, 0.99);
  d.Kill(id);
}
BENCHMARK(BM_KeystrokeRoundTrip)->Iterations(3000)->Unit(benchmark::kMicrosecond);

// Reads until `bytes` of output arrived or the stream ended; the count.
size_t ReadOutput(Viewer& v, size_t bytes) {
  size_t got = 0;
  while (got < bytes) {
    std::string m = v.Next();
    if (m.empty()) break;
    got += m.size();
  }
  return got;
}

void BM_Output(benchmark::State& state) {
  Daemon& d = TheDaemon();
  const int n = static_cast<int>(state.range(0));
  double received = 0, seconds = 0;
  size_t dropped = 0;
  for (auto _ : state) {
    const std::string id = d.Create("zero");
    std::vector<std::unique_ptr<Viewer>> viewers;
    for (int i = 0; i < n; ++i) {
      viewers.push_back(std::make_unique<Viewer>(d, id));
      if (!viewers.back()->Await("READY")) abort();
    }
    std::vector<std::thread> readers;
    std::vector<size_t> got(n);
    std::vector<double> took(n);
    const auto t0 = std::chrono::steady_clock::now();
    viewers[0]->Type("\n");
    for (int i = 0; i < n; ++i) {
      readers.emplace_back([&, i] {
        got[i] = ReadOutput(*viewers[i], kOutputBytes);
        took[i] = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      });
    }
    for (auto& t : readers) t.join();
    for (int i = 0; i < n; ++i) {
      received += static_cast<double>(got[i]);
      seconds += took[i];
      dropped += got[i] < kOutputBytes;
    }
    d.Kill(id);
  }
  // Each viewer's pace while it was served (until the end, or its drop).
  state.counters["MB_per_s_per_viewer"] = received / seconds / 1e6;
  state.counters["MB_per_viewer"] = received / static_cast<double>(n * state.iterations()) / 1e6;
  state.counters["dropped_viewers"] = static_cast<double>(dropped);
}
BENCHMARK(BM_Output)->Arg(1)->Arg(8)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_OutputBesideStalledViewer(benchmark::State& state) {
  Daemon& d = TheDaemon();
  double seconds = 0;
  size_t reader_got = 0;
  for (auto _ : state) {
    const std::string id = d.Create("zero");
    Viewer reader(d, id);
    Viewer stalled(d, id);  // never reads after its first message
    if (!reader.Await("READY") || !stalled.Await("READY")) abort();
    const auto t0 = std::chrono::steady_clock::now();
    reader.Type("\n");
    reader_got += ReadOutput(reader, kOutputBytes);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    d.Kill(id);
  }
  state.counters["reader_MB_per_s"] = static_cast<double>(reader_got) / seconds / 1e6;
  state.counters["reader_MB"] = static_cast<double>(reader_got) / state.iterations() / 1e6;
}
BENCHMARK(BM_OutputBesideStalledViewer)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vellicor::bench

BENCHMARK_MAIN();
