// The kernel's free-rate terminal settings (termios2 with BOTHER). Its own
// translation unit: the kernel's terminal structures share their names with
// the C library's, so they are declared here inside a namespace of their own
// and nothing else in this file uses the C library's terminal interface.
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdint>
#include <optional>

#include "core/devices/serial_monitor/serial_port.hpp"

// The C library's NCCS is larger than the kernel's; the kernel's structure
// needs its own.
#pragma push_macro("NCCS")
#undef NCCS
namespace core::serial_monitor::kernel {
#include <asm/termbits.h>
}  // namespace core::serial_monitor::kernel
#pragma pop_macro("NCCS")

namespace core::serial_monitor {

namespace {

using Termios2 = kernel::termios2;

// TCGETS2 and TCSETS2, spelled with the structure of this file.
constexpr unsigned long kGet = _IOR('T', 0x2A, Termios2);
constexpr unsigned long kSet = _IOW('T', 0x2B, Termios2);

int get(int fd, Termios2& t) {
  for (;;) {
    if (::ioctl(fd, kGet, &t) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

int set_any_speed(int fd, std::uint32_t baud) {
  Termios2 t{};
  if (int err = get(fd, t)) return err;
  t.c_cflag &= ~static_cast<kernel::tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
  t.c_cflag |= static_cast<kernel::tcflag_t>(BOTHER | (BOTHER << IBSHIFT));
  t.c_ispeed = baud;
  t.c_ospeed = baud;
  for (;;) {
    if (::ioctl(fd, kSet, &t) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

std::optional<std::uint32_t> terminal_speed(int fd) {
  Termios2 t{};
  if (get(fd, t) != 0) return std::nullopt;
  return t.c_ospeed;
}

}  // namespace core::serial_monitor
