// A scripted passthrough agent for tests: it listens on a control.sock path,
// greets every connection with a hello line, answers each device_available
// with attached (the device nodes configured for its "vid:pid") or
// attach_error (when an error is configured for it), and keeps every line it
// receives byte for byte. A test can send any line on cue, make the agent
// stop reading (so the desktop's writes fill the socket), hang up, or stop.
//
//   ControlAgent agent(dir / "control.sock", {.attach = {{"0955:7523", {"/dev/ttyACM0"}}}});
//   agent.wait_connections(1);
//   agent.send(R"({"type":"request_twiddle","request_id":7})" "\n");
//   agent.wait_lines(1);  agent.lines()[0] == R"({"type":"twiddle_result",...})"
//
// Every connection is served on a thread of its own, so an old connection
// and a newer one can be open at once; send, stop_reading and hang_up act on
// the newest open one unless a connection is named by its index.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace test_support {

class ControlAgent {
 public:
  struct Options {
    // Sent first on every connection; nothing when empty.
    std::string hello = R"({"type":"hello","kver":"6.1.0-test","agent_version":"0.9.0"})";
    // "vid:pid" (four lower-case hex digits each) -> device nodes reported
    // in attached; a device not named here is attached with none.
    std::map<std::string, std::vector<std::string>> attach;
    // "vid:pid" -> the error text of attach_error (wins over `attach`).
    std::map<std::string, std::string> errors;
    // Close a connection once the desktop has shut its sending direction.
    bool hang_up_on_end = true;
  };

  explicit ControlAgent(std::filesystem::path path) : ControlAgent(std::move(path), Options{}) {}
  ControlAgent(std::filesystem::path path, Options options) : path_(std::move(path)), options_(std::move(options)) {
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listen_fd_, 8) != 0) {
      int err = errno;
      ::close(listen_fd_);
      throw std::system_error(err, std::generic_category(), "stand-in agent socket " + path_.string());
    }
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  ControlAgent(const ControlAgent&) = delete;
  ControlAgent& operator=(const ControlAgent&) = delete;
  ~ControlAgent() { stop(); }

  // Stops listening (the socket file is removed) and closes every connection.
  void stop() {
    if (stopped_.exchange(true)) return;
    accept_thread_.join();
    ::close(listen_fd_);
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
    std::vector<std::shared_ptr<Conn>> conns;
    {
      std::lock_guard lock(mu_);
      conns = conns_;
    }
    for (auto& c : conns) {
      c->close_now();
      if (c->thread.joinable()) c->thread.join();
    }
  }

  // Every complete line received so far on any connection, without its line
  // feed, in the order of arrival.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool wait_lines(std::size_t n, std::chrono::milliseconds within = std::chrono::seconds(10)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, within, [&] { return lines_.size() >= n; });
  }
  // Connections accepted so far.
  std::size_t connections() const {
    std::lock_guard lock(mu_);
    return conns_.size();
  }
  bool wait_connections(std::size_t n, std::chrono::milliseconds within = std::chrono::seconds(10)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, within, [&] { return conns_.size() >= n; });
  }
  // Connections on which the desktop has shut its sending direction.
  std::size_t ended_by_desktop() const {
    std::lock_guard lock(mu_);
    return ended_by_desktop_;
  }
  bool wait_ended_by_desktop(std::size_t n, std::chrono::milliseconds within = std::chrono::seconds(10)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, within, [&] { return ended_by_desktop_ >= n; });
  }

  // Writes `bytes` as given (include the line feed) on the newest open
  // connection, or on the `index`-th accepted one (from 0); false when it is
  // not open or the write fails.
  bool send(std::string_view bytes) {
    auto c = newest();
    return c && c->write(bytes);
  }
  bool send_on(std::size_t index, std::string_view bytes) {
    auto c = nth(index);
    return c && c->write(bytes);
  }
  // The newest open connection reads nothing more.
  void stop_reading() {
    if (auto c = newest()) c->reading = false;
  }
  // Closes the newest open connection, or the `index`-th accepted one.
  void hang_up() {
    if (auto c = newest()) c->close_now();
  }
  void hang_up_connection(std::size_t index) {
    if (auto c = nth(index)) c->close_now();
  }

 private:
  struct Conn {
    std::mutex mu;  // guards fd against the close
    int fd = -1;
    std::atomic<bool> reading{true};
    std::atomic<bool> open{true};
    std::thread thread;

    bool write(std::string_view bytes) {
      std::lock_guard lock(mu);
      if (fd < 0) return false;
      while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) {
          if (n < 0 && errno == EINTR) continue;
          return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
      }
      return true;
    }
    void close_now() {
      std::lock_guard lock(mu);
      open = false;
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
  };

  std::shared_ptr<Conn> nth(std::size_t index) {
    std::lock_guard lock(mu_);
    return index < conns_.size() ? conns_[index] : nullptr;
  }
  std::shared_ptr<Conn> newest() {
    std::lock_guard lock(mu_);
    for (auto it = conns_.rbegin(); it != conns_.rend(); ++it)
      if ((*it)->open) return *it;
    return nullptr;
  }

  void accept_loop() {
    while (!stopped_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      auto c = std::make_shared<Conn>();
      c->fd = fd;
      // Listed before the hello goes out: whoever has read the hello can
      // send on this connection.
      {
        std::lock_guard lock(mu_);
        conns_.push_back(c);
        cv_.notify_all();
      }
      if (!options_.hello.empty()) c->write(options_.hello + "\n");
      c->thread = std::thread([this, c] { serve(*c); });
    }
  }

  void serve(Conn& c) {
    std::string pending;
    char buf[65536];
    while (c.open && !stopped_) {
      if (!c.reading) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      pollfd p{c.fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n == 0 && c.open) {
          std::lock_guard lock(mu_);
          ++ended_by_desktop_;
          cv_.notify_all();
        }
        if (n < 0 || options_.hang_up_on_end) break;
        // Keep the connection open; only writes and a hang-up are left.
        while (c.open && !stopped_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        break;
      }
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string line = pending.substr(start, nl - start);
        {
          std::lock_guard lock(mu_);
          lines_.push_back(line);
          cv_.notify_all();
        }
        answer(c, line);
      }
      pending.erase(0, start);
    }
    std::lock_guard lock(c.mu);
    c.open = false;
    ::close(c.fd);
    c.fd = -1;
  }

  void answer(Conn& c, const std::string& line) {
    auto msg = nlohmann::json::parse(line, nullptr, false);
    if (!msg.is_object() || msg.value("type", "") != "device_available") return;
    std::string key = msg.value("vid", "") + ":" + msg.value("pid", "");
    nlohmann::ordered_json reply;
    if (auto e = options_.errors.find(key); e != options_.errors.end()) {
      reply = {{"type", "attach_error"}, {"loc", msg["loc"]}, {"error", e->second}};
    } else {
      auto a = options_.attach.find(key);
      reply = {{"type", "attached"},
               {"loc", msg["loc"]},
               {"dev_paths", a == options_.attach.end() ? std::vector<std::string>{} : a->second}};
    }
    c.write(reply.dump() + "\n");
  }

  std::filesystem::path path_;
  Options options_;
  int listen_fd_ = -1;
  std::atomic<bool> stopped_{false};
  std::thread accept_thread_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::vector<std::string> lines_;
  std::size_t ended_by_desktop_ = 0;
};

}  // namespace test_support
