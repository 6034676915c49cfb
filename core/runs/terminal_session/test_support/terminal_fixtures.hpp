// What the terminal session tests share: waiting for a session's state and
// output with a time limit, and a real sshd on a loopback port with a fresh
// host key and a client key it accepts.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/foundation/rt/broadcast.hpp"
#include "core/foundation/rt/child.hpp"
#include "core/foundation/rt/fd.hpp"
#include "core/foundation/rt/runtime.hpp"
#include "core/foundation/rt/watch.hpp"
#include "core/runs/terminal_session/types.hpp"
#include "support/rt_test.hpp"
#include "support/temp_dir.hpp"

namespace core::terminal_session::fixtures {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The first state that `done` accepts (the current one included), or the
// last one seen when the channel closes first.
inline rt::Task<SessionState> until_state(rt::Watch<SessionState>::Receiver rx,
                                          std::function<bool(const SessionState&)> done) {
  auto s = rx.borrow_and_update();
  while (!done(s)) {
    auto next = co_await rx.changed();
    if (!next) break;
    s = *next;
  }
  co_return s;
}

// A task's result as an optional: the runtime's futures need a default
// constructible result, which a Session is not.
template <typename T>
rt::Task<std::optional<T>> as_optional(rt::Task<T> task) {
  co_return co_await std::move(task);
}

// Runs a task to its end on the runtime (at most `limit`); its exception
// reaches the caller.
template <typename T>
T run(rt::Task<T> task, std::chrono::seconds limit = 30s) {
  return *test_support::finish(as_optional(std::move(task)), limit);
}

inline SessionState wait_state(rt::Watch<SessionState>::Receiver rx, std::function<bool(const SessionState&)> done,
                               std::chrono::seconds limit = 20s) {
  return test_support::finish(until_state(std::move(rx), std::move(done)), limit);
}

inline SessionState wait_closed(rt::Watch<SessionState>::Receiver rx, std::chrono::seconds limit = 20s) {
  return wait_state(std::move(rx), [](const SessionState& s) { return s.is_closed(); }, limit);
}

// The output until it holds `needle` (or the channel closes); gives up
// with what it has after `limit`.
inline rt::Task<std::string> read_until(rt::Broadcast<TerminalBytes>::Receiver* rx, std::string needle,
                                        rt::Duration limit) {
  auto out = std::make_shared<std::string>();
  auto reading = [](rt::Broadcast<TerminalBytes>::Receiver* rx, std::string needle,
                    std::shared_ptr<std::string> out) -> rt::Task<void> {
    while (out->find(needle) == std::string::npos) {
      auto r = co_await rx->recv();
      if (auto* chunk = std::get_if<TerminalBytes>(&r))
        out->append(chunk_bytes(*chunk));
      else if (std::holds_alternative<rt::Closed>(r))
        co_return;
    }
  };
  auto task = reading(rx, std::move(needle), out);
  (void)co_await rt::with_timeout(limit, std::move(task));
  co_return *out;
}

inline std::string wait_output(rt::Broadcast<TerminalBytes>::Receiver& rx, const std::string& needle,
                               std::chrono::seconds limit = 20s) {
  return test_support::finish(read_until(&rx, needle, limit), limit + 10s);
}

inline void run_or_fail(const std::string& command) {
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

inline std::string current_user() {
  if (const passwd* pw = ::getpwuid(::getuid())) return pw->pw_name;
  return "";
}

// A loopback port nobody listens on right now.
inline std::uint16_t free_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(s);
    return 0;
  }
  ::close(s);
  return ntohs(a.sin_port);
}

inline bool port_accepts(std::uint16_t port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// sshd -D -e on 127.0.0.1 as the current user, accepting `client_key()` for
// that user. Run as root, it gets a mount namespace of its own with an empty
// /run for its privilege separation directory, so the host is not touched.
class SshServer {
 public:
  explicit SshServer(const test_support::TempDir& dir) : dir_(dir) {}
  ~SshServer() { stop(); }

  // Starts it and waits (at most 15 s) until it accepts connections.
  // Returns false, with the server's log in `log()`, when it does not.
  bool start() {
    run_or_fail("ssh-keygen -q -t ed25519 -N '' -f '" + (dir_ / "host_key").string() + "'");
    run_or_fail("ssh-keygen -q -t ed25519 -N '' -C terminal-test -f '" + (dir_ / "client_key").string() + "'");
    fs::copy_file(dir_ / "client_key.pub", dir_ / "authorized_keys", fs::copy_options::overwrite_existing);
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = free_port();
      dir_.write("sshd_config", "Port " + std::to_string(port_) +
                                    "\n"
                                    "ListenAddress 127.0.0.1\n"
                                    "HostKey " +
                                    (dir_ / "host_key").string() +
                                    "\n"
                                    "AuthorizedKeysFile " +
                                    (dir_ / "authorized_keys").string() +
                                    "\n"
                                    "PidFile none\n"
                                    "UsePAM no\n"
                                    "StrictModes no\n"
                                    "PermitRootLogin prohibit-password\n"
                                    "PrintMotd no\n");
      const std::string sshd = "exec /usr/sbin/sshd -D -e -f '" + (dir_ / "sshd_config").string() + "' 2>>'" +
                               (dir_ / "sshd.log").string() + "'";
      rt::ChildSpec command{.program = "/bin/sh", .args = {"-c", sshd}, .in = rt::Stdio::Null,
                         .out = rt::Stdio::Null, .err = rt::Stdio::Null};
      if (::getuid() == 0) {
        command.program = "unshare";
        command.args = {"-m", "/bin/sh", "-c", "mount -t tmpfs tmpfs /run && mkdir -m 755 /run/sshd && " + sshd};
      }
      child_.emplace(rt::Child::spawn(command));
      const auto deadline = std::chrono::steady_clock::now() + 15s;
      while (std::chrono::steady_clock::now() < deadline) {
        if (port_accepts(port_)) return true;
        if (child_->try_wait()) break;  // ended: the port may have been taken
        std::this_thread::sleep_for(20ms);
      }
      stop();
    }
    return false;
  }

  void stop() {
    if (!child_) return;
    child_->signal_group(SIGTERM);
    (void)child_->wait_blocking();
    child_.reset();
  }

  std::uint16_t port() const { return port_; }
  fs::path client_key() const { return dir_ / "client_key"; }
  std::string log() const {
    try {
      return test_support::TempDir::read(dir_ / "sshd.log");
    } catch (...) {
      return "";
    }
  }

 private:
  const test_support::TempDir& dir_;
  std::uint16_t port_ = 0;
  std::optional<rt::Child> child_;
};

