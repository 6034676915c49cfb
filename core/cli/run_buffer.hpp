// The kept output of one run: its last `max_lines` lines, oldest first, and
// how many lines were dropped from the front to stay within that bound.
// Thread-safe; the lock is held for one append or one copy. Lines are held
// as the same shared chunks that go to subscribers, so keeping a line costs
// no copy.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace core::cli {

enum class OutputStream { Stdout, Stderr };

struct OutputChunk {
  std::string line;  // without its line terminator
  OutputStream stream;
};

// Chunks are immutable once made and shared by the buffer and every
// subscriber.
using SharedChunk = std::shared_ptr<const OutputChunk>;

class RunBuffer {
 public:
  explicit RunBuffer(std::size_t max_lines) : max_lines_(max_lines) {}

  void append(SharedChunk chunk) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(chunk));
    trim();
  }

  // Appends several lines under one lock.
  void append_all(const std::vector<SharedChunk>& chunks) {
    std::lock_guard lock(mu_);
    // Lines that would be dropped at once are never stored.
    std::size_t skip = chunks.size() > max_lines_ ? chunks.size() - max_lines_ : 0;
    dropped_from_head_ += skip;
    lines_.insert(lines_.end(), chunks.begin() + static_cast<std::ptrdiff_t>(skip), chunks.end());
    trim();
  }

  struct Snapshot {
    std::vector<std::string> lines;
    std::uint64_t dropped_from_head = 0;
  };

  Snapshot snapshot() const {
    std::lock_guard lock(mu_);
    Snapshot s;
    s.lines.reserve(lines_.size());
    for (auto& c : lines_) s.lines.push_back(c->line);
    s.dropped_from_head = dropped_from_head_;
    return s;
  }

 private:
  void trim() {
    if (lines_.size() <= max_lines_) return;
    auto surplus = lines_.size() - max_lines_;
    lines_.erase(lines_.begin(), lines_.begin() + static_cast<std::ptrdiff_t>(surplus));
    dropped_from_head_ += surplus;
  }

  mutable std::mutex mu_;
  std::deque<SharedChunk> lines_;
  std::uint64_t dropped_from_head_ = 0;
  std::size_t max_lines_;
};

}  // namespace core::cli
