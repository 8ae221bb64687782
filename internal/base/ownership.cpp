#include "internal/base/ownership.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/files.h"

namespace vellicor::base {

namespace {

constexpr mode_t kOthersWrite = S_IWGRP | S_IWOTH;

Error NotOurs(const std::string& path, const struct stat& st) {
  return Errorf("{} is owned by uid {}, not by this user (uid {})", path, st.st_uid, geteuid());
}

}  // namespace

Status SecureFolder(const std::string& path, std::optional<mode_t>* narrowed_from) {
  narrowed_from->reset();
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Unexpected(PosixError("open folder " + path, errno));
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return Unexpected(PosixError("stat " + path, errno));
  if (st.st_uid != geteuid()) return Unexpected(NotOurs(path, st));
  const mode_t mode = st.st_mode & 07777;
  if ((mode & kOthersWrite) == 0) return {};
  if ((mode & S_ISVTX) != 0) {
    // Sticky and writable by others: a folder shared by design, which must
    // not be narrowed under its other users.
    return Unexpected(
        Errorf("{} is shared with other users (mode {:04o}); give the database a folder of its own",
               path, mode));
  }
  // Changed through the descriptor: the folder checked is the one narrowed.
  if (fchmod(fd.get(), mode & ~kOthersWrite) != 0) {
    return Unexpected(
        Errorf("{} is writable by group or others (mode {:04o}) and cannot be "
               "narrowed: {}",
               path, mode, PosixError("chmod", errno)));
  }
  *narrowed_from = mode;
  return {};
}

Status CheckStateFile(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Unexpected(PosixError("stat " + path, errno));
  }
  if (S_ISLNK(st.st_mode)) return Unexpected(Errorf("{} is a symbolic link", path));
  if (!S_ISREG(st.st_mode)) return Unexpected(Errorf("{} is not a regular file", path));
  if (st.st_uid != geteuid()) return Unexpected(NotOurs(path, st));
  if ((st.st_mode & kOthersWrite) != 0) {
    return Unexpected(
        Errorf("{} is writable by group or others (mode {:04o})", path, st.st_mode & 07777));
  }
  return {};
}

}  // namespace vellicor::base