inline fs::path write_script(const test_support::TempDir& dir, const std::string& rel, const std::string& body) {
  auto p = dir.write(rel, "#!/bin/sh\n" + body);
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

// A container engine stand-in `dir`/bin/`name`: logs every call as
// name|arg|arg... to `dir`/engines.log; `ps` runs `ps_body` (lists
// nothing by default), anything else succeeds.
inline void write_engine(const test_support::TempDir& dir, const std::string& name, const std::string& ps_body = "") {
  const std::string log = (dir / "engines.log").string();
  write_script(dir, "bin/" + name,
               "{ printf '" + name + "'; for a in \"$@\"; do printf '|%s' \"$a\"; done; printf '\\n'; } >> '" + log +
                   "'\n"
                   "for a in \"$@\"; do if [ \"$a\" = ps ]; then " +
                   (ps_body.empty() ? std::string("exit 0") : ps_body) + "; fi; done\nexit 0\n");
}

// The lines of a file; none when it is missing.
inline std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> out;
  std::string text;
  try {
    text = test_support::TempDir::read(file);
  } catch (...) {
    return out;
  }
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Waits (at most `limit`) until `file` holds `count` whole lines: a delayed
// container stop runs its engines later still on a busy machine.
inline void wait_for_lines(const fs::path& file, std::size_t count, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::string text;
    try {
      text = test_support::TempDir::read(file);
    } catch (...) {
    }
    if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= count) return;
    if (std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(20ms);
  }
}

// A pair of connected pseudo-terminals made by socat, as a stand-in for a
// serial adapter: `device()` is what a monitor opens, `far_end()` the other
// side a test writes to and reads from. stop() takes both away (an unplug);
// start() again brings them back under the same names (a replug).
class SocatPair {
 public:
  explicit SocatPair(const test_support::TempDir& dir, std::string name = "tty")
      : device_(dir / (name + "-dev")), far_end_(dir / (name + "-far")) {}
  ~SocatPair() { stop(); }

  // Waits (at most 10 s) until both links exist.
  bool start() {
    child_.emplace(rt::Child::spawn({.program = "socat",
                                     .args = {"pty,raw,echo=0,link=" + device_.string(),
                                              "pty,raw,echo=0,link=" + far_end_.string()},
                                     .in = rt::Stdio::Null,
                                     .out = rt::Stdio::Null,
                                     .err = rt::Stdio::Null}));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::error_code ec;
      if (fs::exists(device_, ec) && fs::exists(far_end_, ec)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // socat ends at once on SIGTERM; one that has not after 5 s is killed (and
  // said so), so that no test waits on it for ever.
  void stop() {
    far_.reset();
    if (!child_) return;
    child_->signal_group(SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!child_->try_wait() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    if (!child_->try_wait()) {
      std::fprintf(stderr, "socat %d had not ended 5 s after SIGTERM: killed\n", static_cast<int>(child_->pid()));
      child_->signal_group(SIGKILL);
      (void)child_->wait_blocking();
    }
    child_.reset();
  }

  std::string device() const { return device_.string(); }
  std::string far_end() const { return far_end_.string(); }

  // Writes to the far end (opened on first use).
  bool send(std::string_view bytes) {
    if (!open_far()) return false;
    while (!bytes.empty()) {
      const ssize_t n = ::write(far_.get(), bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // What reaches the far end until it holds `needle`, for at most `limit`.
  std::string receive_until(const std::string& needle, std::chrono::milliseconds limit = 10000ms) {
    std::string got;
    if (!open_far()) return got;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (got.find(needle) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{far_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(far_.get(), buf, sizeof buf);
      if (n > 0) got.append(buf, static_cast<std::size_t>(n));
      else if (n == 0 || errno != EINTR) break;
    }
    return got;
  }

 private:
  bool open_far() {
    if (!far_) far_.reset(::open(far_end_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    return static_cast<bool>(far_);
  }

  fs::path device_;
  fs::path far_end_;
  std::optional<rt::Child> child_;
  rt::UniqueFd far_;
};

}  // namespace core::terminal_session::fixtures
