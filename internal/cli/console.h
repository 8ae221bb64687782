// Everything the client prints outside the line editor: one-line messages
// (error, warning, hint, success), panels with a title above a rounded box,
// borderless tables coloured per cell, and label-value panels, all in the
// palette's colours and rendered for the output's colour profile.
//
// Text that came from elsewhere (the daemon's job names and error bodies,
// the user's own words echoed back) may hold control characters; every
// routine here that takes plain text cleans it (controls become "?"), so
// that no escape sequence reaches the terminal through it. Pre-rendered
// text (a panel body, a line assembled with Paint) is written as it is, and
// is built only from the cleaning routines.
//
// The console also keeps the client-wide error flag: every error line sets
// it, also while a quiet probe keeps the line from being printed. In
// non-interactive mode it decides the exit status.
//
// Not thread-safe: the client prints from its one command thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/cli/palette.h"
#include "internal/termstyle/output.h"
#include "internal/termstyle/table.h"

namespace vellicor::cli {

// Labels of key-value panels stand in a field this many cells wide.
inline constexpr int kLabelWidth = 16;

// One row of a key-value panel; the value is drawn in `color` when given,
// else in the bright text colour.
struct KeyValue {
  std::string label;
  std::string value;
  std::optional<termstyle::Color> color;
};

// A borderless table whose cells are cleaned as they are added.
class CellTable {
 public:
  CellTable(termstyle::Table::StyleFunc style, termstyle::Profile profile)
      : style_(std::move(style)), profile_(profile) {}
  CellTable& Headers(const std::vector<std::string>& cells);
  CellTable& Row(const std::vector<std::string>& cells);
  size_t rows() const { return rows_.size(); }
  // Makes the table at most `width` cells wide as rendered, when it is
  // wider and `width` is above 0, by cutting the cells of the free-text
  // columns `free` (names, descriptions), each cut cell ending in "…": the
  // widest of them is cut first, down to the next widest, and so on. A
  // column that would keep fewer than `min_cells` is emptied instead, since
  // a letter or two and "…" tell nothing. The other columns stay whole:
  // when they alone are too wide, the table stays wider than `width`.
  CellTable& Fit(int width, const std::vector<int>& free, int min_cells = 4);
  std::string Render() const;

 private:
  termstyle::Table::StyleFunc style_;
  termstyle::Profile profile_;
  std::vector<std::string> headers_;
  std::vector<std::vector<std::string>> rows_;
};

class Console {
 public:
  Console(termstyle::Output output, const Palette& palette)
      : output_(std::move(output)), palette_(palette) {}

  termstyle::Profile profile() const { return output_.profile(); }
  bool is_terminal() const { return output_.is_terminal(); }
  // The widest body a panel can have on the terminal without wrapping (its
  // border and padding take four cells); 0 when the output is no terminal,
  // where nothing wraps lines and a script reads them whole.
  int PanelWidth() const;
  const Palette& palette() const { return palette_; }

  // Writes text as it is.
  void Write(std::string_view text) { output_.Write(text); }
  // Writes text and a line feed.
  void Line(std::string_view text);

  // Cleaned text in a style, or in a foreground colour; for assembling lines.
  std::string Paint(const termstyle::Style& style, std::string_view text) const;
  std::string Paint(termstyle::Color fg, std::string_view text) const;
  // Cleaned text without a style.
  static std::string Plain(std::string_view text);

  // An error line; sets the error flag even while quiet, and then keeps
  // the message for TakeQuietError.
  void PrintErr(std::string_view message);
  // The last error line kept back while quiet, once; empty when none.
  std::string TakeQuietError() { return std::exchange(quiet_error_, ""); }
  // A warning line in the accent colour; no error flag.
  void PrintWarn(std::string_view message);
  // A hint line in the muted colour.
  void PrintDim(std::string_view message);
  // A confirmation line in the success colour.
  void PrintSuccess(std::string_view message);

  // The title (cleaned) above the body in a rounded box.
  std::string Panel(std::string_view title, std::string_view body) const;
  // A panel whose body holds one line per row.
  std::string KVPanel(std::string_view title, const std::vector<KeyValue>& rows) const;
  // A borderless table coloured by `style`.
  CellTable NewTable(termstyle::Table::StyleFunc style) const {
    return CellTable(std::move(style), profile());
  }
  // Header cells: bold, info colour, one space of right padding.
  termstyle::Style HeaderCellStyle() const;
  // Data cells: the colour, one space of right padding.
  termstyle::Style PlainCellStyle(termstyle::Color c) const;

  bool had_error() const { return had_error_; }
  void clear_error() { had_error_ = false; }
  bool quiet() const { return quiet_; }
  void set_quiet(bool quiet) { quiet_ = quiet; }

 private:
  termstyle::Output output_;
  const Palette& palette_;
  bool had_error_ = false;
  bool quiet_ = false;
  std::string quiet_error_;
};

// Keeps error lines from being printed for its lifetime (a quiet probe);
// they still set the error flag.
class QuietScope {
 public:
  explicit QuietScope(Console& c) : console_(c), was_(c.quiet()) { c.set_quiet(true); }
  ~QuietScope() { console_.set_quiet(was_); }
  QuietScope(const QuietScope&) = delete;
  QuietScope& operator=(const QuietScope&) = delete;

 private:
  Console& console_;
  bool was_;
};

}  // namespace vellicor::cli
