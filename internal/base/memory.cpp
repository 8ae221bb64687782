#include "internal/base/memory.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace vellicor::base {

void ReleaseFreeMemory() { malloc_trim(0); }

void ReleaseLibraryCode(std::initializer_list<const void*> functions) {
  struct Range {
    uintptr_t start = 0;
    uintptr_t end = 0;
  };
  std::vector<Range> ranges;
  // A page the process wrote to (a debugger's breakpoint, a text
  // relocation) is its own copy, counted as anonymous or swapped; such a
  // mapping is left alone, since dropping the copy would bring back the
  // file's bytes.
  std::ifstream smaps("/proc/self/smaps");
  Range current;
  bool candidate = false;
  bool own_pages = false;
  auto finish = [&] {
    if (candidate && !own_pages) ranges.push_back(current);
    candidate = false;
    own_pages = false;
  };
  for (std::string line; std::getline(smaps, line);) {
    uintptr_t start = 0;
    uintptr_t end = 0;
    char perms[8] = {};
    uint64_t inode = 0;
    if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " %7s %*x %*s %" SCNu64, &start, &end,
                    perms, &inode) == 4) {
      finish();
      current = {start, end};
      if (std::strcmp(perms, "r-xp") != 0 || inode == 0) continue;
      for (const void* f : functions) {
        const auto at = reinterpret_cast<uintptr_t>(f);
        candidate = candidate || (at >= start && at < end);
      }
      continue;
    }
    unsigned long kib = 0;
    if (std::sscanf(line.c_str(), "Anonymous: %lu kB", &kib) == 1 ||
        std::sscanf(line.c_str(), "Swap: %lu kB", &kib) == 1) {
      own_pages = own_pages || kib != 0;
    }
  }
  finish();
  for (const Range& r : ranges) {
    // Fails only for locked memory, which then simply stays resident.
    (void)madvise(reinterpret_cast<void*>(r.start), r.end - r.start, MADV_DONTNEED);
  }
}

}  // namespace vellicor::base
