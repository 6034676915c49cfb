// A real qemu-ga serving a Unix socket on the host, with its socket, state
// and pid files in a temporary directory; killed when the object goes.
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

#include "core/foundation/rt/child.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace test_support {

inline constexpr const char* kQemuGa = "/usr/sbin/qemu-ga";

class GuestAgent {
 public:
  GuestAgent() {
    child_ = core::rt::Child::spawn({.program = kQemuGa,
                                     .args = {"-m", "unix-listen", "-p", socket().string(), "-t", dir_.path().string(),
                                              "-f", (dir_ / "qemu-ga.pid").string()},
                                     .in = core::rt::Stdio::Null,
                                     .out = core::rt::Stdio::Null,
                                     .err = core::rt::Stdio::Null});
    // The socket file appears when qemu-ga binds it, a moment before it
    // listens: ready once a connection is taken.
    for (int i = 0; i < 1000 && !accepts_connections(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~GuestAgent() { stop(); }
  GuestAgent(const GuestAgent&) = delete;
  GuestAgent& operator=(const GuestAgent&) = delete;

  void stop() {
    if (!child_) return;
    child_->signal_group(SIGKILL);
    child_->wait_blocking();
    child_.reset();
  }
  std::filesystem::path socket() const { return dir_ / "qga.sock"; }

  // Whether qemu-ga still runs (not reaped, not a zombie).
  bool running() {
    if (!child_) return false;
    if (auto ended = child_->try_wait()) return false;
    return process_state(child_->pid()).value_or('Z') != 'Z';
  }

  bool accepts_connections() const {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket().c_str(), sizeof(addr.sun_path) - 1);
    const bool taken = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return taken;
  }

 private:
  TempDir dir_;
  std::optional<core::rt::Child> child_;
};

}  // namespace test_support
