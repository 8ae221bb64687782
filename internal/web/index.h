// The generated index of the page tree (see CMakeLists.txt). Internal to
// the package: use web.h.
#pragma once

#include <cstddef>

namespace vellicor::web::internal {

struct IndexEntry {
  const char* path;  // relative to static/, "dashboard/index.html"
  const char* mime;
  const char* begin;  // the file's bytes, [begin, end)
  const char* end;
};

// kIndexSize entries sorted by path, then one of nulls.
extern const IndexEntry kIndex[];
extern const size_t kIndexSize;

}  // namespace vellicor::web::internal
