#include "internal/cli/complete.h"

#include <algorithm>
#include <memory>

#include "internal/base/text.h"
#include "internal/cli/commands.h"
#include "internal/cli/text.h"
#include "prompt/strings/strings.h"

namespace vellicor::cli {

namespace prompt = tarvilo::prompt;
using prompt::Completion;
using prompt::Suggest;

namespace {

constexpr std::string_view kNotYet = " (not yet supported)";

std::vector<Suggest> Hint(std::string_view placeholder, std::string_view description) {
  return {Suggest{std::string(placeholder), std::string(description)}};
}

std::string Describe(const CommandSpec& c) {
  std::string d =
      c.args.empty() ? std::string(c.desc) : std::string(c.args) + "  " + std::string(c.desc);
  if (!c.supported) d += kNotYet;
  return d;
}

bool ByText(const Suggest& a, const Suggest& b) { return a.Text < b.Text; }

std::vector<Suggest> CommandCompletion(std::string_view partial) {
  std::vector<Suggest> out;
  for (const CommandSpec& c : Commands()) {
    if (c.name.starts_with(partial) && c.name != partial) {
      out.push_back({std::string(c.name), Describe(c)});
    }
  }
  if (partial != "/") std::stable_sort(out.begin(), out.end(), ByText);
  return out;
}

std::vector<Suggest> JobSuggestions(JobNameCache& cache, std::string_view partial) {
  const std::string want = ToLower(partial);
  std::vector<Suggest> out;
  for (std::string& name : cache.Get()) {
    if (ToLower(name).find(want) != std::string::npos) out.push_back({std::move(name), ""});
  }
  return out;
}

std::vector<Suggest> FieldSuggestions(std::string_view partial) {
  const std::string want = ToLower(partial);
  std::vector<Suggest> out;
  for (std::string_view f : EditableFields()) {
    if (f.find(want) != std::string_view::npos) out.push_back({std::string(f), ""});
  }
  return out;
}

prompt::RuneNumber Runes(std::string_view s) { return prompt::strings::RuneCountInString(s); }

}  // namespace

std::vector<std::string> JobNameCache::Get() {
  // Held across the fetch: two callers never fetch at once.
  std::lock_guard lock(mu_);
  const auto now = clock_();
  if (!fetched_ || now - fetched_at_ > kJobNameCacheTTL) {
    if (auto jobs = session_.api.GetJobs()) {
      names_.clear();
      for (const auto& j : *jobs) names_.push_back(j.Name);
      fetched_ = true;
      fetched_at_ = now;
    }
  }
  return names_;
}

std::vector<Suggest> CommandNameSuggestions(std::string_view partial) {
  const std::string want = ToLower(partial);
  std::vector<Suggest> out;
  for (const CommandSpec& c : Commands()) {
    if (ToLower(c.name.substr(1)).find(want) == std::string::npos) continue;
    std::string d(c.desc);
    if (!c.supported) d += kNotYet;
    out.push_back({std::string(c.name.substr(1)), std::move(d)});
  }
  if (!want.empty()) std::stable_sort(out.begin(), out.end(), ByText);
  return out;
}

std::vector<Suggest> OptionKeySuggestions(std::string_view partial) {
  const std::string want = ToLower(partial);
  std::vector<Suggest> out;
  for (std::string_view key : kOptionKeys) {
    if (key.find(want) != std::string_view::npos) {
      out.push_back({std::string(key), std::string(OptionDescription(key))});
    }
  }
  return out;
}

Completion Complete(JobNameCache& cache, const prompt::Document& doc) {
  const std::string_view text = doc.TextBeforeCursor();
  std::string_view lead = text;
  while (!lead.empty() && lead.front() == ' ') lead.remove_prefix(1);
  if (!lead.starts_with("/")) return {};
  const std::vector<std::string_view> words = base::Fields(text);
  const bool at_new_word = text.ends_with(' ');
  if (words.size() == 1 && !at_new_word) {
    return {CommandCompletion(words[0]), -Runes(words[0]), 0};
  }
  const std::string command = ToLower(words[0]);
  const std::string_view current = at_new_word ? std::string_view() : words.back();
  const size_t arg = at_new_word ? words.size() : words.size() - 1;
  Completion c{{}, -Runes(current), 0};
  if (command == "/run" || command == "/kill" || command == "/enable" || command == "/disable") {
    if (arg == 1) c.suggestions = JobSuggestions(cache, current);
  } else if (command == "/edit") {
    if (arg == 1) {
      c.suggestions = JobSuggestions(cache, current);
    } else if (arg == 2) {
      c.suggestions = FieldSuggestions(current);
    } else if (arg == 3) {
      const std::string field = ToLower(words[2]);
      if (field == "windowed" || field == "run_on_startup") {
        const std::string want = ToLower(current);
        for (std::string_view b : {"true", "false"}) {
          if (b.starts_with(want)) c.suggestions.push_back({std::string(b), ""});
        }
      } else if (current.empty()) {
        return {Hint("<value>", "the new value for this field"), 0, 0};
      }
    }
  } else if (command == "/help") {
    if (arg == 1) c.suggestions = CommandNameSuggestions(current);
  } else if (command == "/history") {
    if (arg == 1 && current.empty())
      return {Hint("[n]", "number of recent runs (default 20)"), 0, 0};
  } else if (command == "/options") {
    if (arg == 1) c.suggestions = OptionKeySuggestions(current);
  } else if (command == "/connect") {
    if (arg == 1 && current.empty()) {
      return {Hint("[host]", "e.g. 127.0.0.1, then [port] e.g. 7661"), 0, 0};
    }
  }
  return c;
}

prompt::Completer NewCompleter(Session& s) {
  auto cache = std::make_shared<JobNameCache>(s);
  return [cache](const prompt::Document& doc) { return Complete(*cache, doc); };
}

}  // namespace vellicor::cli
