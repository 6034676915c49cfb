#include "vorel/bridge/held_batches.hpp"

#include <algorithm>
#include <utility>

namespace vorel {

void HeldBatches::hold(EventHub::Batch batch, Clock::time_point now) {
  bytes_ += batch.script.size();
  held_.push_back(Held{std::move(batch), now});
}

void HeldBatches::shown_busy(Clock::time_point now) { shown_busy_ = now; }

std::vector<EventHub::Batch> HeldBatches::take(std::string_view label) {
  std::vector<EventHub::Batch> out;
  // Asked for every batch a shown window is handed: most often nothing is held.
  if (held_.empty()) return out;
  std::deque<Held> rest;
  for (auto& h : held_) {
    if (h.batch.label == label) {
      bytes_ -= h.batch.script.size();
      out.push_back(std::move(h.batch));
    } else {
      rest.push_back(std::move(h));
    }
  }
  held_ = std::move(rest);
  return out;
}

std::optional<HeldBatches::Clock::time_point> HeldBatches::due() const {
  if (held_.empty()) return std::nullopt;
  const auto oldest = held_.front().at;
  // Over the cap, or no shown window has taken events: nothing to wait for.
  if (bytes_ > kMaxBytes || !shown_busy_) return oldest;
  return std::min(oldest + kMaxWait, std::max(oldest, *shown_busy_ + kQuiet));
}

std::vector<EventHub::Batch> HeldBatches::take_due(Clock::time_point now) {
  std::vector<EventHub::Batch> out;
  auto at = due();
  if (!at || now < *at) return out;
  out.reserve(held_.size());
  for (auto& h : held_) out.push_back(std::move(h.batch));
  held_.clear();
  bytes_ = 0;
  return out;
}

void HeldBatches::forget(std::string_view label) { (void)take(label); }

}  // namespace vorel
