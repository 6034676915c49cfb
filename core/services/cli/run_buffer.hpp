// The kept output of one run: its last `max_lines` lines, oldest first, and
// how many lines were dropped from the front to stay within that bound.
// Thread-safe; the lock is held for one append (of one line or of a block of
// lines) or one copy. Lines are held as the same chunks that go to
// subscribers, so keeping a line costs no copy; a block of lines made
// together is kept as one entry, so keeping it costs no work per line.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace core::cli {

enum class OutputStream { Stdout, Stderr };

struct OutputChunk {
  // The line without its terminator, valid UTF-8. It views text that the
  // chunk's shared pointer keeps alive (the lines read together share one
  // block): copy it to keep it longer than the SharedChunk.
  std::string_view line;
  OutputStream stream;
};

// Chunks are immutable once made and shared by the buffer and every
// subscriber.
using SharedChunk = std::shared_ptr<const OutputChunk>;

class RunBuffer {
 public:
  explicit RunBuffer(std::size_t max_lines) : max_lines_(max_lines) {}

  void append(SharedChunk chunk) {
    const OutputChunk* line = chunk.get();
    append_block(std::move(chunk), std::span(line, 1));
  }

  // Appends `lines`, which `owner` keeps alive, under one lock.
  void append_block(std::shared_ptr<const void> owner, std::span<const OutputChunk> lines) {
    if (lines.empty()) return;
    std::lock_guard lock(mu_);
    blocks_.push_back(Block{std::move(owner), lines.data(), lines.data() + lines.size()});
    kept_ += lines.size();
    trim();
  }

  struct Snapshot {
    std::vector<std::string> lines;
    std::uint64_t dropped_from_head = 0;
  };

  Snapshot snapshot() const {
    std::lock_guard lock(mu_);
    Snapshot s;
    s.lines.reserve(kept_);
    for (auto& b : blocks_)
      for (auto* c = b.first; c != b.end; ++c) s.lines.emplace_back(c->line);
    s.dropped_from_head = dropped_from_head_;
    return s;
  }

 private:
  // Lines [first, end) of what `owner` keeps alive.
  struct Block {
    std::shared_ptr<const void> owner;
    const OutputChunk* first;
    const OutputChunk* end;
  };

  void trim() {
    while (kept_ > max_lines_) {
      auto& front = blocks_.front();
      std::size_t n = std::min<std::size_t>(kept_ - max_lines_, front.end - front.first);
      front.first += n;
      kept_ -= n;
      dropped_from_head_ += n;
      if (front.first == front.end) blocks_.pop_front();
    }
  }

  mutable std::mutex mu_;
  std::deque<Block> blocks_;
  std::size_t kept_ = 0;  // lines in blocks_
  std::uint64_t dropped_from_head_ = 0;
  std::size_t max_lines_;
};

}  // namespace core::cli
