#include "core/foundation/rt/runtime.hpp"

#include <fcntl.h>
#include <sched.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "support/temp_dir.hpp"

#include "support/rt_test.hpp"

namespace core::rt {
namespace {

using test_support::finish;
using test_support::Stage;

using namespace std::chrono_literals;

// Runs `task` on the runtime from the test thread. A task still running after
// the limit is a hang: report it and end the program instead of blocking the
// whole suite.

struct BoomError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Sets a flag when the coroutine frame holding it is destroyed.
struct FrameGuard {
  std::shared_ptr<std::atomic<bool>> gone;
  ~FrameGuard() { *gone = true; }
};

TEST(Runtime, BlockOnReturnsTheResultOrRethrows) {
  EXPECT_EQ(block_on([]() -> Task<int> { co_return 42; }()), 42);
  EXPECT_EQ(block_on([]() -> Task<std::string> {
              co_await sleep_for(1ms);
              co_return "after a suspension";
            }()),
            "after a suspension");
  EXPECT_THROW(block_on([]() -> Task<int> {
                 co_await sleep_for(1ms);
                 throw BoomError("boom");
               }()),
               BoomError);
}

TEST(Runtime, WorkersRunTasksInParallel) {
  // Each task blocks its thread until the other has started: with a single
  // worker thread the second never runs and this hangs.
  std::latch both(2);
  auto meet = [&]() -> Task<void> {
    both.arrive_and_wait();
    co_return;
  };
  auto a = asio::co_spawn(executor(), meet(), asio::use_future);
  auto b = asio::co_spawn(executor(), meet(), asio::use_future);
  ASSERT_EQ(a.wait_for(30s), std::future_status::ready) << "tasks did not run at the same time";
  ASSERT_EQ(b.wait_for(30s), std::future_status::ready);
}

// Confined to some CPUs (taskset, a container's CPU set), the process counts
// those, not all the machine has.
TEST(Runtime, UsableCpusAreTheOnesTheProcessMayRunOn) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  std::vector<int> allowed;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &all)) allowed.push_back(cpu);
  EXPECT_EQ(usable_cpus(), allowed.size());
  for (std::size_t n : {std::size_t(1), std::size_t(2)}) {
    if (n > allowed.size()) continue;
    // On a thread of its own: the mask applies to the calling thread.
    unsigned seen = 0;
    std::thread([&] {
      cpu_set_t some;
      CPU_ZERO(&some);
      for (std::size_t i = 0; i < n; ++i) CPU_SET(allowed[i], &some);
      if (::sched_setaffinity(0, sizeof some, &some) == 0) seen = usable_cpus();
    }).join();
    EXPECT_EQ(seen, n);
  }
}

TEST(Runtime, SpawnStartsTheTaskWithoutWaitingForIt) {
  std::promise<int> seen;
  auto fut = seen.get_future();
  spawn([](std::promise<int>& p) -> Task<void> {
    co_await sleep_for(1ms);
    p.set_value(7);
  }(seen));
  ASSERT_EQ(fut.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(fut.get(), 7);
}

TEST(Runtime, FailedSpawnedTaskIsLoggedAndTheRuntimeGoesOn) {
  test_support::TempDir dir;
  auto log_file = dir / "stderr.txt";
  int fd = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);

  spawn([]() -> Task<void> {
    co_await sleep_for(1ms);
    throw BoomError("disk on fire");
  }());
  std::string text;
  for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
    text = test_support::TempDir::read(log_file);
    if (text.find('\n') != std::string::npos) break;
    std::this_thread::sleep_for(5ms);
  }
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);

  EXPECT_EQ(text, "[rt] task failed: disk on fire\n");
  EXPECT_EQ(block_on([]() -> Task<int> { co_return 1; }()), 1);
}

TEST(Runtime, SpawnBlockingRunsOnThePoolAndResumesOnTheRuntime) {
  auto& rt = Runtime::shared();
  struct Seen {
    bool fn_on_pool = false;
    bool fn_on_workers = true;
    bool resumed_on_workers = false;
    int result = 0;
  };
  auto seen = finish([](Runtime& rt) -> Task<Seen> {
    Seen s;
    s.result = co_await spawn_blocking([&] {
      s.fn_on_pool = rt.blocking_executor().running_in_this_thread();
      s.fn_on_workers = rt.io().get_executor().running_in_this_thread();
      return 5;
    });
    s.resumed_on_workers = rt.io().get_executor().running_in_this_thread();
    co_return s;
  }(rt));
  EXPECT_EQ(seen.result, 5);
  EXPECT_TRUE(seen.fn_on_pool);
  EXPECT_FALSE(seen.fn_on_workers);
  EXPECT_TRUE(seen.resumed_on_workers);
}

