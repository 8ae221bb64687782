#include "internal/daemontoken/daemontoken.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/base/random.h"
#include "internal/base/text.h"

namespace vellicor::daemontoken {
namespace {

constexpr char kFileName[] = "daemon-token";
// A token file is a line of text; anything this large is not one.
constexpr size_t kMaxFileSize = 64 * 1024;

base::Result<std::string> ReadAll(int fd, const std::string& path) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Unexpected(base::PosixError("read " + path, errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > kMaxFileSize) return base::Unexpected(ErrMalformed);
  }
}

base::Result<std::string> Accept(std::string_view content) {
  std::string_view token = base::TrimSpace(content);
  if (token.size() < kMinTokenLength) return base::Unexpected(ErrMalformed);
  return std::string(token);
}

// The token of a file that is safe to keep: a regular file of ours that
// nobody else can read or change. The reason it is not, otherwise.
base::Result<std::string> ReadOwned(const std::string& path) {
  // O_NOFOLLOW: a link planted in our folder must not decide our secret;
  // O_NONBLOCK: a FIFO in its place must not hang the start.
  base::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) return base::Unexpected(base::PosixError("open " + path, errno));
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return base::Unexpected(base::PosixError("stat " + path, errno));
  if (!S_ISREG(st.st_mode)) return base::Unexpected(base::Errorf("{} is not a regular file", path));
  if (st.st_uid != geteuid()) {
    return base::Unexpected(base::Errorf("{} is owned by uid {}", path, st.st_uid));
  }
  if ((st.st_mode & 077) != 0) {
    return base::Unexpected(
        base::Errorf("{} is open to group or others (mode {:04o})", path, st.st_mode & 07777));
  }
  auto content = ReadAll(fd.get(), path);
  if (!content) return content;
  return Accept(*content);
}

}  // namespace

std::string Path(const std::string& dir) { return base::JoinPath(dir, kFileName); }

base::Result<std::string> Read(const std::string& dir) {
  const std::string path = Path(dir);
  auto content = base::ReadFileLimited(path, kMaxFileSize);
  if (!content) return content;
  return Accept(*content);
}

base::Result<std::string> LoadOrCreate(const std::string& dir) {
  const std::string path = Path(dir);
  auto existing = ReadOwned(path);
  if (existing) return existing;
  if (!base::IsNotExist(existing.error())) {
    base::Logf("daemontoken: replacing the daemon token: {}", existing.error());
  }

  std::string token = base::RandomHex(32);
  VL_RETURN_IF_ERROR(base::MakeDirs(dir, 0700));
  // A temporary file left by an interrupted writer is never reused: it may
  // have been created by someone else, or with a wider mode.
  const std::string stale = path + ".tmp";
  if (unlink(stale.c_str()) != 0 && errno != ENOENT) {
    return base::Unexpected(base::PosixError("remove " + stale, errno));
  }
  // WriteFileAtomic creates its temporary file with O_CREAT|O_EXCL|O_NOFOLLOW
  // at mode 0600 and renames it over whatever stood at `path`.
  VL_RETURN_IF_ERROR(base::WriteFileAtomic(path, token + "\n", 0600));
  return token;
}

std::string BearerFromHeader(std::string_view value) {
  constexpr std::string_view kScheme = "Bearer ";
  if (value.size() <= kScheme.size() ||
      !base::EqualFold(value.substr(0, kScheme.size()), kScheme)) {
    return "";
  }
  return std::string(base::TrimSpace(value.substr(kScheme.size())));
}

bool Equal(std::string_view presented, std::string_view real) {
  if (presented.empty() || real.empty() || presented.size() != real.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < real.size(); ++i) {
    diff |= static_cast<unsigned char>(presented[i] ^ real[i]);
  }
  // Keep the compiler from turning the loop into an early exit.
  volatile unsigned char result = diff;
  return result == 0;
}

}  // namespace vellicor::daemontoken
