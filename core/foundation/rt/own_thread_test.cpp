#include "core/foundation/rt/own_thread.hpp"

#include <atomic>
#include <future>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "support/rt_test.hpp"

namespace core::rt {
namespace {

using namespace std::chrono_literals;

// A value, nothing, or the work's exception comes back to the caller.
TEST(OwnThread, GivesBackTheResultOrTheException) {
  auto value = [] { return std::string("done"); };
  EXPECT_EQ(test_support::finish(spawn_on_own_thread(value)), "done");
  std::atomic<bool> ran{false};
  auto nothing = [&ran] { ran = true; };
  test_support::finish(spawn_on_own_thread(nothing));
  EXPECT_TRUE(ran);
  auto failing = []() -> int { throw std::runtime_error("no answer"); };
  EXPECT_THROW(
      {
        try {
          test_support::finish(spawn_on_own_thread(failing));
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "no answer");
          throw;
        }
      },
      std::runtime_error);
}

// Works that outnumber the blocking pool's threads and block for a while
// leave the pool free: a pool job started meanwhile answers at once.
TEST(OwnThread, LongWaitsLeaveTheBlockingPoolFree) {
  std::atomic<bool> release{false};
  std::vector<std::future<void>> waits;
  for (int i = 0; i < 64; ++i) {
    auto wait = [&release] {
      while (!release) std::this_thread::sleep_for(1ms);
    };
    waits.push_back(boost::asio::co_spawn(executor(), spawn_on_own_thread(wait), boost::asio::use_future));
  }
  const auto start = std::chrono::steady_clock::now();
  auto quick = [] { return 1; };
  EXPECT_EQ(test_support::finish(spawn_blocking(quick)), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  release = true;
  for (auto& w : waits) EXPECT_EQ(w.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace core::rt
