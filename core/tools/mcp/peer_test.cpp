#include "core/tools/mcp/peer.hpp"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace core::mcp {
namespace {

// A listener on 127.0.0.1 and an ephemeral port.
struct Listener {
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 4);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  }
  ~Listener() { ::close(fd); }
  int connect() const {
    const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return ::connect(c, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 ? c : -1;
  }
  int fd;
  sockaddr_in addr{};
};

TEST(McpPeer, NamesTheOwnerOfTheOtherEnd) {
  Listener listener;
  const int client = listener.connect();
  ASSERT_GE(client, 0);
  const int served = ::accept(listener.fd, nullptr, nullptr);
  ASSERT_GE(served, 0);
  EXPECT_EQ(peer_uid(served), ::geteuid());
  EXPECT_TRUE(peer_is_own_user(served));
  // From the client's side the peer is the accepted socket: ours too.
  EXPECT_EQ(peer_uid(client), ::geteuid());
  ::close(client);
  ::close(served);

  // A socket with no peer cannot be judged, and is not ours.
  const int lone = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_THROW(peer_uid(lone), PeerError);
  EXPECT_FALSE(peer_is_own_user(lone));
  ::close(lone);
}

// A client that sent its request and closed at once leaves a socket with
// no owner: the kernel names root for it, which must not pass for anyone.
TEST(McpPeer, AClientThatHasClosedIsNobodys) {
  Listener listener;
  const int client = listener.connect();
  ASSERT_GE(client, 0);
  const int served = ::accept(listener.fd, nullptr, nullptr);
  ASSERT_GE(served, 0);
  ASSERT_EQ(::send(client, "x", 1, MSG_NOSIGNAL), 1);
  ::close(client);
  // Wait until the close has reached this end.
  char c;
  ASSERT_EQ(::recv(served, &c, 1, 0), 1);
  ASSERT_EQ(::recv(served, &c, 1, 0), 0);
  EXPECT_THROW(peer_uid(served), PeerError);
  EXPECT_FALSE(peer_is_own_user(served));
  ::close(served);

  // Shutting down only the sending side keeps the socket its program's.
  const int half = listener.connect();
  ASSERT_GE(half, 0);
  const int served_half = ::accept(listener.fd, nullptr, nullptr);
  ASSERT_GE(served_half, 0);
  ASSERT_EQ(::shutdown(half, SHUT_WR), 0);
  ASSERT_EQ(::recv(served_half, &c, 1, 0), 0);
  EXPECT_EQ(peer_uid(served_half), ::geteuid());
  ::close(half);
  ::close(served_half);
}

TEST(McpPeer, NamesAnotherAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  Listener listener;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[1]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(10);
    const int c = listener.connect();
    if (c < 0) ::_exit(11);
    char done;
    ::read(ready[0], &done, 1);  // keep the connection until the parent has looked
    ::_exit(0);
  }
  ::close(ready[0]);
  const int served = ::accept(listener.fd, nullptr, nullptr);
  ASSERT_GE(served, 0);
  EXPECT_EQ(peer_uid(served), uid);
  EXPECT_FALSE(peer_is_own_user(served));
  ::close(ready[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(served);
}

}  // namespace
}  // namespace core::mcp
