// Helpers for tests of asynchronous code: run a task to its end with a
// generous limit (a hang fails the test instead of blocking the suite), and
// a context the test thread drives itself, to know when waiters are parked.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>

#include "core/foundation/rt/runtime.hpp"
#include "support/hang_report.hpp"

namespace test_support {

namespace asio = boost::asio;
using core::rt::Task;
using namespace std::chrono_literals;

// Long enough for a wrong wake-up to show, short enough to keep the suite
// quick; only for waits where nothing may arrive.
inline constexpr auto kQuiet = 30ms;

template <typename T>
T finish(Task<T> task, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto fut = asio::co_spawn(core::rt::executor(), std::move(task), asio::use_future);
  if (fut.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "task still running after " << limit.count() << " s";
    report_hang("a task outlived its test's limit");
    std::_Exit(1);
  }
  return fut.get();
}

// Tasks on a context that the test thread drives. After settle() every task
// has run up to its next wait, so a test knows its waiters are parked.
class Stage {
 public:
  template <typename F>
  void start(F f) {
    asio::co_spawn(ctx_, std::move(f), [](std::exception_ptr e) {
      if (e) ADD_FAILURE() << "a staged task failed";
    });
  }
  void settle() {
    ctx_.restart();
    ctx_.poll();
  }
  bool run_until(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      ctx_.restart();
      ctx_.run_one_for(10ms);
    }
    return true;
  }

 private:
  asio::io_context ctx_;
};

}  // namespace test_support
