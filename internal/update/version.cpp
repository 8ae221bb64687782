/*
 * Splits a version text into views and answers questions of order and suffix from them. Match
 * alone decides what is well formed; ParseVersion turns its digits into numbers, CompareVersions
 * orders those, and IsNewer adds the suffix rules on top. IsDev and NormalizeVersion work on the
 * trimmed text without Match, so they also take malformed texts. Nothing is kept between calls.
 */
#include "internal/update/version.h"

#include <fmt/format.h>

#include <charconv>
#include <optional>

#include "internal/base/text.h"

namespace vellicor::update {
namespace {

// A text split as the version pattern reads it.
struct Parts {
  // Views into the matched text, valid only as long as it lives. An empty suffix means its mark
  // was absent, since a mark with nothing behind it fails the match.
  std::string_view major, minor, patch, prerelease, build;
};

// A plain range test does not depend on the locale and is sound for negative char values, unlike
// std::isdigit.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsSuffixChar(char c) {
  return IsDigit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == '-';
}

// Takes a non-empty run of digits from the front of s.
std::optional<std::string_view> TakeDigits(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && IsDigit(s[n])) ++n;
  // On failure s is left as it was.
  if (n == 0) return std::nullopt;
  const std::string_view digits = s.substr(0, n);
  s.remove_prefix(n);
  return digits;
}

// Takes a non-empty run of suffix characters after `mark`, when s starts
// with it; an empty view when it does not. nullopt: the mark stands with
// nothing valid behind it. "+" is no suffix character, so a pre-release
// part ends where the build part begins.
std::optional<std::string_view> TakeSuffix(std::string_view& s, char mark) {
  if (s.empty() || s.front() != mark) return std::string_view();
  s.remove_prefix(1);
  size_t n = 0;
  while (n < s.size() && IsSuffixChar(s[n])) ++n;
  if (n == 0) return std::nullopt;
  const std::string_view part = s.substr(0, n);
  s.remove_prefix(n);
  return part;
}

// Consumes the text from the left: "v1.2.3-rc.1+b" yields 1, 2, 3, "rc.1" and "b".
std::optional<Parts> Match(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  // Drops one letter only, so "vv1.2.3" fails at the first digit run.
  if (!s.empty() && (s.front() == 'v' || s.front() == 'V')) s.remove_prefix(1);
  Parts p;
  auto major = TakeDigits(s);
  if (!major || s.empty() || s.front() != '.') return std::nullopt;
  s.remove_prefix(1);
  auto minor = TakeDigits(s);
  if (!minor || s.empty() || s.front() != '.') return std::nullopt;
  s.remove_prefix(1);
  auto patch = TakeDigits(s);
  if (!patch) return std::nullopt;
  auto pre = TakeSuffix(s, '-');
  if (!pre) return std::nullopt;
  auto build = TakeSuffix(s, '+');
  if (!build || !s.empty()) return std::nullopt;
  p.major = *major;
  p.minor = *minor;
  p.patch = *patch;
  p.prerelease = *pre;
  p.build = *build;
  return p;
}

// Match passes only digits, so overflow is what can fail: 9223372036854775807 is the largest value
// taken. Leading zeros are harmless, "01" gives 1.
std::optional<int64_t> ToInt(std::string_view digits) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

}  // namespace

base::Result<SemVer> ParseVersion(std::string_view text) {
  auto parts = Match(text);
  if (!parts) {
    return base::Unexpected(
        base::Error(fmt::format("update: not a valid version: {}", base::Quote(text))));
  }
  SemVer v;
  for (auto [digits, out] : {std::pair{parts->major, &v.major}, std::pair{parts->minor, &v.minor},
                             std::pair{parts->patch, &v.patch}}) {
    auto n = ToInt(digits);
    if (!n) {
      return base::Unexpected(base::Error(
          fmt::format("update: version component out of range in {}", base::Quote(text))));
    }
    *out = *n;
  }
  return v;
}

// False also covers a malformed text, so it does not prove a clean release. The size of the
// numbers is not checked here.
bool IsPrerelease(std::string_view text) {
  auto parts = Match(text);
  return parts && !parts->prerelease.empty();
}

bool HasBuildMetadata(std::string_view text) {
  auto parts = Match(text);
  return parts && !parts->build.empty();
}

base::Result<int> CompareVersions(std::string_view a, std::string_view b) {
  VL_ASSIGN_OR_RETURN(auto va, ParseVersion(a));
  VL_ASSIGN_OR_RETURN(auto vb, ParseVersion(b));
  for (auto [x, y] : {std::pair{va.major, vb.major}, std::pair{va.minor, vb.minor},
                      std::pair{va.patch, vb.patch}}) {
    // The first difference decides: for 1.10.0 and 1.9.9 it is 10 against 9, and the last numbers
    // are not looked at.
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

bool IsNewer(std::string_view current, std::string_view candidate) {
  if (IsDev(current)) return false;
  if (IsPrerelease(candidate) || HasBuildMetadata(candidate)) return false;
  // The candidate goes first, so a positive result means it is newer.
  auto cmp = CompareVersions(candidate, current);
  if (!cmp) return false;
  if (*cmp != 0) return *cmp > 0;
  // With equal numbers only a suffixed build moves on: 0.3.41-rc1 takes 0.3.41, while a clean
  // 0.3.41 is not offered itself again.
  return IsPrerelease(current) || HasBuildMetadata(current);
}

bool IsDev(std::string_view text) {
  const std::string_view t = base::TrimSpace(text);
  return t.empty() || t == "dev";
}

// Checks nothing and keeps suffixes and their case, so the result need not be a version.
std::string NormalizeVersion(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (!t.empty() && (t.front() == 'v' || t.front() == 'V')) t.remove_prefix(1);
  return std::string(t);
}

}  // namespace vellicor::update
