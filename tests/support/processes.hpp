// Whether a process has ended, as the tests that end processes ask it.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace test_support {

// The state letter of a process ('R', 'S', 'Z', ...), read from
// /proc/<pid>/stat; nullopt once the process is gone. Read with the system
// calls: a process reaped between the open and the read fails the read
// (ESRCH), which a standard stream turns into an exception.
inline std::optional<char> process_state(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[512];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  const std::string_view line(buf, static_cast<std::size_t>(n));
  const auto paren = line.rfind(')');
  if (paren == std::string_view::npos || line.size() <= paren + 2) return std::nullopt;
  return line[paren + 2];
}

// No such process, or a zombie nobody has reaped yet: it has ended all the
// same.
inline bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  const auto state = process_state(pid);
  return !state || *state == 'Z' || *state == 'X';
}

// Whether the process a pidfd holds has ended (a zombie has).
inline bool held_has_ended(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;
}

// A pidfd of process `pid` while it runs (not a zombie); nullopt when it has
// ended. Signals sent through it reach that process or nothing, even once
// its pid has gone to another.
inline std::optional<int> hold_process(pid_t pid) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return std::nullopt;
  if (held_has_ended(fd)) {
    ::close(fd);
    return std::nullopt;
  }
  return fd;
}

// Sends `sig` to the process a pidfd holds; nothing once it has ended.
inline void signal_held(int pidfd, int sig) { (void)::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0); }

// The text the program gives for an OS error: "No such file or directory (os
// error 2)".
inline std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

}  // namespace test_support
