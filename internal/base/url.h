// Percent-coding of URL parts: the one copy for the daemon's routes, the
// command-line client and the outgoing calls.
//
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace vellicor::base {

// Escapes text as one URL path segment: letters, digits and -_.~$&+:=@ are
// kept, every other byte becomes %XX (upper-case hex).
std::string EscapePathSegment(std::string_view s);
// Escapes text as a query value: letters, digits and -_.~ are kept, the
// space becomes "+", every other byte %XX.
std::string EscapeQueryValue(std::string_view s);

// %XX sequences decoded (either case of hex digit), and "+" as a space when
// `plus_as_space`. A "%" not followed by two hex digits is the error
// `invalid URL escape "%zz"`.
Result<std::string> PercentDecode(std::string_view s, bool plus_as_space);

}  // namespace vellicor::base
