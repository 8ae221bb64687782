/*
 * Changes to the entered lines end in Clear, which rebuilds the browsing copy, while Older and
 * Newer save the buffer into that copy, move the selection and load the new entry through Show.
 */
#include "prompt/history.h"

namespace tarvilo::prompt {

void History::Add(const std::string& line) {
  histories_.push_back(line);
  // One line per call, so a longer list given at start is not cut at once.
  if (histories_.size() > size_) histories_.erase(histories_.begin());
  Clear();
}

void History::Clear() {
  tmp_ = histories_;
  tmp_.emplace_back();
  // The empty entry was just added, so the size is at least 1 and this cannot wrap around.
  selected_ = tmp_.size() - 1;
}

void History::DeleteAll() {
  histories_.clear();
  Clear();
}

std::string History::Get(std::size_t index) const {
  return index < histories_.size() ? histories_[index] : std::string();
}

void History::SetEntries(std::vector<std::string> lines) {
  histories_ = std::move(lines);
  Clear();
}

void History::Show(Buffer& buffer, Width columns, int rows) {
  buffer = Buffer();
  buffer.InsertTextMoveCursor(tmp_[selected_], columns, rows, false);
}

bool History::Older(Buffer& buffer, Width columns, int rows) {
  // Tested before anything is saved, so a refused step leaves both the buffer and the copy
  // untouched.
  if (tmp_.size() == 1 || selected_ == 0) return false;
  tmp_[selected_] = buffer.Text();
  --selected_;
  Show(buffer, columns, rows);
  return true;
}

bool History::Newer(Buffer& buffer, Width columns, int rows) {
  if (selected_ + 1 >= tmp_.size()) return false;
  tmp_[selected_] = buffer.Text();
  ++selected_;
  Show(buffer, columns, rows);
  return true;
}

}  // namespace tarvilo::prompt
