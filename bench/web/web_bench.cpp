// In-process cost of the embedded file route: the whole request pipeline
// (CORS, guard, a route-table miss, the file server) for the dashboard page,
// the style sheet and the icon, and the 304 of a revalidation, without
// sockets. The served figures at 8 connections come from web_pages_bench.
#include <benchmark/benchmark.h>

#include "internal/api/server.h"
#include "internal/web/web.h"

namespace vellicor::bench {
namespace {

api::Request Get(const std::string& path, std::string if_none_match = "") {
  api::Request r;
  r.method = "GET";
  r.target = path;
  r.path = path;
  r.headers = {{"Host", "127.0.0.1:7654"}, {"User-Agent", "bench"}, {"Accept", "*/*"}};
  if (!if_none_match.empty()) r.headers.emplace_back("If-None-Match", std::move(if_none_match));
  return r;
}

void Serve(benchmark::State& state, const std::string& path, bool revalidate) {
  static api::Server server(nullptr, nullptr, nullptr, nullptr);
  const web::File* f = web::Find(path == "/dashboard/" ? "dashboard/index.html" : path.substr(1));
  if (f == nullptr) {
    state.SkipWithError("no such file");
    return;
  }
  const std::string tag = revalidate ? std::string(web::ETag(*f)) : "";
  for (auto _ : state) {
    api::Request r = Get(path, tag);
    api::Response res = server.Handle(r);
    if (res.status != (revalidate ? 304 : 200)) state.SkipWithError("unexpected status");
    benchmark::DoNotOptimize(res);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(revalidate ? 0 : f->data.size()));
}

BENCHMARK_CAPTURE(Serve, dashboard, std::string("/dashboard/"), false);
BENCHMARK_CAPTURE(Serve, tokens_css, std::string("/tokens.css"), false);
BENCHMARK_CAPTURE(Serve, favicon, std::string("/dashboard/favicon.png"), false);
BENCHMARK_CAPTURE(Serve, dashboard_304, std::string("/dashboard/"), true);

}  // namespace
}  // namespace vellicor::bench

BENCHMARK_MAIN();
