// Raw mode of a terminal descriptor.
//
// The terminal's attributes are read once per process, from the first
// descriptor made raw, and every later SetRaw and RestoreFD works from that
// saved copy: the terminal always goes back to the state it had when the
// program first entered raw mode, whatever ran in between. When that first
// read failed, every later call returns the same error.
//
// While a descriptor is raw, a failed assertion (debug::Assert with
// assertions switched on) restores it before the program ends.
//
// Thread-safe: the saved attributes are captured under a once-only guard.
#pragma once

#include <system_error>

namespace tarvilo::prompt::term {

// Puts the terminal on `fd` into raw mode at once: no echo, no line editing,
// no signals from the keyboard, no flow control, carriage returns passed
// through, 8-bit characters, reads returning as soon as one byte is there.
// Output processing is left as it was.
std::error_code SetRaw(int fd);

// Applies the saved attributes to `fd` at once.
std::error_code RestoreFD(int fd);

}  // namespace tarvilo::prompt::term
