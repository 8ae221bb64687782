#include "internal/cli/session.h"

#include <thread>

#include "internal/platform/spawn.h"

namespace vellicor::cli {

Session::Session(termstyle::Output output, Preferences preferences, std::string host, int64_t port,
                 httpclient::Client& http)
    : prefs(std::move(preferences)),
      out(std::move(output), palette),
      api(out, std::move(host), port, http) {
  palette.ApplyOverrides(prefs);
}

base::Status OpenWithXdgOpen(const std::string& url) {
  platform::SpawnOptions opts;
  opts.path = "xdg-open";
  opts.argv = {"xdg-open", url};
  opts.search_path = true;
  auto child = platform::Spawn(opts);
  if (!child) return base::Unexpected(child.error());
  // Not waited for: the opener may take its time or hand over to a browser
  // that lives on. A detached thread reaps it; should the client exit first,
  // the orphan is reaped by init. Destroying the Child instead would signal
  // its process group, and with it a browser started inside it.
  std::thread([c = std::move(*child)]() mutable { (void)c.Wait(); }).detach();
  return {};
}

}  // namespace vellicor::cli
