/*
 * Decodes, checks, escapes and splits byte strings. The UTF-8 functions share one loop: DecodeRune
 * reads the front of the view, InvalidAt tells a bad byte from a real U+FFFD, and the view then
 * moves on by the size reported, which is at least one, so the loop ends. The ASCII helpers work
 * byte by byte and leave bytes from 0x80 up alone. Functions that return a string_view point into
 * the caller's text, which must outlive the result.
 */
#include "internal/base/text.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include <charconv>

namespace vellicor::base {

char32_t DecodeRune(std::string_view s, size_t* size) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  *size = 1;
  if (b0 < 0x80) return b0;
  int need;
  char32_t r;
  char32_t min;
  // C0 and C1 could only start overlong forms and F5 to FF only values above U+10FFFF, so they
  // fall through to the error case. As an example, E2 80 94 starts with r = 0x2, becomes 0x80
  // after the second byte and 0x2014 after the third.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, r = b0 & 0x07, min = 0x10000;
  } else {
    return kReplacementChar;
  }
  // Must come before the loop, which indexes up to s[need].
  if (s.size() < static_cast<size_t>(need) + 1) return kReplacementChar;
  for (int i = 1; i <= need; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return kReplacementChar;
    r = (r << 6) | (b & 0x3F);
  }
  // The lead byte alone cannot rule out these: E0 80 80 gives 0, below the minimum of 0x800, ED A0
  // 80 gives the surrogate 0xD800, and F4 90 80 80 gives 0x110000. *size is still 1 here, so the
  // caller retries at the next byte.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return kReplacementChar;
  *size = static_cast<size_t>(need) + 1;
  return r;
}

void AppendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kReplacementChar;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

namespace {

// True when the bytes at the start of s are an invalid sequence (rather than
// a genuine U+FFFD).
bool InvalidAt(std::string_view s, char32_t r, size_t size) {
  // A real U+FFFD is encoded in three bytes, EF BF BD, so a size of 1 can only come from a failed
  // decode.
  return r == kReplacementChar && size == 1 && static_cast<unsigned char>(s[0]) >= 0x80;
}

// Compares characters directly, so the result does not depend on the locale and a negative char is
// fine, unlike with std::isspace.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

// Stops at the first bad byte; empty text counts as valid.
bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    size_t n;
    char32_t r = DecodeRune(s, &n);
    if (InvalidAt(s, r, n)) return false;
    s.remove_prefix(n);
  }
  return true;
}

std::string SanitizeUTF8(std::string_view s) {
  std::string out;
  // A starting size only: each bad byte grows to three, so "a\xffz" goes from three bytes to five.
  out.reserve(s.size());
  while (!s.empty()) {
    size_t n;
    char32_t r = DecodeRune(s, &n);
    if (InvalidAt(s, r, n)) {
      AppendRune(out, kReplacementChar);
    } else {
      out.append(s.data(), n);
    }
    s.remove_prefix(n);
  }
  return out;
}

bool IsPrint(char32_t r) {
  if (r == ' ') return true;
  if (r < 0x20 || r == 0x7F) return false;
  // The rest of ASCII is letters, digits, punctuation and symbols. Asking
  // utf8proc would map in its tables, some 150 KiB, for a line of ASCII.
  if (r < 0x80) return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    // Controls, format characters, separators such as the no-break space, private use and
    // unassigned code points end up here.
    default:
      return false;
  }
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    size_t n;
    const char32_t r = DecodeRune(s, &n);
    // Has to be tested first: U+FFFD itself counts as printable, so a bad byte would otherwise be
    // copied raw by the IsPrint branch.
    if (InvalidAt(s, r, n)) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[0]));
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (r == '\n') {
      out += "\\n";
    } else if (r == '\t') {
      out += "\\t";
    } else if (r == '\r') {
      out += "\\r";
    } else if (r < 0x20 || r == 0x7F) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
    } else if (IsPrint(r)) {
      out.append(s.data(), n);
    } else if (r < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
    }
    s.remove_prefix(n);
  }
  out += '"';
  return out;
}

std::string SanitizeForTerminal(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    size_t n;
    const char32_t r = DecodeRune(s, &n);
    // Tab and line feed are replaced as well, so the result stays on one line. A C1 control takes
    // two bytes but gives one "?", so the output is never longer than the input.
    if (InvalidAt(s, r, n) || r < 0x20 || r == 0x7F || (r >= 0x80 && r <= 0x9F)) {
      out += '?';
    } else {
      out.append(s.data(), n);
    }
    s.remove_prefix(n);
  }
  return out;
}

std::string EscapeMarkup(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Going by bytes is enough, since no byte of a multi-byte UTF-8 sequence is below 0x80. Text
  // that is already escaped gets escaped again.
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\t':
        out += "&#x9;";
        break;
      case '\n':
        out += "&#xA;";
        break;
      case '\r':
        out += "&#xD;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    const size_t start = i;
    while (i < s.size() && !IsSpace(s[i])) ++i;
    // After trailing white space both indexes stand at the end, and this test keeps an empty word
    // from being added.
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Folds while comparing, so no copies are made; bytes outside A to Z must match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool HasPrefix(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool HasSuffix(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      // The last piece is added even when empty: "" gives one empty string and "a," gives "a" and
      // "". Joining the pieces with the same separator restores the text.
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

std::string JoinStrings(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string_view TruncateUTF8(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  // s is longer than n here, so s[cut] is in range. With two three-byte dashes and n = 4, s[4] is
  // a continuation byte, so cut moves to 3, where the second dash starts, and the first is kept
  // whole.
  size_t cut = n;
  // Step back over continuation bytes so that no sequence is split.
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

std::optional<int64_t> ParseInt(std::string_view s) {
  // from_chars takes a "-" but no "+", and neither after a "+".
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    // Without this, "+-5" would be read as -5 once the plus is gone.
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // An out-of-range number sets ec, while "5x" parses as 5 but leaves ptr short of the end.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace vellicor::base
