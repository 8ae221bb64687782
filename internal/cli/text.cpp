/*
 * Turns values into the short texts the commands print, and reads integers back. Cutting and
 * lower-casing step through the text with DecodeRune, so a multi-byte character is never split.
 */
#include "internal/cli/text.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include "internal/base/text.h"

namespace vellicor::cli {

// For "0123456789abcdef" at width 8, `cut` is set after the seventh code point and the ninth
// proves the text too long, giving "0123456…". A width below 1 counts as 1; `cut` then stays 0 and
// longer text becomes just the ellipsis.
std::string Truncate(std::string_view text, int width) {
  if (width < 1) width = 1;
  size_t count = 0;
  size_t cut = 0;  // byte offset after width-1 code points
  size_t pos = 0;
  while (pos < text.size()) {
    size_t n;
    base::DecodeRune(text.substr(pos), &n);
    ++count;
    pos += n;
    if (count == static_cast<size_t>(width - 1)) cut = pos;
    if (count > static_cast<size_t>(width)) {
      return std::string(text.substr(0, cut)) + std::string(kEllipsis);
    }
  }
  return std::string(text);
}

std::string OrDash(std::string_view text) {
  return text.empty() ? std::string(kDash) : std::string(text);
}

std::string_view YesNo(bool b) { return b ? "yes" : "no"; }

std::string FormatShortTime(base::Time t) {
  if (t.IsZero()) return std::string(kDash);
  const base::Civil c = t.Local();
  return fmt::format("{:02}-{:02} {:02}:{:02}", c.month, c.day, c.hour, c.minute);
}

// Unlike the short form, this has no placeholder for the zero time.
std::string FormatLongTime(base::Time t) {
  const base::Civil c = t.Local();
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

std::string ToLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    size_t n;
    const char32_t r = base::DecodeRune(text, &n);
    // The length tells an invalid byte from a genuine U+FFFD, which takes three bytes.
    if (r == base::kReplacementChar && n == 1) {
      out += text[0];  // keep an invalid byte as it is
    } else if (r < 0x80) {
      out += (r >= 'A' && r <= 'Z') ? static_cast<char>(r - 'A' + 'a') : static_cast<char>(r);
    } else {
      base::AppendRune(out,
                       static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r))));
    }
    text.remove_prefix(n);
  }
  return out;
}

std::string Clean(std::string_view text) { return base::SanitizeForTerminal(text); }

bool ParseInt(std::string_view text, long long* out) {
  const std::optional<int64_t> v = base::ParseInt(text);
  // On failure `*out` keeps its old value.
  if (!v) return false;
  *out = *v;
  return true;
}

}  // namespace vellicor::cli
