// Who is on the other end of a loopback TCP connection.
//
// The job routes run commands as this user and take no token, so the
// server accepts only connections whose peer socket belongs to the same
// user. The kernel knows each socket's owner: the lookup asks it through
// sock_diag, and reads /proc/net/tcp and /proc/net/tcp6 when that is not
// available. Stateless and thread-safe.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <string>

#include "internal/base/error.h"

namespace vellicor::api {

// One end of an IPv4 TCP connection, in host byte order.
struct Endpoint {
  uint32_t addr = 0;  // 127.0.0.1 is 0x7f000001
  uint16_t port = 0;
};

// The uid owning the socket whose local end is `peer` and whose remote end
// is `self`: the process that connected to us. An error when no such socket
// is found or the kernel cannot be asked.
[[nodiscard]] base::Result<uid_t> PeerUid(Endpoint self, Endpoint peer);

// The same through one source only (for tests).
[[nodiscard]] base::Result<uid_t> PeerUidSockDiag(Endpoint self, Endpoint peer);
[[nodiscard]] base::Result<uid_t> PeerUidProcNet(Endpoint self, Endpoint peer);

// "127.0.0.1:54321"
std::string FormatEndpoint(Endpoint e);

}  // namespace vellicor::api
