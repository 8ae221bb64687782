// Randomness from the kernel's cryptographic source.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vellicor::base {

// n random bytes. Aborts the process when the kernel cannot provide them:
// continuing with predictable tokens would be worse.
std::string RandomBytes(size_t n);
// 2n lower-case hexadecimal digits.
std::string RandomHex(size_t n_bytes);
// A random (version 4) UUID in its canonical lower-case text form.
std::string NewUUID();
// Lower-case hexadecimal of arbitrary bytes.
std::string HexEncode(std::string_view bytes);

}  // namespace vellicor::base
