// Event batches for windows that are not shown, held back while the shown
// windows take events. A hidden window's page may run in the web process of
// a shown one (`share_web_process_with`), and each script it runs there
// holds up the shown page's next one: a stream of events would reach the
// page on screen at about half its pace, and the first of them later. What
// is held goes out once the shown windows have had no batch for `kQuiet`,
// at the latest `kMaxWait` after the oldest batch held, and at once when it
// adds up to more than `kMaxBytes`; a window's own batches go out as soon
// as it is shown. Each window's batches keep their order. Main thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string_view>
#include <vector>

#include "vorel/bridge/event_hub.hpp"

namespace vorel {

class HeldBatches {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kQuiet{100};
  static constexpr std::chrono::milliseconds kMaxWait{1000};
  static constexpr std::size_t kMaxBytes = std::size_t{32} << 20;

  // A batch for a window that is not shown.
  void hold(EventHub::Batch batch, Clock::time_point now);
  // A shown window was handed a batch at `now`.
  void shown_busy(Clock::time_point now);
  // The batches held for `label`, in order: it is shown now, and they go
  // ahead of anything newer.
  std::vector<EventHub::Batch> take(std::string_view label);
  // Everything held, in order, when it is due at `now`; nothing otherwise.
  std::vector<EventHub::Batch> take_due(Clock::time_point now);
  // When `take_due` will give what is held; nothing while nothing is.
  std::optional<Clock::time_point> due() const;
  // Drops the batches of a window that went away.
  void forget(std::string_view label);

  std::size_t bytes() const { return bytes_; }

 private:
  struct Held {
    EventHub::Batch batch;
    Clock::time_point at;
  };
  std::deque<Held> held_;
  std::size_t bytes_ = 0;
  std::optional<Clock::time_point> shown_busy_;
};

}  // namespace vorel
