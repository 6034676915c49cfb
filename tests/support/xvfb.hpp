// A private X server for tests that need GTK: Xvfb on a free display, ended
// with the fixture. Header only.
//
//   test_support::Xvfb x;
//   if (!x.display()) GTEST_SKIP() << x.why();
//   ::setenv("DISPLAY", x.display()->c_str(), 1);
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>

extern char** environ;

namespace test_support {

class Xvfb {
 public:
  Xvfb() {
    int fds[2];
    if (::pipe(fds) != 0) {
      why_ = "pipe failed";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {"Xvfb", "-displayfd", "3", "-screen", "0", "800x600x24", "-nolisten", "tcp", nullptr};
    int rc = ::posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      // A failed spawn leaves the value of `pid_` undefined, so it is put back to -1, the value on
      // which the destructor does nothing.
      pid_ = -1;
      why_ = "Xvfb is not installed";
      return;
    }
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    // A read may bring only part of the line, so text is gathered until a newline; each wait lasts
    // at most 20 s.
    while (number.find('\n') == std::string::npos && ::poll(&p, 1, 20000) == 1) {
      char buf[32];
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      // Zero means that the write end is closed on both sides, so an Xvfb that ends early stops
      // the wait at once.
      if (n <= 0) break;
      number.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    // "99\n" becomes ":99"; an empty first line counts as no display.
    if (auto nl = number.find('\n'); nl != std::string::npos && nl > 0)
      display_ = ":" + number.substr(0, nl);
    else
      why_ = "Xvfb reported no display within 20 s";
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  ~Xvfb() {
    // `kill` with 0 or -1 would signal a whole group of processes, not one child.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }

  const std::optional<std::string>& display() const { return display_; }
  const std::string& why() const { return why_; }

 private:
  pid_t pid_ = -1;
  std::optional<std::string> display_;
  std::string why_;
};

}  // namespace test_support
