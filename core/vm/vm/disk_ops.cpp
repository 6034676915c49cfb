// The two operations that change the VM's persistent /var image, var.btrfs:
// growing it in place and resetting it through the product CLI. Each holds
// the lifecycle lock from its first step to its last, so it never overlaps a
// start, stop, wake, pause, restart or the other one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/foundation/base/error.hpp"
#include "core/vm/vm/host_probes.hpp"
#include "core/vm/vm/supervisor.hpp"

namespace core::vm {

using models::LogLevel;
using models::VmState;

namespace {

constexpr std::uint64_t kBytesPerGib = std::uint64_t{1} << 30;

// The length of `file` in bytes, links followed; 0 when it cannot be stat'ed.
std::uint64_t length_or_zero(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

// Sets the length of the existing regular file `file` to `bytes` without
// writing the added range. Nothing is created or truncated first, and the
// open never waits (a FIFO without a reader fails at once). 0, or the errno
// of the first step that failed; anything but a regular file is EINVAL.
int set_length_in_place(const std::filesystem::path& file, std::uint64_t bytes) {
  int fd = ::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno;
  int err = 0;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else if (!S_ISREG(st.st_mode)) {
    err = EINVAL;
  } else {
    while (::ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
      if (errno != EINTR) {
        err = errno;
        break;
      }
    }
  }
  ::close(fd);
  return err;
}

}  // namespace

rt::Task<void> VmSupervisor::grow_var_disk(std::uint32_t target_gib, rt::Duration lock_limit) {
  auto guard = co_await lock_for_destructive_op("disk grow", lock_limit);

  const std::uint64_t target_bytes = std::uint64_t{target_gib} * kBytesPerGib;
  const auto image = paths_.var_disk();
  const std::uint64_t current_bytes = length_or_zero(image);
  if (target_bytes <= current_bytes) {
    auto text = fmt::format("Disk grow skipped: target {} GiB ≤ current {} GiB", target_gib,
                            current_bytes / kBytesPerGib);
    log(LogLevel::Warn, text);
    throw VmError(std::move(text));
  }

  co_await stop_and_confirm_exit(guard, "disk grow");

  if (auto pid = read_live_pid(paths_.pid_file()))
    fail(fmt::format("qemu (pid {}) appeared before the resize — aborting disk grow", *pid));

  auto resize = [image, target_bytes] { return set_length_in_place(image, target_bytes); };
  if (int err = co_await rt::spawn_blocking(resize); err != 0) {
    auto text = fmt::format("ftruncate(var.btrfs) to {} GiB failed: {}", target_gib, os_error_text(err));
    log(LogLevel::Error, text);
    set_state(VmState::Error{text});
    throw VmError(std::move(text));
  }

  log(LogLevel::Info, fmt::format("Grew var.btrfs to {} GiB. Restarting VM…", target_gib));
  co_await start_locked(guard);
  const auto state = current_state();
  if (auto error = state.get_if<VmState::Error>())
    throw VmError(fmt::format("var.btrfs grown, but the VM failed to restart: {}", error->message));
}

rt::Task<void> VmSupervisor::reset_var(rt::Duration lock_limit) {
  auto guard = co_await lock_for_destructive_op("/var reset", lock_limit);
  co_await stop_and_confirm_exit(guard, "/var reset");
  log(LogLevel::Info, "Running `lunaric vm reset --yes`…");
  std::vector<std::string> args = {"vm", "reset", "--yes"};
  co_await run_cli_command(std::move(args), "vm reset");
}

}  // namespace core::vm
