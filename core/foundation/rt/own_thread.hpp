// Blocking work on a thread of its own, for waits that may last as long as a
// peer likes (a transfer to a host that never answers, a download): they
// hold none of the shared blocking pool, so the pages' commands that need
// the pool answer as fast as ever meanwhile.
//
//   auto fetch = [url] { return blocking_transfer(url); };
//   Response r = co_await rt::spawn_on_own_thread(fetch);   // rethrows its exception
//
// The thread is detached: a caller that stops waiting (its task aborted)
// leaves the work to end on its own, and the result is dropped.
#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/foundation/rt/oneshot.hpp"
#include "core/foundation/rt/runtime.hpp"

namespace core::rt {

namespace detail {
template <typename R>
using OwnThreadResult = std::variant<std::conditional_t<std::is_void_v<R>, std::monostate, R>, std::exception_ptr>;
}  // namespace detail

template <typename F>
auto spawn_on_own_thread(F f) -> Task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  using Result = detail::OwnThreadResult<R>;
  auto [tx, rx] = oneshot<Result>();
  std::thread([tx = std::move(tx), f = std::move(f)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        f();
        tx.send(Result(std::in_place_index<0>, std::monostate{}));
      } else {
        tx.send(Result(std::in_place_index<0>, f()));
      }
    } catch (...) {
      tx.send(Result(std::in_place_index<1>, std::current_exception()));
    }
  }).detach();
  auto receiving = rx.recv();
  std::optional<Result> got = co_await std::move(receiving);
  if (!got) throw std::runtime_error("the worker thread ended without a result");
  if (got->index() == 1) std::rethrow_exception(std::get<1>(*got));
  if constexpr (!std::is_void_v<R>) co_return std::move(std::get<0>(*got));
}

}  // namespace core::rt
