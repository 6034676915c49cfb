// Serial devices for tests: two pseudo-terminals joined by socat, reached
// through two links (bytes written to one come out of the other), which can
// be unplugged (socat stopped, links removed) and plugged in again; and the
// far end of a device, opened raw by the test.
//
//   SocatPair pair(dir / "ttyA", dir / "ttyB");
//   Peer peer(pair.b());
//   peer.write("hello\n");                     // arrives at pair.a()
//   pair.unplug();  pair.plug();
//
// Header only, for the test programs and the benchmarks.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "core/foundation/rt/child.hpp"
#include "core/foundation/rt/fd.hpp"

namespace core::serial_monitor::test_devices {

class SocatPair {
 public:
  SocatPair(std::filesystem::path a, std::filesystem::path b) : a_(std::move(a)), b_(std::move(b)) { plug(); }
  ~SocatPair() { unplug(); }
  SocatPair(const SocatPair&) = delete;
  SocatPair& operator=(const SocatPair&) = delete;

  const std::filesystem::path& a() const { return a_; }
  const std::filesystem::path& b() const { return b_; }

  // Starts socat and waits (at most 10 s) until both links lead to their
  // terminals. Throws when they do not.
  void plug() {
    if (socat_) return;
    socat_.emplace(rt::Child::spawn({.program = "socat",
                                     .args = {"pty,raw,echo=0,link=" + a_.string(), "pty,raw,echo=0,link=" + b_.string()},
                                     .in = rt::Stdio::Null,
                                     .out = rt::Stdio::Null,
                                     .err = rt::Stdio::Null}));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::error_code ec;
    while (!(std::filesystem::exists(a_, ec) && std::filesystem::exists(b_, ec))) {
      if (std::chrono::steady_clock::now() > deadline || socat_->try_wait()) {
        unplug();
        throw std::runtime_error("socat did not make its terminals");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // Stops socat (its terminals go away) and removes the links.
  void unplug() {
    if (socat_) {
      socat_->signal(SIGTERM);
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!socat_->try_wait() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (!socat_->try_wait()) {
        socat_->signal(SIGKILL);
        socat_->wait_blocking();
      }
      socat_.reset();
    }
    std::error_code ec;
    std::filesystem::remove(a_, ec);
    std::filesystem::remove(b_, ec);
  }

 private:
  std::filesystem::path a_, b_;
  std::optional<rt::Child> socat_;
};

// The test's own end of a device: opened raw and non-blocking, with waits
// that give up after a time limit.
class Peer {
 public:
  explicit Peer(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {
    if (!fd_) throw std::system_error(errno, std::generic_category(), "open " + path.string());
    struct termios t {};
    if (::tcgetattr(fd_.get(), &t) == 0) {
      ::cfmakeraw(&t);
      ::tcsetattr(fd_.get(), TCSANOW, &t);
    }
  }

  int fd() const { return fd_.get(); }

  // Writes every byte; false when the limit passes first.
  bool write(std::string_view bytes, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
      if (!wait_for(POLLOUT, deadline)) return false;
    }
    return true;
  }

  // Reads until `count` bytes came or the limit passed; what came.
  std::string read(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::string got;
    char buf[4096];
    while (got.size() < count) {
      ssize_t n = ::read(fd_.get(), buf, std::min(sizeof buf, count - got.size()));
      if (n > 0) {
        got.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
      if (!wait_for(POLLIN, deadline)) break;
    }
    return got;
  }

 private:
  bool wait_for(short events, std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    struct pollfd p {fd_.get(), events, 0};
    return ::poll(&p, 1, static_cast<int>(left.count())) > 0;
  }

  rt::UniqueFd fd_;
};

}  // namespace core::serial_monitor::test_devices
