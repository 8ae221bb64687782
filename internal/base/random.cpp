/*
 * Draws bytes from getrandom and writes them as text; random hexadecimal and UUIDs are both built
 * from RandomBytes and HexEncode.
 */
#include "internal/base/random.h"

#include <errno.h>
#include <sys/random.h>

#include <cstdio>
#include <cstdlib>

namespace vellicor::base {

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    // One call may deliver fewer bytes than asked for, so the loop continues from where it
    // stopped.
    ssize_t r = getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      perror("getrandom");
      abort();
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, because a negative char would make a negative index; 0xE5 gives "e5".
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xF];
  }
  return out;
}

std::string RandomHex(size_t n_bytes) { return HexEncode(RandomBytes(n_bytes)); }

std::string NewUUID() {
  std::string b = RandomBytes(16);
  // Sets the version digit to 4: 0xA7 becomes 0x47.
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
  // Sets the two variant bits to 10: 0xFF becomes 0xBF.
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
  const std::string h = HexEncode(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

}  // namespace vellicor::base
