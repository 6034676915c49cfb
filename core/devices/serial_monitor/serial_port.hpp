// The device side of a serial monitor: opening a serial port raw at a baud
// rate, and the rate setters beneath it.
//
//   auto opened = open_tty("/dev/ttyUSB0", 115200);
//   if (opened.kind == OpenOutcome::Opened) use(opened.fd.get());
//
// Every function here is synchronous and may wait for the device (a USB
// adapter answers a configuration over the bus): call it off the runtime's
// workers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/foundation/rt/fd.hpp"

namespace core::serial_monitor {

// The result of one attempt to open a device.
struct OpenOutcome {
  enum Kind { Opened, Absent, Failed };
  Kind kind = Failed;
  rt::UniqueFd fd;      // Opened: read-write, non-blocking, close-on-exec, not a controlling terminal
  std::string message;  // Absent and Failed: why
};

// Opens `path` read-write with O_NOCTTY | O_CLOEXEC | O_NONBLOCK, accepts it
// only when it is a character device that is a terminal and no process's
// controlling terminal (nor /dev/tty or /dev/console), configures it
// (configure_termios) and discards pending input and output. Nothing is
// read from or written to a file that is not accepted.
//   Absent  ENOENT, ENXIO or ENODEV: "{strerror} (os error {errno})"
//   Failed  "path contains null byte: nul byte found in provided data at
//           position: {}" (the byte's index), any other
//           open error as above, "not a serial device: {path}", "not a
//           serial device: {path} (the terminal of a session)", or the
//           configuration's message
OpenOutcome open_tty(std::string_view path, std::uint32_t baud);

// Makes the terminal raw, 8 data bits, no parity, 1 stop bit, receiver on,
// modem status lines ignored (hardware flow control and hang-up on close
// are left as they were), at `baud` in both directions, at once. Every rate
// the kernel names (50 to 4,000,000) is set through its speed code, any
// other through the kernel's free-rate setting. Nothing on success, else
// "invalid baud rate: 0", "tcgetattr: {}", "cfsetispeed: {}",
// "cfsetospeed: {}", "tcsetattr: {}" or "set speed {}: {}" (the rate), each
// with the operating system's error text.
std::optional<std::string> configure_termios(int fd, std::uint32_t baud);

// The speed code of a rate the kernel names, e.g. 460800 -> B460800.
std::optional<unsigned> standard_speed(std::uint32_t baud);

// Sets an arbitrary rate on the terminal `fd` (both directions), leaving
// every other setting alone; 0 or the errno of the failure.
int set_any_speed(int fd, std::uint32_t baud);

// The terminal's output rate in bits per second, whichever way it was set;
// nothing when it cannot be read.
std::optional<std::uint32_t> terminal_speed(int fd);

}  // namespace core::serial_monitor
