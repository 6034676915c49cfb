// Broadcast channel: every receiver gets every value sent after it
// subscribed, in order.
//
// - Bounded: the channel holds the last `capacity` values. A receiver that
//   falls further behind loses the oldest values it missed; its next receive
//   returns Lagged{n} with the number lost, then it goes on with the oldest
//   value still held.
// - Sending never waits. With no receiver the value is dropped and send
//   returns 0; otherwise it returns the number of receivers.
// - Closed when every sender is gone: receivers first drain what is held,
//   then get Closed.
//
//   auto tx = rt::Broadcast<int>::channel(256);
//   auto rx = tx.subscribe();
//   tx.send(1);
//   auto r = co_await rx.recv();   // variant<int, Lagged, Closed>
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "core/rt/wait_list.hpp"

namespace core::rt {

struct Lagged {
  std::uint64_t missed;
  bool operator==(const Lagged&) const = default;
};
struct Closed {
  bool operator==(const Closed&) const = default;
};

template <typename T>
class Broadcast {
  struct State {
    std::mutex mu;
    std::deque<T> items;
    std::uint64_t head = 0;  // sequence number of items.front()
    std::size_t capacity;
    std::size_t senders = 0;
    std::size_t receivers = 0;
    detail::WaitList waiters;
    std::uint64_t tail() const { return head + items.size(); }
  };

 public:
  using Result = std::variant<T, Lagged, Closed>;
  class Receiver;

  class Sender {
   public:
    Sender(const Sender& o) : st_(o.st_) { attach(); }
    Sender(Sender&& o) noexcept = default;
    Sender& operator=(Sender o) noexcept {
      std::swap(st_, o.st_);
      return *this;
    }
    ~Sender() { detach(); }

    // Returns how many receivers will see the value (0: dropped).
    std::size_t send(T value) {
      std::lock_guard lock(st_->mu);
      if (st_->receivers == 0) return 0;
      st_->items.push_back(std::move(value));
      if (st_->items.size() > st_->capacity) {
        st_->items.pop_front();
        ++st_->head;
      }
      st_->waiters.wake_all();
      return st_->receivers;
    }

    // Sends several values under one lock with one wake-up; the same as
    // sending them one by one.
    template <typename Range>
    std::size_t send_all(Range&& values) {
      std::lock_guard lock(st_->mu);
      if (st_->receivers == 0) return 0;
      for (auto&& v : values) {
        st_->items.push_back(std::forward<decltype(v)>(v));
        if (st_->items.size() > st_->capacity) {
          st_->items.pop_front();
          ++st_->head;
        }
      }
      st_->waiters.wake_all();
      return st_->receivers;
    }

    // A receiver of every value sent from now on.
    Receiver subscribe() const { return Receiver(st_); }

    std::size_t receiver_count() const {
      std::lock_guard lock(st_->mu);
      return st_->receivers;
    }

   private:
    friend class Broadcast;
    explicit Sender(std::shared_ptr<State> st) : st_(std::move(st)) { attach(); }
    void attach() {
      std::lock_guard lock(st_->mu);
      ++st_->senders;
    }
    void detach() {
      if (!st_) return;
      std::lock_guard lock(st_->mu);
      if (--st_->senders == 0) st_->waiters.wake_all();
    }
    std::shared_ptr<State> st_;
  };

  class Receiver {
   public:
    Receiver(Receiver&& o) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
      std::swap(st_, o.st_);
      std::swap(next_, o.next_);
      return *this;
    }
    Receiver(const Receiver&) = delete;
    ~Receiver() {
      if (!st_) return;
      std::lock_guard lock(st_->mu);
      --st_->receivers;
    }

    // Waits for the next value, a lag report, or the channel's end.
    Task<Result> recv() {
      for (;;) {
        if (auto r = try_recv()) co_return std::move(*r);
        co_await detail::WaitList::park(st_, st_->mu, st_->waiters, [this] { return ready_locked(); });
      }
    }

    // Like recv(), but takes every value that is there (at most `max`) in
    // one go: a fast sender then costs one wake-up per batch, not per value.
    using Batch = std::variant<std::vector<T>, Lagged, Closed>;
    Task<Batch> recv_many(std::size_t max) {
      for (;;) {
        {
          std::lock_guard lock(st_->mu);
          if (next_ < st_->head) {
            auto missed = st_->head - next_;
            next_ = st_->head;
            co_return Batch(Lagged{missed});
          }
          if (next_ < st_->tail()) {
            std::vector<T> out;
            auto n = std::min<std::uint64_t>(st_->tail() - next_, max ? max : 1);
            out.reserve(n);
            for (std::uint64_t k = 0; k < n; ++k) out.push_back(st_->items[next_++ - st_->head]);
            co_return Batch(std::move(out));
          }
          if (st_->senders == 0) co_return Batch(Closed{});
        }
        co_await detail::WaitList::park(st_, st_->mu, st_->waiters, [this] { return ready_locked(); });
      }
    }

    // The next value, lag report or end if one is there now; nullopt when
    // the receiver would have to wait.
    std::optional<Result> try_recv() {
      std::lock_guard lock(st_->mu);
      if (next_ < st_->head) {
        auto missed = st_->head - next_;
        next_ = st_->head;
        return Result(Lagged{missed});
      }
      if (next_ < st_->tail()) return Result(std::in_place_index<0>, st_->items[next_++ - st_->head]);
      if (st_->senders == 0) return Result(Closed{});
      return std::nullopt;
    }

   private:
    friend class Broadcast;
    explicit Receiver(std::shared_ptr<State> st) : st_(std::move(st)) {
      std::lock_guard lock(st_->mu);
      ++st_->receivers;
      next_ = st_->tail();
    }
    bool ready_locked() const { return next_ != st_->tail() || st_->senders == 0; }
    std::shared_ptr<State> st_;
    std::uint64_t next_ = 0;
  };

  // A new channel holding at most `capacity` values (at least 1), with no
  // receiver yet.
  static Sender channel(std::size_t capacity) {
    auto st = std::make_shared<State>();
    st->capacity = capacity ? capacity : 1;
    return Sender(std::move(st));
  }
};

}  // namespace core::rt
