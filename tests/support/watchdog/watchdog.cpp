// Set up in every test program as it starts (linked whole into each):
// stacks on a crash, and on a program that runs longer than any test should.
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <thread>

#include "support/hang_report.hpp"

namespace test_support {
namespace {

// The test runner ends a test program after 120 s; the report comes first.
constexpr int kReportAfterSeconds = 100;

void on_crash(int sig) {
  report_crash(sig);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// The crash handlers, and a watchdog thread that sleeps through every
// ordinary run. The thread makes only raw system calls after the start, so
// it also works while the program's static objects are being destroyed (a
// hang at exit).
const bool watchdog_started = [] {
  for (int sig : {SIGSEGV, SIGBUS}) {
    struct sigaction action {};
    action.sa_handler = on_crash;
    action.sa_flags = SA_RESETHAND;
    ::sigaction(sig, &action, nullptr);
  }
  std::thread([] {
    timespec wake{};
    ::clock_gettime(CLOCK_MONOTONIC, &wake);
    wake.tv_sec += kReportAfterSeconds;
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr) == EINTR) {
    }
    report_hang("the test program still runs after 100 s");
  }).detach();
  return true;
}();

}  // namespace

}  // namespace test_support
