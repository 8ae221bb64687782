// File I/O for state files and small documents.
//
// State files are replaced whole: written to a temporary file in the same
// folder, flushed to disk, renamed over the old one, and the folder flushed,
// so a crash leaves either the old or the new content, never a torn file.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace vellicor::base {

// The whole file. A missing file is an error whose errno is ENOENT (see
// IsNotExist).
Result<std::string> ReadFile(const std::string& path);
// At most max_bytes; a larger file is an error.
Result<std::string> ReadFileLimited(const std::string& path, size_t max_bytes);
// What is left to read of the file open at fd, at most max_bytes; `path`
// names it in messages.
Result<std::string> ReadFdLimited(int fd, const std::string& path, size_t max_bytes);
bool IsNotExist(const Error& e);

// Atomically replaces `path` with `data`; the new file has `mode` (not
// reduced by the umask) and never follows a symbolic link at `path`.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);
// The same for the file `name` in the folder open at dir_fd, which `dir`
// names in messages: the folder is the one the descriptor holds, whatever
// now stands at its path.
Status WriteFileAtomicAt(int dir_fd, const std::string& dir, const std::string& name,
                         std::string_view data, mode_t mode);

// Creates the folder and its parents when missing (existing ones keep their
// mode).
Status MakeDirs(const std::string& path, mode_t mode);

// path with the last element removed ("/a/b" -> "/a", "b" -> ".").
std::string DirName(const std::string& path);
// The last element of path, trailing slashes left out ("/a/b/" -> "b");
// "/" for slashes only, "." for the empty path.
std::string BaseName(const std::string& path);
std::string JoinPath(std::string_view a, std::string_view b);
// The shortest lexically equal path: "." elements and repeated or trailing
// slashes removed, ".." resolved against the element before it ("/.." is
// "/"); "." for the empty path.
std::string CleanPath(std::string_view path);

// An open file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.Release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) Reset(o.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Writes all of data, retrying on EINTR and short writes.
Status WriteAll(int fd, std::string_view data);

}  // namespace vellicor::base
