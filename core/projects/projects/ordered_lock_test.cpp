#include "core/projects/projects/ordered_lock.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "support/rt_test.hpp"

namespace core::projects {
namespace {

using namespace std::chrono_literals;
using test_support::finish;

TEST(OrderedLock, AWaiterThatGivesUpDoesNotBlockTheNextOne) {
  OrderedLock lock;
  auto held = finish(lock.lock());
  // Two waiters give up while the lock is held: their turns are skipped.
  EXPECT_FALSE(finish(rt::with_timeout(50ms, lock.lock())));
  EXPECT_FALSE(finish(rt::with_timeout(50ms, lock.lock())));
  held.unlock();
  auto next = finish(rt::with_timeout(5s, lock.lock()));
  EXPECT_TRUE(next) << "the lock stayed with a waiter that had gone";
}

}  // namespace
}  // namespace core::projects
