/*
 * Checks the peer lookups on a real loopback connection. The test process holds both ends, so the
 * owner found must be its own effective uid.
 */
#include "internal/api/peercred.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "internal/api/client_testutil.h"
#include "internal/api/httpserver.h"
#include "internal/base/files.h"

namespace vellicor::api {
namespace {

// Socket addresses are in network byte order, Endpoint in host order.
Endpoint Of(const sockaddr_in& sa) { return {ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)}; }

TEST(PeerUid, FindsTheOwnerOfAConnectedSocketBothWays) {
  auto l = Listener::ListenAnyPort("127.0.0.1");
  ASSERT_TRUE(l.has_value());
  testing::Conn client(l->port());
  ASSERT_TRUE(client.ok());
  base::UniqueFd accepted(accept(l->fd(), nullptr, nullptr));
  ASSERT_TRUE(accepted.valid());
  sockaddr_in self = {}, peer = {};
  socklen_t len = sizeof self;
  ASSERT_EQ(getsockname(accepted.get(), reinterpret_cast<sockaddr*>(&self), &len), 0);
  len = sizeof peer;
  ASSERT_EQ(getpeername(accepted.get(), reinterpret_cast<sockaddr*>(&peer), &len), 0);

  // Each source is also asked alone, since PeerUid falls back to /proc and would hide a broken
  // sock_diag lookup.
  for (auto lookup : {&PeerUid, &PeerUidSockDiag, &PeerUidProcNet}) {
    auto uid = lookup(Of(self), Of(peer));
    ASSERT_TRUE(uid.has_value()) << uid.error().message();
    EXPECT_EQ(*uid, geteuid());
  }
  // No socket has these ends: a lookup that finds nothing is an error, never
  // a guess.
  Endpoint nobody = Of(peer);
  // Port 1, or 2 if the client has port 1, so it always differs from the real one.
  nobody.port = static_cast<uint16_t>(nobody.port == 1 ? 2 : 1);
  EXPECT_FALSE(PeerUid(Of(self), nobody).has_value());
  EXPECT_EQ(FormatEndpoint(Of(self)), "127.0.0.1:" + std::to_string(l->port()));
}

}  // namespace
}  // namespace vellicor::api
