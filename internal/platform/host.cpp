/*
 * Reads the host name into a zeroed buffer, holding back its last byte from gethostname so that a
 * truncated name still ends in a null.
 */
#include "internal/platform/host.h"

#include <unistd.h>

namespace vellicor::platform {

std::string HostName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace vellicor::platform
