#include "internal/base/memory.h"

#include <fcntl.h>
#include <link.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "internal/base/files.h"

namespace vellicor::base {
namespace {

struct Range {
  uintptr_t start = 0;
  uintptr_t end = 0;
};

// The code segments (loaded read-only and executable from their file, as
// private mappings) of the loaded objects that hold one of `functions`.
std::vector<Range> CodeSegmentsOf(std::initializer_list<const void*> functions) {
  struct Search {
    std::initializer_list<const void*> functions;
    uintptr_t page = 0;
    std::vector<Range> found;
  } search{functions, static_cast<uintptr_t>(sysconf(_SC_PAGESIZE)), {}};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* s = static_cast<Search*>(data);
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X) || (ph.p_flags & PF_W)) continue;
          const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
          const uintptr_t end = start + ph.p_memsz;
          for (const void* f : s->functions) {
            const auto at = reinterpret_cast<uintptr_t>(f);
            if (at >= start && at < end) {
              s->found.push_back(
                  {start / s->page * s->page, (end + s->page - 1) / s->page * s->page});
              break;
            }
          }
        }
        return 0;
      },
      &search);
  return search.found;
}

// Whether every page of r is either not resident or the file's own page,
// from /proc/self/pagemap. A page the process wrote to (a debugger's
// breakpoint, a text relocation) is a private copy, resident as anonymous
// memory or swapped out; dropping it would bring back the file's bytes.
bool OnlyFilePages(int pagemap, const Range& r) {
  constexpr uint64_t kPresent = uint64_t{1} << 63;
  constexpr uint64_t kSwapped = uint64_t{1} << 62;
  constexpr uint64_t kFileOrShared = uint64_t{1} << 61;
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  std::vector<uint64_t> entries((r.end - r.start) / page);
  const size_t bytes = entries.size() * sizeof(uint64_t);
  if (pread(pagemap, entries.data(), bytes,
            static_cast<off_t>(r.start / page * sizeof(uint64_t))) != static_cast<ssize_t>(bytes)) {
    return false;
  }
  for (uint64_t e : entries) {
    if ((e & kSwapped) || ((e & kPresent) && !(e & kFileOrShared))) return false;
  }
  return true;
}

}  // namespace

void ReleaseFreeMemory() { malloc_trim(0); }

void ReleaseLibraryCode(std::initializer_list<const void*> functions) {
  const std::vector<Range> code = CodeSegmentsOf(functions);
  if (code.empty()) return;
  const UniqueFd pagemap(open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC));
  if (!pagemap.valid()) return;
  for (const Range& r : code) {
    if (!OnlyFilePages(pagemap.get(), r)) continue;
    // Fails only for locked memory, which then simply stays resident.
    (void)madvise(reinterpret_cast<void*>(r.start), r.end - r.start, MADV_DONTNEED);
  }
}

}  // namespace vellicor::base
