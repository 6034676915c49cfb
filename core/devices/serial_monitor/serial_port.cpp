#include "core/devices/serial_monitor/serial_port.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "core/foundation/base/error.hpp"

namespace core::serial_monitor {

namespace {

struct Rate {
  std::uint32_t baud;
  speed_t code;
};

// Every rate the kernel has a speed code for.
constexpr Rate kRates[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

std::string os_failure(std::string_view step, int err) { return fmt::format("{}: {}", step, os_error_text(err)); }

// The device number as /proc/{pid}/stat gives a controlling terminal.
unsigned long long stat_encoding(dev_t dev) {
  const unsigned long long major = ::major(dev), minor = ::minor(dev);
  return (minor & 0xff) | (major << 8) | ((minor & ~0xffULL) << 12);
}

// True when the terminal device `dev` is the controlling terminal of some
// process: a shell's or an editor's, not a board's. /dev/tty (whoever opens
// it) and /dev/console always count.
bool is_controlling_terminal(dev_t dev) {
  if (::major(dev) == 5 && (::minor(dev) == 0 || ::minor(dev) == 1)) return true;
  const auto wanted = stat_encoding(dev);
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return false;
  char buffer[1024];
  while (const dirent* e = ::readdir(proc.get())) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    const int fd = ::openat(::dirfd(proc.get()), fmt::format("{}/stat", e->d_name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;  // gone meanwhile
    const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    if (n <= 0) continue;
    buffer[n] = '\0';
    // "pid (comm) state ppid pgrp session tty_nr ...": the name may hold
    // anything, so the fields count from its last ')'.
    const char* rest = std::strrchr(buffer, ')');
    if (rest == nullptr) continue;
    char state;
    long long ppid, pgrp, session;
    unsigned long long tty;
    if (std::sscanf(rest + 1, " %c %lld %lld %lld %llu", &state, &ppid, &pgrp, &session, &tty) != 5) continue;
    if (tty != 0 && tty == wanted) return true;
  }
  return false;
}

}  // namespace

std::optional<unsigned> standard_speed(std::uint32_t baud) {
  for (const auto& r : kRates)
    if (r.baud == baud) return static_cast<unsigned>(r.code);
  return std::nullopt;
}

std::optional<std::string> configure_termios(int fd, std::uint32_t baud) {
  // Speed code 0 would hang up the line rather than set a rate.
  if (baud == 0) return "invalid baud rate: 0";
  struct termios t {};
  if (::tcgetattr(fd, &t) != 0) return os_failure("tcgetattr", errno);
  ::cfmakeraw(&t);
  const auto code = standard_speed(baud);
  if (code) {
    if (::cfsetispeed(&t, *code) != 0) return os_failure("cfsetispeed", errno);
    if (::cfsetospeed(&t, *code) != 0) return os_failure("cfsetospeed", errno);
  }
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | PARODD | CREAD | CLOCAL);
  t.c_cflag |= CS8 | CREAD | CLOCAL;
  if (::tcsetattr(fd, TCSANOW, &t) != 0) return os_failure("tcsetattr", errno);
  if (!code) {
    if (int err = set_any_speed(fd, baud)) return os_failure(fmt::format("set speed {}", baud), err);
  }
  return std::nullopt;
}

OpenOutcome open_tty(std::string_view path, std::uint32_t baud) {
  OpenOutcome out;
  if (auto nul = path.find('\0'); nul != std::string_view::npos) {
    out.message = fmt::format("path contains null byte: nul byte found in provided data at position: {}", nul);
    return out;
  }
  const std::string c_path(path);
  rt::UniqueFd fd(::open(c_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    const int err = errno;
    out.kind = (err == ENOENT || err == ENXIO || err == ENODEV) ? OpenOutcome::Absent : OpenOutcome::Failed;
    out.message = os_error_text(err);
    return out;
  }
  // Only a terminal device: a regular file, a FIFO or another kind of device
  // is neither configured nor read.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISCHR(st.st_mode) || !::isatty(fd.get())) {
    out.message = "not a serial device: " + c_path;
    return out;
  }
  // A terminal someone works in is left alone: made raw, it would stop
  // answering its user, and its keys would be read here.
  if (is_controlling_terminal(st.st_rdev)) {
    out.message = fmt::format("not a serial device: {} (the terminal of a session)", c_path);
    return out;
  }
  if (auto failure = configure_termios(fd.get(), baud)) {
    out.message = std::move(*failure);
    return out;
  }
  ::tcflush(fd.get(), TCIOFLUSH);
  out.kind = OpenOutcome::Opened;
  out.fd = std::move(fd);
  return out;
}

}  // namespace core::serial_monitor
