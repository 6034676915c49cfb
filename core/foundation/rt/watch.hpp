// Watch channel: one sender publishes the latest value; receivers wake when
// it changes.
//
// - The value present when a receiver subscribes counts as seen.
// - Changes coalesce: a receiver that was not waiting sees only the latest.
// - The last value is always delivered: after the sender goes, a receiver
//   still gets a value it has not seen before changed() reports the end.
//
//   rt::Watch<State> tx(State::Stopped);
//   auto rx = tx.subscribe();
//   tx.send(State::Running);
//   auto v = co_await rx.changed();   // optional<State>: nullopt once closed
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/foundation/rt/wait_list.hpp"

namespace core::rt {

template <typename T>
class Watch {
  struct State {
    std::mutex mu;
    T value;
    std::uint64_t version = 0;
    bool closed = false;
    detail::WaitList waiters;
    explicit State(T v) : value(std::move(v)) {}
  };

 public:
  class Receiver {
   public:
    Receiver(const Receiver& o) : st_(o.st_) {
      std::lock_guard lock(st_->mu);
      seen_ = o.seen_;
    }
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;

    // Waits for a value this receiver has not seen, marks it seen and
    // returns it; nullopt once the sender is gone and nothing new is left.
    Task<std::optional<T>> changed() {
      for (;;) {
        {
          std::lock_guard lock(st_->mu);
          if (st_->version != seen_) {
            seen_ = st_->version;
            co_return st_->value;
          }
          if (st_->closed) co_return std::nullopt;
        }
        co_await detail::WaitList::park(st_, st_->mu, st_->waiters,
                                        [this] { return st_->version != seen_ || st_->closed; });
      }
    }

    // A copy of the current value (does not mark it seen).
    T borrow() const {
      std::lock_guard lock(st_->mu);
      return st_->value;
    }

    // Whether the sender is gone (a value not yet seen may still be left:
    // changed() returns it first).
    bool sender_gone() const {
      std::lock_guard lock(st_->mu);
      return st_->closed;
    }

    // A copy of the current value, marked seen.
    T borrow_and_update() {
      std::lock_guard lock(st_->mu);
      seen_ = st_->version;
      return st_->value;
    }

   private:
    friend class Watch;
    explicit Receiver(std::shared_ptr<State> st) : st_(std::move(st)) { seen_ = st_->version; }
    std::shared_ptr<State> st_;
    std::uint64_t seen_ = 0;
  };

  explicit Watch(T initial) : st_(std::make_shared<State>(std::move(initial))) {}
  Watch(Watch&&) noexcept = default;
  Watch& operator=(Watch&& o) noexcept {
    close();
    st_ = std::move(o.st_);
    return *this;
  }
  ~Watch() { close(); }

  // Publishes a new value, whether or not anyone listens.
  void send(T value) {
    std::lock_guard lock(st_->mu);
    st_->value = std::move(value);
    ++st_->version;
    st_->waiters.wake_all();
  }

  // Changes the value in place; publishes only when `f` returns true.
  template <typename F>
  bool send_if_modified(F&& f) {
    std::lock_guard lock(st_->mu);
    if (!f(st_->value)) return false;
    ++st_->version;
    st_->waiters.wake_all();
    return true;
  }

  T borrow() const {
    std::lock_guard lock(st_->mu);
    return st_->value;
  }

  Receiver subscribe() const {
    std::lock_guard lock(st_->mu);
    return Receiver(st_);
  }

 private:
  void close() {
    if (!st_) return;
    std::lock_guard lock(st_->mu);
    st_->closed = true;
    st_->waiters.wake_all();
  }
  std::shared_ptr<State> st_;
};

}  // namespace core::rt
