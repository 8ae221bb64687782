/*
 * Parses and prints hex colours, finds the palette entry nearest to a 24-bit colour, and decides
 * how much colour an output gets. A caller takes a Profile from DetectProfile and hands it to
 * ColorParams, which sends true colour unchanged or goes through NearestANSI256 or NearestANSI16.
 * Both searches compare squared RGB distances, and nothing here keeps state between calls.
 */
#include "internal/termstyle/color.h"

#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>

namespace vellicor::termstyle {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The squared distance orders colours as the root would. Channels promote to int, so differences
// may be negative, and the largest sum is 3 * 255 * 255 = 195075.
int Distance(Color a, Color b) {
  const int dr = a.r - b.r;
  const int dg = a.g - b.g;
  const int db = a.b - b.b;
  return dr * dr + dg * dg + db * db;
}

// The six levels of each axis of the xterm colour cube.
constexpr std::array<int, 6> kCubeLevels = {0, 95, 135, 175, 215, 255};

// The cube level nearest to one 8-bit channel value.
int CubeIndex(int v) {
  // Levels 0 and 95 part at 48, 95 and 135 at 115. From there the levels are 40 apart: 154 gives
  // 119 / 40 = 2 (135), and 155 gives 3 (175).
  if (v < 48) return 0;
  if (v < 115) return 1;
  return (v - 35) / 40;
}

// xterm's default values of the 16 basic colours.
constexpr std::array<Color, 16> kBasic = {{
    {0, 0, 0},
    {205, 0, 0},
    {0, 205, 0},
    {205, 205, 0},
    {0, 0, 238},
    {205, 0, 205},
    {0, 205, 205},
    {229, 229, 229},
    {127, 127, 127},
    {255, 0, 0},
    {0, 255, 0},
    {255, 255, 0},
    {92, 92, 255},
    {255, 0, 255},
    {0, 255, 255},
    {255, 255, 255},
}};

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::optional<Color> ParseHex(std::string_view hex) {
  if (hex.size() != 7 || hex[0] != '#') return std::nullopt;
  int v[6];
  for (int i = 0; i < 6; ++i) {
    v[i] = HexDigit(hex[i + 1]);
    if (v[i] < 0) return std::nullopt;
  }
  return Color{static_cast<uint8_t>(v[0] * 16 + v[1]), static_cast<uint8_t>(v[2] * 16 + v[3]),
               static_cast<uint8_t>(v[4] * 16 + v[5])};
}

std::string FormatHex(Color c) { return fmt::format("#{:02x}{:02x}{:02x}", c.r, c.g, c.b); }

int NearestANSI256(Color c) {
  const int ri = CubeIndex(c.r);
  const int gi = CubeIndex(c.g);
  const int bi = CubeIndex(c.b);
  const Color cube{static_cast<uint8_t>(kCubeLevels[ri]), static_cast<uint8_t>(kCubeLevels[gi]),
                   static_cast<uint8_t>(kCubeLevels[bi])};
  const int average = (c.r + c.g + c.b) / 3;
  // The ramp has 24 steps, 8 to 238. Subtracting 3 rounds to the nearest: 12 gives step 0 (8), 13
  // gives step 1 (18).
  const int gray_index = average > 238 ? 23 : (average < 8 ? 0 : (average - 3) / 10);
  const uint8_t gray_value = static_cast<uint8_t>(8 + 10 * gray_index);
  const Color gray{gray_value, gray_value, gray_value};
  // A tie goes to the cube. For 245,158,11 the cube offers 255,175,0, far nearer than grey 138, so
  // the result is 16 + 180 + 18 + 0 = 214; 128,128,128 becomes grey 244.
  if (Distance(c, gray) < Distance(c, cube)) return 232 + gray_index;
  return 16 + 36 * ri + 6 * gi + bi;
}

int NearestANSI16(Color c) {
  int best = 0;
  for (int i = 1; i < static_cast<int>(kBasic.size()); ++i) {
    if (Distance(c, kBasic[i]) < Distance(c, kBasic[best])) best = i;
  }
  return best;
}

std::string ColorParams(Color c, Profile p, bool background) {
  switch (p) {
    case Profile::kNone:
      return "";
    case Profile::kTrueColor:
      return fmt::format("{};2;{};{};{}", background ? 48 : 38, c.r, c.g, c.b);
    case Profile::kANSI256:
      return fmt::format("{};5;{}", background ? 48 : 38, NearestANSI256(c));
    case Profile::kANSI16: {
      const int i = NearestANSI16(c);
      // Indexes 8 to 15 use the bright codes: index 9 becomes 91 as foreground and 101 as
      // background.
      const int base = i < 8 ? (background ? 40 : 30) : (background ? 100 : 90);
      return fmt::format("{}", base + i % 8);
    }
  }
  return "";
}

Profile DetectProfile(bool is_terminal, const EnvLookup& env) {
  if (!is_terminal) return Profile::kNone;
  const char* no_color = env("NO_COLOR");
  if (no_color != nullptr && no_color[0] != '\0') return Profile::kNone;
  const char* term_c = env("TERM");
  // This view is read again after COLORTERM is fetched, so a lookup must not reuse one buffer for
  // its results.
  const std::string_view term = term_c ? term_c : "";
  if (term.empty() || term == "dumb") return Profile::kNone;
  const char* colorterm_c = env("COLORTERM");
  const std::string_view colorterm = colorterm_c ? colorterm_c : "";
  if (colorterm == "truecolor" || colorterm == "24bit" || EndsWith(term, "-direct")) {
    return Profile::kTrueColor;
  }
  if (term.find("256color") != std::string_view::npos) return Profile::kANSI256;
  return Profile::kANSI16;
}

Profile DetectProfile(int fd) {
  return DetectProfile(isatty(fd) == 1, [](const char* name) { return getenv(name); });
}

}  // namespace vellicor::termstyle
