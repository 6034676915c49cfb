// A real qemu-ga serving a Unix socket on the host, with its socket, state
// and pid files in a temporary directory; killed when the object goes.
#pragma once

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "core/foundation/rt/child.hpp"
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
    for (int i = 0; i < 1000 && !std::filesystem::exists(socket()); ++i)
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

 private:
  TempDir dir_;
  std::optional<core::rt::Child> child_;
};

}  // namespace test_support
