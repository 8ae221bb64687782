/*
 * Turns the command line and the environment into start-up settings, and prepares the
 * configuration folder for the daemon. One scan for the port serves both the listener's choice and
 * the login item's arguments, which is how the two agree. The folder taken from VELLICOR_DB, or
 * made under the user's configuration folder, is then the input of the ownership check, the log
 * file and the lock. The ownership check has to come before the other two, because they create
 * files in that folder. Bad settings fall back to another source or a default, while folder and
 * lock failures go back to the caller as errors.
 */
#include "cmd/vellicor/shell.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "internal/api/version.h"
#include "internal/base/log.h"
#include "internal/base/ownership.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "vellicor/build_info.h"

namespace vellicor::cmd {
namespace {

// Compares whole words, so "--helpme" does not match "--help". Position does not matter: a word
// that stands where another flag's value belongs counts too.
bool AnyOf(const std::vector<std::string>& args, std::initializer_list<std::string_view> words) {
  for (size_t i = 1; i < args.size(); ++i) {
    for (std::string_view w : words) {
      if (args[i] == w) return true;
    }
  }
  return false;
}

// The first valid port option of `args` (after the program name).
std::optional<int64_t> PortArgument(const std::vector<std::string>& args) {
  // Stops at the first value that parses. In "--port x --port=9090" the flag fails on "x", "x"
  // matches no form, and the third argument gives 9090.
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--port" || a == "-port") {
      // A flag that ends the list has no value; the bound keeps args[i + 1] inside the vector.
      if (i + 1 < args.size()) {
        if (auto v = base::ParseInt(args[i + 1])) return *v;
      }
      continue;  // the value that failed is looked at as an argument itself
    }
    for (std::string_view prefix : {"--port=", "-port="}) {
      if (base::HasPrefix(a, prefix)) {
        if (auto v = base::ParseInt(std::string_view(a).substr(prefix.size()))) return *v;
        // An argument that begins with one prefix cannot begin with the other, as they differ in
        // their second character, so a failed value moves the scan to the next argument.
        break;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

bool WantsHelp(const std::vector<std::string>& args) {
  return AnyOf(args, {"--help", "-help", "-h"});
}

bool WantsVersion(const std::vector<std::string>& args) {
  return AnyOf(args, {"--version", "-version", "-V"});
}

// A value that does not parse counts as not given. "--port=abc" with VELLICOR_PORT=4000 gives
// 4000, and VELLICOR_PORT=12a without a flag gives the default.
int64_t ListenPort(const std::vector<std::string>& args) {
  if (auto port = PortArgument(args)) return *port;
  const char* env = getenv("VELLICOR_PORT");
  if (env != nullptr && *env != '\0') {
    if (auto v = base::ParseInt(env)) return *v;
  }
  return kDefaultPort;
}

std::vector<std::string> LoginItemArguments(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  // An empty vector has no begin() + 1, so the guard must stay in front of the copy.
  if (!args.empty()) out.assign(args.begin() + 1, args.end());
  if (!PortArgument(args)) {
    out.emplace_back("--port");
    out.push_back(std::to_string(ListenPort(args)));
  }
  return out;
}

std::string VersionLine() {
  std::string build;
  const std::string_view rev = build::kRevision;
  if (rev.empty()) {
    build = "dev build";
  } else {
    // substr shortens its length to what is there, so a revision of fewer than 12 characters is
    // taken whole.
    build = std::string(rev.substr(0, 12));
    if (build::kDirty) build += "+dirty";
    build += "  ";
    build += std::string_view(build::kCommitTime).substr(0, 16);
  }
  return fmt::format("vellicor {}  (update v{})  {}", api::Version(), api::Version(), build);
}

// The default port and the poll interval's default and floor are written out in this text. A
// change to kDefaultPort or to the constants in ActionPollInterval has to be repeated here.
std::string HelpText() {
  return R"(vellicor - the Vellicor desktop job scheduler daemon. It stays resident (in the
menu bar where there is one) and serves a dashboard on the loopback interface only.

USAGE:
  vellicor [--port PORT]
  vellicor --help
  vellicor --version

Started normally, vellicor runs in the background and serves a local dashboard
and API for managing scheduled jobs. It has no interactive command mode: the
flags below only configure start-up; then control passes to the tray and the
dashboard. On a system without a menu bar, SIGINT or SIGTERM quits in order.

FLAGS:
  --port PORT, --port=PORT, -port PORT, -port=PORT
        Port of the local dashboard and API server. It is bound to 127.0.0.1
        only and never reachable from other machines. Default 7654; wins over
        VELLICOR_PORT.
  --help, -help, -h
        Print this text and exit at once: no database is opened, no tray and
        no server are started.
  --version, -version, -V
        Print the display version, the update-comparison version and the
        revision with its build time, and exit at once.

ENVIRONMENT VARIABLES:
  VELLICOR_DB
        Full path of the database file of jobs and runs (default "vellicor.db"
        in the configuration folder). Its folder also becomes the
        configuration folder, so the runner identity file lives beside the
        database.
  VELLICOR_PORT
        As the port flag; the flag wins.
  VELLICOR_CHECK_FOR_UPDATES
        Check for a newer release: bounded, cached, silent on failure, never
        delaying start-up. "false" or "0" turns it off. Default true.
  VELLICOR_AUTO_UPDATE
        When a check finds a newer release, download, verify and install it
        and restart into it; otherwise the tray only offers an update item.
        "false" or "0" turns it off. Default true.
  VELLICOR_ACTION_POLL_INTERVAL
        How often the daemon claims the next queued relay action from the
        hosted web application: a duration such as "2s", "500ms" or "1500ms".
        Values below 100ms are clamped. Default 750ms. Shorter means snappier
        relay commands and more idle traffic to the back end and the database.

BEHAVIOR NOTES:
  - The dashboard and the API bind 127.0.0.1 only, and answer only processes
    of the user who runs the daemon.
  - Command jobs run through "/bin/sh -c".
  - Stop and kill act on the complete, verified process tree of a job.
  - Account and organisation features of the loopback dashboard are
    informational only: real account administration and interactive
    operation happen in the product's hosted web applications.
)";
}

base::Duration ActionPollInterval() {
  constexpr base::Duration kDefault = std::chrono::milliseconds(750);
  constexpr base::Duration kFloor = std::chrono::milliseconds(100);
  const char* raw = getenv("VELLICOR_ACTION_POLL_INTERVAL");
  // An unset variable is silent, but one set to empty text goes on to the parser and ends in the
  // default with a log line.
  if (raw == nullptr) return kDefault;
  auto d = base::ParseDuration(base::TrimSpace(raw));
  // Has to come before the floor: "-1s" is also less than 100ms and would otherwise be clamped to
  // it instead of giving the default.
  if (!d || *d <= base::Duration::zero()) {
    base::Logf("vellicor: ignoring invalid VELLICOR_ACTION_POLL_INTERVAL {}; using {}",
               base::Quote(raw), base::FormatDuration(kDefault));
    return kDefault;
  }
  if (*d < kFloor) {
    base::Logf("vellicor: VELLICOR_ACTION_POLL_INTERVAL {} is below the {} floor; clamping",
               base::FormatDuration(*d), base::FormatDuration(kFloor));
    return kFloor;
  }
  return *d;
}

// Spellings must match exactly, with no trimming or case folding, so " 0" and "fAlse" give the
// fallback and not false.
bool BoolEnv(const char* name, bool fallback) {
  const char* v = getenv(name);
  if (v == nullptr) return fallback;
  const std::string_view s = v;
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return fallback;
}

base::Result<std::string> ConfigDir() {
  const char* db = getenv("VELLICOR_DB");
  if (db != nullptr && *db != '\0') {
    // Works on the text of the path without looking at the disk. lexically_normal folds doubled
    // slashes but keeps a trailing one, which the loop strips; a lone "/" is spared for a database
    // in the root.
    std::string dir = std::filesystem::path(base::DirName(db)).lexically_normal().string();
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir.empty() ? std::string(".") : dir;
  }
  auto dir = base::VellicorConfigDir();
  if (!dir) return dir;
  VL_RETURN_IF_ERROR(base::MakeDirs(*dir, 0755));
  return dir;
}

// Must test VELLICOR_DB the same way as ConfigDir, or the database and the folder that is checked
// and locked would part ways.
std::string DBPath(const std::string& dir) {
  const char* db = getenv("VELLICOR_DB");
  if (db != nullptr && *db != '\0') return db;
  return base::JoinPath(dir, "vellicor.db");
}

base::Result<std::vector<std::string>> SecureStateFiles(const std::string& dir,
                                                        const std::string& db_path) {
  std::vector<std::string> notes;
  // Carries the mode a folder had before it was narrowed. It is shared by the folder checks and
  // not cleared between them here, so each call has to set or clear it, even for a missing folder.
  std::optional<mode_t> narrowed_from;
  // The folder goes first, because a file checked inside a folder that others can write to could
  // be swapped right after its check.
  VL_RETURN_IF_ERROR(base::SecureFolder(dir, &narrowed_from));
  if (narrowed_from) notes.push_back("vellicor: " + base::NarrowedText(dir, *narrowed_from));
  for (const char* suffix : {"", "-wal", "-shm"}) {
    VL_RETURN_IF_ERROR(base::CheckStateFile(db_path + suffix));
  }
  // The folders whose files the daemon runs or hands to its children,
  // parents before what they hold; any may not be made yet.
  for (const char* name : {"runs", "bloomberg", "bloomberg/streams"}) {
    const std::string path = base::JoinPath(dir, name);
    auto fd = base::OpenSecureFolderAt(AT_FDCWD, path, path, &narrowed_from);
    // Other errors, such as a symbolic link in the folder's place, end the check at once, and the
    // notes gathered so far are dropped with it.
    if (!fd && !base::IsNotExist(fd.error())) return base::Unexpected(fd.error());
    if (narrowed_from) notes.push_back("vellicor: " + base::NarrowedText(path, *narrowed_from));
  }
  return notes;
}

std::string LogPath(const std::string& dir) { return base::JoinPath(dir, "vellicor.log"); }

std::string SetupFileLogging(const std::string& dir) {
  const std::string path = LogPath(dir);
  // An oversized file from an earlier run is moved aside before the first
  // line, as it is whenever the limit is passed.
  if (auto st = base::SetLogFile(path, kMaxLogBytes); !st) {
    base::Logf("vellicor: could not open log file {}: {}", path, st.error());
    return "";
  }
  return path;
}

base::Result<base::UniqueFd> LockConfigDir(const std::string& dir) {
  const std::string path = base::JoinPath(dir, "daemon.lock");
  // O_CLOEXEC matters for the lock: an flock lasts as long as a copy of its descriptor is open, so
  // a program started by a job could otherwise hold it after the daemon is gone. O_NOFOLLOW makes
  // the open fail on a symbolic link.
  base::UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return base::Unexpected(base::PosixError("open " + path, errno));
  // LOCK_NB turns a held lock into an immediate answer instead of a wait for the other daemon to
  // end.
  if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return base::Unexpected(ErrAlreadyRunning.WrapAs(fmt::format(
          "another vellicor daemon is already running for {} (it holds {})", dir, path)));
    }
    return base::Unexpected(base::PosixError("lock " + path, errno));
  }
  // The lock lives and dies with this descriptor, so the caller has to keep the returned value.
  // The file stays on disk, and its presence alone locks nothing.
  return fd;
}

}  // namespace vellicor::cmd
