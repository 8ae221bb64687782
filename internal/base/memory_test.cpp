#include "internal/base/memory.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <utf8proc.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace vellicor::base {
namespace {

// A library the test's code does not run from, so that its pages stay as
// the test leaves them.
const void* const kLibraryFunction = reinterpret_cast<const void*>(&utf8proc_category);

struct Resident {
  long rss_kib = -1;
  long anonymous_kib = -1;
};

// Of the mapping that holds `at`, from /proc/self/smaps.
Resident ResidentOf(const void* at) {
  const auto addr = reinterpret_cast<uintptr_t>(at);
  std::ifstream smaps("/proc/self/smaps");
  Resident out;
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    uintptr_t start = 0;
    uintptr_t end = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx ", &start, &end) == 2 && line.find(' ') < 40) {
      if (inside) break;
      inside = addr >= start && addr < end;
      continue;
    }
    if (!inside) continue;
    std::sscanf(line.c_str(), "Rss: %ld kB", &out.rss_kib);
    std::sscanf(line.c_str(), "Anonymous: %ld kB", &out.anonymous_kib);
  }
  return out;
}

TEST(ReleaseLibraryCode, DropsCodeThatStillRuns) {
  ASSERT_EQ(utf8proc_category('A'), UTF8PROC_CATEGORY_LU);
  ASSERT_GT(ResidentOf(kLibraryFunction).rss_kib, 0);
  ReleaseLibraryCode({kLibraryFunction});
  EXPECT_EQ(ResidentOf(kLibraryFunction).rss_kib, 0);
  EXPECT_EQ(utf8proc_category('A'), UTF8PROC_CATEGORY_LU);
  EXPECT_EQ(utf8proc_category(0x65E5), UTF8PROC_CATEGORY_LO);
  EXPECT_GT(ResidentOf(kLibraryFunction).rss_kib, 0);
}

TEST(ReleaseLibraryCode, KeepsCodeWithAPageOfItsOwn) {
  // As a debugger's breakpoint would, make the function's page a private
  // copy (of the same bytes, so that the code still runs): dropping the
  // mapping would bring back the file's bytes in place of a changed page.
  const long page = sysconf(_SC_PAGESIZE);
  auto* at = reinterpret_cast<volatile unsigned char*>(
      reinterpret_cast<uintptr_t>(kLibraryFunction) / page * page);
  if (mprotect(const_cast<unsigned char*>(at), page, PROT_READ | PROT_WRITE | PROT_EXEC) != 0) {
    GTEST_SKIP() << "code cannot be made writable here";
  }
  at[0] = at[0];
  ASSERT_EQ(mprotect(const_cast<unsigned char*>(at), page, PROT_READ | PROT_EXEC), 0);
  const Resident before = ResidentOf(kLibraryFunction);
  ASSERT_GT(before.anonymous_kib, 0);
  ReleaseLibraryCode({kLibraryFunction});
  EXPECT_EQ(ResidentOf(kLibraryFunction).anonymous_kib, before.anonymous_kib);
  EXPECT_EQ(ResidentOf(kLibraryFunction).rss_kib, before.rss_kib);
  EXPECT_EQ(utf8proc_category('A'), UTF8PROC_CATEGORY_LU);
}

TEST(ReleaseLibraryCode, LeavesDataAlone) {
  // The library's read-only data: it may have been relocated in place.
  const char* version = utf8proc_version();
  const std::string want = version;
  const Resident before = ResidentOf(version);
  ASSERT_GT(before.rss_kib, 0);
  ReleaseLibraryCode({version});
  EXPECT_EQ(ResidentOf(version).rss_kib, before.rss_kib);
  EXPECT_EQ(version, want);
}

}  // namespace
}  // namespace vellicor::base
