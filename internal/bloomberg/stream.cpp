#include "internal/bloomberg/stream.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <optional>

#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/base/ownership.h"
#include "internal/base/text.h"
#include "internal/bloomberg/bloomberg.h"

namespace vellicor::bloomberg {
namespace {

// Placeholders that pass the channel's and the token's patterns, for checks
// where those play no part.
constexpr char kAnyChannel[] = "placeholder";
constexpr char kAnyToken[] = "placeholder";

// One input's pattern, compiled once for the life of the process, and the
// message of a value that fails it.
struct Rule {
  RE2 pattern;
  const char* message;
};

struct Rules {
  Rule security{kSecurityPattern, "security contains unsupported characters"};
  Rule field{kFieldPattern,
             "field must be a Bloomberg mnemonic (^[A-Z0-9_]+$) or a comma-separated list of them"};
  Rule channel{kChannelPattern, "channel contains unsupported characters"};
  Rule publish_url{kPublishURLPattern,
                   "publish_url must be an http(s) URL with no unsupported characters"};
  Rule token{kTokenPattern, "token contains unsupported characters"};
};

const Rules& TheRules() {
  static const Rules* rules = new Rules;
  return *rules;
}

// 'value' with each quote written as '\'' so that the POSIX shell passes
// it as one argument unchanged.
void AppendQuoted(std::string& out, std::string_view value) {
  out += '\'';
  for (char c : value) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
}

// The fewest digits that read back as the same number, never an exponent.
std::string PlainDecimal(double v) {
  char buf[400];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return ec == std::errc() ? std::string(buf, end) : std::to_string(v);
}

// "scheme://host[:port]" of an http(s) URL, lower-cased; empty when the
// text is not one.
std::string OriginOf(std::string_view url) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return "";
  const size_t end = url.find('/', sep + 3);
  return base::ToLowerASCII(url.substr(0, end));
}

std::mutex token_dir_mu;
std::string& TokenDirLocked() {
  static std::string* dir = new std::string;
  return *dir;
}

}  // namespace

std::string StreamJobName(std::string_view channel) {
  return kStreamJobPrefix + std::string(channel);
}

base::Status ValidateStreamFields(std::string_view security, std::string_view field,
                                  std::string_view channel, std::string_view publish_url,
                                  std::string_view token) {
  const Rules& r = TheRules();
  const std::pair<const Rule*, std::string_view> checks[] = {
      {&r.security, security},       {&r.field, field}, {&r.channel, channel},
      {&r.publish_url, publish_url}, {&r.token, token},
  };
  for (const auto& [rule, value] : checks) {
    if (!RE2::FullMatch(value, rule->pattern)) {
      return base::Unexpected(base::Error(rule->message));
    }
  }
  return {};
}

base::Result<std::string> BuildStreamCommand(
    const PythonCommand& python, std::string_view helper_path, std::string_view security,
    std::string_view field, std::string_view publish_url, std::string_view token_file,
    double min_interval_seconds, std::string_view host, int port) {
  if (auto s = ValidateStreamFields(security, field, kAnyChannel, publish_url, kAnyToken); !s) {
    return base::Unexpected(s.error());
  }
  std::string line;
  AppendQuoted(line, python.Path);
  for (const std::string& arg : python.ExtraArgs) {
    line += ' ';
    AppendQuoted(line, arg);
  }
  line += ' ';
  AppendQuoted(line, helper_path);
  const std::pair<const char*, std::string_view> options[] = {
      {" stream --security ", security},
      {" --field ", field},
      {" --publish-url ", publish_url},
      {" --token-file ", token_file},
  };
  for (const auto& [option, value] : options) {
    line += option;
    AppendQuoted(line, value);
  }
  if (min_interval_seconds > 0) {
    line += " --min-interval ";
    AppendQuoted(line, PlainDecimal(min_interval_seconds));
  }
  if (!host.empty()) {
    line += " --host ";
    AppendQuoted(line, host);
  }
  if (port > 0) {
    line += " --port ";
    AppendQuoted(line, std::to_string(port));
  }
  return line;
}

}  // namespace vellicor::bloomberg

namespace vellicor::bloomberg {

base::Status CheckPublishURLOrigin(std::string_view publish_url, std::string_view backend_url) {
  const std::string origin = OriginOf(publish_url);
  if (base::HasPrefix(origin, "https://")) return {};
  if (base::HasPrefix(origin, "http://") && origin == OriginOf(backend_url)) return {};
  return base::Unexpected(base::Error(kPublishURLOriginText));
}

void SetStreamTokenDir(std::string dir) {
  std::lock_guard<std::mutex> lock(token_dir_mu);
  TokenDirLocked() = std::move(dir);
}

std::string StreamTokenDir() {
  std::lock_guard<std::mutex> lock(token_dir_mu);
  return TokenDirLocked();
}

namespace {

constexpr char kTokenSuffix[] = ".token";
constexpr char kTokenFileOption[] = " --token-file ";

// The channel's token file name: StreamTokenPath without the folder.
std::string TokenFileName(std::string_view channel) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string name;
  for (const char c : channel) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '_' || c == '-') {
      name += c;
    } else {
      name += '%';
      name += kHex[u >> 4];
      name += kHex[u & 0xF];
    }
  }
  return name + kTokenSuffix;
}

