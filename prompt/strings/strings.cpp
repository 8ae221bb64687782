#include "prompt/strings/strings.h"

#include <utf8proc.h>

#include <algorithm>

namespace tarvilo::prompt::strings {
namespace {

constexpr char32_t kZeroWidthJoiner = 0x200D;
constexpr char32_t kEmojiPresentation = 0xFE0F;

bool IsRegionalIndicator(char32_t r) { return r >= 0x1F1E6 && r <= 0x1F1FF; }

bool IsAscii(unsigned char b) { return b < 0x80; }

// The width of a code point that is a grapheme cluster of its own whenever
// the next code point is one of these too (or plain ASCII): printable ASCII
// and Latin letters (1), ideographs, kana and Hangul syllables (2); 0 for
// everything else. Text made of these needs no Unicode tables. The kana
// voicing marks U+3099 and U+309A combine, so they are left out.
Width SimpleWidth(char32_t r) {
  if (r >= 0x20 && r < 0x7F) return 1;
  if (r >= 0xA0 && r <= 0x2FF) return 1;
  if ((r >= 0x4E00 && r <= 0x9FFF) || (r >= 0x3400 && r <= 0x4DBF) ||
      (r >= 0x3041 && r <= 0x3096) || (r >= 0x309B && r <= 0x30FF) ||
      (r >= 0xAC00 && r <= 0xD7A3)) {
    return 2;
  }
  return 0;
}

// Width of one rune as utf8proc reports it, with controls forced to 0.
Width RawWidth(char32_t r) {
  if (IsControl(r)) return 0;
  int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(r));
  return w < 0 ? 0 : w;
}

// Accumulates the width of one cluster, rune by rune, by the model described
// in the header.
class ClusterWidthRule {
 public:
  void Add(char32_t r) {
    if (runes_++ == 0) control_ = IsControl(r);
    if (IsRegionalIndicator(r)) ++regional_;
    if (r == kEmojiPresentation) emoji_ = true;
    if (base_ == 0 && r != kZeroWidthJoiner) base_ = RawWidth(r);
  }
  bool control() const { return control_; }
  Width width() const {
    if (control_) return 0;
    if (regional_ >= 2) return 2;
    if (emoji_ && base_ == 1) return 2;
    return base_;
  }

 private:
  int runes_ = 0;
  int regional_ = 0;
  bool control_ = false;
  bool emoji_ = false;
  Width base_ = 0;
};

}  // namespace

bool IsControl(char32_t r) { return r < 0x20 || (r >= 0x7F && r <= 0x9F); }

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
      return true;
    default:
      break;
  }
  if (r < 0x100) return false;
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(r));
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

bool GraphemeIterator::Next(Cluster* out) {
  if (pos_ >= text_.size()) return false;
  const std::size_t start = pos_;
  std::size_t size = 0;
  char32_t current = DecodeRune(text_.substr(start), &size);
  const std::size_t next = start + size;

  // C0 controls and DEL stand alone, except CR LF.
  if (current < 0x20 || current == 0x7F) {
    const bool crlf = current == '\r' && next < text_.size() && text_[next] == '\n';
    pos_ = crlf ? next + 1 : next;
    *out = Cluster{static_cast<ByteNumber>(start), crlf ? 2 : 1, crlf ? 2 : 1, 0, true,
                   crlf || current == '\n'};
    return true;
  }
  // Fast path: a simple character followed by plain ASCII or another simple
  // one is a cluster of its own. This keeps long input cheap.
  if (const Width w = SimpleWidth(current); w > 0) {
    std::size_t next_size = 0;
    if (next == text_.size() || IsAscii(static_cast<unsigned char>(text_[next])) ||
        SimpleWidth(DecodeRune(text_.substr(next), &next_size)) > 0) {
      pos_ = next;
      *out = Cluster{
          static_cast<ByteNumber>(start), static_cast<ByteNumber>(size), 1, w, false, false};
      return true;
    }
  }

  ClusterWidthRule rule;
  utf8proc_int32_t state = 0;
  rule.Add(current);
  pos_ += size;
  RuneNumber runes = 1;
  while (pos_ < text_.size()) {
    std::size_t following_size = 0;
    const char32_t following = DecodeRune(text_.substr(pos_), &following_size);
    // Invalid bytes never join a cluster: terminals show each on its own.
    if (current == kRuneError || following == kRuneError ||
        utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(current),
                                         static_cast<utf8proc_int32_t>(following), &state)) {
      break;
    }
    rule.Add(following);
    pos_ += following_size;
    ++runes;
    current = following;
  }
  const std::size_t len = pos_ - start;
  *out = Cluster{static_cast<ByteNumber>(start),
                 static_cast<ByteNumber>(len),
                 runes,
                 rule.width(),
                 rule.control(),
                 text_[pos_ - 1] == '\n' && rule.control()};
  return true;
}

std::size_t AsciiRunLength(std::string_view s) {
  std::size_t k = 0;
  while (k < s.size() && s[k] >= 0x20 && s[k] < 0x7F) ++k;
  if (k > 0 && k < s.size() && !IsAscii(static_cast<unsigned char>(s[k]))) --k;
  return k;
}

