#include "support/hang_report.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace test_support {

namespace {

// gdb gets this long to attach, print and detach.
constexpr int kReportLimitSeconds = 30;

void say(const char* text) noexcept {
  std::size_t left = std::strlen(text);
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, text, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    left -= static_cast<std::size_t>(n);
  }
}

// Prints the stacks of every thread of this process through gdb, on
// standard error. Only async-signal-safe calls (fork, exec, wait, write,
// nanosleep), so a crash handler may use it too.
void print_stacks() noexcept {
  char digits[16];
  int n = 0;
  for (pid_t pid = ::getpid(); n == 0 || pid > 0; pid /= 10) digits[n++] = static_cast<char>('0' + pid % 10);
  char pid_text[16];
  for (int i = 0; i < n; ++i) pid_text[i] = digits[n - 1 - i];
  pid_text[n] = '\0';
  // A machine that restricts tracing lets a process name who may trace it.
  ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  const pid_t gdb = ::fork();
  if (gdb == 0) {
    // gdb's own chatter and its report both go to standard error.
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    const char* argv[] = {"gdb", "-batch", "-nx", "-p", pid_text, "-ex", "thread apply all bt", nullptr};
    ::execvp("gdb", const_cast<char**>(argv));
    ::_exit(127);
  }
  if (gdb < 0) return;
  for (int waited_ms = 0; waited_ms < kReportLimitSeconds * 1000; waited_ms += 50) {
    int status = 0;
    if (::waitpid(gdb, &status, WNOHANG) == gdb) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 127) say("no stacks: gdb is not on this machine\n");
      return;
    }
    const timespec pause{0, 50'000'000};
    ::nanosleep(&pause, nullptr);
  }
  ::kill(gdb, SIGKILL);
  ::waitpid(gdb, nullptr, 0);
  say("gdb did not finish its report in time\n");
}

}  // namespace

void report_hang(const char* why) noexcept {
  std::fflush(stdout);
  const std::string head = std::string("\n[hang] ") + why + ": the stacks of every thread follow\n";
  say(head.c_str());
  print_stacks();
  say("[hang] end of report\n");
}

void report_crash(int sig) noexcept {
  say(sig == SIGSEGV ? "\n[crash] SIGSEGV: the stacks of every thread follow\n"
                     : "\n[crash] SIGBUS: the stacks of every thread follow\n");
  print_stacks();
  say("[crash] end of report\n");
}

}  // namespace test_support
