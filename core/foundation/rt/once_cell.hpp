// A value set at most once for the life of the process; readers see nothing
// or the whole value, and concurrent first users share one computation.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

namespace core::rt {

template <typename T>
class OnceCell {
 public:
  std::optional<T> get() const {
    if (!ready_.load(std::memory_order_acquire)) return std::nullopt;
    return value_;
  }
  // Sets the value unless it is set already; true when this call set it.
  bool set(T value) {
    bool stored = false;
    std::call_once(once_, [&] {
      value_.emplace(std::move(value));
      ready_.store(true, std::memory_order_release);
      stored = true;
    });
    return stored;
  }
  template <typename F>
  T get_or_init(F compute) {
    std::call_once(once_, [&] {
      value_.emplace(compute());
      ready_.store(true, std::memory_order_release);
    });
    return *value_;
  }

 private:
  std::once_flag once_;
  std::atomic<bool> ready_{false};
  std::optional<T> value_;
};

}  // namespace core::rt
