/*
 * Drives the signal watcher in gtest death tests: a child process registers the handlers, sends
 * itself a signal and is judged by its exit status and by what it wrote to stderr. The clean-ups
 * print text, so the match shows that they ran before the process ended.
 */
#include "foundation/shutdown/signals.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace app::shutdown {
namespace {

using namespace std::chrono_literals;

// Each case runs in a fresh process: the watcher ends the process it runs in.
class SignalRoad : public ::testing::TestWithParam<std::pair<int, int>> {
 protected:
  // This style starts the test binary anew for the child instead of carrying on from a bare fork,
  // which would keep only the forking thread.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_P(SignalRoad, CleansUpThenExitsWithTheSignalsStatus) {
  auto [sig, status] = GetParam();
  EXPECT_EQ(exit_status_for(sig), status);
  // The child's main thread has to stay alive while the watcher works, hence the long sleep;
  // status 99 is reached only if the signal never ended the process.
  EXPECT_EXIT(
      {
        watch_shutdown_signals([]() -> core::rt::Task<void> {
          // Suspends the clean-up once, so the text appears only if the watcher awaits it to the
          // end.
          co_await core::rt::sleep_for(50ms);
          std::fputs("clean-up done\n", stderr);
        });
        std::this_thread::sleep_for(100ms);
        ::kill(::getpid(), sig);
        std::this_thread::sleep_for(30s);
        std::_Exit(99);
      },
      ::testing::ExitedWithCode(status), "clean-up done");
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalRoad,
                         ::testing::Values(std::pair{SIGINT, 130}, std::pair{SIGTERM, 143}, std::pair{SIGHUP, 129},
                                           std::pair{SIGTSTP, 148}));

// Status 143 is 128 + 15 for SIGTERM; a SIGINT that took over would give 130 or cut off the second
// line of text.
TEST(SignalRoadOnce, ASecondSignalDuringCleanUpIsNotHandledAgain) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        watch_shutdown_signals([]() -> core::rt::Task<void> {
          std::fputs("clean-up started\n", stderr);
          ::kill(::getpid(), SIGINT);  // arrives while the first clean-up runs
          co_await core::rt::sleep_for(200ms);
          std::fputs("clean-up finished\n", stderr);
        });
        std::this_thread::sleep_for(100ms);
        ::kill(::getpid(), SIGTERM);
        std::this_thread::sleep_for(30s);
        std::_Exit(99);
      },
      ::testing::ExitedWithCode(143), "clean-up started\nclean-up finished");
}

}  // namespace
}  // namespace app::shutdown
