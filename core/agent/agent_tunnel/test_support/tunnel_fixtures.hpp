// What the agent tunnel tests share: a home of their own with the VM's port
// and key files, the tunnel's log channel, stand-in ssh programs written as
// shell scripts, waits with time limits on the tunnel's state and log, and
// a loopback echo server for the far end of a forward.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <dirent.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/agent/agent_tunnel/agent_tunnel.hpp"
#include "core/agent/agent_tunnel/tunnel_pid_file.hpp"
#include "core/foundation/models/logged_event.hpp"
#include "core/foundation/rt/broadcast.hpp"
#include "core/foundation/rt/child.hpp"
#include "core/foundation/rt/watch.hpp"
#include "support/env.hpp"
#include "support/rt_test.hpp"
#include "support/temp_dir.hpp"

namespace core::agent_tunnel::fixtures {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A home for one test: HOME and XDG_STATE_HOME point into it, the VM's
// files lie under .lunaric/vm, the pid file under the state directory.
struct TunnelBed {
  test_support::TempDir dir;
  test_support::ScopedEnv env;
  rt::Broadcast<models::LoggedEvent>::Sender log_tx = rt::Broadcast<models::LoggedEvent>::channel(4096);
  rt::Broadcast<models::LoggedEvent>::Receiver log_rx = log_tx.subscribe();

  TunnelBed() {
    env.set("HOME", dir.path().string()).set("XDG_STATE_HOME", (dir / "state").string());
    fs::create_directories(vm_dir());
  }

  fs::path vm_dir() const { return dir / ".lunaric/vm"; }
  fs::path key() const { return vm_dir() / "ssh-key"; }
  fs::path port_file() const { return vm_dir() / "ssh-port"; }
  fs::path infra_port_file() const { return vm_dir() / "infra-ssh-port"; }
  fs::path pid_dir() const { return dir / "state/lunaric"; }

  void write_port(const std::string& text) const { dir.write(".lunaric/vm/ssh-port", text); }
  void write_infra_port(const std::string& text) const { dir.write(".lunaric/vm/infra-ssh-port", text); }

  std::shared_ptr<AgentTunnel> tunnel(std::uint16_t local_port, TunnelOptions options = {}) {
    if (options.pid_dir.empty()) options.pid_dir = pid_dir();
    return AgentTunnel::make(key(), port_file(), infra_port_file(), local_port, log_tx, std::move(options));
  }

