/*
 * Performs a single QMP exchange per call in three layers of coroutines. Connection turns the
 * socket into lines and whole writes and reports trouble as Failure. The two exchange functions
 * run the fixed sequence of steps on it and differ in what they make of a Failure: the query turns
 * it into "no answer", the command into a QmpError that names the step. The public functions put a
 * time limit around the whole exchange, so no single step needs its own.
 */
#include "core/vm/qemu/qmp.hpp"

#include <sys/stat.h>

#include <string_view>
#include <utility>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/foundation/json/parse.hpp"

namespace core::qemu {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using rt::Task;

namespace {

constexpr std::string_view kCapabilities = "{\"execute\":\"qmp_capabilities\"}\n";
constexpr std::string_view kQueryStatus = "{\"execute\":\"query-status\"}\n";
constexpr std::size_t kReadChunk = 64 * 1024;

// A failed step of the exchange; `text` is the E of the error texts.
struct Failure {
  std::string text;
};

// Codes of these two categories are errno values and get the system's text; others, such as Asio's
// own, have only their category's message.
std::string error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
    return os_error_text(ec.value());
  return ec.message();
}

// One connection to the monitor: a buffered line reader and whole writes on
// the same socket. Every failure throws Failure; a cancelled operation (the
// time limit) throws Failure too, and the caller's limit decides.
class Connection {
 public:
  explicit Connection(asio::any_io_executor ex) : socket_(std::move(ex)) {}

  Task<void> connect(fs::path path) {
    boost::system::error_code ec;
    asio::local::stream_protocol::endpoint endpoint;
    // The endpoint's constructor throws if the path does not fit into a Unix socket address.
    // Converting that here keeps Failure the one error type the exchanges have to catch.
    try {
      endpoint = asio::local::stream_protocol::endpoint(path.native());
    } catch (const boost::system::system_error& e) {
      throw Failure{error_text(e.code())};
    }
    co_await socket_.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) throw Failure{error_text(ec)};
  }

  // The next line with its line feed; a last line without one at the end of
  // the stream; "" once the stream has ended.
  Task<std::string> read_line() {
    for (;;) {
      // The search resumes where the last one stopped; otherwise a long line arriving in small
      // pieces would be searched from the start after each read.
      auto nl = buf_.find('\n', scanned_);
      if (nl != std::string::npos) {
        // The index of the line feed equals the line's length without it, so 1048576 bytes pass
        // and 1048577 fail.
        if (nl > kQmpMaxLine) throw Failure{line_too_long_text()};
        std::string line = buf_.substr(0, nl + 1);
        buf_.erase(0, nl + 1);
        // What is left may already hold further complete lines, so it has to be searched from the
        // start.
        scanned_ = 0;
        co_return line;
      }
      scanned_ = buf_.size();
      // Stops a line that never ends. A read starts with at most 1048576 bytes buffered and adds
      // up to 65536, so the buffer cannot exceed 1114112.
      if (buf_.size() > kQmpMaxLine) throw Failure{line_too_long_text()};
      if (eof_) {
        std::string rest = std::move(buf_);
        // A moved-from string has no specified content; clearing it makes the next call return "".
        buf_.clear();
        scanned_ = 0;
        co_return rest;
      }
      std::size_t old = buf_.size();
      // The buffer grows by a chunk to receive the data and is cut back to the bytes that came, so
      // no filler is ever searched for a line feed.
      buf_.resize(old + kReadChunk);
      boost::system::error_code ec;
      std::size_t n = co_await socket_.async_read_some(asio::buffer(buf_.data() + old, kReadChunk),
                                                       asio::redirect_error(asio::use_awaitable, ec));
      buf_.resize(old + n);
      if (ec == asio::error::eof) {
        // Not returned at once: the next round delivers a line or remainder still in the buffer.
        eof_ = true;
      } else if (ec) {
        throw Failure{error_text(ec)};
      }
    }
  }

  // Takes a view, so the caller's text must live until the write completes. The temporary string
  // passed by command_exchange does, since it lasts to the end of the co_await expression.
  Task<void> write_all(std::string_view data) {
    while (!data.empty()) {
      boost::system::error_code ec;
      std::size_t n = co_await socket_.async_write_some(asio::buffer(data.data(), data.size()),
                                                        asio::redirect_error(asio::use_awaitable, ec));
      if (ec) throw Failure{error_text(ec)};
      // Without this, a write that takes nothing would repeat for ever.
      if (n == 0) throw Failure{"failed to write whole buffer"};
      data.remove_prefix(n);
    }
  }

