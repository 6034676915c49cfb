#include "core/foundation/rt/async_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/post.hpp>

#include "support/rt_test.hpp"

namespace core::rt {
namespace {

using namespace std::chrono_literals;
using test_support::finish;

// What the workers share; `plain` is deliberately not atomic: only the lock
// keeps its increments from getting lost.
struct Shared {
  AsyncMutex mutex;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  long plain = 0;
};

Task<void> worker(std::shared_ptr<Shared> shared, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    auto guard = co_await shared->mutex.lock();
    if (shared->inside.fetch_add(1) != 0) shared->overlaps.fetch_add(1);
    long seen = shared->plain;
    // Give the other workers (on other threads) a chance to barge in.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    if (i % 8 == 0) co_await sleep_for(50us);
    shared->plain = seen + 1;
    shared->inside.fetch_sub(1);
  }
}

TEST(AsyncMutex, ManyTasksOnTheRuntimeNeverOverlap) {
  auto shared = std::make_shared<Shared>();
  constexpr int kTasks = 48;
  constexpr int kRounds = 60;
  std::vector<std::future<void>> done;
  for (int t = 0; t < kTasks; ++t)
    done.push_back(asio::co_spawn(executor(), worker(shared, kRounds), asio::use_future));
  for (auto& f : done) {
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    f.get();
  }
  EXPECT_EQ(shared->overlaps.load(), 0);
  EXPECT_EQ(shared->plain, static_cast<long>(kTasks) * kRounds);
  EXPECT_TRUE(shared->mutex.try_lock().has_value()) << "the lock must be free after every worker ended";
}

TEST(AsyncMutex, WaiterResumesWhenTheHolderReleases) {
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held.has_value());
  auto waiter = asio::co_spawn(executor(), mutex.lock(), asio::use_future);
  EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout) << "the lock was taken twice";
  held->unlock();
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  auto guard = waiter.get();
  EXPECT_FALSE(mutex.try_lock().has_value()) << "the woken waiter must hold the lock";
  guard.unlock();
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(AsyncMutex, TimedOutWaiterTakesNothingAndTheLockStaysUsable) {
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held.has_value());

  // A second waiter parks beside the one that gives up.
  auto patient = asio::co_spawn(executor(), mutex.lock(), asio::use_future);
  auto gave_up = finish(with_timeout(50ms, mutex.lock()));
  EXPECT_FALSE(gave_up.has_value());

  *held = AsyncMutex::Guard();  // releases by move assignment
  ASSERT_EQ(patient.wait_for(10s), std::future_status::ready) << "the remaining waiter was never woken";
  auto guard = patient.get();
  EXPECT_FALSE(mutex.try_lock().has_value());
  guard.unlock();

  // Nothing was left locked by the cancelled wait.
  EXPECT_TRUE(mutex.try_lock().has_value());
  auto again = finish(with_timeout(5s, mutex.lock()));
  EXPECT_TRUE(again.has_value());
}

TEST(AsyncMutex, TimedOutWaiterOnAFreeLockGetsIt) {
  AsyncMutex mutex;
  auto got = finish(with_timeout(5s, mutex.lock()));
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(mutex.try_lock().has_value());
  got.reset();
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(AsyncMutex, TryLockAndGuardOwnership) {
  AsyncMutex mutex;
  AsyncMutex::Guard empty;
  empty.unlock();  // holds nothing; harmless

  auto first = mutex.try_lock();
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(mutex.try_lock().has_value());

  // Moving the guard moves the ownership; the moved-from guard frees nothing.
  AsyncMutex::Guard moved(std::move(*first));
  EXPECT_TRUE(mutex.held_by(moved));
  EXPECT_FALSE(mutex.held_by(*first)) << "the moved-from guard holds nothing";
  first.reset();
  EXPECT_FALSE(mutex.try_lock().has_value());

  // Assigning over a holding guard releases what it held.
  AsyncMutex other;
  auto other_guard = other.try_lock();
  ASSERT_TRUE(other_guard.has_value());
  moved = std::move(*other_guard);
  EXPECT_TRUE(mutex.try_lock().has_value());
  EXPECT_FALSE(other.try_lock().has_value());
  EXPECT_TRUE(other.held_by(moved));
  EXPECT_FALSE(mutex.held_by(moved)) << "a guard of another lock";
  EXPECT_FALSE(mutex.held_by(empty));

  moved.unlock();
  EXPECT_FALSE(other.held_by(moved));
  moved.unlock();  // a second unlock does nothing
  auto retaken = other.try_lock();
  ASSERT_TRUE(retaken.has_value());
  EXPECT_FALSE(other.try_lock().has_value());
}

}  // namespace
}  // namespace core::rt
