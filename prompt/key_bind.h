// Key bindings: what the editing keys do.
//
// For each decoded key the prompt runs every common binding for it, then (in
// EmacsKeyBind mode) every emacs binding, then every custom binding, in list
// order. A binding returns true when the prompt must be drawn again. Bindings
// run on the prompt's run-loop thread.
#pragma once

#include <functional>
#include <span>
#include <string>

#include "prompt/key.h"

namespace tarvilo::prompt {

class Prompt;

using KeyBindFunc = std::function<bool(Prompt&)>;

struct KeyBind {
  Key key;
  KeyBindFunc Fn;
};

// A binding on exact raw input that decodes to no key.
struct ASCIICodeBind {
  std::string ASCIICode;
  KeyBindFunc Fn;
};

enum class KeyBindMode : int {
  CommonKeyBind = 0,  // only the common bindings
  EmacsKeyBind = 1,   // common and emacs bindings
};

// End and Home (whole input), Delete, Backspace, Right, Left.
std::span<const KeyBind> commonKeyBindings();
// Ctrl-E/A (current line), Ctrl-K/U, Ctrl-D, Ctrl-H, Ctrl-F/B, Alt-Right/Left
// (words), Ctrl-W and Alt-Backspace (word before the cursor), Ctrl-L.
std::span<const KeyBind> emacsKeyBindings();

// Named bindings, usable in custom bindings too.
bool GoLineEnd(Prompt& p);               // to the end of the input
bool GoLineBeginning(Prompt& p);         // to the start of the input
bool DeleteChar(Prompt& p);              // one cluster after the cursor
bool DeleteBeforeChar(Prompt& p);        // one cluster before the cursor
bool GoRightChar(Prompt& p);             // one cluster right
bool GoLeftChar(Prompt& p);              // one cluster left
bool DeleteWordBeforeCursor(Prompt& p);  // the last word and the spaces after it

}  // namespace tarvilo::prompt
