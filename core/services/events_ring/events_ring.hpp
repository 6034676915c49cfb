// The application's one log of user-visible events.
//
// Keeps the newest entries in memory (for the events pane and the tool
// server), broadcasts every new entry to live listeners, and appends every
// entry that is not ephemeral as one compact JSON line to events.log, which is
// rotated into events.log.1 and events.log.2 before a line would take it past
// 5,242,880 bytes.
//
//   auto ring = events_ring::EventsRing::create();   // capacity 2,000
//   ring->set_log_file(state_dir / "events.log");
//   ring->emit(LogCategory::Vm, LogLevel::Warn, "VM is slow to answer");
//   auto rx = ring->subscribe();                      // entries from now on
//   auto newest = ring->tail(50, LogCategory::Vm, LogLevel::Warn);
//
// Two plain mutexes, never held together:
// - the log lock guards the whole file step of a push (serialize, status,
//   rotation, open, write, close), so lines are written and rotated by one
//   caller at a time; it is released before the ring lock is taken;
// - the ring lock guards the append to the ring, the trimming and the
//   broadcast send, so subscribers see entries in ring order.
// Between two concurrent pushes the order of their lines in the file may
// differ from their order in the ring.
//
// The file is opened, its status read and closed again for every line: moving
// or deleting events.log takes effect at the next entry. Its status is read
// without following a symbolic link, so a link is never rotated; lines are
// appended through it. Nothing here ever reports an error: a line that cannot
// be written is lost, and the entry still reaches the ring and the listeners.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/foundation/models/logged_event.hpp"
#include "core/foundation/rt/broadcast.hpp"

namespace core::events_ring {

inline constexpr std::size_t kDefaultCapacity = 2000;
inline constexpr std::size_t kBroadcastCapacity = 256;
// A line is written to a fresh file when the file is not empty and its size
// plus the line and its line feed would exceed this.
inline constexpr std::uintmax_t kMaxLogBytes = 5'242'880;
// A message longer than this is cut at a character's end, and a mark says
// how many bytes went: "{the start}… [{n} bytes cut]".
inline constexpr std::size_t kMaxMessageBytes = 65'536;
// The ring also drops its oldest entries while their messages take more
// than this together (the newest entry always stays).
inline constexpr std::size_t kMaxRingBytes = 8 * 1024 * 1024;

class EventsRing {
 public:
  using Receiver = rt::Broadcast<models::LoggedEvent>::Receiver;

  // An empty ring of `capacity` entries (0 is taken as 1), a broadcast
  // channel of kBroadcastCapacity and no log file.
  explicit EventsRing(std::size_t capacity = kDefaultCapacity);
  EventsRing(const EventsRing&) = delete;
  EventsRing& operator=(const EventsRing&) = delete;

  // The application's ring: with_cap(kDefaultCapacity).
  static std::shared_ptr<EventsRing> create();
  static std::shared_ptr<EventsRing> with_cap(std::size_t capacity);

  // Creates the path's missing ancestors (failure ignored) and makes `path`
  // the file for later lines, replacing any earlier one. Nothing is moved.
  void set_log_file(std::filesystem::path path);

  // Cuts its message to kMaxMessageBytes, writes the entry to the log file
  // (unless ephemeral), appends it to the ring, dropping the oldest entries
  // when full (by count or by kMaxRingBytes), and broadcasts it.
  void push(models::LoggedEvent event);

  // Pushes a new entry: fresh version-4 id, the current UTC time, the given
  // category, level and message, not ephemeral.
  template <typename Text>
    requires std::constructible_from<std::string, Text&&>
  void emit(models::LogCategory category, models::LogLevel level, Text&& message) {
    emit_message(category, level, std::string(std::forward<Text>(message)));
  }

  // Copies of the newest entries, newest first, at most max(limit, 1) of
  // them, keeping only those of `category` (when given) whose level is at
  // least `min_level` (when given).
  std::vector<models::LoggedEvent> tail(std::size_t limit, std::optional<models::LogCategory> category = std::nullopt,
                                        std::optional<models::LogLevel> min_level = std::nullopt) const;

  // A receiver of every entry pushed after this call, in ring order. One that
  // falls more than kBroadcastCapacity entries behind loses the oldest it
  // missed and is told how many.
  Receiver subscribe() const;

  std::size_t capacity() const { return capacity_; }

 private:
  void emit_message(models::LogCategory category, models::LogLevel level, std::string message);
  void write_line(const models::LoggedEvent& event);
  void append_locked(models::LoggedEvent event);

  const std::size_t capacity_;

  // Guarded by log_mu_.
  std::mutex log_mu_;
  std::optional<std::filesystem::path> log_file_;

  // Guarded by ring_mu_: oldest first, at most capacity_ of them, with
  // `message_bytes_` of messages.
  mutable std::mutex ring_mu_;
  std::deque<models::LoggedEvent> entries_;
  std::size_t message_bytes_ = 0;
  rt::Broadcast<models::LoggedEvent>::Sender tx_;
};

}  // namespace core::events_ring
