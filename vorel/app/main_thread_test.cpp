#include "vorel/app/main_thread.hpp"

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

namespace vorel {
namespace {

// Iterates the default main context until `done` or a generous deadline.
template <typename Pred>
bool run_main_until(Pred done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(MainThread, WorkPostedFromOtherThreadsRunsOnTheMainThreadInOrder) {
  set_main_thread();
  std::vector<int> seen;  // touched on the main thread only
  bool all_on_main = true;
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t)
    posters.emplace_back([&, t] {
      EXPECT_FALSE(is_main_thread());
      for (int i = 0; i < kEach; ++i)
        post_to_main([&, t, i] {
          all_on_main = all_on_main && is_main_thread();
          seen.push_back(t * kEach + i);
        });
    });
  for (auto& p : posters) p.join();
  ASSERT_TRUE(run_main_until([&] { return seen.size() == kThreads * kEach; }));
  EXPECT_TRUE(all_on_main);
  // Each poster's work keeps its order.
  for (int t = 0; t < kThreads; ++t) {
    int last = -1;
    for (int v : seen)
      if (v / kEach == t) {
        EXPECT_GT(v, last);
        last = v;
      }
  }
}

TEST(MainThread, CallOnMainFromTheMainThreadRunsInlineWithoutALoop) {
  set_main_thread();
  // No loop runs here: waiting for one would never return.
  EXPECT_EQ(call_on_main([] { return 7; }), 7);
}

TEST(MainThread, CallOnMainFromAWorkerWaitsForTheResultAndRethrows) {
  set_main_thread();
  std::optional<int> value;
  bool threw = false;
  bool finished = false;
  std::thread worker([&] {
    value = call_on_main([] { return is_main_thread() ? 42 : -1; });
    try {
      call_on_main([]() -> int { throw std::runtime_error("no window"); });
    } catch (const std::runtime_error& e) {
      threw = std::string(e.what()) == "no window";
    }
    finished = true;
  });
  ASSERT_TRUE(run_main_until([&] { return finished; }));
  worker.join();
  EXPECT_EQ(value, 42);
  EXPECT_TRUE(threw);
}

TEST(MainThread, AnExceptionInPostedWorkDoesNotStopLaterWork) {
  set_main_thread();
  bool later_ran = false;
  post_to_main([] { throw std::runtime_error("boom"); });
  post_to_main([&] { later_ran = true; });
  EXPECT_TRUE(run_main_until([&] { return later_ran; }));
}

}  // namespace
}  // namespace vorel
