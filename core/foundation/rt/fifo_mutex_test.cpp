/*
 * Runs tasks on the shared executor against one FifoMutex and checks the order in which they are
 * admitted. The test thread first takes the lock, or an early place, so the tasks it starts pile
 * up behind it. An admitted task appends its id to a shared list, which is compared with the order
 * of asking once the futures are ready. Those waits have a time limit, so a lost wake-up shows as
 * a failed wait.
 */
#include "core/foundation/rt/fifo_mutex.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "support/rt_test.hpp"

namespace core::rt {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::finish;

struct Admissions {
  std::mutex mu;
  std::vector<int> order;
};

rt::Task<void> take_turn(FifoMutex& mutex, Admissions& seen, int id) {
  auto guard = co_await mutex.lock();
  {
    // The block ends before the co_await: a std::mutex must be unlocked by the thread that locked
    // it, and the task may resume on another one.
    std::lock_guard lock(seen.mu);
    seen.order.push_back(id);
  }
  // Hold the lock across a suspension, so the others really wait.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Waits (bounded) until `n` tasks are queued behind the holder.
bool queued(const FifoMutex& mutex, std::size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (mutex.waiting() < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(FifoMutex, AdmitsWaitersInTheOrderTheyAsked) {
  FifoMutex mutex;
  Admissions seen;
  auto held = finish(mutex.lock());
  constexpr int kWaiters = 24;
  std::vector<std::future<void>> done;
  for (int i = 0; i < kWaiters; ++i) {
    done.push_back(asio::co_spawn(rt::executor(), take_turn(mutex, seen, i), asio::use_future));
    // Task i must be queued before task i + 1 starts, or the executor could run them in either
    // order. At i = 0 the queue is the holder and one waiter, so waiting() is 1.
    ASSERT_TRUE(queued(mutex, static_cast<std::size_t>(i) + 1)) << "waiter " << i << " never queued";
  }
  held.unlock();
  // One that asks right at the release may not barge in ahead of them.
  done.push_back(asio::co_spawn(rt::executor(), take_turn(mutex, seen, kWaiters), asio::use_future));
  for (auto& f : done) {
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    f.get();
  }
  std::vector<int> expected;
  for (int i = 0; i <= kWaiters; ++i) expected.push_back(i);
  EXPECT_EQ(seen.order, expected);
  EXPECT_EQ(mutex.waiting(), 0u);
}

rt::Task<bool> lock_within(FifoMutex& mutex, rt::Duration limit) {
  // Past the limit the lock task is cancelled and its Place destroyed, which takes the ticket out
  // of the queue.
  auto got = co_await rt::with_timeout(limit, mutex.lock());
  co_return got.has_value();
}

TEST(FifoMutex, AWaiterThatGivesUpLeavesTheQueueAndTakesNothing) {
  FifoMutex mutex;
  auto held = finish(mutex.lock());

  auto gave_up = asio::co_spawn(rt::executor(), lock_within(mutex, 50ms), asio::use_future);
  ASSERT_TRUE(queued(mutex, 1));
  Admissions seen;
  auto patient = asio::co_spawn(rt::executor(), take_turn(mutex, seen, 1), asio::use_future);
  ASSERT_TRUE(queued(mutex, 2));

  ASSERT_EQ(gave_up.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(gave_up.get());
  EXPECT_EQ(mutex.waiting(), 1u) << "the impatient waiter is still queued";
  // The ticket that left was not at the front, so leave() woke nobody and patient still waits
  // behind held.
  EXPECT_EQ(patient.wait_for(test_support::kQuiet), std::future_status::timeout) << "the lock was taken twice";

  held.unlock();
  ASSERT_EQ(patient.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(seen.order, std::vector<int>{1});
  auto again = finish(mutex.lock());  // free again: nobody kept it
  EXPECT_EQ(mutex.waiting(), 0u);
}

rt::Task<void> take_place(FifoMutex::Place place, Admissions& seen, int id) {
  auto guard = co_await FifoMutex::wait_turn(std::move(place));
  std::lock_guard lock(seen.mu);
  seen.order.push_back(id);
}

// Places taken on one thread keep that order however their tasks are run,
// and a place given up unused passes the turn on.
TEST(FifoMutex, PlacesTakenAheadAreServedInTheirOrder) {
  FifoMutex mutex;
  Admissions seen;
  // A Place cannot be assigned or emptied by hand; behind a pointer, the test can drop it at a
  // chosen moment.
  auto unused = std::make_unique<FifoMutex::Place>(mutex.queue_up());
  std::vector<FifoMutex::Place> places;
  constexpr int kPlaces = 8;
  for (int i = 0; i < kPlaces; ++i) places.push_back(mutex.queue_up());
  // Started last first: without their places they would run in this order.
  std::vector<std::future<void>> done;
  for (int i = kPlaces - 1; i >= 0; --i)
    done.push_back(asio::co_spawn(rt::executor(), take_place(std::move(places[i]), seen, i), asio::use_future));
  // done.front() is the task of place 7: started first, but queued behind unused and places 0 to
  // 6.
  EXPECT_EQ(done.front().wait_for(test_support::kQuiet), std::future_status::timeout)
      << "a place was served while an earlier one was still held";
  // unused is at the front, so its destructor acts as a release and wakes the waiters; place 0
  // then finds itself in front.
  unused.reset();
  for (auto& f : done) {
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    f.get();
  }
  std::vector<int> expected;
  for (int i = 0; i < kPlaces; ++i) expected.push_back(i);
  EXPECT_EQ(seen.order, expected);
  auto again = finish(mutex.lock());
  EXPECT_EQ(mutex.waiting(), 0u);
}

}  // namespace
}  // namespace core::rt
