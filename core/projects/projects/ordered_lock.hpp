// A one-holder lock whose waiters get it in the order they asked: each
// `lock()` draws a ticket and waits for its turn. A waiter whose wait is
// cancelled gives its turn up, so the next ticket is served.
//
//   OrderedLock lock;
//   auto held = co_await lock.lock();   // released when `held` goes
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "core/foundation/rt/notify.hpp"
#include "core/foundation/rt/runtime.hpp"

namespace core::projects {

class OrderedLock {
  struct State {
    std::mutex mu;
    std::uint64_t next_ticket = 0;
    std::uint64_t serving = 0;
    std::set<std::uint64_t> abandoned;  // tickets whose waiters went away
    rt::Notify turn;

    // Moves past the finished turn and past every abandoned ticket after it.
    void advance() {
      std::lock_guard lock(mu);
      ++serving;
      while (abandoned.erase(serving)) ++serving;
      turn.notify_waiters();
    }
  };

 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : st_(std::exchange(o.st_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        st_ = std::exchange(o.st_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock() {
      if (auto st = std::exchange(st_, nullptr)) st->advance();
    }

   private:
    friend class OrderedLock;
    explicit Guard(std::shared_ptr<State> st) : st_(std::move(st)) {}
    std::shared_ptr<State> st_;
  };

  OrderedLock() : st_(std::make_shared<State>()) {}

  rt::Task<Guard> lock() {
    auto st = st_;
    std::uint64_t ticket;
    {
      std::lock_guard lock(st->mu);
      ticket = st->next_ticket++;
    }
    try {
      for (;;) {
        rt::Notify::Waiter waiter = st->turn.waiter();
        {
          std::lock_guard lock(st->mu);
          if (st->serving == ticket) co_return Guard(st);
        }
        co_await waiter.wait();
      }
    } catch (...) {
      // Cancelled while waiting: give the turn up (or pass it on when it
      // had already come).
      bool mine_now = false;
      {
        std::lock_guard lock(st->mu);
        if (st->serving == ticket)
          mine_now = true;
        else
          st->abandoned.insert(ticket);
      }
      if (mine_now) st->advance();
      throw;
    }
  }

 private:
  std::shared_ptr<State> st_;
};

}  // namespace core::projects
