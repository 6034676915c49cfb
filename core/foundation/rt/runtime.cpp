/*
 * Starts and stops the threads behind the runtime, and holds the coroutine helpers that need no
 * template. Workers all run one io_context, while blocking jobs go to a separate pool. A work
 * guard keeps idle workers running until shutdown() releases it.
 */
#include "core/foundation/rt/runtime.hpp"

#include <sched.h>

#include <algorithm>
#include <exception>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

#include "core/foundation/base/log.hpp"

namespace core::rt {

struct Runtime::Threads {
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::vector<std::thread> workers;
};

unsigned usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // hardware_concurrency() may return 0, hence the floor of 1 in the fallback.
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<unsigned>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

Runtime& Runtime::shared() {
  // With one usable CPU this gives 2 workers and 4 blocking threads.
  static Runtime rt(std::max(2u, usable_cpus()), std::max(4u, usable_cpus()));
  return rt;
}

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : workers_(workers),
      blocking_threads_(blocking_threads),
      io_(static_cast<int>(workers)),
      pool_(blocking_threads),
      threads_(new Threads{asio::make_work_guard(io_), {}}) {
  // The guard already exists here; without it run() could find no work and return at once.
  for (unsigned i = 0; i < workers; ++i) threads_->workers.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  // A null threads_ marks a finished shutdown, so the destructor may follow an explicit call.
  // Workers are joined below, so a worker must not call this.
  if (!threads_) return;
  threads_->guard.reset();
  // Handlers queued so far run first; tasks still waiting on timers,
  // children or sockets are abandoned.
  asio::post(io_, [this] { io_.stop(); });
  for (auto& t : threads_->workers)
    if (t.joinable()) t.join();
  pool_.stop();
  pool_.join();
  delete threads_;
  threads_ = nullptr;
}

namespace detail {
void report_task_exception(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    // Cancellation ends a task with this code, so it is not logged as a failure.
    if (err.code() == asio::error::operation_aborted) return;
    log("rt", "task failed: {}", err.what());
  } catch (const std::exception& err) {
    log("rt", "task failed: {}", err.what());
  } catch (...) {
    log("rt", "task failed with an unknown exception");
  }
}
}  // namespace detail

Task<void> sleep_for(Duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

namespace {
// Gives a void task a value, since std::optional<void> does not exist; with_timeout below then
// maps a present monostate to true and nullopt to false.
Task<std::monostate> with_unit(Task<void> task) {
  co_await std::move(task);
  co_return std::monostate{};
}
}  // namespace

Task<bool> with_timeout(Duration limit, Task<void> task) {
  auto r = co_await with_timeout(limit, with_unit(std::move(task)));
  co_return r.has_value();
}

}  // namespace core::rt
