/*
 * Reads and writes whole files through POSIX descriptors, creates folders and handles paths as
 * text. Reading goes from ReadFile through ReadFileLimited to ReadFdLimited, which holds the loop.
 * WriteFileAtomic splits its path and hands over to WriteFileAtomicAt, where the order matters:
 * temporary file, mode, data, flush, close, rename, flush of the folder. Reported failures of
 * system calls carry their errno as payload, which is what IsNotExist looks at.
 */
#include "internal/base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "internal/base/random.h"

namespace vellicor::base {

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected(PosixError("write", errno));
    }
    // write may take fewer bytes than it was given; the rest goes into the next round: of 10 bytes
    // with 4 written, 6 remain.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<std::string> ReadFileLimited(const std::string& path, size_t max_bytes) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Unexpected(PosixError("open " + path, errno));
  return ReadFdLimited(fd.get(), path, max_bytes);
}

Result<std::string> ReadFdLimited(int fd, const std::string& path, size_t max_bytes) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected(PosixError("read " + path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // The check follows the append, so a file of exactly max_bytes passes, and out may exceed the
    // limit by up to one buffer before the error.
    if (out.size() > max_bytes) return Unexpected(Errorf("read {}: file too large", path));
  }
  return out;
}

Result<std::string> ReadFile(const std::string& path) {
  return ReadFileLimited(path, static_cast<size_t>(1) << 40);
}

bool IsNotExist(const Error& e) { return ErrnoOf(e) == ENOENT; }

std::string DirName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  const size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return path.empty() ? "." : "/";
  const size_t slash = path.find_last_of('/', end);
  // With no slash, slash is npos and end - slash wraps round to end + 1: for "c.db" that is 3 + 1
  // = 4, the whole name. For "/run/svc/" end is 7 and slash is 4, which gives three characters
  // from position 5.
  return path.substr(slash == std::string::npos ? 0 : slash + 1, end - slash);
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  std::string out(a);
  if (out.back() != '/') out += '/';
  out += b;
  return out;
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  return WriteFileAtomicAt(AT_FDCWD, DirName(path), BaseName(path), data, mode);
}

Status WriteFileAtomicAt(int dir_fd, const std::string& dir, const std::string& name,
                         std::string_view data, mode_t mode) {
  // Without a descriptor the names go through the folder's path.
  auto at = [&](const std::string& n) { return dir_fd == AT_FDCWD ? JoinPath(dir, n) : n; };
  const std::string tmp_name = "." + name + ".tmp-" + RandomHex(6);
  const std::string tmp = JoinPath(dir, tmp_name);
  UniqueFd fd(openat(dir_fd, at(tmp_name).c_str(),
                     O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd.valid()) return Unexpected(PosixError("create " + tmp, errno));
  // The error is built as the argument, before unlinkat runs, so the errno it records is that of
  // the failed step.
  auto fail = [&](Error e) {
    unlinkat(dir_fd, at(tmp_name).c_str(), 0);
    return Unexpected(std::move(e));
  };
  // The umask may have narrowed the mode; the caller's mode is the contract.
  if (fchmod(fd.get(), mode) != 0) return fail(PosixError("chmod " + tmp, errno));
  if (auto st = WriteAll(fd.get(), data); !st) return fail(st.error().Wrap("write " + tmp));
  if (fsync(fd.get()) != 0) return fail(PosixError("sync " + tmp, errno));
  // Release comes first so that fd's destructor does not close the same number again.
  if (close(fd.Release()) != 0) return fail(PosixError("close " + tmp, errno));
  if (renameat(dir_fd, at(tmp_name).c_str(), dir_fd, at(name).c_str()) != 0) {
    return fail(PosixError("rename " + tmp, errno));
  }
  // The rename changes the folder, so the folder needs its own flush for the new name to last
  // through a crash.
  if (dir_fd != AT_FDCWD) {
    fsync(dir_fd);
  } else if (UniqueFd dfd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dfd.valid()) {
    fsync(dfd.get());
  }
  return {};
}

Status MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return {};
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Unexpected(Errorf("mkdir {}: not a directory", path));
  }
  const std::string parent = DirName(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto s = MakeDirs(parent, mode); !s) return s;
  }
  // EEXIST is accepted because the folder may have appeared since the stat above; for "a/b/" the
  // recursive call on "a/b" has just created it.
  if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return Unexpected(PosixError("mkdir " + path, errno));
  }
  return {};
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view elem = path.substr(pos, end - pos);
    pos = end + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // ".." takes back the element before it, unless that is itself a kept "..": "a/../../b"
      // drops "a", keeps the second ".." and ends as "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

}  // namespace vellicor::base
