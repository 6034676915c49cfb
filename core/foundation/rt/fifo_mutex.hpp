// FifoMutex: an async lock that admits its waiters in the order they asked.
// Released, it passes straight to the oldest waiter, so a task that asks
// later can neither overtake a waiting one nor barge in at the release.
// Waiters are suspended tasks, never threads.
//
//   auto guard = co_await refresh_lock.lock();   // first come, first served
//
// A waiter whose wait is cancelled (a time limit around it) leaves the queue
// and takes nothing. Not re-entrant.
//
// Where the order is known before any task runs (calls that arrive on one
// thread and each start a task), take the place there and wait for it in
// the task:
//
//   auto place = turns.queue_up();                     // on the arriving thread
//   rt::spawn(serve(std::move(place), ...));           // serve: co_await FifoMutex::wait_turn(std::move(place))
#pragma once

#include <cstddef>
#include <cstdint>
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

  // A place in the queue, taken when made. Dropped before its turn came,
  // it leaves the queue (and passes the lock on when it was its turn).
  class Place {
   public:
    Place(Place&& o) noexcept : st_(std::exchange(o.st_, nullptr)), ticket_(o.ticket_) {}
    Place& operator=(Place&&) = delete;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() {
      if (!st_) return;
      std::lock_guard lock(st_->mu);
      st_->leave(ticket_);
    }

   private:
    friend class FifoMutex;
    Place(std::shared_ptr<State> st, std::uint64_t ticket) : st_(std::move(st)), ticket_(ticket) {}
    std::shared_ptr<State> st_;
    std::uint64_t ticket_ = 0;
  };

  // Takes the next place now, without waiting.
  Place queue_up() {
    std::lock_guard lock(st_->mu);
    const auto ticket = st_->next_ticket++;
    st_->queue.push_back(ticket);
    return Place(st_, ticket);
  }

  // Waits until every earlier holder and waiter is done, then holds the
  // lock. Cancelled, the place is given up.
  static rt::Task<Guard> wait_turn(Place place) {
    auto st = place.st_;
    const auto ticket = place.ticket_;
    auto mine = [&st, ticket] { return st->queue.front() == ticket; };
    for (;;) {
      {
        std::lock_guard lock(st->mu);
        if (mine()) {
          place.st_ = nullptr;  // the guard holds the place from here on
          co_return Guard(st, ticket);
        }
      }
      co_await rt::detail::WaitList::park(st, st->mu, st->waiters, mine);
    }
  }

  // Takes a place in the queue once the task starts, then waits for it.
  rt::Task<Guard> lock() { co_return co_await wait_turn(queue_up()); }

  // Whether nobody holds the lock or waits for it.
  bool idle() const {
    std::lock_guard lock(st_->mu);
    return st_->queue.empty();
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
