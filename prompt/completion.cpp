/*
 * Keeps the completion menu's state and lays out its columns. Update stores what the completer
 * returns; Next and Previous then step the selection and the scroll offset together, and Bound
 * wraps them at the ends through a "none selected" state of -1. The formatters share FormatColumn,
 * which measures all texts before writing padded or shortened rows of one width.
 */
#include "prompt/completion.h"

#include <algorithm>

#include "prompt/debug/debug.h"

namespace tarvilo::prompt {
namespace {

constexpr std::string_view kEllipsis = "...";
// Must equal the cell width of kEllipsis, as the layout uses it without measuring.
constexpr Width kEllipsisWidth = 3;
constexpr std::string_view kPadding = " ";

void StripLineBreaks(std::string_view text, std::string* out) {
  out->clear();
  for (char c : text) {
    if (c != '\n' && c != '\r') out->push_back(c);
  }
}

// One menu column: `get(i)` gives the i-th text, `put(i)` the string to fill.
// The text without line breaks, copied into `scratch` only when it has any.
std::string_view Clean(std::string_view text, std::string* scratch) {
  // The result points either into `text` or into `scratch`, so it holds only until the scratch
  // string is next written.
  if (text.find_first_of("\r\n") == std::string_view::npos) return text;
  StripLineBreaks(text, scratch);
  return *scratch;
}

// Takes two passes because padding needs the widest text first. With max 10 and one space either
// side, a widest text of 12 is cut to 8 cells: five of text and the "...", for a returned width of
// 10.
template <typename Get, typename Put>
Width FormatColumn(std::size_t n, Get get, Width max, std::string_view prefix,
                   std::string_view suffix, Put put) {
  thread_local std::string scratch;
  Width widest = 0;
  for (std::size_t i = 0; i < n; ++i) {
    widest = std::max(widest, strings::GetWidth(Clean(get(i), &scratch)));
  }
  const Width frame = strings::GetWidth(prefix) + strings::GetWidth(suffix);
  // Needs more than three cells inside the frame, so a shortened text keeps room for at least one
  // cell beside the dots. With a frame of 2, a max of 5 drops the column even for short texts.
  // Clearing the strings removes what a reused `out` still held.
  if (widest == 0 || frame + kEllipsisWidth >= max) {
    for (std::size_t i = 0; i < n; ++i) put(i).clear();
    return 0;
  }
  if (frame + widest > max) widest = max - frame;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view clean = Clean(get(i), &scratch);
    std::string& out = put(i);
    out.clear();
    out.append(prefix);
    Width shown = strings::GetWidth(clean);
    if (shown > widest) {
      // TruncateToWidth reports the width it kept, which may fall short when a wide character does
      // not fit; the padding below fills that gap.
      out.append(strings::TruncateToWidth(clean, widest - kEllipsisWidth, &shown));
      out.append(kEllipsis);
      shown += kEllipsisWidth;
    } else {
      out.append(clean);
    }
    out.append(static_cast<std::size_t>(widest - shown), ' ');
    out.append(suffix);
  }
  return frame + widest;
}

}  // namespace

Completion NoopCompleter(const Document&) { return {}; }

CompletionManager::CompletionManager(std::uint16_t max,
                                     std::initializer_list<CompletionManagerOption> options)
    : max_(max) {
  // Run in the constructor's body, when all members are initialised, so options can call the
  // setters and a later one overrides an earlier one.
  for (const auto& option : options) option(*this);
}

const Suggest* CompletionManager::SelectedSuggestion() {
  if (selected_ < -1) {
    debug::Assert(false, "must not reach here");
    selected_ = -1;
    return nullptr;
  }
  // Update can swap in a shorter list without touching selected_, so the index may lie past the
  // end.
  if (selected_ == -1 || selected_ >= static_cast<int>(tmp_.size())) return nullptr;
  return &tmp_[static_cast<std::size_t>(selected_)];
}

std::pair<Suggest, bool> CompletionManager::GetSelectedSuggestion() {
  const Suggest* s = SelectedSuggestion();
  if (s == nullptr) return {Suggest{}, false};
  return {*s, true};
}

void CompletionManager::Update(const Document& doc) {
  Completion c = completer_(doc);
  // Replaces the list, so a pointer from SelectedSuggestion must not be kept across this call.
  tmp_ = std::move(c.suggestions);
  start_char_index_ = c.start;
  end_char_index_ = c.end;
}

void CompletionManager::Reset() {
  selected_ = -1;
  vertical_scroll_ = 0;
  Update(Document());
}

void CompletionManager::Next() {
  // Checked before the step: with max 3, scroll 0 and row 2 selected, the scroll becomes 1 as the
  // selection moves to 3. If that passes the end, Bound resets both.
  if (vertical_scroll_ + static_cast<int>(max_) - 1 == selected_) ++vertical_scroll_;
  ++selected_;
  Bound();
}

void CompletionManager::Previous() {
  // The test for > 0 keeps the scroll from going negative when the step leads from the first entry
  // to none.
  if (vertical_scroll_ == selected_ && selected_ > 0) --vertical_scroll_;
  --selected_;
  Bound();
}

void CompletionManager::Bound() {
  const int count = static_cast<int>(tmp_.size());
  if (selected_ >= count) {
    selected_ = -1;
    vertical_scroll_ = 0;
  } else if (selected_ < -1) {
    // Stepping back from none gives -2 and wraps to the last entry, shown at the bottom: ten
    // entries with max 4 give selection 9 and scroll 6. An empty list gives -1 and 0, so nothing
    // is selected.
    selected_ = count - 1;
    vertical_scroll_ = count - std::min(static_cast<int>(max_), count);
  }
}

Width FormatSuggestions(const std::vector<Suggest>& suggestions, Width max,
                        std::vector<Suggest>* out) {
  out->resize(suggestions.size());
  const Width text_width = FormatColumn(
      suggestions.size(), [&](std::size_t i) -> std::string_view { return suggestions[i].Text; },
      max, kPadding, kPadding, [&](std::size_t i) -> std::string& { return (*out)[i].Text; });
  if (text_width == 0) {
    out->clear();
    return 0;
  }
  // Descriptions get only the cells the text column left over. If they do not fit, they come back
  // empty with width 0 and the rows show the texts alone.
  const Width description_width = FormatColumn(
      suggestions.size(),
      [&](std::size_t i) -> std::string_view { return suggestions[i].Description; },
      max - text_width, kPadding, kPadding,
      [&](std::size_t i) -> std::string& { return (*out)[i].Description; });
  return text_width + description_width;
}

Width FormatTexts(const std::vector<std::string_view>& texts, Width max, std::string_view prefix,
                  std::string_view suffix, std::vector<std::string>* out) {
  // Unlike FormatSuggestions, a column that does not fit leaves one empty string per text, not an
  // empty vector.
  out->resize(texts.size());
  return FormatColumn(
      texts.size(), [&](std::size_t i) { return texts[i]; }, max, prefix, suffix,
      [&](std::size_t i) -> std::string& { return (*out)[i]; });
}

}  // namespace tarvilo::prompt
