// The renderer draws the prompt: the prefix, the input (wrapped to the
// terminal width by the layout rule of prompt/position.h, over several rows
// when it holds line breaks, scrolled when it is taller than the terminal),
// optionally coloured by a lexer, and the completion menu with its scroll bar
// below the cursor. Each frame is collected in the writer's buffer, with the
// cursor hidden, and leaves the process in one flush.
//
// Control characters in the input are not sent to the terminal: they are
// zero cells wide in the layout and would move the terminal's cursor.
//
// Used from the prompt's run-loop thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "prompt/buffer.h"
#include "prompt/completion.h"
#include "prompt/input.h"
#include "prompt/output.h"

namespace tarvilo::prompt {

struct Prefix {
  std::string Content;
  Color BackgroundColor = Color::DefaultColor;
  Color TextColor = Color::DefaultColor;
};

// A coloured span of the input: bytes FirstByteIndex to LastByteIndex, both
// inclusive.
struct Token {
  Color TextColor = Color::DefaultColor;
  Color BackgroundColor = Color::DefaultColor;
  std::vector<DisplayAttribute> DisplayAttributes;
  ByteNumber FirstByteIndex = 0;
  ByteNumber LastByteIndex = 0;
};

// Colours the input. Tokens come in order, each after the previous one;
// the renderer skips any that do not.
class Lexer {
 public:
  virtual ~Lexer() = default;
  virtual void Init(std::string_view input) = 0;
  // The next token, or nothing when there are no more.
  virtual std::optional<Token> Next() = 0;
};

inline constexpr int DefaultIndentSize = 2;

std::string DefaultPrefixCallback();

// Colours of the prompt; the fields hold the defaults.
struct RenderColors {
  Color prefix_text = Color::Blue;
  Color prefix_background = Color::DefaultColor;
  Color input_text = Color::DefaultColor;
  Color input_background = Color::DefaultColor;
  Color suggestion_text = Color::White;
  Color suggestion_background = Color::Cyan;
  Color selected_suggestion_text = Color::Black;
  Color selected_suggestion_background = Color::Turquoise;
  Color description_text = Color::Black;
  Color description_background = Color::Turquoise;
  Color selected_description_text = Color::White;
  Color selected_description_background = Color::Cyan;
  Color scrollbar_thumb = Color::DarkGray;
  Color scrollbar_background = Color::Cyan;
};

// Where the cursor stands, relative to the first drawn row of a frame drawn
// at `old_columns`, once the terminal has wrapped each of the frame's rows
// (each a line of its own: the prefix and the input rows from `start_line`)
// afresh at `new_columns`. `before_cursor` is the input before the cursor.
Position ReflowedCursor(std::string_view before_cursor, Width prefix_width, Width old_columns,
                        Width new_columns, int start_line);

class Renderer {
 public:
  // Draws through `out` (a writer on standard output when null) and makes
  // it the console writer.
  explicit Renderer(std::unique_ptr<Writer> out = nullptr);
  ~Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  // Sets the window title, when there is one.
  void Setup();
  // Redraws the prompt. Does nothing before the window size is known.
  void Render(Buffer& buffer, CompletionManager& completion, Lexer* lexer);
  // Draws the input once more without the menu and moves below it: the line
  // has been entered.
  void BreakLine(Buffer& buffer, Lexer* lexer);
  // Clears the title and everything below the cursor.
  void Close();

  // The terminal width less the prefix: the width the input may use per row.
  Width UserInputColumns();
  void UpdateWinSize(WinSize size);
  // The window changed its size while `buffer` is drawn: the terminal has
  // wrapped each drawn row afresh at the new width, so the next frame is
  // erased from where the cursor now stands above the old frame's top (a
  // narrower terminal gives the rows of the old frame more rows).
  void Resize(WinSize size, Buffer& buffer);

  // Moves the terminal cursor from one position of the input area to
  // another (prefix included in X) and flushes; records the new position.
  void MoveCursorTo(Position from, Position to);

  // Draws through `out` from now on and makes it the console writer.
  void SetWriter(std::unique_ptr<Writer> out);
  Writer& out() { return *out_; }
  RenderColors& colors() { return colors_; }
  int row() const { return row_; }
  int col() const { return col_; }
  int indent_size() const { return indent_size_; }
  Position previous_cursor() const { return previous_cursor_; }
  void set_previous_cursor(Position p) { previous_cursor_ = p; }

  void set_prefix_callback(std::function<std::string()> cb) { prefix_callback_ = std::move(cb); }
  // Wins over the prefix callback and the prefix colours when set.
  void set_extended_prefix_callback(std::function<Prefix()> cb) {
    extended_prefix_callback_ = std::move(cb);
  }
  void set_break_line_callback(std::function<void(const Document&)> cb) {
    break_line_callback_ = std::move(cb);
  }
  void set_title(std::string title) { title_ = std::move(title); }
  void set_indent_size(int size) { indent_size_ = size; }

 private:
  struct Segment;
  class InputPainter;
  // A byte offset of the input whose display position the drawing notes
  // on its way, so that one walk over the text serves the whole frame.
  struct Mark {
    std::size_t offset = 0;
    Position position;
    bool seen = false;
  };

  const Prefix& CurrentPrefix();
  const Prefix& MultilinePrefix(const Prefix& prefix);
  void ResetColor();
  void RenderPrefix(const Prefix& prefix);
  // `move` of the drawing: relative moves from one position to another.
  Position Move(Position from, Position to);
  void Clear(Position from);
  void PrepareArea(int lines);
  // Draws the input rows from the buffer's start line; returns where the
  // drawing ended, relative to the first drawn row.
  Position DrawInput(Buffer& buffer, Lexer* lexer, bool trailing_row, std::span<Mark> marks = {});
  // Draws the menu below the cursor, its left edge under `word_column` of
  // the input.
  void DrawMenu(CompletionManager& completion, Width prefix_width, Width word_column,
                Position cursor);
  void FlushOrAssert();

  std::unique_ptr<Writer> out_;
  std::function<std::string()> prefix_callback_ = DefaultPrefixCallback;
  std::function<Prefix()> extended_prefix_callback_;
  std::function<void(const Document&)> break_line_callback_;
  std::string title_;
  int row_ = 0;
  int col_ = 0;
  int indent_size_ = DefaultIndentSize;
  Position previous_cursor_;
  RenderColors colors_;

  // Reused between frames so that drawing does not allocate.
  Prefix prefix_;
  Prefix multiline_prefix_;
  std::string multiline_source_;
  std::vector<Suggest> formatted_;
  std::vector<Segment> segments_;
};

}  // namespace tarvilo::prompt
