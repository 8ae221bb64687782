// Suggestions for the interactive prompt: command names while the first
// word is typed, then job names, /edit field names and booleans, /help
// topics, /options keys and placeholder hints, by command and argument.
//
// Job names come from the daemon through a cache that asks at most every
// 30 s; the editor asks after every key.
//
// The completer runs on the prompt's loop; the cache carries its own lock.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/cli/session.h"
#include "prompt/completion.h"

namespace vellicor::cli {

inline constexpr std::chrono::seconds kJobNameCacheTTL{30};

class JobNameCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit JobNameCache(Session& s, Clock clock = std::chrono::steady_clock::now)
      : session_(s), clock_(std::move(clock)) {}

  // The names fetched last, fetched again when older than the TTL (always
  // the first time). A failed fetch prints its error line and keeps them.
  std::vector<std::string> Get();

 private:
  std::mutex mu_;
  Session& session_;
  Clock clock_;
  std::vector<std::string> names_;
  bool fetched_ = false;
  std::chrono::steady_clock::time_point fetched_at_{};
};

// The suggestions for the text before the cursor of `doc`.
tarvilo::prompt::Completion Complete(JobNameCache& cache, const tarvilo::prompt::Document& doc);
// A completer with its own cache, for the editor.
tarvilo::prompt::Completer NewCompleter(Session& s);

std::vector<tarvilo::prompt::Suggest> CommandNameSuggestions(std::string_view partial);
std::vector<tarvilo::prompt::Suggest> OptionKeySuggestions(std::string_view partial);

}  // namespace vellicor::cli
