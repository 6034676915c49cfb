// A tiny HTTP/1.1 server on 127.0.0.1 (a port the system picks) for tests
// of HTTP clients. It reads one request head per connection, records it,
// answers with what the handler returns (which may stall, lie about its
// length, stream without end or stay open silent) and closes the
// connection. By default one thread takes the connections one at a time;
// with Connections::concurrent each gets its own thread, so a reply held
// back (a handler waiting on a ReplyGate) or slow holds up no other. The
// destructor stops it, cutting short a reply's delay.
//
//   test_support::HttpServer server([](const test_support::SeenRequest& r) {
//     return test_support::HttpReply{.status = 404, .reason = "Not Found"};
//   });
//   fetch(server.url("/stable/targets.json"));
//   server.requests()[0].target();           // "/stable/targets.json"
//   server.count("/stable/targets.json");    // 1
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace test_support {

struct SeenRequest {
  std::string line;                                          // "GET /a HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order

  // The request method: the line's first word.
  std::string method() const { return line.substr(0, line.find(' ')); }
  // The request target: the line's second word.
  std::string target() const {
    const auto a = line.find(' ');
    const auto b = line.find(' ', a + 1);
    return a == std::string::npos ? std::string() : line.substr(a + 1, b - a - 1);
  }
  // The value of the first header named `name` (any case).
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (std::equal(n.begin(), n.end(), name.begin(), name.end(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
        return v;
    }
    return std::nullopt;
  }
};

struct HttpReply {
  int status = 200;
  std::string reason = "OK";  // written as given after the code; may be empty
  std::string body = {};
  std::vector<std::pair<std::string, std::string>> headers = {};
  std::chrono::milliseconds delay{0};  // before anything is sent
  bool content_length = true;          // false: the body ends when the connection closes
  // Content-Length to announce in place of the body's size.
  std::optional<std::size_t> declared_length = std::nullopt;
  // After the head, `body` sent again and again until the client goes.
  bool endless = false;
  // How long the connection stays open, silent, after the reply.
  std::chrono::milliseconds hold_open{0};
  // A file sent after `body` through sendfile (for big bodies); its size
  // counts in the announced length. A file that cannot be opened: 404.
  std::string body_file = {};
};

// A latch the test opens, for a handler to hold its reply back; a wait ends
// at the latest after 60 s.
class ReplyGate {
 public:
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait_for(lock, std::chrono::seconds(60), [&] { return open_; });
  }
  // Waits (at most 30 s) until `n` handlers have reached wait().
  bool wait_for_waiters(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiting_ = 0;
};

enum class Connections {
  one_at_a_time,  // the next is accepted once the last is answered
  concurrent,     // each in its own thread
};

class HttpServer {
 public:
  using Handler = std::function<HttpReply(const SeenRequest&)>;

  explicit HttpServer(Handler handler, Connections connections = Connections::one_at_a_time)
      : handler_(std::move(handler)), connections_(connections) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof(addr);
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(listen_fd_, 64) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      const int err = errno;
      if (listen_fd_ >= 0) ::close(listen_fd_);
      throw std::system_error(err, std::generic_category(), "test HTTP server");
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  ~HttpServer() {
    stop_ = true;
    acceptor_.join();
    std::list<std::thread> workers;
    {
      std::lock_guard lock(mu_);
      workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
    ::close(listen_fd_);
  }

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}" followed by `path`.
  std::string url(std::string_view path = "") const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

  std::vector<SeenRequest> requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // How many requests asked for `target` (as sent).
  int count(std::string_view target) const {
    std::lock_guard lock(mu_);
    return static_cast<int>(
        std::count_if(seen_.begin(), seen_.end(), [&](const SeenRequest& r) { return r.target() == target; }));
  }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      if (connections_ == Connections::one_at_a_time) {
        serve(fd);
        continue;
      }
      std::lock_guard lock(mu_);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Answers one connection and closes it.
  void serve(int fd) {
    if (auto request = read_head(fd)) {
      {
        std::lock_guard lock(mu_);
        seen_.push_back(*request);
      }
      answer(fd, handler_(*request));
    }
    ::close(fd);
  }

  // The request head, or nothing when it does not come whole within 5 s or
  // 64 KiB.
  std::optional<SeenRequest> read_head(int fd) {
    std::string head;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (stop_ || head.size() > 65536 || std::chrono::steady_clock::now() > deadline) return std::nullopt;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      head.append(buf, static_cast<std::size_t>(n));
    }
    head.resize(head.find("\r\n\r\n"));
    SeenRequest out;
    std::size_t pos = 0;
    bool first = true;
    while (pos <= head.size()) {
      auto end = head.find("\r\n", pos);
      if (end == std::string::npos) end = head.size();
      const std::string line = head.substr(pos, end - pos);
      pos = end + 2;
      if (first) {
        out.line = line;
        first = false;
        continue;
      }
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      out.headers.emplace_back(line.substr(0, colon), value);
    }
    return out;
  }

  void answer(int fd, const HttpReply& reply) {
    const auto until = std::chrono::steady_clock::now() + reply.delay;
    while (std::chrono::steady_clock::now() < until) {
      if (stop_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    int file = -1;
    off_t file_size = 0;
    if (!reply.body_file.empty()) {
      struct stat st {};
      file = ::open(reply.body_file.c_str(), O_RDONLY | O_CLOEXEC);
      if (file < 0 || ::fstat(file, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (file >= 0) ::close(file);
        answer(fd, HttpReply{.status = 404, .reason = "Not Found"});
        return;
      }
      file_size = st.st_size;
    }
    std::string out = fmt::format("HTTP/1.1 {} {}\r\nConnection: close\r\n", reply.status, reply.reason);
    for (const auto& [name, value] : reply.headers) out += fmt::format("{}: {}\r\n", name, value);
    if (reply.content_length)
      out += fmt::format("Content-Length: {}\r\n",
                         reply.declared_length.value_or(reply.body.size() + static_cast<std::size_t>(file_size)));
    out += "\r\n";
    out += reply.body;
    const bool sent = send_all(fd, out) && (file < 0 || send_file(fd, file, file_size));
    if (file >= 0) ::close(file);
    if (!sent) return;
    while (reply.endless && !reply.body.empty()) {
      if (!send_all(fd, reply.body)) return;
    }
    const auto open_until = std::chrono::steady_clock::now() + reply.hold_open;
    while (!stop_ && std::chrono::steady_clock::now() < open_until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // The whole file through sendfile; false when the server stops or the
  // client has gone first.
  bool send_file(int fd, int file, off_t size) {
    // Blocking writes, each given up after 100 ms, so that a client that
    // stops reading never holds the server's stop for long.
    timeval limit{.tv_sec = 0, .tv_usec = 100000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    off_t at = 0;
    while (at < size) {
      if (stop_) return false;
      const ssize_t n = ::sendfile(fd, file, &at, static_cast<std::size_t>(size - at));
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return false;
    }
    return true;
  }

  // False when the server stops or the client has gone first.
  bool send_all(int fd, std::string_view out) {
    std::size_t sent = 0;
    while (sent < out.size()) {
      if (stop_) return false;
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return false;  // the client has gone
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  Handler handler_;
  Connections connections_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<SeenRequest> seen_;
  std::list<std::thread> workers_;  // Connections::concurrent only
  std::thread acceptor_;
};

}  // namespace test_support