  // An executable shell script in the home.
  fs::path script(const std::string& name, const std::string& body) const {
    auto p = dir.write(name, "#!/bin/sh\n" + body);
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
};

inline rt::Task<std::optional<TunnelState>> until_state(rt::Watch<TunnelState>::Receiver rx,
                                                       std::function<bool(const TunnelState&)> done) {
  auto s = rx.borrow_and_update();
  while (!done(s)) {
    auto change = rx.changed();
    auto next = co_await std::move(change);
    if (!next) co_return std::nullopt;
    s = *next;
  }
  co_return s;
}

inline rt::Task<std::optional<std::optional<TunnelState>>> state_within(rt::Watch<TunnelState>::Receiver rx,
                                                                        std::function<bool(const TunnelState&)> done,
                                                                        rt::Duration limit) {
  auto waiting = until_state(std::move(rx), std::move(done));
  auto limited = rt::with_timeout(limit, std::move(waiting));
  co_return co_await std::move(limited);
}

// The first state (the current one included) that `done` accepts; nothing
// when none comes within `limit`.
inline std::optional<TunnelState> wait_state(rt::Watch<TunnelState>::Receiver rx,
                                             std::function<bool(const TunnelState&)> done,
                                             std::chrono::seconds limit = 20s) {
  auto r = test_support::finish(state_within(std::move(rx), std::move(done), limit), limit + 10s);
  if (!r || !*r) return std::nullopt;
  return **r;
}

inline bool is_running(const TunnelState& s) { return std::holds_alternative<TunnelRunning>(s); }
inline bool is_stopped(const TunnelState& s) { return std::holds_alternative<TunnelStopped>(s); }
inline bool is_backoff(const TunnelState& s) { return std::holds_alternative<TunnelBackoff>(s); }
inline std::string reason_of(const TunnelState& s) {
  auto* b = std::get_if<TunnelBackoff>(&s);
  return b ? b->reason : "(not backoff)";
}

inline rt::Task<std::optional<models::LoggedEvent>> until_log(rt::Broadcast<models::LoggedEvent>::Receiver* rx,
                                                             std::function<bool(const models::LoggedEvent&)> match) {
  for (;;) {
    auto receiving = rx->recv();
    auto r = co_await std::move(receiving);
    if (auto* e = std::get_if<models::LoggedEvent>(&r)) {
      if (match(*e)) co_return *e;
    } else if (std::holds_alternative<rt::Closed>(r)) {
      co_return std::nullopt;
    }
  }
}

inline rt::Task<std::optional<std::optional<models::LoggedEvent>>> log_within(
    rt::Broadcast<models::LoggedEvent>::Receiver* rx, std::function<bool(const models::LoggedEvent&)> match,
    rt::Duration limit) {
  auto waiting = until_log(rx, std::move(match));
  auto limited = rt::with_timeout(limit, std::move(waiting));
  co_return co_await std::move(limited);
}

// The next log entry `match` accepts; nothing within `limit`.
inline std::optional<models::LoggedEvent> wait_log(rt::Broadcast<models::LoggedEvent>::Receiver& rx,
                                                   std::function<bool(const models::LoggedEvent&)> match,
                                                   std::chrono::seconds limit = 20s) {
  auto r = test_support::finish(log_within(&rx, std::move(match), limit), limit + 10s);
  if (!r || !*r) return std::nullopt;
  return **r;
}

inline std::function<bool(const models::LoggedEvent&)> message_starts(std::string prefix) {
  return [prefix](const models::LoggedEvent& e) { return e.message.starts_with(prefix); };
}

inline void switch_tunnel(const std::shared_ptr<AgentTunnel>& tunnel, bool on) {
  test_support::finish(tunnel->set_active(on));
}

// Waits (at most `limit`) until the process is gone or a zombie.
inline bool wait_gone(pid_t pid, std::chrono::milliseconds limit = 10000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (live_process(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The child's exit status once it has ended; nothing after `limit`.
inline std::optional<rt::ExitStatus> wait_exit(rt::Child& child, std::chrono::milliseconds limit = 10000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto status = child.try_wait();
  while (!status && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    status = child.try_wait();
  }
  return status;
}

// Live processes forwarding `local_port`.
inline std::vector<pid_t> tunnels_of(std::uint16_t local_port) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stamp = live_process(static_cast<pid_t>(std::stoi(name)));
    if (stamp && is_tunnel_of(*stamp, local_port)) found.push_back(stamp->pid);
  }
  return found;
}

// Waits (at most `limit`) until `file` exists.
inline bool wait_file(const fs::path& file, std::chrono::milliseconds limit = 20000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::error_code ec;
  while (!fs::exists(file, ec)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Waits (at most `limit`) until `file` is gone.
inline bool wait_file_gone(const fs::path& file, std::chrono::milliseconds limit = 10000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::error_code ec;
  while (fs::exists(file, ec)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A TCP server on 127.0.0.1:`port` answering each connection's first chunk
// with "echo:" and the chunk, one connection at a time, until destroyed.
class EchoServer {
 public:
  explicit EchoServer(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    listening_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0;
    if (listening_) thread_ = std::thread([this] { serve(); });
  }
  ~EchoServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  bool listening() const { return listening_; }

 private:
  static bool readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
  }
  void serve() {
    while (!stop_) {
      if (!readable(fd_, 50)) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      char buf[512];
      if (readable(c, 5000)) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n > 0) {
          const std::string reply = "echo:" + std::string(buf, static_cast<std::size_t>(n));
          (void)::write(c, reply.data(), reply.size());
        }
      }
      ::close(c);
    }
  }
  int fd_ = -1;
  bool listening_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Sends `message` to 127.0.0.1:`port` and returns the reply (empty when the
// connection fails or no reply comes within 5 s).
inline std::string exchange(std::uint16_t port, const std::string& message) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  std::string reply;
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::write(s, message.data(), message.size()) == static_cast<ssize_t>(message.size())) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (reply.size() < message.size() + 5 && std::chrono::steady_clock::now() < deadline) {
      pollfd p{s, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[512];
      const ssize_t n = ::read(s, buf, sizeof buf);
      if (n <= 0) break;
      reply.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(s);
  return reply;
}

// Retries `exchange` until the reply is the echo or `limit` passes (a
// fresh forward takes a moment to listen).
inline bool forward_works(std::uint16_t port, const std::string& message, std::chrono::seconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (exchange(port, message) == "echo:" + message) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

}  // namespace core::agent_tunnel::fixtures
