// Whether the folders and files the daemon keeps its state in are its own.
//
// Another local user who can write where the daemon keeps its database could
// plant one whose jobs then run as this user, or links that point its writes
// elsewhere. So the configuration folder, the database with its "-wal" and
// "-shm" files, and the folders inside it that hold what the daemon runs or
// hands to its children (the run logs, the Bloomberg helper and its stream
// tokens) must belong to this user (effective uid) and be writable by
// nobody else; links there are never followed.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/base/files.h"

namespace vellicor::base {

// A folder of this user's that nobody else may write to. A folder of ours
// that group or others may write to is narrowed (those write bits removed),
// and *narrowed_from gets its former mode; one of another owner, a shared
// one (sticky, as /tmp) or something that is no folder is refused. The
// folder itself may be reached through a link (a configuration folder kept
// elsewhere), what it turns out to be is checked.
Status SecureFolder(const std::string& path, std::optional<mode_t>* narrowed_from);

// A folder inside a secured one, opened and checked as SecureFolder does,
// except that a link in its place is refused ("<path> is a symbolic link")
// rather than followed. `name` is opened relative to the folder open at
// `parent_fd` (AT_FDCWD: relative to the working folder); `path` names it
// in messages. A missing folder is an error whose errno is ENOENT
// (IsNotExist). The descriptor returned is the folder checked.
Result<UniqueFd> OpenSecureFolderAt(int parent_fd, const std::string& name, const std::string& path,
                                    std::optional<mode_t>* narrowed_from);

// "<path> was writable by group or others (mode 0777); narrowed to 0755".
std::string NarrowedText(const std::string& path, mode_t narrowed_from);

// A state file, when it exists: a regular file (not a link) of this user's
// that group and others cannot write. A missing file passes.
Status CheckStateFile(const std::string& path);

}  // namespace vellicor::base
