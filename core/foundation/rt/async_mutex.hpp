// AsyncMutex: a lock whose waiters are suspended tasks, never threads. It
// guards no data of its own; holding its Guard is what serialises the work.
//
//   auto guard = co_await lifecycle.lock();                  // waits as long as it takes
//   auto held = co_await rt::with_timeout(60s, lifecycle.lock());  // nullopt at the limit
//
// Not re-entrant: a task that holds the Guard and asks again waits forever.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/foundation/rt/wait_list.hpp"

namespace core::rt {

class AsyncMutex {
  struct State {
    std::mutex mu;
    bool locked = false;
    detail::WaitList waiters;
  };

 public:
  // Ownership of the lock; released when destroyed (or by `unlock`).
  class Guard {
   public:
    Guard() = default;  // holds nothing
    Guard(Guard&& o) noexcept : st_(std::exchange(o.st_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        st_ = std::exchange(o.st_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    void unlock() {
      if (!st_) return;
      std::lock_guard lock(st_->mu);
      st_->locked = false;
      st_->waiters.wake_all();
      st_ = nullptr;
    }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> st) : st_(std::move(st)) {}
    std::shared_ptr<State> st_;
  };

  AsyncMutex() : st_(std::make_shared<State>()) {}

  // Waits until the lock is free, then takes it. A cancelled wait (a time
  // limit around it) takes nothing.
  Task<Guard> lock() {
    auto st = st_;
    for (;;) {
      {
        std::lock_guard lock(st->mu);
        if (!st->locked) {
          st->locked = true;
          co_return Guard(st);
        }
      }
      co_await detail::WaitList::park(st, st->mu, st->waiters, [&st] { return !st->locked; });
    }
  }

  // Whether `guard` holds this lock (and not another one, or nothing).
  bool held_by(const Guard& guard) const { return guard.st_ == st_; }

  // The lock when it is free now, else nothing.
  std::optional<Guard> try_lock() {
    std::lock_guard lock(st_->mu);
    if (st_->locked) return std::nullopt;
    st_->locked = true;
    return Guard(st_);
  }

 private:
  std::shared_ptr<State> st_;
};

}  // namespace core::rt
