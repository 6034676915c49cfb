// Notify: wakes every task waiting at the moment of the call and keeps
// nothing for later waiters.
//
// To wait without missing a wake-up that happens between a check and the
// wait, take a Waiter first (it counts from the moment it is taken), check,
// then wait on it:
//
//   auto w = done.waiter();          // under the lock that guards the check
//   if (!finished) co_await w.wait();
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "core/foundation/rt/wait_list.hpp"

namespace core::rt {

class Notify {
  struct State {
    std::mutex mu;
    std::uint64_t epoch = 0;
    detail::WaitList waiters;
  };

 public:
  class Waiter {
   public:
    // Resumes once notify_waiters() has been called after this Waiter was
    // taken (at once if that already happened).
    Task<void> wait() {
      while (true) {
        {
          std::lock_guard lock(st_->mu);
          if (st_->epoch != epoch_) co_return;
        }
        co_await detail::WaitList::park(st_, st_->mu, st_->waiters, [this] { return st_->epoch != epoch_; });
      }
    }

   private:
    friend class Notify;
    Waiter(std::shared_ptr<State> st, std::uint64_t epoch) : st_(std::move(st)), epoch_(epoch) {}
    std::shared_ptr<State> st_;
    std::uint64_t epoch_;
  };

  Notify() : st_(std::make_shared<State>()) {}

  Waiter waiter() const {
    std::lock_guard lock(st_->mu);
    return Waiter(st_, st_->epoch);
  }

  // Waits for the next notify_waiters().
  Task<void> notified() const { co_await waiter().wait(); }

  void notify_waiters() {
    std::lock_guard lock(st_->mu);
    ++st_->epoch;
    st_->waiters.wake_all();
  }

 private:
  std::shared_ptr<State> st_;
};

}  // namespace core::rt
