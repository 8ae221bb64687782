/*
 * Decides by owner and mode bits whether other users could change a folder or file. SecureFolder
 * and OpenSecureFolderAt differ only in how they open the folder, the first following a link and
 * the second refusing it; both then hand the descriptor to SecureOpenFolder, which checks it and
 * narrows it where needed. CheckStateFile works from the path and changes nothing, so a loose file
 * is an error where a loose folder is repaired.
 */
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

// The checks of SecureFolder on the folder open at fd.
Status SecureOpenFolder(int fd, const std::string& path, std::optional<mode_t>* narrowed_from) {
  narrowed_from->reset();
  struct stat st;
  if (fstat(fd, &st) != 0) return Unexpected(PosixError("stat " + path, errno));
  if (st.st_uid != geteuid()) return Unexpected(NotOurs(path, st));
  // 07777 keeps the set-id and sticky bits beside the permissions, so that fchmod below does not
  // clear them: 02775 becomes 02755.
  const mode_t mode = st.st_mode & 07777;
  // A sticky folder without these write bits, such as 01755, passes here; sticky is refused only
  // together with writable.
  if ((mode & kOthersWrite) == 0) return {};
  if ((mode & S_ISVTX) != 0) {
    // Sticky and writable by others: a folder shared by design, which must
    // not be narrowed under its other users.
    return Unexpected(
        Errorf("{} is shared with other users (mode {:04o}); give the database a folder of its own",
               path, mode));
  }
  // Changed through the descriptor: the folder checked is the one narrowed.
  if (fchmod(fd, mode & ~kOthersWrite) != 0) {
    return Unexpected(
        Errorf("{} is writable by group or others (mode {:04o}) and cannot be "
               "narrowed: {}",
               path, mode, PosixError("chmod", errno)));
  }
  *narrowed_from = mode;
  return {};
}

}  // namespace

Status SecureFolder(const std::string& path, std::optional<mode_t>* narrowed_from) {
  // Reset here too, because a failed open returns before SecureOpenFolder is reached.
  narrowed_from->reset();
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Unexpected(PosixError("open folder " + path, errno));
  return SecureOpenFolder(fd.get(), path, narrowed_from);
}

Result<UniqueFd> OpenSecureFolderAt(int parent_fd, const std::string& name, const std::string& path,
                                    std::optional<mode_t>* narrowed_from) {
  narrowed_from->reset();
  UniqueFd fd(openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    // Saved first, since fstatat below may overwrite errno.
    const int err = errno;
    // A link is refused with ENOTDIR or ELOOP; the look at it serves only
    // the message.
    struct stat st;
    if ((err == ENOTDIR || err == ELOOP) &&
        fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return Unexpected(Errorf("{} is a symbolic link", path));
    }
    return Unexpected(PosixError("open folder " + path, err));
  }
  if (auto st = SecureOpenFolder(fd.get(), path, narrowed_from); !st) {
    return Unexpected(st.error());
  }
  return fd;
}

std::string NarrowedText(const std::string& path, mode_t narrowed_from) {
  return fmt::format("{} was writable by group or others (mode {:04o}); narrowed to {:04o}", path,
                     narrowed_from, narrowed_from & ~kOthersWrite);
}

Status CheckStateFile(const std::string& path) {
  struct stat st;
  // lstat looks at the link itself, so a dangling link is refused as a link instead of passing as
  // a missing file.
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
