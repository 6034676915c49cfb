/*
 * Checks that a task started with spawn_abortable ends when its handle aborts it, while it waits
 * or right after it starts, and also when it returns by itself. A coroutine counts the values it
 * receives from a broadcast channel; the test thread sends, aborts and polls the shared counter
 * and is_finished(), because both change on other threads.
 */
#include "core/foundation/rt/task_handle.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/foundation/rt/broadcast.hpp"

namespace core::rt {
namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& f) {
  for (int i = 0; i < 1000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last check, so that a condition met during the final sleep still counts; the loop gives up
  // after 1000 sleeps of 5 ms, about 5 s.
  return f();
}

Task<void> count_until_closed(Broadcast<int>::Receiver rx, std::shared_ptr<std::atomic<int>> seen,
                              StopFlag stop = nullptr) {
  for (;;) {
    auto r = co_await rx.recv();
    // The flag is checked before counting: a wait that was already completing when abort() came
    // can still yield a value.
    if (!std::holds_alternative<int>(r) || stopped(stop)) co_return;
    ++*seen;
  }
}

TEST(TaskHandle, AbortStopsAWaitingTaskAndEndsIt) {
  auto tx = Broadcast<int>::channel(8);
  auto seen = std::make_shared<std::atomic<int>>(0);
  auto handle = spawn_abortable(count_until_closed(tx.subscribe(), seen));
  tx.send(1);
  ASSERT_TRUE(eventually([&] { return seen->load() == 1; }));
  EXPECT_FALSE(handle.is_finished());
  handle.abort();
  ASSERT_TRUE(eventually([&] { return handle.is_finished(); }));
  tx.send(2);
  std::this_thread::sleep_for(20ms);
  // A task that had outlived the abort would have counted the 2 by now.
  EXPECT_EQ(seen->load(), 1);
  handle.abort();  // again, after the end: nothing happens
}

TEST(TaskHandle, AnAbortRightAfterTheSpawnStopsTheTaskBeforeItTakesAnything) {
  for (int round = 0; round < 50; ++round) {
    auto tx = Broadcast<int>::channel(8);
    auto seen = std::make_shared<std::atomic<int>>(0);
    auto stop = make_stop_flag();
    auto handle = spawn_abortable(count_until_closed(tx.subscribe(), seen, stop), stop);
    handle.abort();
    ASSERT_TRUE(eventually([&] { return handle.is_finished(); })) << round;
    tx.send(1);
    std::this_thread::sleep_for(1ms);
    ASSERT_EQ(seen->load(), 0) << round;
  }
}

TEST(TaskHandle, ATaskThatReturnsIsFinishedWithoutAbort) {
  auto tx = std::make_optional(Broadcast<int>::channel(8));
  auto seen = std::make_shared<std::atomic<int>>(0);
  auto handle = spawn_abortable(count_until_closed(tx->subscribe(), seen));
  tx.reset();  // the channel closes
  EXPECT_TRUE(eventually([&] { return handle.is_finished(); }));
  EXPECT_TRUE(TaskHandle().is_finished());
}

}  // namespace
}  // namespace core::rt
