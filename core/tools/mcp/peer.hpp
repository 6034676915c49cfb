// Who is at the other end of a loopback TCP connection: the owner of the
// peer's socket, asked of the kernel's socket diagnostics (NETLINK_SOCK_DIAG)
// by the connection's address pair. The tool server serves only connections
// whose peer socket belongs to its own user.
//
//   if (mcp::peer_uid(fd) != ::geteuid()) close(fd);
//
// One netlink round trip, which the kernel answers at once.
#pragma once

#include <sys/types.h>

#include "core/foundation/base/error.hpp"

namespace core::mcp {

class PeerError : public core::Error {
 public:
  using core::Error::Error;
};

// The uid owning the socket at the other end of the connected TCP socket
// `fd` (IPv4 or IPv6, in this network namespace). Throws PeerError when the
// addresses cannot be read ("getpeername: {os error}"), the diagnostics
// cannot be asked ("sock_diag: {os error}") or know no such socket ("sock_diag:
// no socket for {peer} -> {local}"), and when the peer's program has closed
// its socket already ("sock_diag: {peer} -> {local} is no longer open at its
// end"): a closed socket has no owner to judge.
uid_t peer_uid(int fd);

// True when peer_uid(fd) is the effective uid of this process; false when it
// is another or the lookup fails.
bool peer_is_own_user(int fd) noexcept;

}  // namespace core::mcp
