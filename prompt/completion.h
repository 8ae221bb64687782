// Suggestions for the text before the cursor: which are on offer, which one
// is selected and how far the menu is scrolled, and the formatting of the
// menu's two columns.
//
// The embedding program supplies a Completer. It runs on the prompt's
// thread after every key that may have changed the text, so it should be
// quick or cache what it fetches.
//
// Used from the prompt's run-loop thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "prompt/document.h"

namespace tarvilo::prompt {

// One suggestion: the text inserted when it is chosen and a description
// shown beside it.
struct Suggest {
  std::string Text;
  std::string Description;

  friend bool operator==(const Suggest&, const Suggest&) = default;
};

// What a completer returns: the suggestions and the span of text a chosen
// suggestion replaces. Only end - start counts: the number of runes just
// before the cursor that are replaced (give them relative to the cursor, as
// -(length of the word being completed) and 0).
struct Completion {
  std::vector<Suggest> suggestions;
  RuneNumber start = 0;
  RuneNumber end = 0;
};

using Completer = std::function<Completion(const Document&)>;

// No suggestions, span 0 to 0.
Completion NoopCompleter(const Document&);

class CompletionManager;
using CompletionManagerOption = std::function<void(CompletionManager&)>;

class CompletionManager {
 public:
  // `max` menu rows at most; the options are applied in order.
  explicit CompletionManager(std::uint16_t max,
                             std::initializer_list<CompletionManagerOption> options = {});

  const std::vector<Suggest>& GetSuggestions() const { return tmp_; }
  // Whether a suggestion is selected.
  bool Completing() const { return selected_ != -1; }
  // The selected suggestion, or null (also for an index past the list).
  const Suggest* SelectedSuggestion();
  // The same as a copy and a flag, for callers that keep it.
  std::pair<Suggest, bool> GetSelectedSuggestion();

  // Asks the completer about `doc`; keeps the selection and scroll.
  void Update(const Document& doc);
  // No selection, no scroll, and the suggestions for empty input.
  void Reset();
  // Selection steps: none, first, ..., last, none (and backwards); the
  // window of `max` rows follows the selection one row at a time.
  void Next();
  void Previous();

  int selected() const { return selected_; }
  int vertical_scroll() const { return vertical_scroll_; }
  std::uint16_t max() const { return max_; }
  RuneNumber start_char_index() const { return start_char_index_; }
  RuneNumber end_char_index() const { return end_char_index_; }
  const std::string& word_separator() const { return word_separator_; }
  bool should_update() const { return should_update_; }
  bool show_at_start() const { return show_at_start_; }

  void set_max(std::uint16_t max) { max_ = max; }
  // An empty completer stands for NoopCompleter.
  void set_completer(Completer completer) {
    completer_ = completer ? std::move(completer) : Completer(NoopCompleter);
  }
  void set_word_separator(std::string separator) { word_separator_ = std::move(separator); }
  void set_should_update(bool update) { should_update_ = update; }
  void set_show_at_start(bool show) { show_at_start_ = show; }

 private:
  void Bound();

  int selected_ = -1;
  std::vector<Suggest> tmp_;
  std::uint16_t max_;
  Completer completer_ = NoopCompleter;
  RuneNumber start_char_index_ = 0;
  RuneNumber end_char_index_ = 0;
  bool should_update_ = false;
  int vertical_scroll_ = 0;
  std::string word_separator_;  // empty: space and line feed end a word
  bool show_at_start_ = false;
};

// Formats suggestions into the menu's two columns for at most `max` cells:
// each text and description is padded (or cut, ending in "...") to its
// column's width with one space either side, so every row has the returned
// width. A column whose texts are all empty takes no room; when not even the
// text column fits, the result is empty with width 0. The rows are written
// into `out`, reusing its storage.
Width FormatSuggestions(const std::vector<Suggest>& suggestions, Width max,
                        std::vector<Suggest>* out);

// Formats one column the same way into `out`; returns its width.
Width FormatTexts(const std::vector<std::string_view>& texts, Width max, std::string_view prefix,
                  std::string_view suffix, std::vector<std::string>* out);

}  // namespace tarvilo::prompt