TEST(Runtime, SpawnBlockingHandsBackVoidAndMoveOnlyResults) {
  auto out = finish([]() -> Task<std::unique_ptr<std::string>> {
    int side = 0;
    co_await spawn_blocking([&] { side = 3; });
    // The callable owns what it needs; it is named rather than written inside
    // the co_await expression (g++ 12 destroys capturing lambda temporaries
    // of a co_await expression twice).
    auto job = [o = std::make_unique<std::string>("moved"), side]() mutable {
      return std::make_unique<std::string>(*o + std::to_string(side));
    };
    co_return co_await spawn_blocking(std::move(job));
  }());
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "moved3");
}

TEST(Runtime, SpawnBlockingPropagatesTheException) {
  auto message = finish([]() -> Task<std::string> {
    try {
      co_await spawn_blocking([]() -> int { throw BoomError("no such volume"); });
    } catch (const BoomError& e) {
      co_return e.what();
    }
    co_return "nothing thrown";
  }());
  EXPECT_EQ(message, "no such volume");
}

// A blocking job cannot be stopped: a caller cancelled while it runs (a
// time limit, a cancelled task) waits for it and then ends, and the runtime
// thread that finishes the job goes on.
TEST(Runtime, CancellingAWaitForABlockingJobEndsOnlyTheWaiter) {
  std::atomic<int> finished_jobs{0};
  for (int round = 0; round < 20; ++round) {
    auto job = [&finished_jobs] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ++finished_jobs;
      return 7;
    };
    // The job outlives the limit; its result is kept when it comes.
    auto r = block_on(with_timeout(std::chrono::milliseconds(2), spawn_blocking(job)));
    EXPECT_EQ(r, std::optional<int>(7));
  }
  EXPECT_EQ(finished_jobs.load(), 20);
  EXPECT_EQ(finish([]() -> Task<int> { co_return co_await spawn_blocking([] { return 5; }); }()), 5);
}

TEST(Runtime, WithTimeoutReturnsTheResultOfATaskThatFinishesInTime) {
  const Duration limits[] = {std::chrono::seconds(30), kNoLimit, Duration::max()};
  for (Duration limit : limits) {
    SCOPED_TRACE(limit.count());
    auto r = finish([](Duration limit) -> Task<std::optional<int>> {
      co_return co_await with_timeout(limit, []() -> Task<int> {
        co_await sleep_for(1ms);
        co_return 11;
      }());
    }(limit));
    EXPECT_EQ(r, 11);
    bool done =
        finish([](Duration limit) -> Task<bool> { co_return co_await with_timeout(limit, sleep_for(1ms)); }(limit));
    EXPECT_TRUE(done);
  }
}

TEST(Runtime, WithTimeoutCancelsTheTaskAtTheLimit) {
  auto gone = std::make_shared<std::atomic<bool>>(false);
  auto reached_end = std::make_shared<std::atomic<bool>>(false);
  auto slow = [](auto gone, auto reached_end) -> Task<int> {
    FrameGuard guard{gone};
    co_await sleep_for(std::chrono::hours(1));
    *reached_end = true;
    co_return 1;
  };
  auto r =
      finish([&]() -> Task<std::optional<int>> { co_return co_await with_timeout(20ms, slow(gone, reached_end)); }());
  EXPECT_EQ(r, std::nullopt);
  // By the time the limit is reported, the task has been unwound.
  EXPECT_TRUE(*gone);
  EXPECT_FALSE(*reached_end);

  auto void_gone = std::make_shared<std::atomic<bool>>(false);
  bool done = finish([&]() -> Task<bool> {
    co_return co_await with_timeout(20ms, [](auto gone) -> Task<void> {
      FrameGuard guard{gone};
      co_await sleep_for(std::chrono::hours(1));
    }(void_gone));
  }());
  EXPECT_FALSE(done);
  EXPECT_TRUE(*void_gone);
}

