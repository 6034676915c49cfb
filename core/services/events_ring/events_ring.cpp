#include "core/services/events_ring/events_ring.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "core/foundation/json/write.hpp"
#include "core/foundation/time/utc_time.hpp"
#include "core/foundation/uuid/uuid.hpp"

namespace core::events_ring {
namespace {

using models::LoggedEvent;

// What lstat says about a path: links are reported as such, never followed.
struct Status {
  enum Kind { Missing, Regular, NotRegular, Unreadable } kind;
  std::uintmax_t size = 0;
};

Status status_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {errno == ENOENT ? Status::Missing : Status::Unreadable};
  if (!S_ISREG(st.st_mode)) return {Status::NotRegular};
  return {Status::Regular, static_cast<std::uintmax_t>(st.st_size)};
}

// Moves `base` to base.1 and base.1 to base.2, dropping the old base.2. Gives
// up, leaving everything where it is, when a generation is in the way (not a
// regular file, or its status cannot be read); the caller then appends to the
// base file all the same.
void rotate(const std::string& base) {
  const std::string first = base + ".1";
  const std::string second = base + ".2";

  switch (status_of(first).kind) {
    case Status::Missing:
      ::rename(base.c_str(), first.c_str());
      return;
    case Status::NotRegular:
    case Status::Unreadable:
      return;
    case Status::Regular:
      break;
  }

  switch (status_of(second).kind) {
    case Status::NotRegular:
    case Status::Unreadable:
      return;
    case Status::Regular:
      ::unlink(second.c_str());
      break;
    case Status::Missing:
      break;
  }

  if (::rename(first.c_str(), second.c_str()) != 0 && errno != ENOENT) return;
  ::rename(base.c_str(), first.c_str());
}

// One open-write-close in append mode, creating the file (0666 less the
// umask). The line goes out in one write where the system allows; a failure
// loses it. Non-blocking, so that a FIFO in the log's place never holds up
// an entry.
void append_line(const std::string& path, const std::string& line) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd < 0) return;
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// Cuts a message longer than kMaxMessageBytes at the end of a character,
// with a mark of how much went. The whole text stays below the limit.
void cut_long_message(std::string& message) {
  if (message.size() <= kMaxMessageBytes) return;
  constexpr std::size_t kRoomForMark = 64;
  std::size_t keep = kMaxMessageBytes - kRoomForMark;
  while (keep > 0 && (static_cast<unsigned char>(message[keep]) & 0xC0) == 0x80) --keep;
  const std::size_t cut = message.size() - keep;
  message.resize(keep);
  message += fmt::format("\u2026 [{} bytes cut]", cut);
}

}  // namespace

EventsRing::EventsRing(std::size_t capacity)
    : capacity_(capacity == 0 ? 1 : capacity), tx_(rt::Broadcast<LoggedEvent>::channel(kBroadcastCapacity)) {
}

std::shared_ptr<EventsRing> EventsRing::create() { return with_cap(kDefaultCapacity); }

std::shared_ptr<EventsRing> EventsRing::with_cap(std::size_t capacity) {
  return std::make_shared<EventsRing>(capacity);
}

void EventsRing::set_log_file(std::filesystem::path path) {
  if (path.has_parent_path()) {
    std::error_code ignored;
    std::filesystem::create_directories(path.parent_path(), ignored);
  }
  std::lock_guard lock(log_mu_);
  log_file_ = std::move(path);
}

void EventsRing::push(LoggedEvent event) {
  cut_long_message(event.message);
  if (!event.ephemeral) write_line(event);
  std::lock_guard lock(ring_mu_);
  append_locked(std::move(event));
}

void EventsRing::emit_message(models::LogCategory category, models::LogLevel level, std::string message) {
  push(LoggedEvent{
      .id = uuid::new_v4(),
      .timestamp = time::now(),
      .category = category,
      .level = level,
      .message = std::move(message),
      .ephemeral = false,
  });
}

void EventsRing::write_line(const LoggedEvent& event) {
  std::lock_guard lock(log_mu_);
  if (!log_file_) return;

  std::string line;
  try {
    line = json::compact(nlohmann::ordered_json(event));
    line.push_back('\n');
  } catch (...) {
    return;
  }

  const std::string& path = log_file_->native();
  const Status st = status_of(path);
  if (st.kind == Status::Unreadable) return;
  // line.size() already counts the line feed.
  if (st.kind == Status::Regular && st.size > 0 && st.size + line.size() > kMaxLogBytes) rotate(path);
  append_line(path, line);
}

void EventsRing::append_locked(LoggedEvent event) {
  message_bytes_ += event.message.size();
  entries_.push_back(event);
  while (entries_.size() > capacity_ || (message_bytes_ > kMaxRingBytes && entries_.size() > 1)) {
    message_bytes_ -= entries_.front().message.size();
    entries_.pop_front();
  }
  // Nobody listening: the entry is dropped, which is fine.
  tx_.send(std::move(event));
}

std::vector<LoggedEvent> EventsRing::tail(std::size_t limit, std::optional<models::LogCategory> category,
                                          std::optional<models::LogLevel> min_level) const {
  const std::size_t want = std::max<std::size_t>(limit, 1);
  std::lock_guard lock(ring_mu_);
  std::vector<LoggedEvent> out;
  out.reserve(std::min(want, entries_.size()));
  for (auto it = entries_.rbegin(); it != entries_.rend() && out.size() < want; ++it) {
    const LoggedEvent& e = *it;
    if (category && e.category != *category) continue;
    if (min_level && e.level < *min_level) continue;
    out.push_back(e);
  }
  return out;
}

EventsRing::Receiver EventsRing::subscribe() const { return tx_.subscribe(); }

}  // namespace core::events_ring
