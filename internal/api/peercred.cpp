#include "internal/api/peercred.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "internal/base/files.h"
#include "internal/base/text.h"

namespace vellicor::api {
namespace {

// sock_diag answers an exact lookup (no dump) with the one matching socket,
// or an error message when there is none. The uid is in the answer whatever
// the socket's state.
base::Result<uid_t> AskSockDiag(int family, Endpoint self, Endpoint peer) {
  base::UniqueFd fd(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd.valid()) return base::Unexpected(base::PosixError("sock_diag socket", errno));
  struct timeval tv = {1, 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg = {};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.nlh.nlmsg_seq = 1;
  msg.req.sdiag_family = static_cast<uint8_t>(family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_sport = htons(peer.port);
  msg.req.id.idiag_dport = htons(self.port);
  if (family == AF_INET) {
    msg.req.id.idiag_src[0] = htonl(peer.addr);
    msg.req.id.idiag_dst[0] = htonl(self.addr);
  } else {
    // An IPv6 socket that reached us over IPv4 holds mapped addresses.
    msg.req.id.idiag_src[2] = htonl(0xffff);
    msg.req.id.idiag_src[3] = htonl(peer.addr);
    msg.req.id.idiag_dst[2] = htonl(0xffff);
    msg.req.id.idiag_dst[3] = htonl(self.addr);
  }
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel = {};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd.get(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) <
      0) {
    return base::Unexpected(base::PosixError("sock_diag send", errno));
  }
  alignas(nlmsghdr) char buf[8192];
  ssize_t n;
  do {
    n = recv(fd.get(), buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return base::Unexpected(base::PosixError("sock_diag receive", errno));
  auto* h = reinterpret_cast<nlmsghdr*>(buf);
  for (; NLMSG_OK(h, static_cast<unsigned>(n)); h = NLMSG_NEXT(h, n)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
      return base::Unexpected(base::PosixError("sock_diag lookup", -err->error));
    }
    if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
      const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      return static_cast<uid_t>(d->idiag_uid);
    }
  }
  return base::Unexpected(base::Error("sock_diag lookup: no answer"));
}

// The /proc/net form of an IPv4 endpoint: the address as the kernel's
// 32-bit word in hex (network order read as a host integer), then the port.
std::string ProcV4(Endpoint e) { return fmt::format("{:08X}:{:04X}", htonl(e.addr), e.port); }

std::string ProcV6Mapped(Endpoint e) {
  return fmt::format("0000000000000000FFFF0000{:08X}:{:04X}", htonl(e.addr), e.port);
}

base::Result<uid_t> ScanProcFile(const std::string& path, const std::string& local,
                                 const std::string& remote) {
  std::ifstream in(path);
  if (!in) return base::Unexpected(base::PosixError("open " + path, errno));
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
    std::vector<std::string> f;
    for (const std::string& w : base::Split(line, ' ')) {
      if (!w.empty()) f.push_back(w);
    }
    if (f.size() < 8 || f[1] != local || f[2] != remote) continue;
    char* end = nullptr;
    const unsigned long uid = strtoul(f[7].c_str(), &end, 10);
    if (end == f[7].c_str() || *end != '\0') break;
    return static_cast<uid_t>(uid);
  }
  return base::Unexpected(base::Errorf("{}: no socket {} -> {}", path, local, remote));
}

}  // namespace

std::string FormatEndpoint(Endpoint e) {
  return fmt::format("{}.{}.{}.{}:{}", e.addr >> 24, (e.addr >> 16) & 0xff, (e.addr >> 8) & 0xff,
                     e.addr & 0xff, e.port);
}

base::Result<uid_t> PeerUidSockDiag(Endpoint self, Endpoint peer) {
  auto v4 = AskSockDiag(AF_INET, self, peer);
  if (v4) return v4;
  auto v6 = AskSockDiag(AF_INET6, self, peer);
  if (v6) return v6;
  return base::Unexpected(v4.error());
}

base::Result<uid_t> PeerUidProcNet(Endpoint self, Endpoint peer) {
  auto v4 = ScanProcFile("/proc/net/tcp", ProcV4(peer), ProcV4(self));
  if (v4) return v4;
  auto v6 = ScanProcFile("/proc/net/tcp6", ProcV6Mapped(peer), ProcV6Mapped(self));
  if (v6) return v6;
  return base::Unexpected(v4.error());
}

base::Result<uid_t> PeerUid(Endpoint self, Endpoint peer) {
  auto diag = PeerUidSockDiag(self, peer);
  if (diag) return diag;
  // sock_diag may be missing from the kernel or refused by a sandbox; the
  // /proc tables say the same more slowly.
  auto proc = PeerUidProcNet(self, peer);
  if (proc) return proc;
  return base::Unexpected(base::Error::Join({diag.error(), proc.error()}));
}

}  // namespace vellicor::api
