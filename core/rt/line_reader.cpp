#include "core/rt/line_reader.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace core::rt {

LineReader::LineReader(UniqueFd fd, std::size_t chunk) : LineReader(executor(), std::move(fd), chunk) {}

LineReader::LineReader(asio::any_io_executor ex, UniqueFd fd, std::size_t chunk)
    : stream_(ex, fd.release()), chunk_(chunk) {
  stream_.non_blocking(true);
}

Task<bool> LineReader::fill() {
  if (eof_) co_return false;
  if (pos_ > 0 && pos_ * 2 >= buf_.size()) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  std::size_t old = buf_.size();
  buf_.resize(old + chunk_);
  // Read at once when data is there; only an empty pipe waits for the
  // reactor. (An asynchronous read that completes at once would still hop
  // through the scheduler, once per read.)
  for (;;) {
    ssize_t n = ::read(stream_.native_handle(), buf_.data() + old, chunk_);
    if (n > 0) {
      buf_.resize(old + static_cast<std::size_t>(n));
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
        buf_.resize(old);
        throw boost::system::system_error(ec);
      }
    }
    // End of the stream, a read error or a cancelled wait.
    buf_.resize(old);
    eof_ = true;
    co_return false;
  }
}

Task<std::optional<std::string>> LineReader::next_line() {
  std::size_t scanned = pos_;
  for (;;) {
    const char* begin = buf_.data() + scanned;
    const void* nl = std::memchr(begin, '\n', buf_.size() - scanned);
    if (nl) {
      std::size_t end = static_cast<const char*>(nl) - buf_.data();
      std::size_t line_end = end;
      if (line_end > pos_ && buf_[line_end - 1] == '\r') --line_end;
      std::string line(buf_.data() + pos_, line_end - pos_);
      pos_ = end + 1;
      co_return line;
    }
    scanned = buf_.size();
    std::size_t before = pos_;
    bool more = co_await fill();
    scanned -= before - pos_;  // fill() may have moved the unread bytes to the front
    if (!more) {
      if (pos_ < buf_.size()) {
        std::string line(buf_.data() + pos_, buf_.size() - pos_);
        pos_ = buf_.size();
        co_return line;
      }
      co_return std::nullopt;
    }
  }
}

Task<bool> LineReader::next_lines(std::vector<std::string>& out) {
  std::size_t before = out.size();
  for (;;) {
    // Take every complete line already buffered.
    for (;;) {
      const void* nl = std::memchr(buf_.data() + pos_, '\n', buf_.size() - pos_);
      if (!nl) break;
      std::size_t end = static_cast<const char*>(nl) - buf_.data();
      std::size_t line_end = end;
      if (line_end > pos_ && buf_[line_end - 1] == '\r') --line_end;
      out.emplace_back(buf_.data() + pos_, line_end - pos_);
      pos_ = end + 1;
    }
    if (out.size() > before) co_return true;
    if (!co_await fill()) {
      if (pos_ < buf_.size()) {
        out.emplace_back(buf_.data() + pos_, buf_.size() - pos_);
        pos_ = buf_.size();
        co_return true;
      }
      co_return false;
    }
  }
}

std::size_t LineReader::discard_ready_lines() {
  char chunk[16384];
  while (!eof_) {
    ssize_t n = ::read(stream_.native_handle(), chunk, sizeof chunk);
    if (n > 0) {
      buf_.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) eof_ = true;  // a later next_line() returns the partial line, then the end
    break;                    // EAGAIN: nothing more right now
  }
  std::size_t dropped = 0;
  std::size_t last_nl = buf_.rfind('\n');
  if (last_nl == std::string::npos || last_nl < pos_) return 0;
  for (std::size_t i = pos_; i <= last_nl; ++i)
    if (buf_[i] == '\n') ++dropped;
  pos_ = last_nl + 1;
  return dropped;
}

Task<std::string> LineReader::read_to_end() {
  while (co_await fill()) {
  }
  std::string rest = buf_.substr(pos_);
  pos_ = buf_.size();
  co_return rest;
}

}  // namespace core::rt
