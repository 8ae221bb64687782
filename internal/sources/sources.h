// Remote page sources: which web servers and paths a relayed page fetch may
// reach, as the user lists them in sources.json of the configuration folder,
// and the one guarded GET request that fetches such a page.
//
// The daemon only reads sources.json. The registry reloads it whenever its
// modification time or size changed; a file that failed to read or parse is
// not read again until one of them changes. A missing file means no sources.
//
// Thread-safe: the API server, the relay dispatcher and the heartbeat loop
// share one Registry. Its mutex covers loading the file only; fetches do
// their network work without it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/thread_annotations.h"
#include "internal/httpclient/httpclient.h"

namespace vellicor::sources {

inline constexpr size_t kMaxBodyBytes = 1048576;
inline constexpr std::chrono::milliseconds kFetchTimeout{10000};
inline constexpr size_t kMaxPathLen = 1024;
inline const std::vector<std::string> kDefaultContentTypes = {"text/html", "text/csv",
                                                              "application/json"};

struct Source {
  std::string ID;
  std::string BaseURL;   // normalised origin, no trailing slash
  std::string LinkBase;  // normalised origin or empty
  std::vector<std::string> AllowPaths;
  std::vector<std::string> ContentTypes;  // lower-case; never empty after Parse
};

struct Config {
  std::vector<Source> Sources;
};

struct Snapshot {
  std::string Path;
  bool Exists = false;
  std::string Error;  // the load error's text; empty when none
  std::vector<Source> Sources;
};

// What heartbeats carry: no URLs.
struct ReportedSource {
  std::string ID;
  std::vector<std::string> AllowPaths;
  std::vector<std::string> ContentTypes;
};
struct Report {
  bool Exists = false;
  std::string Error;
  std::vector<ReportedSource> Sources;
};

// A fetched page.
struct Result {
  int Status = 0;
  std::string ContentType;  // the header as received
  std::string Body;
  int64_t Bytes = 0;
  int64_t DurationMS = 0;
  std::string LinkBase;  // left out of the JSON when empty
};

// A refused or failed fetch; its message is the error's own.
struct FetchError {
  std::string Code;
  int Status = 0;  // for "redirect_not_followed" and "upstream_status"
  base::Error Err{""};
  const std::string& message() const { return Err.message(); }
};

// Reads sources.json strictly (unknown keys refused, keys matched without
// regard to case) and normalises it. Error texts begin "sources.json: ".
[[nodiscard]] base::Result<Config> Parse(std::string_view data);

// "scheme://host[:port]" of a URL that names only an http(s) origin.
[[nodiscard]] base::Result<std::string> OriginOnly(std::string_view text);

// The decoded path (without its query) of a clean path, or why it is not.
[[nodiscard]] base::Result<std::string> CheckPath(std::string_view raw);

// A media type with its parameters: type lower-cased, parameter names
// lower-cased, values unquoted.
struct MediaType {
  std::string Type;
  std::vector<std::pair<std::string, std::string>> Params;
  std::string Param(std::string_view name) const;
};
[[nodiscard]] base::Result<MediaType> ParseMediaType(std::string_view header);

std::string ToJSON(const Snapshot& s);
std::string ToJSON(const Report& r);
std::string ToJSON(const Result& r);

class Registry {
 public:
  // `path` is the full path of sources.json. `timeout` bounds every fetch.
  explicit Registry(std::string path, std::chrono::milliseconds timeout = kFetchTimeout);
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  Snapshot GetSnapshot();
  Report GetReport();

  // One guarded GET of `path` (sent as received, query included) from the
  // source `id`. Never retries, never returns a partial page.
  std::expected<Result, FetchError> Fetch(const base::Context& ctx, std::string_view id,
                                          std::string_view path);

 private:
  // The sources, reloading the file when it changed.
  base::Result<std::vector<Source>> CurrentLocked() REQUIRES(mu_);

  const std::string path_;
  const std::chrono::milliseconds timeout_;
  httpclient::Client client_;

  std::mutex mu_;
  int64_t mod_time_ns_ GUARDED_BY(mu_) = 0;
  int64_t size_ GUARDED_BY(mu_) = 0;
  bool exists_ GUARDED_BY(mu_) = false;
  Config cfg_ GUARDED_BY(mu_);
  std::optional<base::Error> load_err_ GUARDED_BY(mu_);
};

}  // namespace vellicor::sources
