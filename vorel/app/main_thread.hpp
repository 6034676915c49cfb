// The GUI thread and the way other threads reach it. GTK, WebKit and JSC are
// only ever called on the main thread; everything else hands work to it with
// `post_to_main` (an idle source owning a heap-allocated callable on the
// default main context) or `call_on_main` (the same, waiting for the result).
#pragma once

#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>
#include <utility>

namespace vorel {

// Marks the calling thread as the main thread. The application's builder
// does this; tests that run a main loop of their own call it themselves.
void set_main_thread();
bool is_main_thread();

// How soon queued work runs relative to the loop's other sources: `Normal`
// competes with input and I/O, `Idle` runs when nothing else is pending
// (used where batching is wanted).
enum class MainPriority { Normal, Idle };

// Queues `fn` on the main thread and returns at once, from any thread. An
// exception that leaves `fn` is logged. Work queued after the loop has ended
// never runs.
void post_to_main(std::function<void()> fn, MainPriority priority = MainPriority::Normal);

// Runs `fn` on the main thread and returns its result (or rethrows its
// exception). On the main thread `fn` runs inline, so this never deadlocks
// there; from another thread it blocks until the main loop has run it, so it
// must not be used while the main thread waits for the caller.
template <typename F>
auto call_on_main(F fn) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  if (is_main_thread()) return fn();
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
  auto result = task->get_future();
  post_to_main([task] { (*task)(); });
  return result.get();
}

}  // namespace vorel
