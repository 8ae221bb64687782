// Text helpers shared by every package: Go-style quoting, UTF-8 decoding and
// repair, and small string utilities.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellicor::base {

// The rune that stands for an invalid byte.
inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes one UTF-8 sequence at the start of `s`. Returns the rune and sets
// *size to the bytes consumed; an invalid or truncated sequence (overlong,
// surrogate, above U+10FFFF) gives kReplacementChar with *size = 1. REQUIRES:
// s is not empty.
char32_t DecodeRune(std::string_view s, size_t* size);
// Appends the UTF-8 encoding of r (invalid runes as U+FFFD).
void AppendRune(std::string& out, char32_t r);
bool ValidUTF8(std::string_view s);
// Each invalid byte replaced by U+FFFD.
std::string SanitizeUTF8(std::string_view s);

// `s` in double quotes: printable Unicode kept; \" \\ \n \t \r escaped;
// other control bytes and invalid UTF-8 bytes as \xNN; other non-printable
// runes as \uNNNN or \UNNNNNNNN.
std::string Quote(std::string_view s);

// Whether a rune prints as a visible character or the ASCII space.
bool IsPrint(char32_t r);

// For showing text that came from elsewhere on a terminal: C0 controls, DEL
// and C1 controls become "?", and so does each invalid UTF-8 byte, so that no
// escape sequence can reach the terminal. Valid UTF-8 is kept.
std::string SanitizeForTerminal(std::string_view s);

// Text for HTML or XML, in content and in quoted attribute values: the five
// markup characters (& < > " ') as references, and tab, line feed and
// carriage return as character references, which an XML parser would
// otherwise normalise away in an attribute.
std::string EscapeMarkup(std::string_view s);

// White space is ASCII's: space, \t, \n, \r, \v and \f.
std::string_view TrimSpace(std::string_view s);
// The words of s, split at runs of white space.
std::vector<std::string_view> Fields(std::string_view s);
std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);
// ASCII case-insensitive equality.
bool EqualFold(std::string_view a, std::string_view b);
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
std::vector<std::string> Split(std::string_view s, char sep);
std::string JoinStrings(const std::vector<std::string>& parts, std::string_view sep);
// A decimal integer written as one optional sign ("+" or "-") and digits,
// the whole text; nullopt for anything else or out of range.
std::optional<int64_t> ParseInt(std::string_view s);
// `s` cut to at most n bytes without splitting a UTF-8 sequence.
std::string_view TruncateUTF8(std::string_view s, size_t n);

}  // namespace vellicor::base
