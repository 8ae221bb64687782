// SHA-256 of a text in hexadecimal, for tests and benches that publish
// releases.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <string_view>

#include "internal/base/random.h"

namespace vellicor::update::testing {

inline std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

}  // namespace vellicor::update::testing
