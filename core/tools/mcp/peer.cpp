#include "core/tools/mcp/peer.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include <fmt/format.h>

namespace core::mcp {

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

[[noreturn]] void fail(std::string_view what, int err) {
  throw PeerError(fmt::format("{}: {}", what, os_error_text(err)));
}

std::uint16_t port_of(const sockaddr_storage& a) {
  return a.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(a).sin_port
                                : reinterpret_cast<const sockaddr_in6&>(a).sin6_port;
}

void copy_address(const sockaddr_storage& a, __be32 (&out)[4]) {
  if (a.ss_family == AF_INET) {
    out[0] = reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr;
  } else {
    std::memcpy(out, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, 16);
  }
}

std::string text_of(const sockaddr_storage& a) {
  char host[INET6_ADDRSTRLEN] = "?";
  const void* addr = a.ss_family == AF_INET
                         ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in&>(a).sin_addr)
                         : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr);
  ::inet_ntop(a.ss_family, addr, host, sizeof host);
  return fmt::format("{}:{}", host, ntohs(port_of(a)));
}

struct PeerSocket {
  uid_t uid;
  bool live;  // still a connection that its program holds open
};

// A socket its program has closed (an orphan finishing its close, or one in
// TIME_WAIT) has no owner any more: the kernel reports it with uid 0 and no
// inode. Only a connection still established, or one whose program has
// merely shut down its sending side, is judged by its owner.
bool live(const inet_diag_msg& m) {
  const bool connected = m.idiag_state == TCP_ESTABLISHED || m.idiag_state == TCP_FIN_WAIT1 ||
                         m.idiag_state == TCP_FIN_WAIT2;
  return connected && m.idiag_inode != 0;
}

// The owner in the kernel's answer to the lookup, or nothing when it knows
// no such connection.
std::optional<PeerSocket> read_answer(int nl, std::uint16_t peer_port, std::uint16_t local_port) {
  alignas(nlmsghdr) char buffer[8192];
  for (;;) {
    const ssize_t n = ::recv(nl, buffer, sizeof buffer, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("sock_diag", errno);
    }
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != 1) continue;
      if (h->nlmsg_type == NLMSG_DONE) return std::nullopt;
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        if (e->error == 0) continue;
        if (e->error == -ENOENT) return std::nullopt;
        fail("sock_diag", -e->error);
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      // Only the socket of that exact pair counts (a lookup that finds no
      // connection may fall back to a listener).
      if (m->idiag_state == TCP_LISTEN || m->id.idiag_sport != peer_port || m->id.idiag_dport != local_port)
        return std::nullopt;
      return PeerSocket{m->idiag_uid, live(*m)};
    }
    if (n == 0) return std::nullopt;
  }
}

}  // namespace

uid_t peer_uid(int fd) {
  sockaddr_storage local{}, peer{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) fail("getsockname", errno);
  len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) fail("getpeername", errno);
  if (peer.ss_family != AF_INET && peer.ss_family != AF_INET6) throw PeerError("getpeername: not an IP socket");

  Fd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (nl.get() < 0) fail("sock_diag", errno);
  // The kernel answers at once; the limit only keeps a broken answer from
  // holding a pool thread.
  timeval limit{2, 0};
  ::setsockopt(nl.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  // An exact lookup of the peer's socket: its own end (source) is our peer's
  // address, its far end (destination) is ours.
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = 1;
  message.request.sdiag_family = static_cast<__u8>(peer.ss_family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  message.request.id.idiag_sport = port_of(peer);
  message.request.id.idiag_dport = port_of(local);
  copy_address(peer, message.request.id.idiag_src);
  copy_address(local, message.request.id.idiag_dst);
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    fail("sock_diag", errno);

  if (auto found = read_answer(nl.get(), port_of(peer), port_of(local))) {
    if (!found->live)
      throw PeerError(fmt::format("sock_diag: {} -> {} is no longer open at its end", text_of(peer), text_of(local)));
    return found->uid;
  }
  throw PeerError(fmt::format("sock_diag: no socket for {} -> {}", text_of(peer), text_of(local)));
}

bool peer_is_own_user(int fd) noexcept {
  try {
    return peer_uid(fd) == ::geteuid();
  } catch (...) {
    return false;
  }
}

}  // namespace core::mcp
