// One-shot channel: one value from one sender to one receiver. The receiver
// gets nullopt when the sender goes without sending.
//
//   auto [tx, rx] = rt::oneshot<int>();
//   tx.send(5);
//   std::optional<int> v = co_await rx.recv();
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/foundation/rt/wait_list.hpp"

namespace core::rt {

namespace detail {
template <typename T>
struct OneshotState {
  std::mutex mu;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  WaitList waiters;
};
}  // namespace detail

template <typename T>
class OneshotSender {
 public:
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    finish();
    st_ = std::move(o.st_);
    return *this;
  }
  ~OneshotSender() { finish(); }

  // Delivers the value; a second send does nothing. Returns false when it was
  // not delivered.
  bool send(T value) {
    if (!st_) return false;
    std::lock_guard lock(st_->mu);
    if (st_->value || st_->sender_gone || st_->receiver_gone) return false;
    st_->value = std::move(value);
    st_->sender_gone = true;
    st_->waiters.wake_all();
    return true;
  }

 private:
  void finish() {
    if (!st_) return;
    std::lock_guard lock(st_->mu);
    st_->sender_gone = true;
    st_->waiters.wake_all();
  }
  std::shared_ptr<detail::OneshotState<T>> st_;
};

template <typename T>
class OneshotReceiver {
 public:
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    release();
    st_ = std::move(o.st_);
    return *this;
  }
  OneshotReceiver(const OneshotReceiver&) = delete;
  ~OneshotReceiver() { release(); }

  // The value, or nullopt when the sender went without sending.
  Task<std::optional<T>> recv() {
    for (;;) {
      {
        std::lock_guard lock(st_->mu);
        if (st_->value) co_return std::exchange(st_->value, std::nullopt);
        if (st_->sender_gone) co_return std::nullopt;
      }
      co_await detail::WaitList::park(st_, st_->mu, st_->waiters,
                                      [this] { return st_->value.has_value() || st_->sender_gone; });
    }
  }

 private:
  void release() {
    if (!st_) return;
    std::lock_guard lock(st_->mu);
    st_->receiver_gone = true;
  }
  std::shared_ptr<detail::OneshotState<T>> st_;
};

template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto st = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(st), OneshotReceiver<T>(st)};
}

}  // namespace core::rt
