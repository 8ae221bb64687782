#include "internal/bloomberg/stream.h"

#include <re2/re2.h>

#include <charconv>

#include "internal/bloomberg/bloomberg.h"

namespace vellicor::bloomberg {
namespace {

// A placeholder that passes the channel's pattern, for checks where the
// channel plays no part.
constexpr char kAnyChannel[] = "placeholder";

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

base::Result<std::string> BuildStreamCommand(const PythonCommand& python,
                                             std::string_view helper_path,
                                             std::string_view security, std::string_view field,
                                             std::string_view publish_url, std::string_view token,
                                             double min_interval_seconds, std::string_view host,
                                             int port) {
  if (auto s = ValidateStreamFields(security, field, kAnyChannel, publish_url, token); !s) {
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
      {" --token ", token},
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
