/*
 * Turns a program's terminal output, byte by byte, into a grid of cells that tests can read. Feed
 * drives a state machine that gathers UTF-8 characters and escape sequences; finished characters
 * go to Print, finished control sequences to Csi. The parsing state outlives a Feed call, so a
 * chunk may end in the middle of either. Print defers the wrap at the right edge and remembers the
 * last cell it filled, while Index, ReverseIndex, Csi and Resize forget that cell so that later
 * marks cannot join a stale position.
 */
#include "prompt/testing/vt_screen.h"

#include <utf8proc.h>

#include <algorithm>

#include "prompt/strings/strings.h"

namespace tarvilo::prompt::testing {

VtScreen::VtScreen(int rows, int cols)
    : rows_(rows), cols_(cols), cells_(rows, std::vector<Cell>(cols)) {}

void VtScreen::Resize(int rows, int cols) {
  // Rows are cut or added at the bottom and columns at the right. Rows cut here do not go to the
  // scrollback.
  cells_.resize(rows, std::vector<Cell>(cols));
  for (auto& r : cells_) r.resize(cols);
  rows_ = rows;
  cols_ = cols;
  row_ = std::min(row_, rows_ - 1);
  col_ = std::min(col_, cols_ - 1);
  wrap_pending_ = false;
  last_row_ = last_col_ = -1;
}

std::string VtScreen::Row(int r) const {
  std::string out;
  for (const Cell& c : cells_[r]) {
    // The head cell's text stands for both columns, so an offset in the returned string is not
    // always a column number.
    if (c.wide_tail) continue;
    out += c.text.empty() ? " " : c.text;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string VtScreen::Text() const {
  std::vector<std::string> lines;
  for (int r = 0; r < rows_; ++r) lines.push_back(Row(r));
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

void VtScreen::Feed(std::string_view bytes) {
  for (char c : bytes) Byte(static_cast<unsigned char>(c));
}

void VtScreen::Byte(unsigned char b) {
  switch (state_) {
    case State::kEscape:
      state_ = State::kGround;
      if (b == '[') {
        state_ = State::kCsi;
        sequence_.clear();
      } else if (b == ']') {
        state_ = State::kOsc;
        sequence_.clear();
      } else if (b == 'D') {
        Index();
      } else if (b == 'M') {
        ReverseIndex();
      }
      return;
    case State::kCsi:
      // Bytes 0x40 to 0x7e end the sequence and the others are collected: for ESC [ 2 ; 5 H,
      // sequence_ holds "2;5" when Csi gets 'H'.
      if (b >= 0x40 && b <= 0x7e) {
        state_ = State::kGround;
        Csi(static_cast<char>(b));
      } else {
        sequence_.push_back(static_cast<char>(b));
      }
      return;
    case State::kOsc:
      if (b == 0x07) {
        state_ = State::kGround;
      } else if (b == 0x1b) {
        state_ = State::kOscEscape;
        return;
      } else {
        sequence_.push_back(static_cast<char>(b));
        return;
      }
      break;
    case State::kOscEscape:
      // The byte after the escape, normally a backslash, is swallowed and ends the sequence.
      state_ = State::kGround;
      break;
    case State::kGround:
      if (!utf8_.empty() && (b & 0xC0) == 0x80) {
        utf8_.push_back(static_cast<char>(b));
        std::size_t size = 0;
        // Decoding is retried after each continuation byte, so C3 A9 prints at its second byte.
        // Four bytes that still do not decode become one replacement character.
        char32_t r = strings::DecodeRune(utf8_, &size);
        if (r != strings::kRuneError && size == utf8_.size()) {
          std::string rune;
          rune.swap(utf8_);
          Print(rune);
        } else if (utf8_.size() >= 4) {
          utf8_.clear();
          Print("\xEF\xBF\xBD");
        }
        return;
      }
      // A byte that cannot continue the character drops what was collected, without printing it,
      // and is then handled in its own right.
      utf8_.clear();
      if (b == 0x1b) {
        state_ = State::kEscape;
      } else if (b == '\r') {
        col_ = 0;
        wrap_pending_ = false;
      } else if (b == '\n') {
        Index();
      } else if (b == '\b') {
        col_ = std::max(col_ - 1, 0);
        wrap_pending_ = false;
      } else if (b < 0x20 || b == 0x7f) {
        // Other controls change nothing on this screen.
      } else if (b < 0x80) {
        Print(std::string(1, static_cast<char>(b)));
      } else {
        utf8_.push_back(static_cast<char>(b));
      }
      return;
  }
  // An OSC sequence ended.
  if (sequence_.rfind("2;", 0) == 0 || sequence_.rfind("0;", 0) == 0) {
    title_ = sequence_.substr(2);
  }
}

// Clears a cell together with the other half of a wide character, so no half is left behind. The
// neighbours are checked first, because resetting the cell loses its wide_tail flag.
void VtScreen::Blank(int r, int c) {
  Cell& cell = cells_[r][c];
  if (cell.wide_tail && c > 0) cells_[r][c - 1] = Cell{};
  if (!cell.wide_tail && c + 1 < cols_ && cells_[r][c + 1].wide_tail) cells_[r][c + 1] = Cell{};
  cell = Cell{};
}

void VtScreen::Print(const std::string& rune) {
  std::size_t size = 0;
  const char32_t r = strings::DecodeRune(rune, &size);
  // A code point that continues the last cluster joins its cell and may
  // widen it (a second regional indicator, an emoji presentation selector).
  if (last_row_ >= 0 && last_rune_ != 0 &&
      !utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(last_rune_),
                                        static_cast<utf8proc_int32_t>(r), &grapheme_state_)) {
    Cell& cell = cells_[last_row_][last_col_];
    const auto before = strings::ClusterWidth(cell.text);
    cell.text += rune;
    const auto after = strings::ClusterWidth(cell.text);
    // The cluster grew from one column to two, so it claims the next cell and moves the cursor
    // past it. With 80 columns, a cluster at 78 has the cursor at 79; it cannot advance, so the
    // wrap becomes pending instead.
    if (before == 1 && after == 2 && last_col_ + 1 < cols_) {
      cells_[last_row_][last_col_ + 1] = Cell{"", true, bold_, fg_, bg_};
      if (row_ == last_row_ && !wrap_pending_) {
        if (col_ + 1 >= cols_) {
          wrap_pending_ = true;
        } else {
          ++col_;
        }
      }
    }
    last_rune_ = r;
    return;
  }
  // A new cluster starts, so the break state gathered for the previous one must not carry over.
  grapheme_state_ = 0;
  const int width = static_cast<int>(strings::ClusterWidth(rune));
  if (width == 0) {
    last_rune_ = r;
    return;
  }
  // The wrap put off by the previous character happens now; Index scrolls if this is the bottom
  // row.
  if (wrap_pending_) {
    col_ = 0;
    Index();
  }
  if (col_ + width > cols_) {
    // A wide character never straddles the edge: it goes to the next line.
    Blank(row_, col_);
    col_ = 0;
    Index();
  }
  Blank(row_, col_);
  cells_[row_][col_] = Cell{rune, false, bold_, fg_, bg_};
  if (width == 2) {
    // The cell may be the head of another wide character, whose tail must go too.
    Blank(row_, col_ + 1);
    cells_[row_][col_ + 1] = Cell{"", true, bold_, fg_, bg_};
  }
  last_row_ = row_;
  last_col_ = col_;
  last_rune_ = r;
  col_ += width;
  // With 80 columns, a character at 79 would put the cursor at 80; it stays at 79 with the wrap
  // pending.
  if (col_ >= cols_) {
    col_ = cols_ - 1;
    wrap_pending_ = true;
  }
}

// Yields at least one value, so callers may read element 0: "" gives the default alone, and "5;"
// gives 5 and the default.
std::vector<int> VtScreen::Params(int default_value) const {
  std::vector<int> out;
  std::string digits;
  std::string_view s = sequence_;
  if (!s.empty() && s[0] == '?') s.remove_prefix(1);
  auto push = [&] { out.push_back(digits.empty() ? default_value : std::stoi(digits)); };
  for (char c : s) {
    if (c == ';') {
      push();
      digits.clear();
    } else if (c >= '0' && c <= '9') {
      digits.push_back(c);
    }
  }
  push();
  return out;
}

void VtScreen::Csi(char final_byte) {
  const bool private_mode = !sequence_.empty() && sequence_[0] == '?';
  // Colour and mode changes keep a pending wrap; any other sequence cancels it.
  wrap_pending_ = wrap_pending_ && (final_byte == 'm' || final_byte == 'h' || final_byte == 'l');
  switch (final_byte) {
    case 'A':
      row_ = std::max(row_ - std::max(Params(1)[0], 1), 0);
      break;
    case 'B':
      row_ = std::min(row_ + std::max(Params(1)[0], 1), rows_ - 1);
      break;
    case 'C':
      col_ = std::min(col_ + std::max(Params(1)[0], 1), cols_ - 1);
      break;
    case 'D':
      col_ = std::max(col_ - std::max(Params(1)[0], 1), 0);
      break;
    case 'H':
    case 'f': {
      std::vector<int> p = Params(1);
      // A missing column becomes 1: "5" gives 5 and 1, which is row 4, column 0 counted from zero.
      p.resize(2, 1);
      row_ = std::clamp(std::max(p[0], 1) - 1, 0, rows_ - 1);
      col_ = std::clamp(std::max(p[1], 1) - 1, 0, cols_ - 1);
      break;
    }
    case 'J': {
      const int mode = Params(0)[0];
      if (mode == 0) {
        EraseCells(row_, col_, cols_);
        for (int r = row_ + 1; r < rows_; ++r) EraseCells(r, 0, cols_);
      } else if (mode == 1) {
        for (int r = 0; r < row_; ++r) EraseCells(r, 0, cols_);
        EraseCells(row_, 0, col_ + 1);
      } else {
        for (int r = 0; r < rows_; ++r) EraseCells(r, 0, cols_);
      }
      break;
    }
    case 'K': {
      const int mode = Params(0)[0];
      if (mode == 0) EraseCells(row_, col_, cols_);
      if (mode == 1) EraseCells(row_, 0, col_ + 1);
      if (mode == 2) EraseCells(row_, 0, cols_);
      break;
    }
    case 'm':
      Sgr();
      break;
    case 'h':
    case 'l':
      if (private_mode && Params(0)[0] == 25) visible_ = final_byte == 'h';
      break;
    default:
      break;
  }
  last_row_ = last_col_ = -1;
}

void VtScreen::Sgr() {
  // An empty parameter list counts as 0 and resets everything; "1;31" sets bold, then the
  // foreground.
  for (int p : Params(0)) {
    if (p == 0) {
      bold_ = false;
      fg_ = 39;
      bg_ = 49;
    } else if (p == 1) {
      bold_ = true;
    } else if (p == 22) {
      bold_ = false;
    } else if ((p >= 30 && p <= 37) || (p >= 90 && p <= 97) || p == 39) {
      fg_ = p;
    } else if ((p >= 40 && p <= 47) || (p >= 100 && p <= 107) || p == 49) {
      bg_ = p;
    }
  }
}

// Erased cells get default colours, not the current ones. A wide character cut by the range's edge
// loses its outside half too.
void VtScreen::EraseCells(int r, int from, int to) {
  for (int c = std::max(from, 0); c < std::min(to, cols_); ++c) Blank(r, c);
}

void VtScreen::Index() {
  wrap_pending_ = false;
  if (row_ == rows_ - 1) {
    ScrollUp();
  } else {
    ++row_;
  }
  // After a scroll the remembered row would hold different text.
  last_row_ = last_col_ = -1;
}

void VtScreen::ReverseIndex() {
  wrap_pending_ = false;
  if (row_ == 0) {
    ScrollDown();
  } else {
    --row_;
  }
  last_row_ = last_col_ = -1;
}

void VtScreen::ScrollUp() {
  // The text must be saved before the row is erased; its colours are not kept.
  scrollback_.push_back(Row(0));
  cells_.erase(cells_.begin());
  cells_.emplace_back(cols_);
}

void VtScreen::ScrollDown() {
  // The bottom row is discarded, not saved, which keeps the row count unchanged.
  cells_.pop_back();
  cells_.insert(cells_.begin(), std::vector<Cell>(cols_));
}

}  // namespace tarvilo::prompt::testing
