/*
 * Checks that a OnceCell keeps its first value whether set() or get_or_init() stored it, and that
 * threads racing to fill it run one computation. Both calls go through the same once_flag, so
 * whichever comes second changes nothing.
 */
#include "core/foundation/rt/once_cell.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace core::rt {
namespace {

TEST(OnceCell, HoldsTheFirstValueOnly) {
  OnceCell<std::string> cell;
  EXPECT_EQ(cell.get(), std::nullopt);
  EXPECT_TRUE(cell.set("first"));
  EXPECT_FALSE(cell.set("second"));
  EXPECT_EQ(cell.get(), std::optional<std::string>("first"));

  int computed = 0;
  EXPECT_EQ(cell.get_or_init([&] {
    ++computed;
    return std::string("computed");
  }),
            "first");
  EXPECT_EQ(computed, 0) << "a value that is there is not computed again";

  OnceCell<int> lazy;
  EXPECT_EQ(lazy.get_or_init([] { return 7; }), 7);
  // The flag was used up by get_or_init, so set() skips its body and reports false.
  EXPECT_FALSE(lazy.set(8));
  EXPECT_EQ(lazy.get(), std::optional<int>(7));
}

TEST(OnceCell, ConcurrentFirstUsersShareOneComputation) {
  constexpr int kThreads = 16;
  OnceCell<std::vector<int>> cell;
  std::atomic<int> computed = 0;
  std::atomic<int> torn = 0;
  // Counts the 16 threads plus the test thread, so none goes on until all have arrived and the
  // first calls overlap.
  std::latch start(kThreads + 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      // Even threads poll get() while the value is being built; odd ones go straight to
      // get_or_init.
      if (t % 2 == 0) {
        // Readers see nothing or the whole value.
        for (int i = 0; i < 1000; ++i)
          if (auto v = cell.get(); v && v->size() != 1000) ++torn;
      }
      auto v = cell.get_or_init([&] {
        ++computed;
        // Stretches the computation so that other threads are likelier to arrive during it.
        std::this_thread::yield();
        return std::vector<int>(1000, 42);
      });
      if (v.size() != 1000) ++torn;
    });
  start.arrive_and_wait();
  for (auto& th : threads) th.join();
  EXPECT_EQ(computed, 1);
  EXPECT_EQ(torn, 0);
  ASSERT_TRUE(cell.get());
  EXPECT_EQ(cell.get()->size(), 1000u);
}

}  // namespace
}  // namespace core::rt
