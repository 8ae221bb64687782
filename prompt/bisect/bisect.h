// Bisection over ascending lists, as the line editor uses it to find the line
// that holds a rune index among the indices at which lines start.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

namespace tarvilo::prompt::bisect {

// The number of entries of `sorted` that are <= value (the insertion point to
// the right of any equal entries). REQUIRES: sorted is ascending.
inline std::int64_t Right(std::span<const std::int64_t> sorted, std::int64_t value) {
  return std::upper_bound(sorted.begin(), sorted.end(), value) - sorted.begin();
}

}  // namespace tarvilo::prompt::bisect
