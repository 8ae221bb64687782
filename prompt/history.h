// The lines entered so far, and browsing through them with Up and Down.
//
// Browsing works on a copy: the entered lines followed by one entry for the
// line being typed. Each step first stores the buffer's text back into the
// entry it came from, so a recalled line that was edited keeps its edit while
// the user browses on, and the half-typed line is waiting at the bottom. The
// next Clear (after a line is entered, or on Ctrl-C) throws the edits away;
// the entered lines themselves never change by browsing.
//
// Used from the prompt's run-loop thread only.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "prompt/buffer.h"

namespace tarvilo::prompt {

inline constexpr std::size_t defaultHistorySize = 500;

class HistoryInterface {
 public:
  virtual ~HistoryInterface() = default;
  // Appends an entered line and starts browsing afresh.
  virtual void Add(const std::string& line) = 0;
  // Drops browsing edits: the copy becomes the entered lines plus one empty
  // entry, which is selected.
  virtual void Clear() = 0;
  // Forgets every entered line.
  virtual void DeleteAll() = 0;
  virtual const std::vector<std::string>& Entries() const = 0;
  // The entered line at `index` (0 is the oldest); empty when out of range.
  virtual std::string Get(std::size_t index) const = 0;
  // One step down or up. When there is somewhere to go, the buffer's text is
  // kept for the entry it came from, `buffer` is replaced by a fresh buffer
  // holding the next entry with the cursor at its end, and true is returned.
  virtual bool Newer(Buffer& buffer, Width columns, int rows) = 0;
  virtual bool Older(Buffer& buffer, Width columns, int rows) = 0;
};

class History : public HistoryInterface {
 public:
  History() { Clear(); }

  void Add(const std::string& line) override;
  void Clear() override;
  void DeleteAll() override;
  const std::vector<std::string>& Entries() const override { return histories_; }
  std::string Get(std::size_t index) const override;
  bool Newer(Buffer& buffer, Width columns, int rows) override;
  bool Older(Buffer& buffer, Width columns, int rows) override;

  // Replaces the entered lines (the prompt's WithHistory) and clears.
  void SetEntries(std::vector<std::string> lines);
  // At most this many lines are kept; each Add beyond it drops the oldest.
  void SetSize(std::size_t size) { size_ = size; }

  std::size_t selected() const { return selected_; }

 private:
  void Show(Buffer& buffer, Width columns, int rows);

  std::vector<std::string> histories_;
  std::vector<std::string> tmp_;
  std::size_t selected_ = 0;
  std::size_t size_ = defaultHistorySize;
};

}  // namespace tarvilo::prompt
