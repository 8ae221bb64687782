/*
 * Copies the bundled daemon and command-line client into a "bin" directory under the configuration
 * directory when the installed ones need replacing. Decide turns the two versions and the client's
 * presence into two flags and a reason, and Install copies what the flags ask for. An empty
 * version, which ParseVersionOutput returns when it finds none, asks for both. Each copy is
 * completed under a temporary name and then renamed, so a failed copy leaves no half-written
 * program under the final name.
 */
#include "internal/macapp/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/cleanup.h"
#include "internal/base/files.h"
#include "internal/base/paths.h"
#include "internal/base/random.h"
#include "internal/base/text.h"
#include "internal/update/version.h"

namespace vellicor::macapp {
namespace {

bool IsFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// A new file "." + name + ".installing-" + random in `dir`, mode 0600.
base::Result<std::pair<base::UniqueFd, std::string>> CreateTemp(const std::string& dir,
                                                                std::string_view name) {
  // Only a name already taken is worth another random name; any other error would recur, so it is
  // returned at once.
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string path =
        base::JoinPath(dir, "." + std::string(name) + ".installing-" + base::RandomHex(6));
    // O_EXCL refuses an existing name, links included, so the data goes into a file created here.
    base::UniqueFd fd(
        open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.valid()) return std::pair{std::move(fd), std::move(path)};
    if (errno != EEXIST)
      return base::Unexpected(base::PosixError("create temporary file in " + dir, errno));
  }
  return base::Unexpected(base::Error("create temporary file in " + dir + ": names exhausted"));
}

}  // namespace

base::Result<std::string> InstallDir() {
  auto dir = base::VellicorConfigDir();
  if (!dir) return dir;
  return base::JoinPath(*dir, "bin");
}

// "x (update abc )" gives "abc". A missing marker or closing bracket gives an empty string.
std::string ParseVersionOutput(std::string_view out) {
  constexpr std::string_view kMarker = "(update ";
  const size_t start = out.find(kMarker);
  if (start == std::string_view::npos) return "";
  std::string_view rest = out.substr(start + kMarker.size());
  const size_t end = rest.find(')');
  if (end == std::string_view::npos) return "";
  return std::string(base::TrimSpace(rest.substr(0, end)));
}

// The order matters: an empty version is caught before the comparison, and a dev bundle replaces
// whatever is installed. An equal or older bundle leaves the daemon alone and at most restores a
// missing client.
InstallDecision Decide(std::string_view bundle_version, std::string_view installed,
                       bool cli_present) {
  if (installed.empty()) return {true, true, "no installed daemon"};
  if (update::IsDev(bundle_version)) return {true, true, "bundled build is a dev build"};
  auto cmp = update::CompareVersions(bundle_version, installed);
  if (!cmp)
    return {true, true,
            fmt::format("installed version {} is not comparable", base::Quote(installed))};
  if (*cmp > 0)
    return {true, true,
            fmt::format("bundled {} is newer than installed {}", bundle_version, installed)};
  if (!cli_present) return {false, true, "CLI missing"};
  return {false, false,
          fmt::format("installed {} is current (bundled {})", installed, bundle_version)};
}

base::Status CopyExecutable(const std::string& src, const std::string& dst) {
  base::UniqueFd in(open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return base::Unexpected(base::PosixError("open " + src, errno));
  struct stat st;
  // Asks the open descriptor, not the path, so type and size belong to the very file being read.
  if (fstat(in.get(), &st) != 0) return base::Unexpected(base::PosixError("stat " + src, errno));
  if (!S_ISREG(st.st_mode))
    return base::Unexpected(base::Errorf("macapp: {} is not a regular file", src));

  // The temporary file goes in the target's own directory because rename cannot cross file
  // systems.
  const std::string dir = base::DirName(dst);
  if (auto s = base::MakeDirs(dir, 0755); !s) return s;
  VL_ASSIGN_OR_RETURN(auto temp, CreateTemp(dir, base::BaseName(dst)));
  auto& [out, temp_path] = temp;
  // Removes the temporary file on every early return below, until it is cancelled.
  base::Cleanup remove_temp([&path = temp_path] { unlink(path.c_str()); });

  int64_t copied = 0;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Unexpected(base::PosixError("read " + src, errno));
    if (n == 0) break;
    if (auto s = base::WriteAll(out.get(), std::string_view(buf, static_cast<size_t>(n))); !s)
      return s;
    copied += n;
  }
  // The size was taken before reading, so a source that grew or shrank meanwhile is refused before
  // the target is touched.
  if (copied != st.st_size) {
    return base::Unexpected(
        base::Errorf("macapp: short copy of {} ({} of {} bytes)", src, copied, st.st_size));
  }
  // Flushed before the rename, so that a crash does not leave the final name on unwritten data.
  if (fsync(out.get()) != 0) return base::Unexpected(base::PosixError("sync " + temp_path, errno));
  // Release gives up ownership first, so the descriptor is not closed twice, and a late write
  // error is still reported.
  if (close(out.Release()) != 0)
    return base::Unexpected(base::PosixError("close " + temp_path, errno));
  // Set explicitly, because the file was created 0600 and chmod is not subject to the umask.
  if (chmod(temp_path.c_str(), 0755) != 0)
    return base::Unexpected(base::PosixError("chmod " + temp_path, errno));

  struct stat dst_st;
  // lstat sees a link itself, so its target stays untouched. A missing target is normal on a first
  // install.
  if (lstat(dst.c_str(), &dst_st) == 0) {
    if (S_ISLNK(dst_st.st_mode) && unlink(dst.c_str()) != 0) {
      return base::Unexpected(base::PosixError("remove link " + dst, errno));
    }
  } else if (errno != ENOENT) {
    return base::Unexpected(base::PosixError("stat " + dst, errno));
  }
  // A running daemon keeps executing its old file; the new one takes
  // effect at its next start.
  if (rename(temp_path.c_str(), dst.c_str()) != 0)
    return base::Unexpected(base::PosixError("rename to " + dst, errno));
  remove_temp.Cancel();
  return {};
}

// The daemon goes first and a failure stops there; if the client then fails, the new daemon stays.
base::Status Install(const InstallDecision& decision, const std::string& helpers_dir,
                     const std::string& install_dir) {
  if (decision.Daemon) {
    if (auto s = CopyExecutable(base::JoinPath(helpers_dir, kDaemonName),
                                base::JoinPath(install_dir, kDaemonName));
        !s) {
      return base::Unexpected(s.error().Wrap("install daemon"));
    }
  }
  const std::string cli = base::JoinPath(helpers_dir, kClientName);
  // A bundle without the client is not an error; the copy is skipped.
  if (decision.CLI && IsFile(cli)) {
    if (auto s = CopyExecutable(cli, base::JoinPath(install_dir, kClientName)); !s) {
      return base::Unexpected(s.error().Wrap("install CLI"));
    }
  }
  return {};
}

}  // namespace vellicor::macapp
