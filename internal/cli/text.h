// Small text helpers of the client's commands: cutting, placeholders, the
// short date form, Unicode lower case and word splitting.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/time.h"

namespace vellicor::cli {

// The placeholder of empty cells and values: U+2014.
inline constexpr std::string_view kDash = "—";
// The mark of cut text: U+2026.
inline constexpr std::string_view kEllipsis = "…";

// The text cut to `width` code points: its first width-1 code points and
// "…" when it has more than `width`; unchanged otherwise.
std::string Truncate(std::string_view text, int width);
// "—" for an empty text.
std::string OrDash(std::string_view text);
std::string_view YesNo(bool b);
// "MM-DD HH:MM" in the local zone; "—" for the zero time.
std::string FormatShortTime(base::Time t);
// "YYYY-MM-DD HH:MM:SS" in the local zone.
std::string FormatLongTime(base::Time t);
// Unicode simple lower case, code point by code point; invalid bytes kept.
std::string ToLower(std::string_view text);
// Text from elsewhere made safe to print: control characters (C0, DEL, C1)
// and invalid bytes become "?".
std::string Clean(std::string_view text);
// Parses a whole text as a decimal integer with an optional sign.
bool ParseInt(std::string_view text, long long* out);

}  // namespace vellicor::cli
