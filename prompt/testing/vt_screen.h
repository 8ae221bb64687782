// A small VT100 screen for tests: it takes the bytes a program writes to a
// terminal and keeps the cells, the cursor, the title and the colours, so
// that a test can check what a user would see.
//
// It follows xterm where terminals differ: a character written into the last
// column leaves the cursor waiting there and the next character wraps; a wide
// character that would straddle the edge wraps first; cursor moves stop at
// the screen's edges; index at the bottom and reverse index at the top scroll.
// Code points that continue a grapheme cluster join the cell before them.
//
// Not thread-safe; PtyTerminal guards it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarvilo::prompt::testing {

struct Cell {
  std::string text;        // empty: blank
  bool wide_tail = false;  // right half of a wide character
  bool bold = false;
  int fg = 39;  // SGR foreground parameter
  int bg = 49;  // SGR background parameter
};

class VtScreen {
 public:
  VtScreen(int rows, int cols);

  void Feed(std::string_view bytes);
  // Keeps what fits; the cursor is kept inside.
  void Resize(int rows, int cols);

  int rows() const { return rows_; }
  int cols() const { return cols_; }
  // A row's text, trailing blanks dropped.
  std::string Row(int r) const;
  // All rows joined by line feeds, trailing blank rows dropped.
  std::string Text() const;
  const Cell& At(int r, int c) const { return cells_[r][c]; }
  int cursor_row() const { return row_; }
  int cursor_col() const { return col_; }
  bool cursor_visible() const { return visible_; }
  const std::string& title() const { return title_; }
  // Rows that scrolled off the top, oldest first.
  const std::vector<std::string>& scrollback() const { return scrollback_; }
  // No escape sequence or UTF-8 character is half received.
  bool idle() const { return state_ == State::kGround && utf8_.empty(); }

 private:
  enum class State { kGround, kEscape, kCsi, kOsc, kOscEscape };

  void Byte(unsigned char b);
  void Print(const std::string& rune);
  void Csi(char final_byte);
  void Sgr();
  void Index();
  void ReverseIndex();
  void ScrollUp();
  void ScrollDown();
  void Blank(int r, int c);
  void EraseCells(int r, int from, int to);
  std::vector<int> Params(int default_value) const;

  int rows_;
  int cols_;
  std::vector<std::vector<Cell>> cells_;
  int row_ = 0;
  int col_ = 0;
  bool wrap_pending_ = false;
  bool visible_ = true;
  bool bold_ = false;
  int fg_ = 39;
  int bg_ = 49;
  std::string title_;
  std::vector<std::string> scrollback_;

  State state_ = State::kGround;
  std::string sequence_;  // parameters of the sequence being read
  std::string utf8_;      // bytes of a character being read
  // The cell that received the last printed character, for joining marks.
  int last_row_ = -1;
  int last_col_ = -1;
  char32_t last_rune_ = 0;
  int grapheme_state_ = 0;
};

}  // namespace tarvilo::prompt::testing
