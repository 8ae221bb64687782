#include "internal/base/memory.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace vellicor::base {
namespace {

// Resident KiB of the mapping that holds `at`, from /proc/self/smaps; -1
// when no mapping holds it.
long ResidentKiB(const void* at) {
  const auto addr = reinterpret_cast<uintptr_t>(at);
  std::ifstream smaps("/proc/self/smaps");
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    uintptr_t start = 0;
    uintptr_t end = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx ", &start, &end) == 2 && line.find(' ') < 40) {
      inside = addr >= start && addr < end;
      continue;
    }
    long kib = 0;
    if (inside && std::sscanf(line.c_str(), "Rss: %ld kB", &kib) == 1) return kib;
  }
  return -1;
}

// Four pages of 'c' in a memory file, mapped privately read-only and
// executable, as the dynamic loader maps a library's code.
class CodeLikeMapping {
 public:
  CodeLikeMapping() {
    fd_ = memfd_create("code", 0);
    std::string bytes(kSize, 'c');
    if (fd_ < 0 || write(fd_, bytes.data(), bytes.size()) != static_cast<ssize_t>(kSize)) return;
    // Writable at first, so that a test can make a page its own copy.
    void* p = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd_, 0);
    if (p != MAP_FAILED) data_ = static_cast<char*>(p);
  }
  ~CodeLikeMapping() {
    if (data_) munmap(data_, kSize);
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return data_ != nullptr; }
  char* data() { return data_; }
  // Makes the mapping r-xp; false where the system forbids executable
  // memory files.
  bool MakeCode() { return mprotect(data_, kSize, PROT_READ | PROT_EXEC) == 0; }
  // Reads every page, so that all are resident.
  int Touch() const {
    int sum = 0;
    for (size_t i = 0; i < kSize; i += 4096) sum += static_cast<volatile char*>(data_)[i];
    return sum;
  }

  static constexpr size_t kSize = 4 * 4096;

 private:
  int fd_ = -1;
  char* data_ = nullptr;
};

TEST(ReleaseLibraryCode, DropsCleanCodeThatStillReadsTheSame) {
  CodeLikeMapping code;
  ASSERT_TRUE(code.ok());
  if (!code.MakeCode()) GTEST_SKIP() << "no executable memory files here";
  code.Touch();
  ASSERT_EQ(ResidentKiB(code.data()), 16);
  ReleaseLibraryCode({code.data() + 4096});
  EXPECT_EQ(ResidentKiB(code.data()), 0);
  EXPECT_EQ(std::string(code.data(), CodeLikeMapping::kSize),
            std::string(CodeLikeMapping::kSize, 'c'));
}

TEST(ReleaseLibraryCode, KeepsCodeWithAPageOfItsOwn) {
  // A debugger's breakpoint makes such a page: dropping it would bring back
  // the file's byte.
  CodeLikeMapping code;
  ASSERT_TRUE(code.ok());
  code.data()[4096] = 'x';
  if (!code.MakeCode()) GTEST_SKIP() << "no executable memory files here";
  code.Touch();
  ReleaseLibraryCode({code.data()});
  EXPECT_EQ(code.data()[4096], 'x');
  EXPECT_EQ(ResidentKiB(code.data()), 16);
}

TEST(ReleaseLibraryCode, LeavesDataAlone) {
  // Private file pages that were never written, but not code: a library's
  // read-only data may be relocated in place, and its writable data is
  // the process's own.
  CodeLikeMapping data;
  ASSERT_TRUE(data.ok());
  data.Touch();
  ReleaseLibraryCode({data.data()});
  EXPECT_EQ(ResidentKiB(data.data()), 16);
}

}  // namespace
}  // namespace vellicor::base
