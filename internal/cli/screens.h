// The full-screen parts of the interactive prompt: a filterable list menu,
// the field screen of one job, a one-line text editor and a wait for any
// key. Each opens the terminal raw itself (through the line editor's
// reader), decodes keys with the editor's key table, draws a panel straight
// to the console, redraws in place after every key by erasing its previous
// drawing, and restores the terminal on every way out.
//
// Every frame fits the terminal, in width and in height: a frame taller
// than the terminal cannot be erased (moving the cursor up stops at the
// top) and would leave a copy in the scrollback at every key. A drawing is
// erased by the terminal rows it takes at the terminal's width then, not
// its lines: after a resize the terminal has wrapped its lines afresh, and
// erasing fewer rows would leave pieces of the panel. A resize redraws the
// screen at once.
//
// Not thread-safe: the screens run on the client's command thread while
// the line editor has handed the terminal over.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/cli/console.h"
#include "prompt/input.h"

namespace vellicor::cli {

// The width for which the field screen lays out its rows.
inline constexpr int kMenuContentWidth = 100;

struct MenuEntry {
  std::string label;  // what is filtered, shown and returned
  std::string detail;
};

enum class MenuAction { kCancelled = 0, kChosen = 1 };

struct MenuResult {
  MenuAction action = MenuAction::kCancelled;
  std::string label;
  std::string detail;
  // In force at the end, so that a caller can show the menu again where the
  // user left it.
  std::string filter;
  int selection = 0;
};

enum class FieldKind { kReadOnly = 0, kBool = 1, kEnum = 2, kText = 3 };

struct DetailField {
  std::string key;  // the job field's API key
  std::string label;
  std::string value;  // as shown
  FieldKind kind = FieldKind::kReadOnly;
  std::string group;  // consecutive rows of one group share a heading
};

// Return false when a daemon request failed (its error line is printed):
// the screen then draws below it instead of over it.
using CycleAction = std::function<bool(DetailField& field, int direction)>;
using EditAction = std::function<bool(DetailField& field)>;

// The entries of `entries` whose label contains `filter` without regard to
// case (all for an empty filter).
std::vector<MenuEntry> FilterEntries(const std::vector<MenuEntry>& entries,
                                     std::string_view filter);
// The body of a list menu: a window of `rows` rows around the selection and
// the count line when not all are shown. With `max_width` above 0, each row
// fits that many cells: labels are cut at about half of it (ending in "…")
// and details to what is left.
std::string RenderMenuBody(const Console& out, const std::vector<MenuEntry>& filtered,
                           int selection, int rows, int max_width = 0);
// The body of the field screen, laid out for `content_width` cells: the
// value column keeps 20 where it can and shrinks on narrow terminals, long
// labels are cut, and the hints and the footer take shorter forms. With
// `max_lines` above 0 and more lines than that, a window of the rows around
// the selection is shown, with a line that says which.
std::string RenderFieldDetailBody(const Console& out, const std::vector<DetailField>& fields,
                                  int selection, int content_width = kMenuContentWidth,
                                  int max_lines = 0);
// The terminal rows a text takes at `columns` columns: each line takes its
// width divided by the columns, rounded up, and at least one row.
int PhysicalRows(std::string_view text, int columns);

class ScreenTerminal {
 public:
  using ReaderFactory = std::function<std::unique_ptr<tarvilo::prompt::Reader>()>;
  // `readers` makes the terminal reader each screen opens; the controlling
  // terminal by default.
  explicit ScreenTerminal(Console& out, ReaderFactory readers = {});

  MenuResult RunMenu(std::string_view title, const std::vector<MenuEntry>& entries, int max_rows,
                     std::string filter, int selection);
  // REQUIRES: `fields` not empty.
  void RunFieldDetail(std::string_view title, std::vector<DetailField>& fields,
                      const CycleAction& cycle, const EditAction& edit);
  // The edited text and true when saved with Enter; the initial text and
  // false otherwise.
  std::pair<std::string, bool> RunTextEdit(std::string_view label, const std::string& initial);
  void WaitForKey();
  // Erases the screen and puts the cursor top left.
  void ClearScreen();

 private:
  // One screen's hold on the terminal while it runs.
  class Hold;

  Console& out_;
  ReaderFactory readers_;
};

}  // namespace vellicor::cli
