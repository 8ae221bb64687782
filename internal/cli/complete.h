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
#include <optional>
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
  // the first time). A failed fetch prints nothing and keeps them.
  std::vector<std::string> Get();
  // The error of the first failed fetch since the last good one (or the
  // start), once: one line per outage for whoever can print it cleanly.
  std::optional<std::string> TakeOutageNotice();

 private:
  std::mutex mu_;
  Session& session_;
  Clock clock_;
  std::vector<std::string> names_;
  bool fetched_ = false;
  std::chrono::steady_clock::time_point fetched_at_{};
  bool in_outage_ = false;
  std::optional<std::string> notice_;
};

// The words of the text before the cursor, split at white space; after
// /edit a job word in quotes is one word, quotes kept, blanks and all (an
// unclosed one is the word being typed). `at_new_word`: the text ends with
// a blank outside quotes.
struct CompletionWords {
  std::vector<std::string> words;
  bool at_new_word = false;
};
CompletionWords SplitCompletionWords(std::string_view text);

// The suggestions for the text before the cursor of `doc`.
tarvilo::prompt::Completion Complete(JobNameCache& cache, const tarvilo::prompt::Document& doc);
// A completer with its own cache, for the editor. While the daemon cannot
// be reached it suggests the names fetched last, and says so once per
// outage on a line of its own above the prompt (when one runs).
tarvilo::prompt::Completer NewCompleter(Session& s);

std::vector<tarvilo::prompt::Suggest> CommandNameSuggestions(std::string_view partial);
std::vector<tarvilo::prompt::Suggest> OptionKeySuggestions(std::string_view partial);

}  // namespace vellicor::cli
