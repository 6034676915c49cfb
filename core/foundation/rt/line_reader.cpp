#include "core/foundation/rt/line_reader.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace core::rt {

LineReader::LineReader(UniqueFd fd, std::size_t chunk, std::size_t max_line)
    : LineReader(executor(), std::move(fd), chunk, max_line) {}

LineReader::LineReader(asio::any_io_executor ex, UniqueFd fd, std::size_t chunk, std::size_t max_line)
    : stream_(ex, fd.release()), chunk_(chunk ? chunk : 1), max_line_(max_line ? max_line : 1) {
  stream_.non_blocking(true);
}

void LineReader::compact() {
  // Moving the unread bytes to the front once at least half the buffer is
  // consumed keeps the moves linear in what is read.
  if (pos_ == 0 || pos_ * 2 < size_) return;
  std::memmove(buf_.get(), buf_.get() + pos_, size_ - pos_);
  size_ -= pos_;
  scan_ = scan_ > pos_ ? scan_ - pos_ : 0;
  pos_ = 0;
}

char* LineReader::room_for(std::size_t more) {
  if (capacity_ - size_ < more) {
    // Drop the bytes already taken; grow (doubling) only when that is not
    // enough, so that a line arriving over many reads is copied a bounded
    // number of times per byte.
    std::size_t unread = size_ - pos_;
    if (capacity_ - unread >= more) {
      std::memmove(buf_.get(), buf_.get() + pos_, unread);
    } else {
      std::size_t capacity = std::max(capacity_ * 2, unread + more);
      auto bigger = std::make_unique_for_overwrite<char[]>(capacity);
      if (unread) std::memcpy(bigger.get(), buf_.get() + pos_, unread);
      buf_ = std::move(bigger);
      capacity_ = capacity;
    }
    size_ = unread;
    scan_ = scan_ > pos_ ? scan_ - pos_ : 0;
    pos_ = 0;
  }
  return buf_.get() + size_;
}

Task<bool> LineReader::fill() {
  if (eof_) co_return false;
  compact();
  // Read at once when data is there; only an empty pipe waits for the
  // reactor. (An asynchronous read that completes at once would still hop
  // through the scheduler, once per read.)
  for (;;) {
    ssize_t n = ::read(stream_.native_handle(), room_for(chunk_), chunk_);
    if (n > 0) {
      size_ += static_cast<std::size_t>(n);
      co_return true;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      boost::system::error_code ec;
      co_await stream_.async_wait(asio::posix::stream_descriptor::wait_read,
                                  asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) continue;
      if (ec == asio::error::operation_aborted) {
        // Cancelled (a time limit): the reader stays usable and keeps what
        // it has buffered.
        throw boost::system::system_error(ec);
      }
    }
    // End of the stream, a read error or a cancelled wait.
    eof_ = true;
    co_return false;
  }
}

std::optional<std::string_view> LineReader::take_buffered(bool at_end) {
  const std::size_t size = size_;
  if (pos_ >= size) return std::nullopt;
  const char* data = buf_.get();
  auto take = [&](std::size_t len, std::size_t next) {
    std::string_view line(data + pos_, len);
    pos_ = next;
    return line;
  };
  scan_ = std::max(scan_, pos_);
  // A line feed further away than this ends a line that is cut anyway: no
  // need to look further yet.
  const std::size_t limit = std::min(size, pos_ + max_line_ + 2);
  if (scan_ < limit) {
    if (const void* nl = std::memchr(data + scan_, '\n', limit - scan_)) {
      std::size_t at = static_cast<const char*>(nl) - data;
      std::size_t end = at > pos_ && data[at - 1] == '\r' ? at - 1 : at;
      if (end - pos_ <= max_line_) return take(end - pos_, at + 1);
      scan_ = at;
      return take(max_line_, pos_ + max_line_);
    }
    scan_ = limit;
  }
  // No line feed yet. Cut a piece once the line is known to be longer than
  // the limit; a carriage return right at the limit may still belong to
  // the terminator.
  const std::size_t unread = size - pos_;
  bool too_long = unread > max_line_ + 1 || (unread == max_line_ + 1 && data[pos_ + max_line_] != '\r') ||
                  (at_end && unread > max_line_);
  if (too_long) return take(max_line_, pos_ + max_line_);
  if (at_end) return take(unread, size);
  return std::nullopt;
}

Task<std::optional<std::string>> LineReader::next_line() {
  for (;;) {
    if (auto line = take_buffered(false)) co_return std::string(*line);
    if (!co_await fill()) {
      if (auto line = take_buffered(true)) co_return std::string(*line);
      co_return std::nullopt;
    }
  }
}

Task<bool> LineReader::next_line_views(std::vector<std::string_view>& out) {
  std::size_t before = out.size();
  for (;;) {
    while (auto line = take_buffered(false)) out.push_back(*line);
    if (out.size() > before) co_return true;
    if (!co_await fill()) {
      while (auto line = take_buffered(true)) out.push_back(*line);
      co_return out.size() > before;
    }
  }
}

Task<bool> LineReader::next_lines(std::vector<std::string>& out) {
  std::vector<std::string_view> views;
  bool more = co_await next_line_views(views);
  for (auto v : views) out.emplace_back(v);
  co_return more;
}

std::size_t LineReader::discard_ready_lines() {
  std::size_t dropped = 0;
  auto drop = [&] {
    while (take_buffered(false)) ++dropped;
    compact();
  };
  drop();
  // Lines are dropped after each read, so the buffer never holds more than
  // one read and a partial line.
  while (!eof_) {
    ssize_t n = ::read(stream_.native_handle(), room_for(chunk_), chunk_);
    if (n > 0) {
      size_ += static_cast<std::size_t>(n);
      drop();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) eof_ = true;  // a later next_line() returns the partial line, then the end
    break;                    // EAGAIN: nothing more right now
  }
  return dropped;
}

Task<std::string> LineReader::read_to_end() {
  while (co_await fill()) {
  }
  std::string rest(buf_.get() + pos_, size_ - pos_);
  pos_ = size_;
  co_return rest;
}

}  // namespace core::rt
