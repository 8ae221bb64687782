/*
 * Turns editing keys into cursor moves and deletions on a Prompt. Most bindings read a stretch of
 * text from the buffer's document, count its runes and pass the count to a cursor move or a
 * deletion. Moves return whatever the prompt's cursor call reports, while a deletion that runs
 * returns true and so asks for a redraw. The two tables at the end pair keys with these functions.
 */
#include "prompt/key_bind.h"

#include <vector>

#include "prompt/debug/debug.h"
#include "prompt/output.h"
#include "prompt/prompt.h"

namespace tarvilo::prompt {
namespace {

using strings::RuneCountInString;

// Deletions measure the input with the same width as everything else (the
// terminal width less the prefix), so the first visible row they keep is the
// one the renderer draws.
Width Columns(Prompt& p) { return p.UserInputColumns(); }
int Rows(Prompt& p) { return p.TerminalRows(); }

bool GoCurrentLineEnd(Prompt& p) {
  return p.CursorRightRunes(RuneCountInString(p.Buffer().Document().CurrentLineAfterCursor()));
}

bool GoFirstWordOfLine(Prompt& p) {
  return p.CursorLeftRunes(p.Buffer().Document().FindStartOfFirstWordOfLine());
}

bool CutLineAfterCursor(Prompt& p) {
  // Counted before the deletion, which changes the text being measured.
  const RuneNumber n = RuneCountInString(p.Buffer().Document().CurrentLineAfterCursor());
  p.Buffer().DeleteRunes(n, Columns(p), Rows(p));
  return true;
}

bool CutLineBeforeCursor(Prompt& p) {
  const RuneNumber n = RuneCountInString(p.Buffer().Document().CurrentLineBeforeCursor());
  p.Buffer().DeleteBeforeCursorRunes(n, Columns(p), Rows(p));
  return true;
}

// Tests the whole input, not the cursor position: with text present and the cursor at its end,
// DeleteChar still runs and asks for a redraw.
bool DeleteCharUnlessEmpty(Prompt& p) {
  if (p.Buffer().Text().empty()) return false;
  return DeleteChar(p);
}

bool GoWordRight(Prompt& p) {
  return p.CursorRightRunes(p.Buffer().Document().FindRuneNumberUntilEndOfCurrentWord());
}

bool GoWordLeft(Prompt& p) {
  return p.CursorLeftRunes(p.Buffer().Document().FindRuneNumberUntilStartOfPreviousWord());
}

bool ClearScreen(Prompt&) {
  // With no registered writer nothing is erased, but the redraw is still requested.
  if (Writer* out = ConsoleWriter()) {
    out->EraseScreen();
    // Erasing the screen leaves the cursor where it was, so it is sent home separately.
    out->CursorGoTo(0, 0);
    debug::AssertNoError(out->Flush());
  }
  return true;
}

}  // namespace

bool GoLineEnd(Prompt& p) {
  return p.CursorRightRunes(RuneCountInString(p.Buffer().Document().TextAfterCursor()));
}

bool GoLineBeginning(Prompt& p) {
  return p.CursorLeftRunes(RuneCountInString(p.Buffer().Document().TextBeforeCursor()));
}

bool DeleteChar(Prompt& p) {
  p.Buffer().Delete(1, Columns(p), Rows(p));
  return true;
}

bool DeleteBeforeChar(Prompt& p) {
  p.Buffer().DeleteBeforeCursor(1, Columns(p), Rows(p));
  return true;
}

bool GoRightChar(Prompt& p) { return p.CursorRight(1); }

bool GoLeftChar(Prompt& p) { return p.CursorLeft(1); }

bool DeleteWordBeforeCursor(Prompt& p) {
  const RuneNumber n = RuneCountInString(p.Buffer().Document().GetWordBeforeCursorWithSpace());
  p.Buffer().DeleteBeforeCursorRunes(n, Columns(p), Rows(p));
  return true;
}

std::span<const KeyBind> commonKeyBindings() {
  // Static, because the returned span only points at the vector and must stay valid after the
  // call.
  static const std::vector<KeyBind> bindings = {
      {Key::End, GoLineEnd},     {Key::Home, GoLineBeginning},
      {Key::Delete, DeleteChar}, {Key::Backspace, DeleteBeforeChar},
      {Key::Right, GoRightChar}, {Key::Left, GoLeftChar},
  };
  return bindings;
}

std::span<const KeyBind> emacsKeyBindings() {
  // Shares no key with the common table; both run in emacs mode, so a key in both would act twice.
  // ControlH and Backspace are separate keys and need separate entries.
  static const std::vector<KeyBind> bindings = {
      {Key::ControlE, GoCurrentLineEnd},
      {Key::ControlA, GoFirstWordOfLine},
      {Key::ControlK, CutLineAfterCursor},
      {Key::ControlU, CutLineBeforeCursor},
      {Key::ControlD, DeleteCharUnlessEmpty},
      {Key::ControlH, DeleteBeforeChar},
      {Key::ControlF, GoRightChar},
      {Key::AltRight, GoWordRight},
      {Key::ControlB, GoLeftChar},
      {Key::AltLeft, GoWordLeft},
      {Key::ControlW, DeleteWordBeforeCursor},
      {Key::AltBackspace, DeleteWordBeforeCursor},
      {Key::ControlL, ClearScreen},
  };
  return bindings;
}

}  // namespace tarvilo::prompt
