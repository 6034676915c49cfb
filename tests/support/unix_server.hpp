// The listening half of a protocol stand-in: a Unix socket at `path` and a
// thread that hands each accepted connection, one at a time, to the handler,
// then closes it. The destructor stops accepting and waits for the thread;
// a handler that loops should give up once `stopping()` is true.
//
//   UnixServer server(dir / "qmp.sock", [](int fd) { ...read and answer... });
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <system_error>
#include <thread>

namespace test_support {

class UnixServer {
 public:
  using Handler = std::function<void(int fd)>;

  UnixServer(const std::filesystem::path& path, Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listen_fd_, 8) != 0) {
      int err = errno;
      ::close(listen_fd_);
      throw std::system_error(err, std::generic_category(), "stand-in socket " + path.string());
    }
    thread_ = std::thread([this] { serve(); });
  }
  UnixServer(const UnixServer&) = delete;
  UnixServer& operator=(const UnixServer&) = delete;
  ~UnixServer() {
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
  }

  bool stopping() const { return stop_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      handler_(fd);
      ::close(fd);
    }
  }

  Handler handler_;
  int listen_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace test_support
