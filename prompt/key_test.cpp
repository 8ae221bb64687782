/*
 * Pins down how raw terminal input maps to Key values and how keys are named. One test feeds byte
 * strings to GetKey, one walks the rows of ASCIISequences to check the table as a whole, and one
 * checks KeyName inside and outside the enum's range. A change to the table or to the enum's
 * numbering has to be matched here.
 */
#include "prompt/key.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace tarvilo::prompt {
namespace {

TEST(Key, Decoding) {
  struct Case {
    std::string bytes;
    Key key;
  };
  // Input must match as a whole, so two arrow sequences in one read give NotDefined. The NUL case
  // is built by length because a plain literal would end at the NUL, and some literals are split
  // because a hex escape would swallow a following "b" or "f".
  const std::vector<Case> cases = {
      {"\x1b[A", Key::Up},
      {"\x1bOA", Key::Up},
      {"\x1b[1~", Key::Home},  // never F17
      {"\x1b[F", Key::End},    // never Ignore
      {"\x1b[E", Key::Ignore},
      {"\x1b[3~", Key::Delete},           // never F19
      {"\x1b[2~", Key::Insert},           // never F18
      {"\x1b[A\x1b[A", Key::NotDefined},  // two keys in one read
      {"\x7f", Key::Backspace},
      {"\x08", Key::ControlH},
      {"\x09", Key::Tab},
      {"\x0a", Key::Enter},
      {"\x0d", Key::ControlM},
      {std::string(1, '\0'), Key::ControlSpace},
      {"\x1b", Key::Escape},
      {"\x1b"
       "b",
       Key::AltLeft},
      {"\x1b"
       "f",
       Key::AltRight},
      {"\x1b\x1b[C", Key::AltRight},
      {"\x1b\x7f", Key::AltBackspace},
      {"\x03", Key::ControlC},
      {"\x1c", Key::ControlBackslash},
      {"\x1f", Key::ControlUnderscore},
      {"\x1b[Z", Key::BackTab},
      {"\x1b[24~\x08", Key::F12},
      {"\x1b[24~", Key::NotDefined},
      {"\x1b[\x11~", Key::F1},
      {"\x1b[%~", Key::F13},
      {"\x1b[$;2~", Key::F24},
      {"\x1b[1;5C", Key::ControlRight},
      {"\x1b[Od", Key::ControlLeft},
      {"\x1b[1;2D", Key::ShiftLeft},
      {"\x1b[6~", Key::PageDown},
      {"a", Key::NotDefined},
      {"", Key::NotDefined},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(KeyName(c.key));
    EXPECT_EQ(GetKey(c.bytes), c.key);
  }
}

TEST(Key, TableShape) {
  const auto rows = ASCIISequences();
  ASSERT_EQ(rows.size(), 117u);
  // The single control bytes: 0x01 to 0x08, 0x0b to 0x1a and 0x1c to 0x1f,
  // each mapped to the key of the same value.
  std::vector<int> singles;
  for (const ASCIICode& row : rows) {
    // Tab, Enter and Escape arrive as 0x09, 0x0a and 0x1b but have their own keys, so the
    // equal-value rule does not cover them.
    if (row.ASCIICode.size() == 1 && row.ASCIICode[0] >= 0x01 && row.ASCIICode[0] <= 0x1f &&
        row.ASCIICode[0] != 0x09 && row.ASCIICode[0] != 0x0a && row.ASCIICode[0] != 0x1b) {
      singles.push_back(row.ASCIICode[0]);
      EXPECT_EQ(static_cast<int>(row.key), row.ASCIICode[0]);
    }
  }
  // 8 + 16 + 4 bytes from the three ranges.
  EXPECT_EQ(singles.size(), 28u);
  // Keys that no input produces have no row.
  for (const ASCIICode& row : rows) {
    // ControlI and ControlJ are here because their bytes decode to Tab and Enter.
    for (Key never : {Key::Any, Key::CPRResponse, Key::Vt100MouseEvent, Key::WindowsMouseEvent,
                      Key::BracketedPaste, Key::ControlI, Key::ControlJ}) {
      EXPECT_NE(row.key, never) << KeyName(never);
    }
  }
}

TEST(Key, Names) {
  EXPECT_EQ(KeyName(Key::Escape), "Escape");
  EXPECT_EQ(KeyName(Key::AltRight), "AltRight");
  EXPECT_EQ(KeyName(Key::ControlUnderscore), "ControlUnderscore");
  EXPECT_EQ(KeyName(Key::F24), "F24");
  EXPECT_EQ(KeyName(Key::NotDefined), "NotDefined");
  // 90 is the first value past the named keys; values outside the range are printed as numbers.
  EXPECT_EQ(KeyName(static_cast<Key>(90)), "Key(90)");
  EXPECT_EQ(KeyName(static_cast<Key>(-1)), "Key(-1)");
  std::set<std::string> names;
  for (int i = 0; i <= 89; ++i) names.insert(KeyName(static_cast<Key>(i)));
  // Two keys sharing a name would leave fewer than 90 entries in the set.
  EXPECT_EQ(names.size(), 90u);
}

}  // namespace
}  // namespace tarvilo::prompt
