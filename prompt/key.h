// Keys and the fixed table that decodes terminal input into them.
//
// Terminals send printable text as itself, control keys as single control
// bytes, and cursor, function and modified keys as escape sequences that
// differ between terminals. GetKey decodes one chunk of input (whatever one
// read returned) by finding the first row of ASCIISequences whose bytes equal
// the whole chunk. The table is constant and may be shared by any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace tarvilo::prompt {

enum class Key : int {
  Escape = 0,

  ControlA,
  ControlB,
  ControlC,
  ControlD,
  ControlE,
  ControlF,
  ControlG,
  ControlH,
  ControlI,
  ControlJ,
  ControlK,
  ControlL,
  ControlM,
  ControlN,
  ControlO,
  ControlP,
  ControlQ,
  ControlR,
  ControlS,
  ControlT,
  ControlU,
  ControlV,
  ControlW,
  ControlX,
  ControlY,
  ControlZ,

  ControlSpace,
  ControlBackslash,
  ControlSquareClose,
  ControlCircumflex,
  ControlUnderscore,

  ControlLeft,
  ControlRight,
  ControlUp,
  ControlDown,

  Up,
  Down,
  Right,
  AltRight,
  Left,
  AltLeft,

  ShiftLeft,
  ShiftUp,
  ShiftDown,
  ShiftRight,

  Home,
  End,
  Delete,
  ShiftDelete,
  ControlDelete,
  PageUp,
  PageDown,
  BackTab,
  Insert,

  Backspace,
  AltBackspace,
  Tab,
  Enter,

  F1,
  F2,
  F3,
  F4,
  F5,
  F6,
  F7,
  F8,
  F9,
  F10,
  F11,
  F12,
  F13,
  F14,
  F15,
  F16,
  F17,
  F18,
  F19,
  F20,
  F21,
  F22,
  F23,
  F24,

  // Never produced by GetKey; kept so that the values stay those of other
  // users of the table.
  Any,
  CPRResponse,
  Vt100MouseEvent,
  WindowsMouseEvent,
  BracketedPaste,
  // No binding uses it: its sequences are swallowed.
  Ignore,
  // Input that matches no row; the prompt treats it as text.
  NotDefined,
};

// One row of the decoding table.
struct ASCIICode {
  Key key;
  std::string_view ASCIICode;
};

// The 117 rows, in order; the first exact match wins.
std::span<const ASCIICode> ASCIISequences();

// The key whose row equals all of `input`; NotDefined when none does.
Key GetKey(std::string_view input);

// The enumerator's name ("AltRight"); "Key(90)" for a value out of range.
std::string KeyName(Key key);

}  // namespace tarvilo::prompt