TEST(Runtime, WithTimeoutPassesOnTheTaskFailure) {
  // A task that fails has finished: its error reaches the caller, it is not
  // turned into a time-out at the limit.
  auto outcome = finish([]() -> Task<std::string> {
    try {
      auto r = co_await with_timeout(10s, []() -> Task<int> {
        co_await sleep_for(1ms);
        throw BoomError("bad frame");
      }());
      co_return r ? "value" : "timed out";
    } catch (const BoomError& e) {
      co_return std::string("error: ") + e.what();
    }
  }());
  EXPECT_EQ(outcome, "error: bad frame");

  auto void_outcome = finish([]() -> Task<std::string> {
    try {
      bool done = co_await with_timeout(10s, []() -> Task<void> {
        co_await sleep_for(1ms);
        throw BoomError("lost peer");
      }());
      co_return done ? "done" : "timed out";
    } catch (const BoomError& e) {
      co_return std::string("error: ") + e.what();
    }
  }());
  EXPECT_EQ(void_outcome, "error: lost peer");
}

TEST(Runtime, WithTimeoutKeepsEveryAlternativeOfAVariantResult) {
  using Reply = std::variant<int, std::string, std::monostate>;
  const Reply replies[] = {Reply(4), Reply(std::string("text")), Reply(std::monostate{})};
  for (const auto& reply : replies) {
    SCOPED_TRACE(reply.index());
    auto r = finish([](Reply reply) -> Task<std::optional<Reply>> {
      co_return co_await with_timeout(30s, [](Reply reply) -> Task<Reply> {
        co_await sleep_for(1ms);
        co_return reply;
      }(reply));
    }(reply));
    ASSERT_TRUE(r.has_value()) << "a result in time was reported as a time-out";
    EXPECT_TRUE(*r == reply);
  }
}

TEST(Runtime, WithTimeoutSurvivesTheTaskAndTheLimitEndingTogether) {
  // Tasks that end at about the limit, on every worker at once: whichever
  // wins, each call returns its own task's result or nothing.
  constexpr int kLoops = 4, kRounds = 5000;
  auto loop = [](int seed) -> Task<int> {
    int wrong = 0;
    for (int i = 0; i < kRounds; ++i) {
      int us = (i * 7 + seed) % 40;
      if (i % 2 == 0) {
        auto r = co_await with_timeout(std::chrono::microseconds(20), [](int us) -> Task<int> {
          co_await sleep_for(std::chrono::microseconds(us));
          co_return us;
        }(us));
        if (r && *r != us) ++wrong;
      } else {
        co_await with_timeout(std::chrono::microseconds(20), sleep_for(std::chrono::microseconds(us)));
      }
    }
    co_return wrong;
  };
  std::vector<std::future<int>> loops;
  for (int k = 0; k < kLoops; ++k) loops.push_back(asio::co_spawn(executor(), loop(k), asio::use_future));
  for (auto& f : loops) {
    ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(f.get(), 0);
  }
}

TEST(Runtime, OwnRuntimeRunsTasksUntilShutDown) {
  Runtime rt(2, 2);
  auto r = asio::co_spawn(
      rt.executor(), []() -> Task<int> { co_return 3; }(), asio::use_future);
  ASSERT_EQ(r.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(r.get(), 3);
  auto b = asio::co_spawn(
      rt.blocking_executor(), []() -> Task<int> { co_return 4; }(), asio::use_future);
  ASSERT_EQ(b.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(b.get(), 4);

  rt.shutdown();
  std::atomic<bool> ran = false;
  asio::post(rt.executor(), [&] { ran = true; });
  rt.shutdown();  // a second call is harmless
  EXPECT_FALSE(ran);
}

TEST(Runtime, ShutdownRunsTheWorkQueuedBeforeIt) {
  Runtime rt(2, 2);
  // Both workers are kept busy so that the counted work is still queued when
  // shutdown() starts.
  std::atomic<bool> release = false;
  std::latch busy(2);
  for (int i = 0; i < 2; ++i)
    asio::post(rt.executor(), [&] {
      busy.count_down();
      while (!release) std::this_thread::sleep_for(1ms);
    });
  busy.wait();
  std::atomic<int> ran = 0;
  constexpr int kQueued = 2000;
  for (int i = 0; i < kQueued; ++i) asio::post(rt.executor(), [&] { ++ran; });

  auto stopping = std::async(std::launch::async, [&] { rt.shutdown(); });
  // Free the workers once the runtime has stopped its context, or after a
  // moment if it waits for the queue first.
  auto began = std::chrono::steady_clock::now();
  while (!rt.io().stopped() && std::chrono::steady_clock::now() - began < 100ms) std::this_thread::sleep_for(1ms);
  release = true;
  ASSERT_EQ(stopping.wait_for(30s), std::future_status::ready) << "shutdown hung";
  EXPECT_EQ(ran, kQueued);
}

}  // namespace
}  // namespace core::rt
