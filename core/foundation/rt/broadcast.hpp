// Broadcast channel: every receiver gets every value sent after it
// subscribed, in order.
//
// - Bounded: the channel holds the last `capacity` values. A receiver that
//   falls further behind loses the oldest values it missed; its next receive
//   returns Lagged{n} with the number lost, then it goes on with the oldest
//   value still held.
// - send and send_all never wait. With no receiver the value is dropped and
//   they return 0; otherwise the number of receivers.
// - send_many is for a sender that may wait a little (a reader of a pipe,
//   whose writer the pipe's own buffer holds back meanwhile): it never
//   pushes out a value that a receiver keeping up has not taken yet, but
//   waits for that receiver to take it. A receiver keeps up for
//   kKeepUpWindow after it last had nothing to take (it subscribed, found
//   the channel empty, or took values it had been waiting for); one woken
//   from a wait counts as keeping up until it runs, for up to
//   kWakeUpWindow. One that stays behind longer is passed over as with send
//   and loses the oldest values, so a slow receiver holds a sender back at
//   most that long each time it catches up, and a receiver that keeps up
//   with a flood gets every value even when it is not scheduled at once.
// - Closed when every sender is gone: receivers first drain what is held,
//   then get Closed.
//
//   auto tx = rt::Broadcast<int>::channel(256);
//   auto rx = tx.subscribe();
//   tx.send(1);
//   auto r = co_await rx.recv();   // variant<int, Lagged, Closed>
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "core/foundation/rt/wait_list.hpp"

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
  using Clock = std::chrono::steady_clock;

  // Where one receiver is.
  struct Cursor {
    std::uint64_t next;           // sequence number of its next value
    Clock::time_point caught_up;  // when it last had nothing to take
    bool waiting = false;         // parked (or woken and not yet run)
  };

  struct State {
    std::mutex mu;
    // The held values: sequence number s lives in ring[s % capacity]. The
    // ring grows up to the capacity, then old values are overwritten.
    std::vector<T> ring;
    std::uint64_t head = 0;  // sequence number of the oldest value held
    std::uint64_t tail = 0;  // sequence number of the next value sent
    std::size_t capacity;
    std::size_t senders = 0;
    std::list<Cursor> cursors;      // one per receiver
    detail::WaitList waiters;       // receivers waiting for a value
    detail::WaitList room_waiters;  // send_many waiting for room
    // Wakes the senders waiting for room when the first receiver in their
    // way stops counting as keeping up. Never cancelled: a wake-up that
    // comes too early only makes them look again.
    std::optional<asio::steady_timer> limit;
    std::optional<Clock::time_point> limit_at;  // set while armed

    // Arms the limit for `when` unless it goes off earlier already.
    void limit_room_wait(Clock::time_point when, std::shared_ptr<State> self) {
      if (limit_at && *limit_at <= when) return;
      if (!limit) limit.emplace(executor());
      limit_at = when;
      limit->expires_at(when);
      limit->async_wait([self = std::move(self)](boost::system::error_code ec) {
        if (ec) return;  // armed again for an earlier time
        std::lock_guard lock(self->mu);
        self->limit_at.reset();
        self->room_waiters.wake_all();
      });
    }

    T& at(std::uint64_t seq) { return ring[seq % capacity]; }
    // The first value that a receiver other than `self` has yet to take:
    // values before it are needed by nobody else once `self` takes them
    // (receivers that come later start at the tail).
    std::uint64_t needed_by_others(const Cursor* self) const {
      std::uint64_t first = tail;
      for (auto& c : cursors)
        if (&c != self) first = std::min(first, c.next);
      return first;
    }
    // The value at `seq` for a receiver: moved out when no other receiver
    // needs it, which spares a copy (a count increment and decrement for a
    // shared pointer) for the only receiver.
    T take(std::uint64_t seq, std::uint64_t needed) {
      if (seq < needed) return std::move(at(seq));
      return at(seq);
    }
    // Before values are sent: a receiver parked with nothing to take has
    // kept up until now; it is woken now.
    void note_waiting() {
      std::optional<Clock::time_point> now;
      for (auto& c : cursors) {
        if (!c.waiting || c.next != tail) continue;
        if (!now) now = Clock::now();
        c.caught_up = *now;
      }
    }
    template <typename V>
    void push(V&& value) {
      if (ring.size() < capacity) {
        ring.push_back(std::forward<V>(value));  // not full yet: tail == ring.size()
      } else {
        ring[tail % capacity] = std::forward<V>(value);
        if (tail - head == capacity) ++head;
      }
      ++tail;
    }
    // Values that can be sent before one that a receiver keeping up has not
    // taken would be pushed out; `until` is when the first such receiver
    // stops counting as keeping up.
    std::size_t room(Clock::time_point now, Clock::time_point* until = nullptr) const {
      std::size_t room = capacity;
      for (auto& c : cursors) {
        auto keeps_up_until = c.caught_up + (c.waiting ? kWakeUpWindow : kKeepUpWindow);
        if (now >= keeps_up_until) continue;
        std::uint64_t unread = tail - std::max(c.next, head);
        std::size_t left = unread >= capacity ? 0 : capacity - static_cast<std::size_t>(unread);
        if (left < room) {
          room = left;
          if (until) *until = keeps_up_until;
        }
      }
      return room;
    }
  };

 public:
  // How long a receiver counts as keeping up after it last found nothing
  // to take (see send_many).
  static constexpr Clock::duration kKeepUpWindow = std::chrono::milliseconds(50);
  // How long a receiver woken from a wait is waited for until it runs.
  static constexpr Clock::duration kWakeUpWindow = std::chrono::seconds(1);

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

    // Returns how many receivers will see the value (0: dropped). A sender
    // is a handle: sending changes the channel, not the handle.
    std::size_t send(T value) const {
      std::lock_guard lock(st_->mu);
      if (st_->cursors.empty()) return 0;
      st_->note_waiting();
      st_->push(std::move(value));
      st_->waiters.wake_all();
      return st_->cursors.size();
    }

    // Sends several values under one lock with one wake-up; the same as
    // sending them one by one.
    template <typename Range>
    std::size_t send_all(Range&& values) const {
      std::lock_guard lock(st_->mu);
      if (st_->cursors.empty()) return 0;
      st_->note_waiting();
      for (auto&& v : values) st_->push(std::forward<decltype(v)>(v));
      st_->waiters.wake_all();
      return st_->cursors.size();
    }

    // Sends `values` in order (moving them in), as many at a time as there
    // is room for, waking the receivers once per step; waits while a
    // receiver that keeps up has not taken what the next value would push
    // out (see the top of this file). Returns how many receivers the last
    // values reached (0: dropped). `values` must outlive the call. A
    // cancelled wait throws operation_aborted; the values sent so far stay
    // sent.
    //
    // The receivers woken run on the sender's thread when it next waits
    // (here, or for its own input), and a sender waiting here runs on the
    // thread of the receiver that makes room: a sender and a receiver that
    // keep pace hand values over without waking each other's threads.
    Task<std::size_t> send_many(std::span<T> values) {
      return send_many(values, [](std::size_t, std::size_t) {});
    }

    // The same, and `record(first, n)` is called for each run of values
    // [first, first + n) just before they go in, under the channel's lock,
    // also when no receiver is there to take them. A record kept beside
    // the channel this way agrees with it: a receiver that subscribes at
    // any moment gets exactly the values recorded after that moment.
    template <typename Record>
    Task<std::size_t> send_many(std::span<T> values, Record record) {
      std::size_t sent = 0;
      std::size_t reached = 0;
      while (sent < values.size()) {
        // Wait for room for half the channel (or the rest), so that a
        // receiver taking values one by one wakes the sender once per
        // half-channel, not per value.
        std::size_t want = std::min(values.size() - sent, (st_->capacity + 1) / 2);
        {
          std::lock_guard lock(st_->mu);
          if (st_->cursors.empty()) {
            record(sent, values.size() - sent);
            co_return 0;
          }
          st_->note_waiting();
          Clock::time_point until{};
          std::size_t room = st_->room(Clock::now(), &until);
          if (room >= want) {
            std::size_t n = std::min(room, values.size() - sent);
            record(sent, n);
            for (std::size_t k = 0; k < n; ++k) st_->push(std::move(values[sent + k]));
            sent += n;
            reached = st_->cursors.size();
            st_->waiters.wake_all_after_this();
            continue;
          }
          st_->limit_room_wait(until, st_);
        }
        // Woken by a receiver that made room or by the limit.
        auto st = st_;
        auto has_room = [st, want] { return st->cursors.empty() || st->room(Clock::now()) >= want; };
        co_await detail::WaitList::park(st, st->mu, st->room_waiters, has_room);
      }
      co_return reached;
    }

    // A receiver of every value sent from now on.
    Receiver subscribe() const { return Receiver(st_); }

    std::size_t receiver_count() const {
      std::lock_guard lock(st_->mu);
      return st_->cursors.size();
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
      std::swap(cur_, o.cur_);
      return *this;
    }
    Receiver(const Receiver&) = delete;
    ~Receiver() {
      if (!st_) return;
      std::lock_guard lock(st_->mu);
      st_->cursors.erase(cur_);
      st_->room_waiters.wake_all();
    }

    // Waits for the next value, a lag report, or the channel's end.
    Task<Result> recv() {
      for (;;) {
        if (auto r = try_recv()) co_return std::move(*r);
        co_await wait();
      }
    }

    // Like recv(), but takes every value that is there (at most `max`) in
    // one go: a fast sender then costs one wake-up per batch, not per value.
    using Batch = std::variant<std::vector<T>, Lagged, Closed>;
    Task<Batch> recv_many(std::size_t max) {
      for (;;) {
        {
          std::lock_guard lock(st_->mu);
          woke_locked();
          auto& next = cur_->next;
          if (next < st_->head) {
            auto missed = st_->head - next;
            next = st_->head;
            co_return Batch(Lagged{missed});
          }
          if (next < st_->tail) {
            std::vector<T> out;
            auto n = std::min<std::uint64_t>(st_->tail - next, max ? max : 1);
            out.reserve(n);
            auto needed = st_->needed_by_others(&*cur_);
            for (std::uint64_t k = 0; k < n; ++k) out.push_back(st_->take(next++, needed));
            taken_locked();
            co_return Batch(std::move(out));
          }
          if (st_->senders == 0) co_return Batch(Closed{});
        }
        co_await wait();
      }
    }

    // The next value, lag report or end if one is there now; nullopt when
    // the receiver would have to wait.
    std::optional<Result> try_recv() {
      std::lock_guard lock(st_->mu);
      woke_locked();
      auto& next = cur_->next;
      if (next < st_->head) {
        auto missed = st_->head - next;
        next = st_->head;
        return Result(Lagged{missed});
      }
      if (next < st_->tail) {
        std::optional<Result> r(std::in_place, std::in_place_index<0>,
                                st_->take(next, st_->needed_by_others(&*cur_)));
        ++next;
        taken_locked();
        return r;
      }
      if (st_->senders == 0) return Result(Closed{});
      cur_->caught_up = Clock::now();
      return std::nullopt;
    }

   private:
    friend class Broadcast;
    explicit Receiver(std::shared_ptr<State> st) : st_(std::move(st)) {
      std::lock_guard lock(st_->mu);
      cur_ = st_->cursors.insert(st_->cursors.end(), Cursor{st_->tail, Clock::now()});
    }
    // Parks until there is something to take. A receiver that parks has
    // taken everything: it keeps up.
    Task<void> wait() {
      try {
        co_await detail::WaitList::park(st_, st_->mu, st_->waiters, [this] {
          if (cur_->next != st_->tail || st_->senders == 0) return true;
          cur_->caught_up = Clock::now();
          cur_->waiting = true;
          return false;
        });
      } catch (...) {
        // Cancelled: nobody is waiting here any more.
        std::lock_guard lock(st_->mu);
        cur_->waiting = false;
        throw;
      }
    }
    // Back from a wait: it kept up until now.
    void woke_locked() {
      if (!cur_->waiting) return;
      cur_->waiting = false;
      cur_->caught_up = Clock::now();
    }
    // A sender waiting in send_many wants room for half the channel: wake
    // it once this receiver leaves that much.
    void taken_locked() {
      if (!st_->room_waiters.empty() && st_->tail - cur_->next <= st_->capacity / 2)
        st_->room_waiters.wake_all_after_this();
    }
    std::shared_ptr<State> st_;
    typename std::list<Cursor>::iterator cur_;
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
