// The kept output of one run: its last `max_lines` lines, oldest first, and
// how many lines were dropped from the front to stay within that bound.
// Thread-safe; the lock is held for one append or one copy.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace core::cli {

class RunBuffer {
 public:
  explicit RunBuffer(std::size_t max_lines) : max_lines_(max_lines) {}

  void append(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
    trim();
  }

  // Appends copies of several lines under one lock.
  void append_all(const std::vector<std::string>& lines) {
    std::lock_guard lock(mu_);
    // Lines that would be dropped at once are never copied.
    std::size_t skip = lines.size() > max_lines_ ? lines.size() - max_lines_ : 0;
    dropped_from_head_ += skip;
    lines_.insert(lines_.end(), lines.begin() + static_cast<std::ptrdiff_t>(skip), lines.end());
    trim();
  }

  struct Snapshot {
    std::vector<std::string> lines;
    std::uint64_t dropped_from_head = 0;
  };

  Snapshot snapshot() const {
    std::lock_guard lock(mu_);
    return {{lines_.begin(), lines_.end()}, dropped_from_head_};
  }

 private:
  void trim() {
    if (lines_.size() <= max_lines_) return;
    auto surplus = lines_.size() - max_lines_;
    lines_.erase(lines_.begin(), lines_.begin() + static_cast<std::ptrdiff_t>(surplus));
    dropped_from_head_ += surplus;
  }

  mutable std::mutex mu_;
  std::deque<std::string> lines_;
  std::uint64_t dropped_from_head_ = 0;
  std::size_t max_lines_;
};

}  // namespace core::cli
