/*
 * Checks which waits a notify_waiters() call ends: those whose Waiter recorded the epoch before
 * the call, and none taken after it. Tasks run on the runtime while the test body notifies from
 * its own thread. Tests that need parked tasks call settle() before they notify. A wait that must
 * not end runs under with_timeout, which gives false at its limit.
 */
#include "core/foundation/rt/notify.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <vector>

#include "support/rt_test.hpp"

namespace core::rt {
namespace {

using namespace test_support;

TEST(Notify, OneCallWakesEveryWaiterParkedAtThatMoment) {
  Notify n;
  constexpr int kWaiters = 5;
  std::atomic<int> woke = 0;
  Stage stage;
  for (int i = 0; i < kWaiters; ++i)
    stage.start([&]() -> Task<void> {
      co_await n.notified();
      ++woke;
    });
  stage.settle();
  EXPECT_EQ(woke, 0);

  n.notify_waiters();
  // This waiter records epoch 1, which the call above already set, so nothing moves the epoch past
  // it and only the limit ends the wait.
  EXPECT_FALSE(finish(with_timeout(kQuiet, n.notified()))) << "a waiter that came after the call was woken";
  ASSERT_TRUE(stage.run_until([&] { return woke == kWaiters; })) << "only " << woke << " waiters woke";
}

TEST(Notify, KeepsNothingForLaterWaiters) {
  Notify n;
  n.notify_waiters();
  n.notify_waiters();
  EXPECT_FALSE(finish(with_timeout(kQuiet, n.notified())));

  std::atomic<bool> woke = false;
  Stage stage;
  stage.start([&]() -> Task<void> {
    co_await n.notified();
    woke = true;
  });
  stage.settle();
  n.notify_waiters();
  EXPECT_TRUE(stage.run_until([&] { return woke.load(); }));
}

TEST(Notify, AWaiterCountsFromTheMomentItIsTaken) {
  Notify n;
  // Taken, then notified, then waited on: the wake-up is not lost.
  auto taken_first = n.waiter();
  // taken_first holds epoch 0 and this call makes it 1, so wait() returns at its first check
  // without parking.
  n.notify_waiters();
  finish(taken_first.wait());

  // Taken after the call: that call does not count.
  auto taken_after = n.waiter();
  // The timed-out wait leaves the recorded epoch at 1, so the same Waiter can be waited on again
  // and is released once the next call makes it 2.
  EXPECT_FALSE(finish(with_timeout(kQuiet, taken_after.wait())));
  n.notify_waiters();
  finish(taken_after.wait());

  // Taken, parked, then notified.
  auto parked = n.waiter();
  std::atomic<bool> woke = false;
  Stage stage;
  stage.start([&]() -> Task<void> {
    co_await parked.wait();
    woke = true;
  });
  stage.settle();
  EXPECT_FALSE(woke);
  n.notify_waiters();
  EXPECT_TRUE(stage.run_until([&] { return woke.load(); }));
}

TEST(Notify, CheckThenWaitNeverMissesAWakeUpFromAnotherThread) {
  // The pattern the header describes: take the waiter under the lock that
  // guards the condition, check, then wait. The test thread sets the
  // condition and notifies while the task is somewhere in that sequence.
  constexpr int kRounds = 3000;
  for (int round = 0; round < kRounds; ++round) {
    std::mutex mu;
    bool finished = false;
    Notify done;
    auto task = asio::co_spawn(
        executor(),
        [&]() -> Task<void> {
          std::optional<Notify::Waiter> w;
          bool already;
          {
            std::lock_guard lock(mu);
            // A task that reads `finished` as false held `mu` before the test thread did, so its
            // epoch 0 predates the notify. Taken after unlocking, the waiter could record epoch 1
            // and wait for a second call that never comes.
            w.emplace(done.waiter());
            already = finished;
          }
          if (!already) co_await w->wait();
        },
        asio::use_future);
    {
      std::lock_guard lock(mu);
      finished = true;
    }
    done.notify_waiters();
    ASSERT_EQ(task.wait_for(30s), std::future_status::ready) << "wake-up missed in round " << round;
    // The task refers to this round's mutex, flag and Notify, so it has to end before they go out
    // of scope.
    task.get();
  }
}

TEST(Notify, WaitsCancelledByATimeLimitLeaveNotifyWorking) {
  Notify n;
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(finish(with_timeout(2ms, n.notified())));

  // Several waiters parked together, each timing out at its own moment.
  constexpr int kTasks = 8, kRounds = 50;
  std::vector<std::future<int>> timeouts;
  // The lambda takes `n` and `t` as parameters, which live in the coroutine's frame; captures
  // would go with the temporary closure while the task still runs.
  for (int t = 0; t < kTasks; ++t)
    timeouts.push_back(asio::co_spawn(
        executor(),
        [](Notify& n, int t) -> Task<int> {
          int count = 0;
          // Limits cycle from 100 to 500 microseconds: t = 3 and i = 4 give 7 % 5 = 2, hence 300.
          // Tasks thus leave at different moments while others park.
          for (int i = 0; i < kRounds; ++i)
            if (!co_await with_timeout(std::chrono::microseconds(100 + (i + t) % 5 * 100), n.notified())) ++count;
          co_return count;
        }(n, t),
        asio::use_future));
  for (auto& f : timeouts) {
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    // Nobody notifies during this phase, so all 50 waits of each task must time out.
    EXPECT_EQ(f.get(), kRounds);
  }

  std::atomic<int> woke = 0;
  Stage stage;
  for (int i = 0; i < 3; ++i)
    stage.start([&]() -> Task<void> {
      co_await n.notified();
      ++woke;
    });
  stage.settle();
  n.notify_waiters();
  EXPECT_TRUE(stage.run_until([&] { return woke == 3; }));
}

}  // namespace
}  // namespace core::rt
