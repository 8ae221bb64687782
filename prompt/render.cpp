#include "prompt/render.h"

#include <algorithm>
#include <limits>

#include "prompt/debug/debug.h"

namespace tarvilo::prompt {
namespace {

constexpr DisplayAttribute kResetAttribute[] = {DisplayAttribute::DisplayReset};

}  // namespace

std::string DefaultPrefixCallback() { return "> "; }

// A run of the input drawn in one style: the plain input colours, or a
// lexer's token (or the gap before one).
struct Renderer::Segment {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool plain = true;
  Color text = Color::DefaultColor;
  Color background = Color::DefaultColor;
  std::vector<DisplayAttribute> attributes;
};

// Walks the input cluster by cluster with the layout rule, and writes the
// rows that fall inside the visible window: each row is "\r", its prefix and
// its text, rows separated by line feeds.
class Renderer::InputPainter {
 public:
  InputPainter(Renderer& r, std::string_view text, Width columns, int start_line, int rows,
               const Prefix& first, const Prefix& rest, std::span<Mark> marks)
      : r_(r),
        marks_(marks),
        text_(text),
        layout_(columns),
        start_line_(start_line),
        last_line_(start_line + std::max(rows, 1) - 1),
        first_(first),
        rest_(rest) {
    if (start_line_ == 0) BeginRow(first_);
  }

  void Paint(const Segment& s) {
    if (stopped_) return;
    segment_ = &s;
    ApplyStyle();
    std::size_t pos = s.begin;
    while (pos < s.end) {
      Note(pos);
      const std::size_t limit = NextMark(pos, s.end);
      // Plain text goes a row at a time.
      if (std::size_t run = strings::AsciiRunLength(text_.substr(pos, limit - pos)); run > 0) {
        while (run > 0) {
          bool new_row = false;
          const Width take = layout_.PlaceRun(static_cast<Width>(run), &new_row);
          if (new_row && !NextRow(layout_.row())) return;
          if (row_ >= start_line_) TakeBytes(pos, static_cast<std::size_t>(take));
          column_ = layout_.column();
          pos += static_cast<std::size_t>(take);
          run -= static_cast<std::size_t>(take);
        }
        continue;
      }
      strings::GraphemeIterator it(text_.substr(pos, s.end - pos));
      strings::Cluster c;
      it.Next(&c);
      const Width before = layout_.row();
      layout_.Advance(c);
      for (Width k = before + 1; k <= layout_.row(); ++k) {
        if (!NextRow(k)) return;
      }
      if (!c.control && row_ >= start_line_) {
        TakeBytes(pos, static_cast<std::size_t>(c.size));
        column_ = layout_.column();
      }
      pos += static_cast<std::size_t>(c.size);
    }
    FlushRun();
    if (!s.plain) {
      r_.out_->SetDisplayAttributes(r_.colors_.input_text, r_.colors_.input_background,
                                    kResetAttribute);
    }
  }

  // Ends the drawing; with `trailing_row`, a row filled exactly to the edge
  // is followed by the empty row where the cursor then stands. Returns where
  // the drawing ended, relative to the first drawn row.
  Position Finish(bool trailing_row) {
    FlushRun();
    if (!stopped_) Note(text_.size());
    if (stopped_) return end_;
    if (layout_.filled() && trailing_row) {
      if (!NextRow(row_ + 1)) return end_;
      return Position{0, row_ - start_line_};
    }
    // A row filled exactly leaves the terminal waiting at its edge.
    return Position{layout_.column(), std::max<Width>(row_ - start_line_, 0)};
  }

 private:
  // Starts display row k; false when it lies below the visible window.
  bool NextRow(Width k) {
    FlushRun();
    if (k > last_line_) {
      end_ = Position{row_ == last_line_ ? column_ : 0, last_line_ - start_line_};
      stopped_ = true;
      return false;
    }
    if (k >= start_line_) {
      if (k > start_line_) r_.out_->WriteRaw("\n");
      row_ = k;
      BeginRow(k == 0 ? first_ : rest_);
      ApplyStyle();
    }
    row_ = k;
    column_ = 0;
    return true;
  }

  void BeginRow(const Prefix& prefix) { r_.RenderPrefix(prefix); }

  void ApplyStyle() {
    if (segment_ == nullptr) return;
    if (segment_->plain) {
      r_.out_->SetColor(r_.colors_.input_text, r_.colors_.input_background, false);
    } else {
      r_.out_->SetDisplayAttributes(segment_->text, segment_->background, segment_->attributes);
    }
  }

