// Reads a pipe line by line without blocking a thread. A line ends at a line
// feed; the line feed and one carriage return right before it are removed. A
// last line without a line feed is returned when the stream ends. The bytes
// are returned as they are (no decoding).
//
// A line longer than the reader's limit (kMaxLineBytes unless given; counted
// after its terminator is removed) comes as several lines: pieces of the
// limit in order, then the rest. Joined, the pieces are the line; nothing is
// lost, and the reader never holds much more than one piece, whatever the
// child prints (read_to_end aside, which keeps everything).
//
// Every byte is looked at once: a long line costs time in proportion to its
// length, however many reads it takes to arrive.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>

#include "core/foundation/rt/fd.hpp"
#include "core/foundation/rt/runtime.hpp"

namespace core::rt {

class LineReader {
 public:
  static constexpr std::size_t kMaxLineBytes = std::size_t(16) << 20;

  explicit LineReader(UniqueFd fd, std::size_t chunk = 64 * 1024, std::size_t max_line = kMaxLineBytes);
  LineReader(asio::any_io_executor ex, UniqueFd fd, std::size_t chunk = 64 * 1024,
             std::size_t max_line = kMaxLineBytes);

  // The next line, or nullopt at the end of the stream or on a read error.
  // A cancelled wait throws operation_aborted and leaves the reader usable.
  Task<std::optional<std::string>> next_line();

  // Appends to `out` every complete line that one read brings (at least one
  // line unless the stream has ended). False at the end of the stream with
  // nothing appended. For fast producers this costs one wake-up per read
  // instead of one per line.
  Task<bool> next_lines(std::vector<std::string>& out);

  // The same without copies: the views point into the reader's buffer and
  // stay valid until the next call on this reader.
  Task<bool> next_line_views(std::vector<std::string_view>& out);

  // Without waiting: reads whatever the pipe holds now and drops every
  // complete line buffered; returns how many were dropped. A partial last
  // line stays for the next read.
  std::size_t discard_ready_lines();

  // Reads everything that is left (for small outputs such as --version).
  Task<std::string> read_to_end();

 private:
  Task<bool> fill();  // false at the end or on an error
  // The next line (or piece of a long line) buffered; with `at_end`, also
  // the last bytes without a line feed.
  std::optional<std::string_view> take_buffered(bool at_end);
  void compact();
  // Room for `more` bytes after the buffered ones (not cleared).
  char* room_for(std::size_t more);

  asio::posix::stream_descriptor stream_;
  std::unique_ptr<char[]> buf_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;  // bytes in buf_
  std::size_t pos_ = 0;   // start of unread bytes in buf_
  std::size_t scan_ = 0;  // buf_[pos_, scan_) is known to hold no line feed
  std::size_t chunk_;
  std::size_t max_line_;
  bool eof_ = false;
};

}  // namespace core::rt
