#include "internal/cli/input.h"

#include <string.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/error.h"

namespace vellicor::cli {

void Wipe(std::string& s) {
  if (!s.empty()) explicit_bzero(s.data(), s.size());
  s.clear();
}

LineReader::~LineReader() { Wipe(pending_); }

void LineReader::Take(size_t n, size_t skip, std::string* line) {
  line->assign(pending_, 0, n);
  if (!line->empty() && line->back() == '\r') line->pop_back();
  explicit_bzero(pending_.data(), n + skip);
  pending_.erase(0, n + skip);
  scanned_ = 0;
}

LineReader::Status LineReader::TooLong() {
  too_long_ = true;
  ended_ = true;
  Wipe(pending_);
  return Status::kTooLong;
}

LineReader::Status LineReader::Next(std::string* line) {
  line->clear();
  // Remembered: a line too long for a question still stops the commands.
  if (too_long_) return Status::kTooLong;
  char chunk[16 * 1024];
  // Not remembered: on a terminal, Ctrl-D ends one answer, not the input.
  bool eof = false;
  while (true) {
    if (const size_t nl = pending_.find('\n', scanned_); nl != std::string::npos) {
      // A carriage return before the line feed is not part of the line.
      const size_t len = nl > 0 && pending_[nl - 1] == '\r' ? nl - 1 : nl;
      if (len > kMaxInputLine) return TooLong();
      Take(nl, 1, line);
      return Status::kLine;
    }
    scanned_ = pending_.size();
    // A line that can no longer fit is refused before the rest of it is read.
    if (pending_.size() > kMaxInputLine + 1) return TooLong();
    if (ended_) return Status::kEnd;
    if (eof) break;
    const ssize_t n = read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error_ = base::PosixError("read", errno).message();
      ended_ = true;
      explicit_bzero(chunk, sizeof chunk);
      return Status::kError;
    }
    if (n == 0) {
      eof = true;
      continue;
    }
    pending_.append(chunk, static_cast<size_t>(n));
    explicit_bzero(chunk, static_cast<size_t>(n));
  }
  if (pending_.empty()) return Status::kEnd;
  size_t len = pending_.size();
  if (pending_.back() == '\r') --len;
  if (len > kMaxInputLine) return TooLong();
  Take(pending_.size(), 0, line);
  return Status::kLast;
}

}  // namespace vellicor::cli
