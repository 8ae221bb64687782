#include "internal/cli/complete.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "internal/base/text.h"
#include "internal/cli/commands.h"
#include "internal/cli/text.h"
#include "prompt/prompt.h"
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

// A job name as /edit reads it back whole: in double quotes when it holds a
// blank or a quote (single quotes when it holds a double one); as it is
// otherwise, or when it holds both kinds of quote.
std::string EditJobWord(const std::string& name) {
  if (name.find_first_of(" \t\"'") == std::string::npos) return name;
  return QuoteEditJobWord(name).value_or(name);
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

CompletionWords SplitCompletionWords(std::string_view text) {
  CompletionWords out;
  const std::vector<std::string_view> fields = base::Fields(text);
  out.at_new_word = text.ends_with(' ');
  if (fields.empty() || ToLower(fields[0]) != "/edit") {
    out.words.assign(fields.begin(), fields.end());
    return out;
  }
  // /edit reads its job word with quotes (blanks inside): the same rule
  // here, else a quoted name's parts would count as the field and value.
  const size_t command_end = static_cast<size_t>(fields[0].data() - text.data()) + fields[0].size();
  out.words.emplace_back(fields[0]);
  std::string_view rest = text.substr(command_end);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  if (rest.empty() || (rest.front() != '"' && rest.front() != '\'')) {
    out.words.assign(fields.begin(), fields.end());
    return out;
  }
  const size_t close = rest.find(rest.front(), 1);
  if (close == std::string_view::npos) {
    // Inside the quotes: the job word is being typed, blanks and all.
    out.words.emplace_back(rest);
    out.at_new_word = false;
    return out;
  }
  out.words.emplace_back(rest.substr(0, close + 1));
  for (std::string_view w : base::Fields(rest.substr(close + 1))) out.words.emplace_back(w);
  return out;
}

std::vector<std::string> JobNameCache::Get() {
  // Held across the fetch: two callers never fetch at once.
  std::lock_guard lock(mu_);
  const auto now = clock_();
  if (!fetched_ || now - fetched_at_ > kJobNameCacheTTL) {
    // Quiet: completion runs while the prompt owns the screen, and an error
    // line printed now would land inside the input and the menu, again at
    // every key while the daemon is away. The names fetched last serve.
    QuietScope quiet(session_.out);
    auto jobs = session_.api.GetJobs();
    if (!jobs) {
      std::string error = session_.out.TakeQuietError();
      if (!in_outage_ && !error.empty()) notice_ = std::move(error);
      in_outage_ = true;
    } else {
      in_outage_ = false;
      names_.clear();
      for (const auto& j : *jobs) names_.push_back(j.Name);
      fetched_ = true;
      fetched_at_ = now;
    }
  }
  return names_;
}

std::optional<std::string> JobNameCache::TakeOutageNotice() {
  std::lock_guard lock(mu_);
  return std::exchange(notice_, std::nullopt);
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
  const CompletionWords split = SplitCompletionWords(text);
  const std::vector<std::string>& words = split.words;
  const bool at_new_word = split.at_new_word;
  if (words.size() == 1 && !at_new_word) {
    return {CommandCompletion(words[0]), -Runes(words[0]), 0};
  }
  const std::string command = ToLower(words[0]);
  const std::string_view current =
      at_new_word ? std::string_view() : std::string_view(words.back());
  const size_t arg = at_new_word ? words.size() : words.size() - 1;
  Completion c{{}, -Runes(current), 0};
  if (command == "/run" || command == "/kill" || command == "/enable" || command == "/disable") {
    if (arg == 1) c.suggestions = JobSuggestions(cache, current);
  } else if (command == "/edit") {
    if (arg == 1) {
      // A quoted word is matched without its opening quote and replaced
      // whole; every name goes in as /edit reads it back.
      const bool quoted = current.starts_with('"') || current.starts_with('\'');
      c.suggestions = JobSuggestions(cache, quoted ? current.substr(1) : current);
      for (Suggest& sg : c.suggestions) sg.Text = EditJobWord(sg.Text);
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
  return [cache, &s](const prompt::Document& doc) {
    prompt::Completion c = Complete(*cache, doc);
    if (auto notice = cache->TakeOutageNotice(); notice && s.repl != nullptr) {
      // The prompt's frame is on the screen: the input moves above as an
      // ended line, the notice goes under it, and the prompt draws itself
      // afresh below (the editor redraws after asking for suggestions).
      tarvilo::prompt::Prompt& p = *s.repl;
      p.renderer().BreakLine(p.Buffer(), nullptr);
      s.out.PrintErr(*notice);
    }
    return c;
  };
}

}  // namespace vellicor::cli