namespace {

// The bytes of the rune at s[i]; an invalid byte is a rune of its own.
// REQUIRES: i < s.size().
std::size_t RuneSizeAt(std::string_view s, std::size_t i) {
  if (IsAscii(static_cast<unsigned char>(s[i]))) return 1;
  std::size_t size = 0;
  DecodeRune(s.substr(i), &size);
  return size;
}

}  // namespace

RuneNumber RuneCountInString(std::string_view s) {
  RuneNumber n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) i += RuneSizeAt(s, i);
  return n;
}

ByteNumber RuneOffset(std::string_view s, RuneNumber n) {
  std::size_t i = 0;
  for (RuneNumber k = 0; k < n && i < s.size(); ++k) i += RuneSizeAt(s, i);
  return static_cast<ByteNumber>(i);
}

ByteNumber RuneOffsetFromEnd(std::string_view s, RuneNumber n) {
  std::size_t pos = s.size();
  for (RuneNumber k = 0; k < n; ++k) {
    if (pos == 0) return -1;
    // Back to a lead byte, then check forwards that it decodes to exactly
    // the bytes up to `pos`; otherwise the last byte is a rune of its own,
    // as reading forwards would have it.
    std::size_t start = pos - 1;
    for (int back = 0;
         start > 0 && back < 3 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80; ++back) {
      --start;
    }
    std::size_t size = 0;
    DecodeRune(s.substr(start), &size);
    if (start + size != pos) start = pos - 1;
    pos = start;
  }
  return static_cast<ByteNumber>(pos);
}

namespace {

// The sum of `of(c)` over the clusters c of s, for an `of` that gives 1 to a
// lone printable ASCII character: a run of those adds its length without
// being walked.
template <typename Of>
std::int64_t SumOverClusters(std::string_view s, Of of) {
  std::int64_t sum = 0;
  for (std::size_t pos = 0; pos < s.size();) {
    if (const std::size_t run = AsciiRunLength(s.substr(pos)); run > 0) {
      sum += static_cast<std::int64_t>(run);
      pos += run;
      continue;
    }
    GraphemeIterator it(s.substr(pos));
    Cluster c;
    it.Next(&c);
    sum += of(c);
    pos += static_cast<std::size_t>(c.size);
  }
  return sum;
}

}  // namespace

GraphemeNumber GraphemeCountInString(std::string_view s) {
  return SumOverClusters(s, [](const Cluster&) { return GraphemeNumber{1}; });
}

RuneNumber RuneIndexNthGrapheme(std::string_view s, GraphemeNumber n) {
  RuneNumber runes = 0;
  for (std::size_t pos = 0; pos < s.size() && n > 0;) {
    if (const std::size_t run = AsciiRunLength(s.substr(pos)); run > 0) {
      const auto take =
          static_cast<std::size_t>(std::min<GraphemeNumber>(n, static_cast<GraphemeNumber>(run)));
      runes += static_cast<RuneNumber>(take);
      n -= static_cast<GraphemeNumber>(take);
      pos += take;
      continue;
    }
    GraphemeIterator it(s.substr(pos));
    Cluster c;
    it.Next(&c);
    runes += c.runes;
    --n;
    pos += static_cast<std::size_t>(c.size);
  }
  return runes;
}

RuneNumber RuneIndexNthColumn(std::string_view s, Width n) {
  Width column = 0;
  RuneNumber index = 0;
  RuneNumber previous = 0;  // start of the cluster just walked
  GraphemeIterator it(s);
  for (Cluster c; it.Next(&c);) {
    if (column > n) return previous;
    if (column == n) return index;
    previous = index;
    column += c.width;
    index += c.runes;
  }
  return index;
}

Width GetWidth(std::string_view s) {
  return SumOverClusters(s, [](const Cluster& c) { return c.width; });
}

Width GetRuneWidth(char32_t r) { return RawWidth(r); }

Width ClusterWidth(std::string_view cluster) {
  ClusterWidthRule rule;
  for (std::size_t i = 0; i < cluster.size();) {
    std::size_t size = 0;
    rule.Add(DecodeRune(cluster.substr(i), &size));
    i += size;
  }
  return rule.width();
}

ByteNumber LastIndexNotByte(std::string_view s, char b) {
  for (std::size_t i = s.size(); i > 0; --i) {
    if (s[i - 1] != b) return static_cast<ByteNumber>(i - 1);
  }
  return -1;
}

std::string_view TruncateToWidth(std::string_view s, Width max_width, Width* width) {
  Width w = 0;
  std::size_t end = 0;
  GraphemeIterator it(s);
  for (Cluster c; it.Next(&c);) {
    if (w + c.width > max_width) break;
    w += c.width;
    end = static_cast<std::size_t>(c.offset + c.size);
  }
  if (width != nullptr) *width = w;
  return s.substr(0, end);
}

}  // namespace tarvilo::prompt::strings
