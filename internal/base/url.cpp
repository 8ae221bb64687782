/*
 * Converts bytes to and from percent-coded text. Both escapers share one byte loop and differ in
 * the punctuation they keep and in how they write a space. A decoder call needs the plus rule of
 * the escaper it reverses, because a path segment keeps "+" as itself while a query value writes
 * it for a space.
 */
#include "internal/base/url.h"

#include "internal/base/text.h"

namespace vellicor::base {
namespace {

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentEscape(std::string_view s, std::string_view keep, bool space_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    // Unsigned, so that c >> 4 stays within kHex for bytes above 0x7F: 0xE9 gives E and 9.
    const auto c = static_cast<unsigned char>(ch);
    if (IsAlnum(c) || (c != 0 && keep.find(ch) != std::string_view::npos)) {
      out += ch;
    } else if (c == ' ' && space_as_plus) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string EscapePathSegment(std::string_view s) { return PercentEscape(s, "-_.~$&+:=@", false); }

std::string EscapeQueryValue(std::string_view s) { return PercentEscape(s, "-_.~", true); }

Result<std::string> PercentDecode(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // A digit past the end counts as a bad one, and substr clips, so "ab%4" reports just "%4".
      const int hi = i + 1 < s.size() ? HexValue(s[i + 1]) : -1;
      const int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0)
        return Unexpected(Errorf("invalid URL escape {}", Quote(s.substr(i, 3))));
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace vellicor::base
