// Where styled text goes: a file descriptor (normally standard output) with
// the colour profile detected for it, or a sink that tests read back.
//
// Styles render for `profile()`, so text written to a pipe or a file, or
// under NO_COLOR, carries no escape sequences.
//
// Not thread-safe: one thread writes at a time.
#pragma once

#include <functional>
#include <string_view>

#include "internal/termstyle/color.h"

namespace vellicor::termstyle {

class Output {
 public:
  using Sink = std::function<void(std::string_view)>;

  // Writes to `fd` with the profile DetectProfile(fd) gives.
  static Output ForFd(int fd);
  // Hands everything to `sink`; styles render for `profile`.
  Output(Profile profile, Sink sink) : profile_(profile), sink_(std::move(sink)) {}

  Profile profile() const { return profile_; }
  void set_profile(Profile p) { profile_ = p; }
  // Whether the output is a terminal (false for a sink).
  bool is_terminal() const { return is_terminal_; }
  // The terminal's width in cells, asked afresh (the window may have been
  // resized); 0 when the output is no terminal or the terminal cannot tell.
  int columns() const;

  // Writes everything; a write error (a closed pipe) is dropped, since there
  // is nowhere left to report it.
  void Write(std::string_view s) const;

 private:
  Output() = default;
  Profile profile_ = Profile::kNone;
  Sink sink_;
  int fd_ = -1;
  bool is_terminal_ = false;
};

}  // namespace vellicor::termstyle
