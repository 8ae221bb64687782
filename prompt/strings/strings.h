// Text units of the line editor: runes (Unicode code points), grapheme
// clusters (UAX #29) and display cells.
//
// This is the one place in the project that decides how wide some text
// is on a terminal. The prompt's buffer, cursor and renderer use it, and so
// does the client's terminal styling, so that text measured in one place lines
// up with text drawn in another.
//
// The width model, cluster by cluster:
//   - a control character (C0, DEL, C1) is 0 cells wide, and so is a cluster
//     that starts with one (CR LF is one such cluster);
//   - otherwise a cluster is as wide as its first code point of non-zero
//     width: East Asian wide and fullwidth characters and emoji are 2,
//     combining marks, joiners and variation selectors add nothing, so a ZWJ
//     emoji sequence or an emoji with a skin-tone modifier is 2;
//   - a pair of regional indicators (a flag) is 2;
//   - a narrow character made an emoji by U+FE0F (VS16), such as a red heart
//     or a keycap, is 2.
// Ambiguous-width characters count as narrow. A byte that is not part of valid
// UTF-8 is one rune, one cluster and one cell (terminals show U+FFFD).
//
// All functions are pure and may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarvilo::prompt::strings {

// Four integer kinds, kept apart by name so signatures say what they count.
using RuneNumber = std::int64_t;      // a count or index of runes
using GraphemeNumber = std::int64_t;  // a count of grapheme clusters
using Width = std::int64_t;           // display cells
using ByteNumber = std::int64_t;      // an offset into UTF-8 bytes

// The replacement for bytes that are not valid UTF-8.
inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes the rune at the start of `s` (REQUIRES: s not empty) and stores its
// byte length in `*size`. An invalid byte (a stray continuation byte, an
// overlong form, a surrogate, a truncated sequence) decodes as kRuneError of
// size 1.
inline char32_t DecodeRune(std::string_view s, std::size_t* size) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  const unsigned char b0 = p[0];
  *size = 1;
  if (b0 < 0x80) return b0;
  if (b0 < 0xC2 || b0 > 0xF4) return kRuneError;
  if (n < 2 || (p[1] & 0xC0) != 0x80) return kRuneError;
  if (b0 < 0xE0) {
    *size = 2;
    return (static_cast<char32_t>(b0 & 0x1F) << 6) | (p[1] & 0x3F);
  }
  if (n < 3 || (p[2] & 0xC0) != 0x80) return kRuneError;
  if (b0 < 0xF0) {
    const char32_t r = (static_cast<char32_t>(b0 & 0x0F) << 12) |
                       (static_cast<char32_t>(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return kRuneError;
    *size = 3;
    return r;
  }
  if (n < 4 || (p[3] & 0xC0) != 0x80) return kRuneError;
  const char32_t r = (static_cast<char32_t>(b0 & 0x07) << 18) |
                     (static_cast<char32_t>(p[1] & 0x3F) << 12) |
                     (static_cast<char32_t>(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
  if (r < 0x10000 || r > 0x10FFFF) return kRuneError;
  *size = 4;
  return r;
}

// True for C0 controls, DEL and C1 controls.
bool IsControl(char32_t r);
// Unicode white space (tab, line feed, vertical tab, form feed, carriage
// return, NEL and the space separators).
bool IsSpace(char32_t r);

// One grapheme cluster of a text.
struct Cluster {
  ByteNumber offset = 0;  // first byte in the text
  ByteNumber size = 0;    // bytes
  RuneNumber runes = 0;
  Width width = 0;
  bool control = false;    // starts with a control character
  bool line_feed = false;  // ends a line ("\n" or "\r\n")
};

// Walks the grapheme clusters of a text from its start:
//   GraphemeIterator it(text);
//   for (Cluster c; it.Next(&c);) ...
// The text must outlive the iterator.
class GraphemeIterator {
 public:
  explicit GraphemeIterator(std::string_view text) : text_(text) {}
  // Stores the next cluster in *out; false at the end of the text.
  bool Next(Cluster* out);
  ByteNumber offset() const { return static_cast<ByteNumber>(pos_); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// The number of leading bytes of s that are printable ASCII characters, each
// a cluster of its own, one cell wide: the fast path for plain text. The last
// such character before a non-ASCII byte is left out, since a combining mark
// may follow it.
std::size_t AsciiRunLength(std::string_view s);

RuneNumber RuneCountInString(std::string_view s);
GraphemeNumber GraphemeCountInString(std::string_view s);
// Rune count of the first n clusters of s (all of s when it has fewer);
// 0 for n <= 0.
RuneNumber RuneIndexNthGrapheme(std::string_view s, GraphemeNumber n);
// Rune index of the cluster that covers display column n: when a wide
// cluster spans column n its start is returned; past the end, the rune count.
RuneNumber RuneIndexNthColumn(std::string_view s, Width n);
// Byte offset of rune index n (clamped to the text's ends).
ByteNumber RuneOffset(std::string_view s, RuneNumber n);
// Byte offset at which the last n runes of s start; -1 when s has fewer.
// Walks back from the end, so it costs what the n runes cost.
ByteNumber RuneOffsetFromEnd(std::string_view s, RuneNumber n);

// Display width of a text, summed cluster by cluster.
Width GetWidth(std::string_view s);
// Display width of one rune on its own: 0 for controls and marks, 2 for wide
// characters. Prefer GetWidth for text: it knows how runes combine.
Width GetRuneWidth(char32_t r);
// Display width of one cluster given as its bytes.
Width ClusterWidth(std::string_view cluster);

// Byte index of the last byte of s that differs from b; -1 when none does.
ByteNumber LastIndexNotByte(std::string_view s, char b);

// The longest beginning of s made of whole clusters whose width is at most
// max_width; its width is stored in *width when given.
std::string_view TruncateToWidth(std::string_view s, Width max_width, Width* width = nullptr);

}  // namespace tarvilo::prompt::strings