  // Records the layout position of every mark at byte `pos`.
  void Note(std::size_t pos) {
    for (Mark& m : marks_) {
      if (!m.seen && m.offset == pos) {
        m.position = layout_.position();
        m.seen = true;
      }
    }
  }

  // The next mark after `pos`, or `end`: plain runs stop there so that the
  // mark is noted exactly.
  std::size_t NextMark(std::size_t pos, std::size_t end) const {
    for (const Mark& m : marks_) {
      if (!m.seen && m.offset > pos && m.offset < end) end = m.offset;
    }
    return end;
  }

  // Adds bytes to the run of text waiting to be written.
  void TakeBytes(std::size_t begin, std::size_t size) {
    if (run_end_ != begin) {
      FlushRun();
      run_begin_ = begin;
    }
    run_end_ = begin + size;
  }

  void FlushRun() {
    if (run_end_ > run_begin_) r_.out_->Write(text_.substr(run_begin_, run_end_ - run_begin_));
    run_begin_ = run_end_ = 0;
  }

  Renderer& r_;
  std::span<Mark> marks_;
  std::string_view text_;
  LayoutCursor layout_;
  Width start_line_;
  Width last_line_;
  const Prefix& first_;
  const Prefix& rest_;
  const Segment* segment_ = nullptr;
  Width row_ = 0;     // display row being drawn
  Width column_ = 0;  // cells drawn on it
  bool stopped_ = false;
  Position end_;
  std::size_t run_begin_ = 0;
  std::size_t run_end_ = 0;
};

Renderer::Renderer(std::unique_ptr<Writer> out) : out_(std::move(out)) {
  if (!out_) out_ = NewStdoutWriter();
  RegisterWriter(out_.get());
}

Renderer::~Renderer() { UnregisterWriter(out_.get()); }

void Renderer::SetWriter(std::unique_ptr<Writer> out) {
  UnregisterWriter(out_.get());
  out_ = std::move(out);
  RegisterWriter(out_.get());
}

void Renderer::Setup() {
  if (title_.empty()) return;
  out_->SetTitle(title_);
  FlushOrAssert();
}

const Prefix& Renderer::CurrentPrefix() {
  if (extended_prefix_callback_) {
    prefix_ = extended_prefix_callback_();
  } else {
    prefix_.Content = prefix_callback_();
    prefix_.TextColor = colors_.prefix_text;
    prefix_.BackgroundColor = colors_.prefix_background;
  }
  return prefix_;
}

const Prefix& Renderer::MultilinePrefix(const Prefix& prefix) {
  if (prefix.Content != multiline_source_ || multiline_prefix_.Content.empty()) {
    multiline_source_ = prefix.Content;
    // Trailing spaces stay spaces; everything before them becomes dots of the
    // same width, so continuation rows line up under the first.
    const ByteNumber last = strings::LastIndexNotByte(prefix.Content, ' ');
    const std::size_t body = static_cast<std::size_t>(last + 1);
    const Width dots = strings::GetWidth(std::string_view(prefix.Content).substr(0, body));
    multiline_prefix_.Content.assign(static_cast<std::size_t>(dots), '.');
    multiline_prefix_.Content.append(prefix.Content.size() - body, ' ');
  }
  multiline_prefix_.TextColor = prefix.TextColor;
  multiline_prefix_.BackgroundColor = prefix.BackgroundColor;
  return multiline_prefix_;
}

void Renderer::ResetColor() { out_->SetColor(Color::DefaultColor, Color::DefaultColor, false); }

void Renderer::RenderPrefix(const Prefix& prefix) {
  out_->SetColor(prefix.TextColor, prefix.BackgroundColor, false);
  out_->WriteRaw("\r");
  out_->WriteString(prefix.Content);
  ResetColor();
}

Position Renderer::Move(Position from, Position to) {
  // After a row filled to the edge the terminal's cursor waits on the last
  // column, so moves are counted from there.
  if (col_ > 0) from.X = std::min<Width>(from.X, col_ - 1);
  out_->CursorUp(static_cast<int>(from.Y - to.Y));
  out_->CursorBackward(static_cast<int>(from.X - to.X));
  return to;
}

void Renderer::Clear(Position from) {
  Move(from, Position{0, 0});
  // Erasing down from the top-left corner counts as clearing the whole
  // screen for some terminals (tmux), which then keep a copy of it in the
  // scrollback: a prompt on the top row would leave one at every key. The
  // same erase begins one cell to the right, and the line's first cell goes
  // with the line.
  out_->EraseLine();
  out_->CursorForward(1);
  out_->EraseDown();
  out_->WriteRaw("\r");
}

void Renderer::PrepareArea(int lines) {
  for (int i = 0; i < lines; ++i) out_->ScrollDown();
  for (int i = 0; i < lines; ++i) out_->ScrollUp();
}

Width Renderer::UserInputColumns() {
  if (col_ == 0) return 0;
  return std::max<Width>(col_ - strings::GetWidth(CurrentPrefix().Content), 1);
}

void Renderer::UpdateWinSize(WinSize size) {
  row_ = size.Row;
  col_ = size.Col;
}

Position ReflowedCursor(std::string_view before_cursor, Width prefix_width, Width old_columns,
                        Width new_columns, int start_line) {
  const Width old_input = std::max<Width>(old_columns - prefix_width, 1);
  new_columns = std::max<Width>(new_columns, 1);
  // Rows the terminal gives a drawn row of `cells` cells at the new width.
  auto rows = [&](Width cells) {
    return std::max<Width>((cells + new_columns - 1) / new_columns, 1);
  };
  LayoutCursor layout(old_input);
  strings::GraphemeIterator it(before_cursor);
  Width y = 0;
  for (strings::Cluster c; it.Next(&c);) {
    const Width row = layout.row();
    const Width cells = layout.column();
    if (layout.Advance(c)) {
      // Drawn rows before `start_line` are not on the screen.
      for (Width r = row; r < layout.row(); ++r) {
        if (r >= start_line) y += rows(prefix_width + (r == row ? cells : 0));
      }
    }
  }
  const Width x = prefix_width + layout.position().X;
  if (layout.filled()) {
    // The cursor stands at the start of the row after a filled one.
    y += layout.row() >= start_line ? rows(prefix_width + layout.column()) : 0;
    return Position{prefix_width % new_columns, y + prefix_width / new_columns};
  }
  return Position{x % new_columns, y + x / new_columns};
}

void Renderer::Resize(WinSize size, Buffer& buffer) {
  if (col_ > 0 && size.Col > 0 && size.Col != col_) {
    previous_cursor_ = ReflowedCursor(buffer.Document().TextBeforeCursor(),
                                      strings::GetWidth(CurrentPrefix().Content), col_, size.Col,
                                      buffer.StartLine());
  }
  UpdateWinSize(size);
}

Position Renderer::DrawInput(Buffer& buffer, Lexer* lexer, bool trailing_row,
                             std::span<Mark> marks) {
  const Prefix& prefix = CurrentPrefix();
  const Prefix& rest = MultilinePrefix(prefix);
  const Width columns =
      col_ == 0 ? 0 : std::max<Width>(col_ - strings::GetWidth(prefix.Content), 1);
  const std::string& text = buffer.Text();

  segments_.clear();
  if (lexer == nullptr) {
    segments_.push_back(
        Segment{0, text.size(), true, Color::DefaultColor, Color::DefaultColor, {}});
  } else {
    lexer->Init(text);
    std::size_t next = 0;  // first byte not yet covered
    while (auto token = lexer->Next()) {
      if (token->FirstByteIndex < static_cast<ByteNumber>(next) ||
          token->LastByteIndex < token->FirstByteIndex ||
          token->LastByteIndex >= static_cast<ByteNumber>(text.size())) {
        continue;  // out of order or outside the text
      }
      const auto first = static_cast<std::size_t>(token->FirstByteIndex);
      const auto last = static_cast<std::size_t>(token->LastByteIndex);
      if (first > next) {
        segments_.push_back(Segment{next, first, false, colors_.input_text,
                                    colors_.input_background, token->DisplayAttributes});
      }
      segments_.push_back(Segment{first, last + 1, false, token->TextColor, token->BackgroundColor,
                                  std::move(token->DisplayAttributes)});
      next = last + 1;
    }
    if (next < text.size()) {
      segments_.push_back(
          Segment{next, text.size(), false, colors_.input_text, colors_.input_background, {}});
    }
  }

  // Before the terminal's height is known every row is drawn.
  const int rows = row_ > 0 ? row_ : std::numeric_limits<int>::max() / 2;
  InputPainter painter(*this, text, columns, buffer.StartLine(), rows, prefix, rest, marks);
  for (const Segment& s : segments_) painter.Paint(s);
  return painter.Finish(trailing_row);
}

void Renderer::Render(Buffer& buffer, CompletionManager& completion, Lexer* lexer) {
  if (col_ == 0) return;
  Clear(previous_cursor_);
  out_->HideCursor();

  // The menu stands under the start of the word being completed: when the
  // selected suggestion is already in the input, under its first character.
  const std::string_view before = buffer.Document().TextBeforeCursor();
  std::size_t word_start = before.size();
  if (const Suggest* selected = completion.SelectedSuggestion()) {
    const ByteNumber start =
        strings::RuneOffsetFromEnd(before, strings::RuneCountInString(selected->Text));
    if (start >= 0) word_start = static_cast<std::size_t>(start);
  }
  Mark marks[2] = {{before.size(), {}, false}, {word_start, {}, false}};
  const Position end = DrawInput(buffer, lexer, true, marks);
  ResetColor();

  const Width prefix_width = strings::GetWidth(prefix_.Content);
  const Width columns = std::max<Width>(col_ - prefix_width, 1);
  // A mark inside a cluster, or below the drawn rows, is measured apart.
  Position q = marks[0].seen ? marks[0].position : buffer.DisplayCursorPosition(columns);
  const Width word_column = marks[1].seen
                                ? marks[1].position.X
                                : PositionAtEndOfString(before.substr(0, word_start), columns).X;
  q.Y -= buffer.StartLine();
  const Position at =
      Move(Position{prefix_width + end.X, end.Y}, Position{prefix_width + q.X, q.Y});
  DrawMenu(completion, prefix_width, word_column, at);
  previous_cursor_ = at;
  out_->ShowCursor();
  FlushOrAssert();
}

void Renderer::DrawMenu(CompletionManager& completion, Width prefix_width, Width word_column,
                        Position cursor) {
  const std::vector<Suggest>& suggestions = completion.GetSuggestions();
  if (suggestions.empty()) return;
  const Width width = FormatSuggestions(suggestions, col_ - prefix_width - 1, &formatted_);
  if (formatted_.empty()) return;
  const int count = static_cast<int>(formatted_.size());
  const int height = std::min(static_cast<int>(completion.max()), count);
  if (height <= 0) return;
  const int first = std::clamp(completion.vertical_scroll(), 0, count - height);

  PrepareArea(height);

  Width x = prefix_width + word_column;
  // Keep the scroll-bar cell on the screen.
  if (x + width + 1 >= col_) x = col_ - width - 1;

  const int selected = completion.selected() - first;
  const int total = static_cast<int>(suggestions.size());
  const int thumb_height = static_cast<int>(
      std::clamp(static_cast<double>(height) * height / total, 1.0, static_cast<double>(height)));
  const int thumb_top = static_cast<int>(static_cast<double>(first) / total * height);

  for (int i = 0; i < height; ++i) {
    out_->CursorDown(1);
    out_->WriteRaw("\r");
    out_->CursorForward(static_cast<int>(x));
    const Suggest& row = formatted_[static_cast<std::size_t>(first + i)];
    const bool is_selected = i == selected;
    if (is_selected) {
      out_->SetColor(colors_.selected_suggestion_text, colors_.selected_suggestion_background,
                     true);
    } else {
      out_->SetColor(colors_.suggestion_text, colors_.suggestion_background, false);
    }
    out_->WriteString(row.Text);
    if (is_selected) {
      out_->SetColor(colors_.selected_description_text, colors_.selected_description_background,
                     false);
    } else {
      out_->SetColor(colors_.description_text, colors_.description_background, false);
    }
    out_->WriteString(row.Description);
    const bool thumb = i >= thumb_top && i < thumb_top + thumb_height;
    out_->SetColor(Color::DefaultColor,
                   thumb ? colors_.scrollbar_thumb : colors_.scrollbar_background, false);
    out_->WriteRaw(" ");
    ResetColor();
  }
  // Back to the input's row and to the cursor's column, counted from the
  // left edge: the last menu cell may have left the terminal waiting on the
  // edge.
  out_->CursorUp(height);
  out_->WriteRaw("\r");
  out_->CursorForward(static_cast<int>(cursor.X));
  ResetColor();
}

void Renderer::BreakLine(Buffer& buffer, Lexer* lexer) {
  Clear(previous_cursor_);
  DrawInput(buffer, lexer, false);
  out_->WriteRaw("\n");
  ResetColor();
  FlushOrAssert();
  if (break_line_callback_) break_line_callback_(buffer.Document());
  previous_cursor_ = Position{0, 0};
}

void Renderer::MoveCursorTo(Position from, Position to) {
  previous_cursor_ = Move(from, to);
  FlushOrAssert();
}

void Renderer::Close() {
  out_->ClearTitle();
  out_->EraseDown();
  FlushOrAssert();
}

void Renderer::FlushOrAssert() { debug::AssertNoError(out_->Flush()); }

}  // namespace tarvilo::prompt
