// FifoMutex: an async lock that admits its waiters in the order they asked.
// Released, it passes straight to the oldest waiter, so a task that asks
// later can neither overtake a waiting one nor barge in at the release.
// Waiters are suspended tasks, never threads.
//
//   auto guard = co_await refresh_lock.lock();   // first come, first served
//
// A waiter whose wait is cancelled (a time limit around it) leaves the queue
// and takes nothing. Not re-entrant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

#include "core/foundation/rt/wait_list.hpp"

namespace core::rt {

class FifoMutex {
  struct State {
    std::mutex mu;
    // The holder first (when held), then the waiters in arrival order.
    std::list<std::uint64_t> queue;
    std::uint64_t next_ticket = 0;
    rt::detail::WaitList waiters;

    // Drops `ticket` from the queue; when it held the lock, the next waiter
    // now does. Call with mu held.
    void leave(std::uint64_t ticket) {
      const bool was_holder = !queue.empty() && queue.front() == ticket;
      queue.remove(ticket);
      if (was_holder) waiters.wake_all();
    }
  };

 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : st_(std::exchange(o.st_, nullptr)), ticket_(o.ticket_) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        st_ = std::exchange(o.st_, nullptr);
        ticket_ = o.ticket_;
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    void unlock() {
      if (!st_) return;
      std::lock_guard lock(st_->mu);
      st_->leave(ticket_);
      st_ = nullptr;
    }

   private:
    friend class FifoMutex;
    Guard(std::shared_ptr<State> st, std::uint64_t ticket) : st_(std::move(st)), ticket_(ticket) {}
    std::shared_ptr<State> st_;
    std::uint64_t ticket_ = 0;
  };

  FifoMutex() : st_(std::make_shared<State>()) {}

  // Takes a place in the queue at once, then waits until every earlier
  // holder and waiter is done.
  rt::Task<Guard> lock() {
    auto st = st_;
    std::uint64_t ticket = 0;
    {
      std::lock_guard lock(st->mu);
      ticket = st->next_ticket++;
      st->queue.push_back(ticket);
    }
    auto mine = [&st, ticket] { return st->queue.front() == ticket; };
    std::exception_ptr cancelled;
    try {
      for (;;) {
        {
          std::lock_guard lock(st->mu);
          if (mine()) co_return Guard(st, ticket);
        }
        co_await rt::detail::WaitList::park(st, st->mu, st->waiters, mine);
      }
    } catch (...) {
      cancelled = std::current_exception();
    }
    {
      std::lock_guard lock(st->mu);
      st->leave(ticket);
    }
    std::rethrow_exception(cancelled);
  }

  // Tasks queued behind the holder (for tests that need to know a waiter
  // has arrived).
  std::size_t waiting() const {
    std::lock_guard lock(st_->mu);
    return st_->queue.empty() ? 0 : st_->queue.size() - 1;
  }

 private:
  std::shared_ptr<State> st_;
};

}  // namespace core::rt
