// Reads a pipe line by line without blocking a thread. A line ends at a line
// feed; the line feed and one carriage return right before it are removed. A
// last line without a line feed is returned when the stream ends. The bytes
// are returned as they are (no decoding).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>

#include "core/rt/fd.hpp"
#include "core/rt/runtime.hpp"

namespace core::rt {

class LineReader {
 public:
  explicit LineReader(UniqueFd fd, std::size_t chunk = 64 * 1024);
  LineReader(asio::any_io_executor ex, UniqueFd fd, std::size_t chunk = 64 * 1024);

  // The next line, or nullopt at the end of the stream or on a read error.
  // A cancelled wait throws operation_aborted and leaves the reader usable.
  Task<std::optional<std::string>> next_line();

  // Appends to `out` every complete line that one read brings (at least one
  // line unless the stream has ended). False at the end of the stream with
  // nothing appended. For fast producers this costs one wake-up per read
  // instead of one per line.
  Task<bool> next_lines(std::vector<std::string>& out);

  // Without waiting: reads whatever the pipe holds now and drops every
  // complete line buffered; returns how many were dropped. A partial last
  // line stays for the next read.
  std::size_t discard_ready_lines();

  // Reads everything that is left (for small outputs such as --version).
  Task<std::string> read_to_end();

 private:
  Task<bool> fill();  // false at the end or on an error
  asio::posix::stream_descriptor stream_;
  std::string buf_;
  std::size_t pos_ = 0;  // start of unread bytes in buf_
  std::size_t chunk_;
  bool eof_ = false;
};

}  // namespace core::rt
