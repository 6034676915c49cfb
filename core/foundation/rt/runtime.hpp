// The shared asynchronous runtime: one io_context run by one thread per core,
// and a pool for blocking work (file system, waits on other programs).
//
//   rt::spawn(task())                      start a task, do not wait for it
//   co_await rt::spawn_blocking([]{...})   run blocking code on the pool
//   co_await rt::sleep_for(100ms)
//   co_await rt::with_timeout(2s, task())  nullopt (false for void) at the limit
//   rt::block_on(task())                   from a thread outside the runtime
//
// A task that ends with an exception is logged with the prefix "[rt]".
#pragma once

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

namespace core::rt {

namespace asio = boost::asio;

template <typename T = void>
using Task = asio::awaitable<T>;

using Duration = std::chrono::steady_clock::duration;

class Runtime {
 public:
  // The process-wide runtime, started on first use and stopped at exit.
  static Runtime& shared();

  // The shared runtime has one worker per usable CPU (two at least) and a
  // blocking pool of as many threads (four at least).
  Runtime(unsigned workers, unsigned blocking_threads);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::thread_pool::executor_type blocking_executor() { return pool_.get_executor(); }
  asio::io_context& io() { return io_; }
  unsigned workers() const { return workers_; }
  unsigned blocking_threads() const { return blocking_threads_; }

  // Stops the workers: handlers already queued run first; tasks still
  // waiting on timers, children or sockets are abandoned, and blocking work
  // not yet started is dropped.
  void shutdown();

 private:
  struct Threads;
  unsigned workers_;
  unsigned blocking_threads_;
  asio::io_context io_;
  asio::thread_pool pool_;
  Threads* threads_;
};

inline asio::any_io_executor executor() { return Runtime::shared().executor(); }

// The CPUs this process may run on: fewer than the machine has when it is
// confined to some (taskset, a container's CPU set).
unsigned usable_cpus();

namespace detail {
void report_task_exception(std::exception_ptr e);
}

// Starts `task` on the runtime.
inline void spawn(Task<void> task) {
  asio::co_spawn(executor(), std::move(task), [](std::exception_ptr e) {
    if (e) detail::report_task_exception(e);
  });
}

// Runs `f` on the blocking pool and resumes the caller with its result or
// exception. (An ordinary function, not a coroutine: g++ 12 destroys a
// capturing lambda twice when it is a temporary inside a co_await
// expression of a coroutine. For the same reason, name a capturing lambda
// before passing it: `auto job = [x] {...}; co_await spawn_blocking(job);`.)
//
// The job cannot be stopped, so a cancellation of the caller is not passed
// on to it: the caller waits for the job, then sees its own cancellation.
// (Passed on, it would make Asio throw from the pool thread once the job
// returns, which ends the process.)
template <typename F>
auto spawn_blocking(F f) -> Task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  return asio::co_spawn(
      Runtime::shared().blocking_executor(), [f = std::move(f)]() mutable -> Task<R> { co_return f(); },
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

Task<void> sleep_for(Duration d);

// The largest time limit a timer can take; longer limits mean "no limit".
inline constexpr Duration kNoLimit = std::chrono::hours(24 * 365 * 100);

namespace detail {

// The time limit of one with_timeout call. Everything runs on one strand, so
// the timer, the cancellation and the task never race.
struct TimeLimit {
  explicit TimeLimit(const asio::strand<asio::any_io_executor>& strand) : timer(strand) {}
  asio::steady_timer timer;
  asio::cancellation_signal signal;
  bool fired = false;

  static std::shared_ptr<TimeLimit> start(const asio::strand<asio::any_io_executor>& strand, Duration limit) {
    auto tl = std::make_shared<TimeLimit>(strand);
    tl->timer.expires_after(limit);
    tl->timer.async_wait([tl](boost::system::error_code ec) {
      if (ec) return;
      tl->fired = true;
      tl->signal.emit(asio::cancellation_type::terminal);
    });
    return tl;
  }
};

template <typename T>
Task<std::optional<T>> run_with_limit(Duration limit, Task<T> task) {
  auto strand = co_await asio::this_coro::executor;
  auto tl = TimeLimit::start(asio::strand<asio::any_io_executor>(strand), limit);
  std::exception_ptr failure;
  std::optional<T> result;
  try {
    result.emplace(co_await asio::co_spawn(strand, std::move(task),
                                           asio::bind_cancellation_slot(tl->signal.slot(), asio::use_awaitable)));
  } catch (...) {
    failure = std::current_exception();
  }
  tl->timer.cancel();
  if (!failure) co_return result;
  // A task ended by the limit's cancellation timed out; any other failure
  // is the task's own.
  if (tl->fired) co_return std::nullopt;
  std::rethrow_exception(failure);
}

}  // namespace detail

// Runs `task` until it finishes or `limit` passes; at the limit the task is
// cancelled and nullopt returned. A result that arrives is never dropped, a
// failure of the task is passed on, and the task runs on a strand of its own.
template <typename T>
Task<std::optional<T>> with_timeout(Duration limit, Task<T> task) {
  if (limit >= kNoLimit) co_return co_await std::move(task);
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, detail::run_with_limit<T>(limit, std::move(task)), asio::use_awaitable);
}

// The same for a task without a result: true when it finished in time.
Task<bool> with_timeout(Duration limit, Task<void> task);

// Runs `task` on the runtime and blocks the calling thread until it ends.
// Never call it from a runtime thread.
template <typename T>
T block_on(Task<T> task) {
  return asio::co_spawn(executor(), std::move(task), asio::use_future).get();
}

}  // namespace core::rt
