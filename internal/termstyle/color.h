// Terminal colours and the colour profile of an output.
//
// A `Color` is a 24-bit colour (or none). How it reaches the terminal depends
// on the output's `Profile`: true colour is sent as is, 256-colour and
// 16-colour terminals get the nearest colour of their palette, and an output
// without colour (a pipe, a file, `NO_COLOR`, TERM=dumb) gets no escape
// sequence at all.
//
// Pure functions and values; safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vellicor::termstyle {

// What an output can show, from least to most.
enum class Profile {
  kNone,       // no escape sequences at all
  kANSI16,     // the 16 basic colours
  kANSI256,    // the xterm 256-colour palette
  kTrueColor,  // 24-bit colour
};

struct Color {
  uint8_t r = 0;
  uint8_t g = 0;
  uint8_t b = 0;

  friend bool operator==(const Color&, const Color&) = default;
};

// "#rrggbb" (either letter case) as a colour; nullopt for any other text.
std::optional<Color> ParseHex(std::string_view hex);
// "#rrggbb" in lower case.
std::string FormatHex(Color c);

// Index 0-255 of the nearest colour of the xterm 256-colour palette (the
// 6x6x6 cube or the grey ramp; the 16 basic colours are never chosen, since
// terminals are free to redefine them).
int NearestANSI256(Color c);
// Index 0-15 of the nearest of the 16 basic colours (xterm's defaults).
int NearestANSI16(Color c);

// The SGR parameters that select `c` as foreground (or background) under
// the profile, such as "38;2;245;158;11"; empty under Profile::kNone.
std::string ColorParams(Color c, Profile p, bool background);

// Reads an environment variable; nullptr when unset.
using EnvLookup = std::function<const char*(const char*)>;

// The profile for an output, from whether it is a terminal and from the
// environment: no colour when it is not a terminal, when NO_COLOR is set to
// anything but the empty text, or when TERM is unset, empty or "dumb"; true
// colour when COLORTERM is "truecolor" or "24bit" or TERM ends in "-direct";
// 256 colours when TERM contains "256color"; otherwise 16 colours.
Profile DetectProfile(bool is_terminal, const EnvLookup& env);
// The same for a file descriptor and the process's environment.
Profile DetectProfile(int fd);

}  // namespace vellicor::termstyle
