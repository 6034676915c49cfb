#include "core/devices/serial_monitor/serial_port.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/special_files.hpp"
#include "support/temp_dir.hpp"

namespace core::serial_monitor {
namespace {

// A pseudo-terminal of the test's own: the terminal device at `path` and the
// far end to feed it.
struct Pty {
  rt::UniqueFd master;
  std::string path;
};

Pty make_pty() {
  Pty p;
  p.master.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!p.master || ::grantpt(p.master.get()) != 0 || ::unlockpt(p.master.get()) != 0) return p;
  char name[128];
  if (::ptsname_r(p.master.get(), name, sizeof name) == 0) p.path = name;
  return p;
}

TEST(OpenTty, AcceptsOnlyTerminals) {
  test_support::TempDir dir;
  const std::string file = dir.write("plain", "content").string();
  const std::string fifo = (dir / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Pty pty = make_pty();
  ASSERT_FALSE(pty.path.empty());

  struct Case {
    const char* name;
    std::string path;
    OpenOutcome::Kind kind;
    std::string message;
  } cases[] = {
      {"terminal", pty.path, OpenOutcome::Opened, ""},
      {"regular file", file, OpenOutcome::Failed, "not a serial device: " + file},
      {"FIFO", fifo, OpenOutcome::Failed, "not a serial device: " + fifo},
      {"character device that is no terminal", "/dev/null", OpenOutcome::Failed, "not a serial device: /dev/null"},
      {"directory", dir.path().string(), OpenOutcome::Failed, "Is a directory (os error 21)"},
      {"missing", (dir / "ttyUSB9").string(), OpenOutcome::Absent, "No such file or directory (os error 2)"},
      {"NUL byte", std::string("/dev/tty\0USB0", 13), OpenOutcome::Failed,
       "path contains null byte: nul byte found in provided data at position: 8"},
  };
  for (const auto& c : cases) {
    auto o = open_tty(c.path, 115200);
    EXPECT_EQ(o.kind, c.kind) << c.name;
    EXPECT_EQ(o.message, c.message) << c.name;
    EXPECT_EQ(static_cast<bool>(o.fd), c.kind == OpenOutcome::Opened) << c.name;
  }
  EXPECT_EQ(test_support::TempDir::read(file), "content");
}

// A terminal that a session works in (a shell's) is refused and left as it
// was; the same kind of device with no session is a serial line.
TEST(OpenTty, RefusesASessionsTerminal) {
  Pty pty = make_pty();
  ASSERT_FALSE(pty.path.empty());
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    ::close(done[1]);
    // A new session whose controlling terminal is the pty, as a shell's.
    if (::setsid() < 0) ::_exit(10);
    const int tty = ::open(pty.path.c_str(), O_RDWR);  // the first terminal opened becomes the session's
    if (tty < 0 || ::ioctl(tty, TIOCSCTTY, 0) != 0) ::_exit(11);
    (void)::write(ready[1], "r", 1);
    char c;
    (void)::read(done[0], &c, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(done[0]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1) << "the child could not take the terminal";
  struct termios before {};
  rt::UniqueFd look(::open(pty.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_EQ(::tcgetattr(look.get(), &before), 0);

  auto o = open_tty(pty.path, 115200);
  EXPECT_EQ(o.kind, OpenOutcome::Failed);
  EXPECT_EQ(o.message, "not a serial device: " + pty.path + " (the terminal of a session)");
  EXPECT_FALSE(o.fd);
  struct termios after {};
  ASSERT_EQ(::tcgetattr(look.get(), &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag) << "the terminal was changed";

  ::close(done[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(ready[0]);
  // The session is over: the same device is a line like any other.
  o = open_tty(pty.path, 115200);
  EXPECT_EQ(o.kind, OpenOutcome::Opened) << o.message;

  // Whoever opens /dev/tty gets their own terminal (or none): never a line.
  o = open_tty("/dev/tty", 115200);
  EXPECT_NE(o.kind, OpenOutcome::Opened) << o.message;
  EXPECT_FALSE(o.fd);
}

TEST(OpenTty, GivesARawNonBlockingCloseOnExecDeviceWithNothingPending) {
  Pty pty = make_pty();
  ASSERT_FALSE(pty.path.empty());
  // Bytes that were waiting before the open are discarded. (The terminal
  // echoes nothing, so that all the far end reads is what is written.)
  rt::UniqueFd earlier(::open(pty.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  struct termios quiet {};
  ASSERT_EQ(::tcgetattr(earlier.get(), &quiet), 0);
  ::cfmakeraw(&quiet);
  ASSERT_EQ(::tcsetattr(earlier.get(), TCSANOW, &quiet), 0);
  ASSERT_EQ(::write(pty.master.get(), "stale", 5), 5);
  auto o = open_tty(pty.path, 57600);
  ASSERT_EQ(o.kind, OpenOutcome::Opened) << o.message;
  int fd = o.fd.get();
  ASSERT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);  // the reads below would wait otherwise
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  char buf[8];
  EXPECT_EQ(::read(fd, buf, sizeof buf), -1);
  EXPECT_EQ(errno, EAGAIN);

  struct termios t {};
  ASSERT_EQ(::tcgetattr(fd, &t), 0);
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
  EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB), 0u);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  EXPECT_EQ(t.c_cc[VMIN], 1);
  EXPECT_EQ(terminal_speed(fd), 57600u);

  // Raw both ways: bytes pass unchanged.
  ASSERT_EQ(::write(fd, "a\nb", 3), 3);
  ASSERT_EQ(::read(pty.master.get(), buf, sizeof buf), 3);
  EXPECT_EQ(std::string(buf, 3), "a\nb");
}

// A session leader without a terminal that opens a device does not make it
// its controlling terminal.
TEST(OpenTty, NeverTakesTheDeviceAsControllingTerminal) {
  Pty pty = make_pty();
  ASSERT_FALSE(pty.path.empty());
  const std::string path = pty.path;
  auto run = test_support::run_limited([path] {
    if (::setsid() < 0) return std::string("setsid failed");
    auto o = open_tty(path, 115200);
    if (o.kind != OpenOutcome::Opened) return "not opened: " + o.message;
    rt::UniqueFd tty(::open("/dev/tty", O_RDWR | O_NOCTTY));
    return std::string(tty ? "controlling terminal taken" : "no controlling terminal");
  });
  EXPECT_EQ(run.answer, std::optional<std::string>("no controlling terminal")) << run.failure;
}

TEST(ConfigureTermios, SetsNamedAndOtherRates) {
  Pty pty = make_pty();
  ASSERT_FALSE(pty.path.empty());
  rt::UniqueFd fd(::open(pty.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(fd);
  for (std::uint32_t rate : {50u, 134u, 9600u, 115200u, 230400u, 460800u, 921600u, 4000000u, 250000u, 31250u, 12345u,
                             5000000u, 9600u}) {
    EXPECT_EQ(configure_termios(fd.get(), rate), std::nullopt) << rate;
    EXPECT_EQ(terminal_speed(fd.get()), rate) << rate;
  }
  EXPECT_EQ(configure_termios(fd.get(), 0), std::optional<std::string>("invalid baud rate: 0"));
  EXPECT_EQ(terminal_speed(fd.get()), 9600u);

  rt::UniqueFd file(::open("/dev/null", O_RDWR | O_CLOEXEC));
  EXPECT_EQ(configure_termios(file.get(), 9600),
            std::optional<std::string>("tcgetattr: Inappropriate ioctl for device (os error 25)"));
  EXPECT_EQ(terminal_speed(file.get()), std::nullopt);
}

TEST(StandardSpeed, KnowsTheKernelsNamedRates) {
  struct Case {
    std::uint32_t baud;
    std::optional<unsigned> code;
  } cases[] = {
      {50, B50},           {134, B134},         {9600, B9600}, {115200, B115200}, {460800, B460800},
      {921600, B921600},   {4000000, B4000000}, {0, {}},       {250000, {}},      {4000001, {}},
      {B9600, {}},  // a speed code is not a rate
  };
  for (const auto& c : cases) EXPECT_EQ(standard_speed(c.baud), c.code) << c.baud;
}

}  // namespace
}  // namespace core::serial_monitor
