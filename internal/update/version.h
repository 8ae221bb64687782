// The version rules of self-update: whether a published release is newer
// than the running build, whether a version text is well formed, and when
// two texts name the same build. Pure functions, kept apart from the rest
// of self-update so that the launcher can link them alone.
//
// A version is, after trimming white space: an optional "v" or "V", three
// runs of decimal digits joined by ".", then optionally "-" and a
// pre-release part and "+" and a build part, each of 0-9, A-Z, a-z, "."
// and "-". Only the three numbers take part in ordering: a suffix never
// makes a version larger. A candidate with a suffix is never offered, and a
// running build with one counts as older than the clean release of its
// numbers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace vellicor::update {

struct SemVer {
  int64_t major = 0;
  int64_t minor = 0;
  int64_t patch = 0;
};

// The three numbers. Errors: "update: not a valid version: %q", and
// "update: version component out of range in %q" for a number beyond
// int64, both quoting the argument as given.
base::Result<SemVer> ParseVersion(std::string_view text);
// Whether the text is a well-formed version with a pre-release part.
bool IsPrerelease(std::string_view text);
// Whether the text is a well-formed version with a build part.
bool HasBuildMetadata(std::string_view text);
// -1, 0 or 1 by the three numbers; the first parse error otherwise.
base::Result<int> CompareVersions(std::string_view a, std::string_view b);
// Whether `candidate` is an update for `current`. Never for a development
// build, a candidate with a suffix, or a text that does not parse.
bool IsNewer(std::string_view current, std::string_view candidate);
// Whether the trimmed text is empty or exactly "dev".
bool IsDev(std::string_view text);
// The trimmed text without one leading "v" or "V": two versions name the
// same build when these are equal.
std::string NormalizeVersion(std::string_view text);

}  // namespace vellicor::update
