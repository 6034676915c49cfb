// Internal: the list of suspended waiters of a channel. A waiter parks with
// `park`, which checks the channel's condition under the channel's mutex and
// either resumes at once or registers; `wake_all` (called with the mutex
// held) resumes every registered waiter on its own executor. Parked waiters
// honour cancellation (a time limit around them, for example), so they never
// outlive the operation that waits for them.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <list>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/foundation/rt/runtime.hpp"

namespace core::rt::detail {

class WaitList {
 public:
  using Handler = asio::any_completion_handler<void(boost::system::error_code)>;

  // Resumes every parked waiter. Call with the owner's mutex held.
  void wake_all() {
    std::list<Entry> entries;
    entries.swap(entries_);
    for (auto& e : entries) complete(std::move(e.handler), {});
  }

  // The same, except that called on a runtime thread, the waiters run on
  // that thread after the calling handler returns, and no sleeping thread
  // is woken for them. For a caller that is about to wait itself (a sender
  // handing a batch to its receivers): the hand-over then costs no wake-up
  // of another thread. Elsewhere it is wake_all().
  void wake_all_after_this() {
    std::list<Entry> entries;
    entries.swap(entries_);
    for (auto& e : entries) complete(std::move(e.handler), {}, true);
  }

  bool empty() const { return entries_.empty(); }

  // Suspends until `ready()` holds when checked under `mu`, or until a
  // wake-up. Callers loop: a wake-up does not promise the condition.
  // `keep` keeps the owner alive while the waiter is parked.
  template <typename Ready>
  static Task<void> park(std::shared_ptr<void> keep, std::mutex& mu, WaitList& list, Ready ready) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
        [&](auto handler) {
          std::unique_lock lock(mu);
          if (ready()) {
            lock.unlock();
            complete(Handler(std::move(handler)), {});
            return;
          }
          // Wrap first: the type-erased handler installs its own
          // cancellation state in the caller's slot; listen on that one.
          Handler h(std::move(handler));
          auto slot = h.get_cancellation_slot();
          std::uint64_t id = list.next_id_++;
          if (slot.is_connected()) {
            slot.assign([keep, &mu, &list, id](asio::cancellation_type) {
              std::unique_lock lock(mu);
              for (auto it = list.entries_.begin(); it != list.entries_.end(); ++it) {
                if (it->id != id) continue;
                Handler h = std::move(it->handler);
                list.entries_.erase(it);
                lock.unlock();
                complete(std::move(h), asio::error::operation_aborted);
                return;
              }
            });
          }
          list.entries_.emplace_back(id, std::move(h));
        },
        asio::use_awaitable);
  }

 private:
  struct Entry {
    Entry(std::uint64_t i, Handler h) : id(i), handler(std::move(h)) {}
    std::uint64_t id;
    Handler handler;
  };

  static void complete(Handler h, boost::system::error_code ec, bool after_this = false) {
    // Never run the waiter inline: the caller holds the channel's lock. Hop
    // through the runtime's queue, then on to the waiter's own executor.
    auto resume = [h = std::move(h), ec]() mutable {
      auto ex = asio::get_associated_executor(h, executor());
      asio::dispatch(ex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
    };
    if (after_this)
      asio::defer(executor(), std::move(resume));
    else
      asio::post(executor(), std::move(resume));
  }

  // A list: entries are never moved (the type-erased handler's move
  // assignment must not be used).
  std::list<Entry> entries_;
  std::uint64_t next_id_ = 0;
};

}  // namespace core::rt::detail
