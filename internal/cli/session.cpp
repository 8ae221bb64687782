/*
 * Builds the session in member order, so the console and API client receive members that are
 * already constructed.
 */
#include "internal/cli/session.h"

namespace vellicor::cli {

Session::Session(termstyle::Output output, Preferences preferences, std::string host, int64_t port,
                 httpclient::Client& http)
    : prefs(std::move(preferences)),
      out(std::move(output), palette),
      api(out, std::move(host), port, http) {
  // Reads the member; the parameter was moved from.
  palette.ApplyOverrides(prefs);
}

}  // namespace vellicor::cli