// Whether `name` is one TokenFileName can give.
bool IsTokenFileName(std::string_view name) {
  if (!base::HasSuffix(name, kTokenSuffix)) return false;
  name.remove_suffix(sizeof kTokenSuffix - 1);
  if (name.empty()) return false;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (!std::isalnum(u) && c != '_' && c != '-' && c != '%') return false;
  }
  return true;
}

// The token folder, opened without following a link in its place or in
// that of its parent, and held to what the daemon's start requires of
// both (base/ownership.h); created first when `create`.
base::Result<base::UniqueFd> OpenTokenFolder(const std::string& dir, bool create) {
  const std::string parent = base::DirName(dir);
  if (create) VL_RETURN_IF_ERROR(base::MakeDirs(parent, 0700));
  std::optional<mode_t> narrowed_from;
  auto log_narrowed = [&narrowed_from](const std::string& path) {
    if (narrowed_from) base::Logf("bloomberg: {}", base::NarrowedText(path, *narrowed_from));
  };
  auto parent_fd = base::OpenSecureFolderAt(AT_FDCWD, parent, parent, &narrowed_from);
  if (!parent_fd) return parent_fd;
  log_narrowed(parent);
  const std::string name = base::BaseName(dir);
  if (create && mkdirat(parent_fd->get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Unexpected(base::PosixError("mkdir " + dir, errno));
  }
  auto fd = base::OpenSecureFolderAt(parent_fd->get(), name, dir, &narrowed_from);
  if (fd) log_narrowed(dir);
  return fd;
}

void RemoveTokenFile(const std::string& name) {
  const std::string dir = StreamTokenDir();
  if (dir.empty()) return;
  auto folder = OpenTokenFolder(dir, /*create=*/false);
  // A missing file is the state wanted; nothing else can be done about
  // another failure here than what the next start of the channel does.
  if (folder) (void)unlinkat(folder->get(), name.c_str(), 0);
}

// The shell word at the start of `line`, as AppendQuoted wrote it; nullopt
// for anything else.
std::optional<std::string> UnquoteWord(std::string_view line) {
  std::string word;
  size_t i = 0;
  while (i < line.size() && line[i] != ' ') {
    if (line.substr(i, 2) == "\\'") {
      word += '\'';
      i += 2;
      continue;
    }
    if (line[i] != '\'') return std::nullopt;
    const size_t close = line.find('\'', i + 1);
    if (close == std::string_view::npos) return std::nullopt;
    word.append(line.substr(i + 1, close - i - 1));
    i = close + 1;
  }
  if (word.empty()) return std::nullopt;
  return word;
}

// The token file name that a stream command reads, when it is one of the
// token folder's.
std::optional<std::string> TokenFileOfCommand(std::string_view command, const std::string& dir) {
  const size_t at = command.find(kTokenFileOption);
  if (at == std::string_view::npos) return std::nullopt;
  auto path = UnquoteWord(command.substr(at + sizeof kTokenFileOption - 1));
  if (!path || base::DirName(*path) != dir) return std::nullopt;
  std::string name = base::BaseName(*path);
  if (!IsTokenFileName(name)) return std::nullopt;
  return name;
}

}  // namespace

std::string StreamTokenPath(std::string_view dir, std::string_view channel) {
  return base::JoinPath(dir, TokenFileName(channel));
}

base::Result<std::string> WriteStreamToken(std::string_view channel, std::string_view token) {
  const std::string dir = StreamTokenDir();
  if (dir.empty()) return base::Unexpected(base::Error("bloomberg: no folder for stream tokens"));
  auto folder = OpenTokenFolder(dir, /*create=*/true);
  if (!folder) {
    return base::Unexpected(folder.error().Wrap("bloomberg: create stream token folder"));
  }
  const std::string name = TokenFileName(channel);
  if (auto s = base::WriteFileAtomicAt(folder->get(), dir, name, token, 0600); !s) {
    return base::Unexpected(s.error().Wrap("bloomberg: write stream token"));
  }
  return base::JoinPath(dir, name);
}

void RemoveStreamToken(std::string_view channel) { RemoveTokenFile(TokenFileName(channel)); }

void RemoveJobStreamToken(std::string_view name, const std::optional<std::string>& command,
                          const std::optional<std::string>& description) {
  if (command) {
    if (auto file = TokenFileOfCommand(*command, StreamTokenDir())) {
      RemoveTokenFile(*file);
      return;
    }
  }
  if (auto marker = DecodeStreamMarker(description)) {
    RemoveStreamToken(marker->Channel);
    return;
  }
  if (base::HasPrefix(name, kStreamJobPrefix)) {
    const std::string_view channel = name.substr(sizeof kStreamJobPrefix - 1);
    if (RE2::FullMatch(channel, TheRules().channel.pattern)) RemoveStreamToken(channel);
  }
}

}  // namespace vellicor::bloomberg