 private:
  asio::local::stream_protocol::socket socket_;
  std::string buf_;
  std::size_t scanned_ = 0;  // bytes of buf_ known to hold no line feed
  bool eof_ = false;
};

nlohmann::json parse_line(const std::string& line) {
  try {
    return json::parse(line);
  } catch (const json::Error& e) {
    throw Failure{e.what()};
  }
}

bool is_event(const nlohmann::json& v) { return v.is_object() && v.contains("event"); }

Task<std::optional<bool>> query_exchange(fs::path socket) {
  try {
    Connection conn(co_await asio::this_coro::executor);
    co_await conn.connect(std::move(socket));
    // The greeting and the reply to the capabilities request are read to keep requests and replies
    // in step; their content is not examined.
    co_await conn.read_line();
    co_await conn.write_all(kCapabilities);
    co_await conn.read_line();
    co_await conn.write_all(kQueryStatus);
    nlohmann::json reply;
    // Ends at the first line that is not an event. The "" of an ended stream is not JSON, so it
    // leaves the loop as a Failure.
    do {
      reply = parse_line(co_await conn.read_line());
    } while (is_event(reply));
    if (!reply.is_object()) co_return std::nullopt;
    auto ret = reply.find("return");
    if (ret == reply.end() || !ret->is_object()) co_return std::nullopt;
    auto status = ret->find("status");
    if (status == ret->end() || !status->is_string()) co_return std::nullopt;
    // A status of "running", or another string, gives false; a missing or non-string status has
    // already given no answer.
    co_return status->get_ref<const std::string&>() == "paused";
  } catch (const Failure&) {
    co_return std::nullopt;
  }
}

Task<void> command_exchange(fs::path socket, std::string command) {
  std::string stage;  // the prefix of the error text of the step under way
  nlohmann::json reply;
  try {
    Connection conn(co_await asio::this_coro::executor);
    // Set before each step, so that the handler can name the one that failed: a refused connection
    // reads "qmp connect: " and then the reason.
    stage = "qmp connect: ";
    co_await conn.connect(std::move(socket));
    stage = "qmp banner: ";
    co_await conn.read_line();
    stage = "qmp negotiate: ";
    co_await conn.write_all(kCapabilities);
    stage = "qmp negotiate read: ";
    co_await conn.read_line();
    stage = fmt::format("qmp send {}: ", command);
    co_await conn.write_all(fmt::format("{{\"execute\":\"{}\"}}\n", command));
    do {
      // Set again on each round, because the parse of a skipped event has changed it.
      stage = fmt::format("qmp {} read: ", command);
      std::string line = co_await conn.read_line();
      stage = fmt::format("qmp {} parse: ", command);
      reply = parse_line(line);
    } while (is_event(reply));
  } catch (const Failure& f) {
    throw QmpError(stage + f.text);
  }
  // Success is the absence of "error": the rest of the reply is not checked, not even that it is
  // an object.
  if (reply.is_object() && reply.contains("error"))
    throw QmpError(fmt::format("qmp {} returned error: {}", command, reply.dump()));
}

}  // namespace

std::string line_too_long_text() { return fmt::format("line longer than {} bytes", kQmpMaxLine); }

Task<std::optional<bool>> qmp_paused(fs::path socket) {
  struct stat st;
  // Only asks whether the path exists, which answers the common case of no VM without opening a
  // connection.
  if (::stat(socket.c_str(), &st) != 0) co_return std::nullopt;
  // Two levels of optional: the outer is empty when the time ran out, the inner when the exchange
  // gave no usable answer. Callers see both as nullopt.
  auto answer = co_await rt::with_timeout(kQueryTimeLimit, query_exchange(std::move(socket)));
  if (!answer) co_return std::nullopt;
  co_return *answer;
}

Task<void> qmp_send_oneshot(fs::path socket, std::string command) {
  // The command is copied, not moved, because the timeout text below still needs it. A QmpError
  // from the exchange passes through unchanged.
  bool done = co_await rt::with_timeout(kCommandTimeLimit, command_exchange(std::move(socket), command));
  if (!done) throw QmpError(fmt::format("qmp {} timed out", command));
}

Task<void> qmp_cont(fs::path socket) { co_await qmp_send_oneshot(std::move(socket), "cont"); }

}  // namespace core::qemu
