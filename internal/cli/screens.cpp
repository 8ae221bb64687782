#include "internal/cli/screens.h"

#include <fmt/format.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <thread>

#include "internal/cli/text.h"
#include "internal/termstyle/style.h"
#include "prompt/key.h"
#include "prompt/strings/strings.h"

namespace vellicor::cli {

namespace prompt = tarvilo::prompt;
using prompt::Key;
using termstyle::Style;

namespace {

constexpr int kDefaultMenuRows = 10;
constexpr std::string_view kEditHintCut = "Enter to view/edit full value";
constexpr std::string_view kEditHint = "Enter to edit";

// One key press: the decoded key, and the typed character when the input
// was no key of the table.
struct KeyPress {
  Key key = Key::NotDefined;
  std::string text;
  // No key: the terminal changed its size, and the screen draws afresh.
  bool resized = false;
};

KeyPress Decode(std::string_view chunk) {
  KeyPress k{prompt::GetKey(chunk), ""};
  if (k.key != Key::NotDefined || chunk.empty()) return k;
  // Several keys in one read (a paste) count as their first character only.
  size_t size = 0;
  const char32_t r = prompt::strings::DecodeRune(chunk, &size);
  if (r != prompt::strings::kRuneError && !prompt::strings::IsControl(r)) {
    k.text = std::string(chunk.substr(0, size));
  }
  return k;
}

// Drops the last UTF-8 character of a text.
void PopRune(std::string& s) {
  while (!s.empty() && (static_cast<unsigned char>(s.back()) & 0xC0) == 0x80) s.pop_back();
  if (!s.empty()) s.pop_back();
}

std::vector<std::string> SplitRunes(std::string_view s) {
  std::vector<std::string> out;
  while (!s.empty()) {
    size_t size = 0;
    prompt::strings::DecodeRune(s, &size);
    out.emplace_back(s.substr(0, size));
    s.remove_prefix(size);
  }
  return out;
}

int Runes(std::string_view s) { return static_cast<int>(prompt::strings::RuneCountInString(s)); }

bool IsEnter(Key k) { return k == Key::Enter || k == Key::ControlM || k == Key::ControlJ; }
bool IsCancel(Key k) { return k == Key::Escape || k == Key::ControlC; }

}  // namespace

// The reader opened raw for the screen's lifetime, the key loop, and the
// rows of the last drawing.
class ScreenTerminal::Hold {
 public:
  Hold(ScreenTerminal& t, bool report) : out_(t.out_) {
    reader_ = t.readers_ ? t.readers_() : prompt::NewStdinReader();
    if (const std::error_code ec = reader_->Open(); ec) {
      (void)reader_->Close();
      if (report) out_.PrintErr("Cannot open interactive input: " + ec.message());
      return;
    }
    open_ = true;
    size_ = reader_->GetWinSize();
  }
  ~Hold() { Suspend(); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

  bool ok() const { return open_; }

  // Gives the terminal back (for a nested screen) and takes it again.
  void Suspend() {
    if (open_) (void)reader_->Close();
    open_ = false;
  }
  bool Resume() {
    open_ = !reader_->Open();
    return open_;
  }

  // The next key; nullopt when the input ended (the terminal hung up) or
  // failed, which ends a screen as Escape does.
  std::optional<KeyPress> Next(size_t max_bytes) {
    char buf[1024];
    max_bytes = std::min(max_bytes, sizeof buf);
    while (open_) {
      if (const prompt::WinSize now = reader_->GetWinSize();
          now.Row != size_.Row || now.Col != size_.Col) {
        size_ = now;
        KeyPress resized;
        resized.resized = true;
        return resized;
      }
      auto n = reader_->Read(std::span<char>(buf, max_bytes));
      if (n) {
        if (*n == 0) return std::nullopt;
        return Decode(std::string_view(buf, *n));
      }
      if (n.error() == std::errc::interrupted) continue;
      if (n.error() != std::errc::resource_unavailable_try_again) return std::nullopt;
      if (const int fd = reader_->Fd(); fd >= 0) {
        pollfd p{fd, POLLIN, 0};
        (void)::poll(&p, 1, 10);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    return std::nullopt;
  }

  // The terminal's width in cells.
  int Columns() {
    const int cols = reader_->GetWinSize().Col;
    return cols > 0 ? cols : prompt::DefColCount;
  }
  // The terminal's height in rows.
  int Rows() {
    const int rows = reader_->GetWinSize().Row;
    return rows > 0 ? rows : prompt::DefRowCount;
  }
  // The rows a body may have: the title, the two borders and the row the
  // cursor rests on take four, and a frame taller than the terminal could
  // not be erased (the cursor stops at the top) and would stack copies.
  int BodyRows() { return std::max(Rows() - 4, 1); }
  // A panel's title cut to one row of the terminal.
  std::string Title(std::string_view title) { return Truncate(title, Columns()); }
  // The widest body a panel may have without wrapping (its border and
  // padding take four cells).
  int BodyWidth() { return Columns() - 4; }

  // Replaces the last drawing with `panel`; the cursor rests below it.
  void Draw(std::string_view panel) {
    Erase();
    out_.Line(panel);
    last_.assign(panel);
    size_ = reader_->GetWinSize();
  }
  // Erases the last drawing. Its rows are counted at the terminal's width
  // now: after a resize the terminal has wrapped its lines afresh. Erasing
  // down from the top-left corner counts as clearing the screen for some
  // terminals (tmux), which keep a copy of it in the scrollback: a screen
  // drawn from the top would leave one at every key. So the first row is
  // erased as a line and the rest from the row below it (the cursor's row
  // lies below the drawing, so there always is one).
  void Erase() {
    if (!last_.empty()) {
      out_.Write(fmt::format("\x1b[{}A\x1b[2K\x1b[B\x1b[J\x1b[A", PhysicalRows(last_, Columns())));
    }
    last_.clear();
  }
  // The next drawing goes below whatever is on the screen now.
  void Forget() { last_.clear(); }

 private:
  Console& out_;
  std::unique_ptr<prompt::Reader> reader_;
  bool open_ = false;
  std::string last_;      // the last drawing, empty when there is none to erase
  prompt::WinSize size_;  // at the last drawing or resize
};

ScreenTerminal::ScreenTerminal(Console& out, ReaderFactory readers)
    : out_(out), readers_(std::move(readers)) {}

int PhysicalRows(std::string_view text, int columns) {
  columns = std::max(columns, 1);
  int rows = 0;
  size_t start = 0;
  while (true) {
    const size_t nl = text.find('\n', start);
    const std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    const int width = termstyle::VisibleWidth(line);
    rows += std::max(1, (width + columns - 1) / columns);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return rows;
}

std::vector<MenuEntry> FilterEntries(const std::vector<MenuEntry>& entries,
                                     std::string_view filter) {
  if (filter.empty()) return entries;
  const std::string want = ToLower(filter);
  std::vector<MenuEntry> out;
  for (const MenuEntry& e : entries) {
    if (ToLower(e.label).find(want) != std::string::npos) out.push_back(e);
  }
  return out;
}

std::string RenderMenuBody(const Console& out, const std::vector<MenuEntry>& filtered,
                           int selection, int rows, int max_width) {
  const Palette& p = out.palette();
  if (filtered.empty()) return out.Paint(p.dim(), "No matches.");
  const int count = static_cast<int>(filtered.size());
  int first = 0;
  if (rows >= 1 && count > rows) {
    first = std::clamp(selection - rows / 2, 0, count - rows);
  }
  const int last = rows < 1 ? count : std::min(count, first + rows);
  // One very long name would wrap every row while it is in the window: the
  // label column takes at most about half the width (marker included).
  const int label_cap = max_width > 0 ? std::max(max_width / 2 - 2, 8) : 0;
  auto label = [&](const MenuEntry& e) {
    return label_cap > 0 ? Truncate(Clean(e.label), label_cap) : e.label;
  };
  CellTable t = out.NewTable([&](int row, int col) {
    const bool selected = first + row == selection;
    if (col == 0) return out.PlainCellStyle(selected ? p.accent() : p.body());
    return out.PlainCellStyle(selected ? p.bright() : p.dim2());
  });
  for (int i = first; i < last; ++i) {
    const MenuEntry& e = filtered[static_cast<size_t>(i)];
    t.Row({(i == selection ? "> " : "  ") + label(e), e.detail});
  }
  // On a narrow terminal a long detail would wrap every row; where not
  // even a short one fits, the labels alone are shown.
  constexpr int kMinDetail = 8;
  std::string body = t.Fit(max_width, {1}, kMinDetail).Render();
  while (!body.empty() && body.back() == '\n') body.pop_back();
  if (last - first < count) {
    body += '\n';
    body += out.Paint(p.dim(), fmt::format("  ({}-{} of {})", first + 1, last, count));
  }
  return body;
}

namespace {

// The first of the texts that fits `width` cells, else the last one cut.
std::string Fit(std::initializer_list<std::string_view> texts, int width) {
  for (std::string_view t : texts) {
    if (termstyle::VisibleWidth(t) <= width) return std::string(t);
  }
  return Truncate(*(texts.end() - 1), width);
}

}  // namespace

std::string RenderFieldDetailBody(const Console& out, const std::vector<DetailField>& fields,
                                  int selection, int content_width, int max_lines) {
  const Palette& p = out.palette();
  content_width = std::max(content_width, 12);
  // The value keeps 20 cells where the width allows, less on a narrow
  // terminal; a label too long for what is left is cut.
  const int min_value = std::min(20, content_width / 3);
  int label_width = 0;
  for (const DetailField& f : fields) label_width = std::max(label_width, Runes(f.label));
  label_width = std::clamp(label_width, 1, std::max(content_width - 4 - min_value, 1));
  const int value_width = std::max(content_width - 4 - label_width, min_value);
  const termstyle::Profile profile = out.profile();

  // The lines of the rows, each with the field it shows (-1 for headings,
  // hints and gaps), so that a window can be cut around the selection.
  struct Line {
    std::string text;
    int field = -1;
  };
  std::vector<Line> lines;
  int selected_line = 0;
  for (size_t i = 0; i < fields.size(); ++i) {
    const DetailField& f = fields[i];
    if (i == 0 || f.group != fields[i - 1].group) {
      if (i > 0) lines.push_back({});
      lines.push_back({out.Paint(p.header(), Truncate(f.group, content_width))});
    }
    std::string shown = f.value.empty() ? std::string(kDash) : f.value;
    if (f.kind == FieldKind::kBool || f.kind == FieldKind::kEnum) shown = "‹ " + shown + " ›";
    const bool cut = Runes(shown) > value_width;
    shown = Truncate(shown, value_width);
    const bool selected = static_cast<int>(i) == selection;
    Style label_style, value_style, lead;
    if (selected) {
      lead = Style().Background(p.selected_bg());
      label_style = lead.Foreground(p.accent()).Bold();
      value_style = lead.Foreground(p.bright()).Bold();
    } else if (f.kind != FieldKind::kReadOnly) {
      label_style = Style().Foreground(p.body());
      value_style = Style().Foreground(p.bright());
    } else {
      label_style = value_style = p.dim();
    }
    std::string row = out.Paint(lead, selected ? "> " : "  ");
    row += label_style.Render(
        termstyle::PadRight(Truncate(Clean(f.label), label_width), label_width), profile);
    row += out.Paint(lead, "  ");
    row += out.Paint(value_style, shown);
    if (selected) selected_line = static_cast<int>(lines.size());
    lines.push_back({std::move(row), static_cast<int>(i)});
    if (f.kind == FieldKind::kText) {
      const std::string hint =
          Fit(cut ? std::initializer_list<std::string_view>{kEditHintCut, "Enter: full value"}
                  : std::initializer_list<std::string_view>{kEditHint},
              content_width - 4);
      // Under the value where there is room, else further left.
      const int indent = std::min(label_width + 4, content_width - termstyle::VisibleWidth(hint));
      lines.push_back(
          {std::string(static_cast<size_t>(std::max(indent, 0)), ' ') + out.Paint(p.dim(), hint),
           static_cast<int>(i)});
    }
  }

  std::string footer;
  switch (fields[static_cast<size_t>(selection)].kind) {
    case FieldKind::kBool:
    case FieldKind::kEnum:
      footer = Fit({"↑↓ field   ←→ change   Space toggle   Esc jobs",
                    "↑↓ field  ←→/Space change  Esc jobs", "↑↓ ←→ Space  Esc"},
                   content_width);
      break;
    case FieldKind::kText:
      footer = Fit({"↑↓ field   Enter view/edit   Esc jobs", "↑↓ field  Enter edit  Esc jobs",
                    "↑↓ Enter  Esc"},
                   content_width);
      break;
    case FieldKind::kReadOnly:
      footer = Fit({"↑↓ field   Esc jobs", "↑↓  Esc"}, content_width);
      break;
  }

  // Too many lines for the terminal: a window of them around the selected
  // row, and in place of the gap above the footer, which rows it shows.
  size_t first = 0;
  size_t shown = lines.size();
  std::string gap;
  if (max_lines > 0 && static_cast<int>(lines.size()) + 2 > max_lines) {
    shown = static_cast<size_t>(std::max(max_lines - 2, 1));
    const int n = static_cast<int>(lines.size());
    int top =
        std::clamp(selected_line - static_cast<int>(shown) / 2, 0, n - static_cast<int>(shown));
    // The selected row's hint stays with it.
    const int sel_end =
        selected_line +
        (selected_line + 1 < n && lines[static_cast<size_t>(selected_line + 1)].field == selection
             ? 1
             : 0);
    if (sel_end >= top + static_cast<int>(shown)) top = sel_end - static_cast<int>(shown) + 1;
    first = static_cast<size_t>(top);
    int low = -1, high = -1;
    for (size_t i = first; i < first + shown; ++i) {
      if (lines[i].field < 0) continue;
      if (low < 0) low = lines[i].field;
      high = lines[i].field;
    }
    gap = out.Paint(
        p.dim(), Truncate(fmt::format("  ({}-{} of {} fields)", low + 1, high + 1, fields.size()),
                          content_width));
  }
  std::string body;
  for (size_t i = first; i < first + shown; ++i) {
    body += lines[i].text;
    body += '\n';
  }
  body += gap;
  body += '\n';
  body += out.Paint(p.dim(), footer);
  return body;
}

MenuResult ScreenTerminal::RunMenu(std::string_view title, const std::vector<MenuEntry>& entries,
                                   int max_rows, std::string filter, int selection) {
  MenuResult result;
  const int wanted_rows = max_rows <= 0 ? kDefaultMenuRows : max_rows;
  std::vector<MenuEntry> filtered = FilterEntries(entries, filter);
  auto bound = [&] {
    if (selection < 0 || selection >= static_cast<int>(filtered.size())) selection = 0;
  };
  bound();
  auto finish = [&](MenuAction action) {
    result.action = action;
    result.filter = filter;
    result.selection = selection;
    if (action == MenuAction::kChosen) {
      result.label = filtered[static_cast<size_t>(selection)].label;
      result.detail = filtered[static_cast<size_t>(selection)].detail;
    }
    return result;
  };
  Hold screen(*this, true);
  if (!screen.ok()) return finish(MenuAction::kCancelled);
  auto draw = [&] {
    std::string heading(title);
    if (!filter.empty()) heading += "  [filter: " + filter + "]";
    // The count line takes one more row below the entries.
    const int rows = std::clamp(screen.BodyRows() - 1, 1, wanted_rows);
    screen.Draw(out_.Panel(screen.Title(heading),
                           RenderMenuBody(out_, filtered, selection, rows, screen.BodyWidth())));
  };
  draw();
  while (auto k = screen.Next(1024)) {
    const int count = static_cast<int>(filtered.size());
    bool redraw = true;
    if (k->resized) {
      draw();
      continue;
    }
    if (IsCancel(k->key)) return finish(MenuAction::kCancelled);
    if (IsEnter(k->key)) {
      if (selection < count) return finish(MenuAction::kChosen);
      redraw = false;
    } else if (k->key == Key::Up) {
      if (count > 0) selection = selection == 0 ? count - 1 : selection - 1;
    } else if (k->key == Key::Down) {
      if (count > 0) selection = selection + 1 >= count ? 0 : selection + 1;
    } else if (k->key == Key::Backspace || k->key == Key::ControlH) {
      if (!filter.empty()) {
        PopRune(filter);
        selection = 0;
        filtered = FilterEntries(entries, filter);
      }
    } else if (!k->text.empty()) {
      filter += k->text;
      selection = 0;
      filtered = FilterEntries(entries, filter);
    } else {
      redraw = false;
    }
    bound();
    if (redraw) draw();
  }
  return finish(MenuAction::kCancelled);
}

void ScreenTerminal::RunFieldDetail(std::string_view title, std::vector<DetailField>& fields,
                                    const CycleAction& cycle, const EditAction& edit) {
  if (fields.empty()) return;
  Hold screen(*this, true);
  if (!screen.ok()) return;
  int selection = 0;
  auto draw = [&] {
    // A terminal narrower or lower than the layout gets it fitted.
    const int width = std::min(kMenuContentWidth, screen.BodyWidth());
    screen.Draw(out_.Panel(screen.Title(title), RenderFieldDetailBody(out_, fields, selection,
                                                                      width, screen.BodyRows())));
  };
  draw();
  while (auto k = screen.Next(1024)) {
    if (k->resized) {
      draw();
      continue;
    }
    const int count = static_cast<int>(fields.size());
    DetailField& f = fields[static_cast<size_t>(selection)];
    const std::string key = f.key;
    const bool cyclable = f.kind == FieldKind::kBool || f.kind == FieldKind::kEnum;
    bool ok = true;
    if (IsCancel(k->key)) return;
    if (k->key == Key::Up) {
      selection = selection == 0 ? count - 1 : selection - 1;
      draw();
      continue;
    }
    if (k->key == Key::Down) {
      selection = selection + 1 >= count ? 0 : selection + 1;
      draw();
      continue;
    }
    if (IsEnter(k->key)) {
      if (f.kind == FieldKind::kText) {
        // The text editor takes the terminal for itself meanwhile, in the
        // screen's place: below a screen as tall as the terminal it would
        // scroll the screen's top out of reach of the next erase.
        screen.Erase();
        screen.Suspend();
        ok = edit(f);
        if (!screen.Resume()) return;
      }
    } else if (k->key == Key::Right || k->text == " ") {
      if (cyclable) ok = cycle(f, +1);
    } else if (k->key == Key::Left) {
      if (cyclable) ok = cycle(f, -1);
    } else {
      continue;
    }
    // An action may have rebuilt the rows from the daemon's answer: the
    // selection stays on the row of the same key.
    if (fields.empty()) return;
    if (selection >= static_cast<int>(fields.size()) ||
        fields[static_cast<size_t>(selection)].key != key) {
      const auto same = std::find_if(fields.begin(), fields.end(),
                                     [&](const DetailField& d) { return d.key == key; });
      selection = same != fields.end() ? static_cast<int>(same - fields.begin())
                                       : std::min(selection, static_cast<int>(fields.size()) - 1);
    }
    if (!ok) screen.Forget();
    draw();
  }
}

std::pair<std::string, bool> ScreenTerminal::RunTextEdit(std::string_view label,
                                                         const std::string& initial) {
  Hold screen(*this, true);
  if (!screen.ok()) return {initial, false};
  std::vector<std::string> text = SplitRunes(initial);
  size_t cursor = text.size();
  const std::string heading = "Edit " + std::string(label) + "  (Enter=save, Esc=cancel)";
  auto join = [&](size_t from, size_t to) {
    std::string s;
    for (size_t i = from; i < to; ++i) s += text[i];
    return s;
  };
  auto draw = [&] {
    screen.Draw(
        out_.Panel(screen.Title(heading), Console::Plain(join(0, cursor)) +
                                              out_.Paint(out_.palette().accent_style(), "│") +
                                              Console::Plain(join(cursor, text.size()))));
  };
  draw();
  // The editor opens over the screen that called it; it leaves no copy of
  // itself behind for that screen to draw under.
  while (auto k = screen.Next(1024)) {
    if (k->resized) {
      draw();
      continue;
    }
    if (IsCancel(k->key)) break;
    if (IsEnter(k->key)) {
      screen.Erase();
      return {join(0, text.size()), true};
    }
    if (k->key == Key::Left) {
      if (cursor > 0) --cursor;
    } else if (k->key == Key::Right) {
      if (cursor < text.size()) ++cursor;
    } else if (k->key == Key::Home) {
      cursor = 0;
    } else if (k->key == Key::End) {
      cursor = text.size();
    } else if (k->key == Key::Backspace || k->key == Key::ControlH) {
      if (cursor > 0) text.erase(text.begin() + static_cast<long>(--cursor));
    } else if (k->key == Key::Delete) {
      if (cursor < text.size()) text.erase(text.begin() + static_cast<long>(cursor));
    } else if (!k->text.empty()) {
      text.insert(text.begin() + static_cast<long>(cursor++), k->text);
    } else {
      continue;
    }
    draw();
  }
  screen.Erase();
  return {initial, false};
}

void ScreenTerminal::WaitForKey() {
  Hold screen(*this, false);
  if (!screen.ok()) return;
  while (auto k = screen.Next(64)) {
    if (!k->resized) return;
  }
}

void ScreenTerminal::ClearScreen() { out_.Write("\x1b[2J\x1b[H"); }

}  // namespace vellicor::cli
