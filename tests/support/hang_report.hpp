// When a test program hangs or crashes, the stacks of all its threads are
// what tells why. report_hang() prints them (through gdb, when the machine
// has it) on standard error; every test program does the same when it
// crashes (SIGSEGV, SIGBUS) and once it has run longer than any test should
// (watchdog/watchdog.cpp), so a hang that ends in the test runner's kill
// still leaves its stacks in the log.
#pragma once

namespace test_support {

// Prints `why` and the stacks of every thread of this process on standard
// error. Blocks until the report is written (a few seconds at most).
void report_hang(const char* why) noexcept;

// The same from a handler of the crash signal `sig`: only async-signal-safe
// calls (fork, exec, wait, write).
void report_crash(int sig) noexcept;

}  // namespace test_support
