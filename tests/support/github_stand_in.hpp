// A loopback HTTP/1.1 server that stands for GitHub's REST API and its
// raw-file host in tests of the clients that talk to them. Every connection
// gets its own thread, so one reply held back (a gate) or slow does not hold
// up the others. One request per connection; the connection is closed after
// the reply.
//
//   test_support::GitHubStandIn github([](const test_support::StandInRequest& r) {
//     if (r.path == "/repos/o/r/contents/") return test_support::StandInReply{.body = "[]"};
//     return test_support::StandInReply{.status = 404, .reason = "Not Found"};
//   });
//   github.url();                          // "http://127.0.0.1:{port}"
//   github.count("/repos/o/r/contents/");  // requests seen for that target
//
// A handler may wait on a StandInGate to hold its reply back until the test
// opens it; the server's end opens every wait.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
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

struct StandInRequest {
  std::string method;
  std::string path;  // the request target as sent
  std::vector<std::pair<std::string, std::string>> headers;

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (std::equal(n.begin(), n.end(), name.begin(), name.end(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
        return v;
    }
    return std::nullopt;
  }
};

struct StandInReply {
  int status = 200;
  std::string reason = "OK";
  std::string body = {};
  std::vector<std::pair<std::string, std::string>> headers = {};
  // Nothing is sent before this has passed (cut short by the server's end).
  std::chrono::milliseconds delay{0};
  // Sends `body` over and over without a length until the client goes.
  bool endless = false;
};

// A latch the test opens; waits end at the latest after 60 s.
class StandInGate {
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

class GitHubStandIn {
 public:
  using Handler = std::function<StandInReply(const StandInRequest&)>;

  explicit GitHubStandIn(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(listen_fd_, 64) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      const int err = errno;
      if (listen_fd_ >= 0) ::close(listen_fd_);
      throw std::system_error(err, std::generic_category(), "stand-in HTTP server");
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  GitHubStandIn(const GitHubStandIn&) = delete;
  GitHubStandIn& operator=(const GitHubStandIn&) = delete;
  ~GitHubStandIn() {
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

  std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }

  std::vector<StandInRequest> requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  int count(std::string_view path) const {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count_if(seen_.begin(), seen_.end(), [&](const auto& r) { return r.path == path; }));
  }
  // Waits (at most 30 s) until `n` requests for `path` have come.
  bool wait_for(std::string_view path, int n) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (count(path) < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mu_);
      workers_.emplace_back([this, fd] {
        serve(fd);
        ::close(fd);
      });
    }
  }

  void serve(int fd) {
    auto request = read_head(fd);
    if (!request) return;
    {
      std::lock_guard lock(mu_);
      seen_.push_back(*request);
    }
    const StandInReply reply = handler_(*request);
    const auto until = std::chrono::steady_clock::now() + reply.delay;
    while (std::chrono::steady_clock::now() < until) {
      if (stop_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::string head = fmt::format("HTTP/1.1 {} {}\r\nConnection: close\r\n", reply.status, reply.reason);
    for (const auto& [name, value] : reply.headers) head += fmt::format("{}: {}\r\n", name, value);
    if (!reply.endless) head += fmt::format("Content-Length: {}\r\n", reply.body.size());
    head += "\r\n";
    if (!send_all(fd, head)) return;
    if (!reply.endless) {
      send_all(fd, reply.body);
      return;
    }
    while (!reply.body.empty() && send_all(fd, reply.body)) {
    }
  }

  bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
      if (stop_) return false;
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return false;  // the client has gone
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  std::optional<StandInRequest> read_head(int fd) {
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
    StandInRequest out;
    std::size_t pos = 0;
    bool first = true;
    while (pos <= head.size()) {
      auto end = head.find("\r\n", pos);
      if (end == std::string::npos) end = head.size();
      const std::string line = head.substr(pos, end - pos);
      pos = end + 2;
      if (first) {
        const auto a = line.find(' ');
        const auto b = line.find(' ', a == std::string::npos ? a : a + 1);
        out.method = line.substr(0, a);
        if (a != std::string::npos) out.path = line.substr(a + 1, b == std::string::npos ? b : b - a - 1);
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

  Handler handler_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<StandInRequest> seen_;
  std::list<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace test_support
