/*
 * Checks configured MCP servers by doing the start of a real session with each: initialize, then
 * tools/list, then counting the tools. probe_mcp_servers sends every entry down one of two paths,
 * HTTP posts or a child process spoken to over its pipes, and both share the request builders and
 * the reply checks. Expected failures travel as Failure values and end up in a McpProbeResult,
 * while cancellation travels as an exception. The stdio path also owns a child, its process group
 * and a task that drains standard error, and its clean-up order matters.
 */
#include "core/agent/mcp_probe/mcp_probe.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <fmt/format.h>

#include "core/foundation/base/error.hpp"
#include "core/foundation/base/text.hpp"
#include "core/foundation/json/document.hpp"
#include "core/chat/tessarine/ssh.hpp"

namespace core::mcp_probe {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr std::string_view kUnnamed = "(unnamed)";
constexpr std::string_view kEllipsis = "\u2026";

// An indent of -1 gives a single line, and line feeds inside strings are escaped, so write_message
// can end a message with a bare line feed. Invalid UTF-8 is replaced, where the default handler
// would throw.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Null means that `object` is no object or lacks the name; a member holding JSON null still gives
// a pointer. The pointer leads into `object` and must not outlive it.
const json* member(const json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// Null also for a member of another type, so callers treat a wrong type like a missing member. The
// text is not copied and lives as long as `object`.
const std::string* text_member(const json& object, std::string_view name) {
  const json* value = member(object, name);
  return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// The {"name", "value"} text pairs of an array member; other elements skipped.
std::vector<std::pair<std::string, std::string>> name_value_pairs(const json& entry, std::string_view name) {
  std::vector<std::pair<std::string, std::string>> out;
  const json* list = member(entry, name);
  if (!list || !list->is_array()) return out;
  for (const json& item : *list) {
    const std::string* n = text_member(item, "name");
    const std::string* v = text_member(item, "value");
    // Both halves must be text: {"name":"A","value":1} is dropped, not turned into "1".
    if (n && v) out.emplace_back(*n, *v);
  }
  return out;
}

// The text of `error.message`, or "unknown error".
std::string error_message(const json& error) {
  const std::string* message = text_member(error, "message");
  return message ? *message : std::string("unknown error");
}

// Text ids and fractional numbers never match. Unsigned values are compared as unsigned, because
// reading 18446744073709551615 as a signed number would turn it into -1.
bool id_is(const json& value, std::int64_t id) {
  const json* got = member(value, "id");
  if (!got || !got->is_number_integer()) return false;
  if (got->is_number_unsigned()) return id >= 0 && got->get<std::uint64_t>() == static_cast<std::uint64_t>(id);
  return got->get<std::int64_t>() == id;
}

std::uint64_t elapsed_ms(Clock::time_point start) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  // A negative difference becomes 0; cast to unsigned it would turn into an enormous duration.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds ASCII letters alone and ignores the locale, which is enough for a host name such as
    // `localhost`.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A dotted IPv4 address whose first part is 127.
bool is_loopback_ipv4(std::string_view host) {
  int parts = 0;
  std::size_t i = 0;
  std::string_view first;
  while (i <= host.size()) {
    const std::size_t dot = std::min(host.find('.', i), host.size());
    const std::string_view part = host.substr(i, dot - i);
    // At most three digits get through, so the stoi calls can neither throw nor overflow.
    if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string_view::npos) return false;
    if (std::stoi(std::string(part)) > 255) return false;
    if (parts == 0) first = part;
    ++parts;
    i = dot + 1;
  }
  // Short forms are refused: "127.1" has two parts and does not count as loopback.
  return parts == 4 && std::stoi(std::string(first)) == 127;
}

// The transfer on the blocking pool; the caller awaits its result through a
// one-shot channel, so a cancelled caller leaves at once while the transfer
// runs out its own time limit there.
using Transfer = std::variant<http::Response, Failure>;

rt::Task<Transfer> transfer(http::Request request) {
  auto channel = rt::oneshot<Transfer>();
  rt::OneshotReceiver<Transfer> rx = std::move(channel.second);
  // The job owns its request and its sender, since the coroutine that posted it may be gone before
  // it runs. Exceptions are turned into a Failure inside the job; on the pool's thread the
  // awaiting caller could not catch them.
  auto job = [tx = std::move(channel.first), request = std::move(request)]() mutable {
    try {
      tx.send(http::send_blocking(request));
    } catch (const std::exception& e) {
      tx.send(Failure{e.what()});
    }
  };
  asio::post(rt::Runtime::shared().blocking_executor(), std::move(job));
  auto receiving = rx.recv();
  std::optional<Transfer> got = co_await std::move(receiving);
  if (!got) co_return Failure{"the transfer ended without a result"};
  co_return std::move(*got);
}

// A line without text: the end, a failed read, a line over the cap.
OutputReader::Line bare_line(OutputReader::Line::Kind kind, int error = 0) {
  OutputReader::Line line;
  line.kind = kind;
  line.error = error;
  return line;
}

// Cancellation is thrown and not returned as a Failure, so that it unwinds through the callers
// instead of being reported as a fault of the server.
[[noreturn]] void throw_cancelled(const boost::system::error_code& ec) { throw boost::system::system_error(ec); }

std::string error_code_text(const boost::system::error_code& ec) {
  // On POSIX both categories carry errno values, which os_error_text words; other categories
  // number their errors in their own way and must word them themselves.
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
    return os_error_text(ec.value());
  return ec.message();
}

// Reads until the pipe ends or fails and keeps the last kTailLines lines. `ended` is sent on that
// way out alone: an aborted drain never reaches it. The reader is owned by the coroutine, so the
// pipe closes with the task.
rt::Task<void> drain_stderr(OutputReader reader, std::shared_ptr<StderrRing> ring, rt::OneshotSender<bool> ended) {
  for (;;) {
    auto reading = reader.next_line();
    OutputReader::Line line = co_await std::move(reading);
    if (line.kind != OutputReader::Line::Kind::Text) break;
    std::string kept = ring_line(line.bytes, line.cut);
    // Locked for each line and after the text is ready, so tail_from_ring can get in between lines
    // even while the child keeps writing.
    auto locking = ring->lock.lock();
    auto guard = co_await std::move(locking);
    ring->lines.push_back(std::move(kept));
    while (ring->lines.size() > kTailLines) ring->lines.pop_front();
  }
  ended.send(true);
}

// Takes the child by value, so the handle stays alive in this task until the wait is over.
rt::Task<void> reap(rt::Child child) {
  try {
    auto waiting = child.wait();
    co_await std::move(waiting);
  } catch (const std::exception&) {
    // Nothing more can be done for it.
  }
}

// Kills the child's group when the probe is abandoned before its clean-up,
// and leaves a task to reap it.
class ChildKeeper {
 public:
  // Holds a reference, not the child: the optional must be declared before the keeper so that it
  // is destroyed after it.
  explicit ChildKeeper(std::optional<rt::Child>& child) : child_(child) {}
  ChildKeeper(const ChildKeeper&) = delete;
  ChildKeeper& operator=(const ChildKeeper&) = delete;
  ~ChildKeeper() {
    if (!armed_ || !child_) return;
    tessarine::kill_child_tree(*child_);
    // A destructor cannot await, so the killed child is moved into a task of its own; without the
    // wait it would remain a zombie.
    rt::spawn(reap(std::move(*child_)));
  }
  void disarm() { armed_ = false; }

 private:
  std::optional<rt::Child>& child_;
  bool armed_ = true;
};

// Stops the drain when the probe ends, whichever way (nothing once it has
// ended by itself).
struct DrainStopper {
  rt::TaskHandle task;
  ~DrainStopper() { task.abort(); }
};

}  // namespace

// ---- results and messages ----

McpProbeResult McpProbeResult::success(std::string name, std::string kind, Clock::time_point start,
                                       std::size_t tool_count) {
  return McpProbeResult{.name = std::move(name),
                        .kind = std::move(kind),
                        .ok = true,
                        .tool_count = static_cast<std::uint64_t>(tool_count),
                        .detail = {},
                        .duration_ms = elapsed_ms(start)};
}

McpProbeResult McpProbeResult::fail(std::string name, std::string kind, Clock::time_point start, std::string detail) {
  return McpProbeResult{.name = std::move(name),
                        .kind = std::move(kind),
                        .ok = false,
                        .tool_count = std::nullopt,
                        .detail = std::move(detail),
                        .duration_ms = elapsed_ms(start)};
}

void to_json(nlohmann::ordered_json& j, const McpProbeResult& r) {
  j = nlohmann::ordered_json::object();
  j["name"] = r.name;
  j["kind"] = r.kind;
  j["ok"] = r.ok;
  // The key is written on failure too, as null, so a reader can tell "not counted" from a count of
  // 0.
  j["tool_count"] = r.tool_count ? nlohmann::ordered_json(*r.tool_count) : nlohmann::ordered_json(nullptr);
  j["detail"] = r.detail;
  j["duration_ms"] = r.duration_ms;
}

// `id` is what read_response later looks for, so the same number must be passed to both.
json initialize_request(std::int64_t id, std::string_view version) {
  json client_info = json::object();
  client_info["name"] = std::string(kClientName);
  client_info["version"] = std::string(version);
  json params = json::object();
  params["capabilities"] = json::object();
  params["clientInfo"] = std::move(client_info);
  params["protocolVersion"] = std::string(kProtocolVersion);
  json out = json::object();
  out["id"] = id;
  out["jsonrpc"] = "2.0";
  out["method"] = "initialize";
  out["params"] = std::move(params);
  return out;
}

// Has no `id`, which in JSON-RPC makes it a notification: no reply comes, and none may be waited
// for.
json initialized_notification() {
  json out = json::object();
  out["jsonrpc"] = "2.0";
  out["method"] = "notifications/initialized";
  return out;
}

json tools_list_request(std::int64_t id) {
  json out = json::object();
  out["id"] = id;
  out["jsonrpc"] = "2.0";
  out["method"] = "tools/list";
  out["params"] = json::object();
  return out;
}

bool is_http_entry(const json& entry) {
  const std::string* type = text_member(entry, "type");
  // A `url` of any type is enough. {"url":null} therefore takes the HTTP path and fails there with
  // "no url declared", not with a complaint about a missing command.
  return (type && *type == "http") || member(entry, "url") != nullptr;
}

std::string entry_name(const json& entry) {
  const std::string* name = text_member(entry, "name");
  return name ? *name : std::string(kUnnamed);
}

// An empty StepFailure means that the step passed. An empty `result` object passes as well; its
// contents are not examined.
StepFailure require_initialize_result(const json& response) {
  const json* result = member(response, "result");
  if (result && result->is_object()) return std::nullopt;
  return Failure{"initialize returned no `result` object (not an MCP server?)"};
}

// A missing list and a list of the wrong type get different messages. An empty array is a success
// with 0 tools.
Outcome<std::size_t> tool_count_strict(const json& response) {
  const json* result = member(response, "result");
  const json* tools = result ? member(*result, "tools") : nullptr;
  if (!tools) return Failure{"tools/list response had no `result.tools` (not an MCP server?)"};
  if (!tools->is_array()) return Failure{"tools/list `result.tools` was not an array"};
  return tools->size();
}

std::string timed_out_text(rt::Duration limit) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  if (ms % 1000 == 0) return fmt::format("timed out after {}s", ms / 1000);
  // Three digits keep the leading zeros: 1050ms gives "050", then "05", hence "1.05s", and 1500ms
  // gives "1.5s". The remainder is not 0 here, so the loop stops before the text is empty.
  std::string fraction = fmt::format("{:03}", ms % 1000);
  while (fraction.back() == '0') fraction.pop_back();
  return fmt::format("timed out after {}.{}s", ms / 1000, fraction);
}

// Empty when there is no status, no exit code, as after a signal, or code 0; none of these would
// explain a failure.
std::string exit_note(const std::optional<rt::ExitStatus>& status) {
  if (!status || !status->code || *status->code == 0) return {};
  return fmt::format(" (process exited with code {})", *status->code);
}

// The note stays on the message's own line and the tail follows after a blank line. A tail of
// nothing but white space leaves no blank line behind.
std::string with_tail(std::string_view message, std::string_view tail, std::string_view note) {
  std::string first = std::string(message) + std::string(note);
  const std::string_view trimmed = text::trim_white_space(tail);
  if (trimmed.empty()) return first;
  return fmt::format("{}\n\n{}", first, trimmed);
}

// Counts code points, so the cut never splits a character. With a limit of 3, "abcd" becomes "abc"
// plus the ellipsis, while "abc" stays whole unless `more` says that the reader had already
// dropped bytes.
std::string ring_line(std::string_view bytes, bool more) {
  std::string text = text::utf8_lossy(bytes);
  std::size_t i = 0;
  std::size_t chars = 0;
  while (i < text.size() && chars < kTailLineChars) {
    (void)text::next_code_point(text, i);
    ++chars;
  }
  if (i < text.size() || more) {
    text.resize(i);
    text += kEllipsis;
  }
  return text;
}

// ---- HTTP ----

HttpClient make_http_client(rt::Duration request_limit, std::size_t body_max) {
  return HttpClient{.session = http::Session::make(), .request_limit = request_limit, .body_max = body_max};
}

bool is_loopback_url(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return false;
  std::string_view authority = url.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    // Two spellings of the IPv6 loopback address are known here; a partly shortened one such as
    // "0:0::1" gives false.
    return host == "::1" || host == "0:0:0:0:0:0:0:1";
  }
  host = authority.substr(0, authority.find(':'));
  // "localhost." is the same name written as fully qualified; one such dot is dropped.
  if (host.ends_with('.')) host.remove_suffix(1);
  return equals_ignoring_case(host, "localhost") || is_loopback_ipv4(host);
}

// The arguments are taken by value because the coroutine is suspended during the transfer, when a
// caller's temporaries could be gone.
rt::Task<Outcome<json>> send_http_rpc(HttpClient client, std::string url, json body, json entry) {
  std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}};
  // The entry's own headers are appended after Content-Type, and a repeated name is not merged.
  for (auto& pair : name_value_pairs(entry, "headers")) headers.push_back(std::move(pair));
  http::Request request{.url = url,
                        .method = "POST",
                        .body = compact(body),
                        .headers = std::move(headers),
                        .time_limit = client.request_limit,
                        .body_max = client.body_max,
                        .session = client.session,
                        .direct = is_loopback_url(url)};
  auto sending = transfer(std::move(request));
  Transfer sent = co_await std::move(sending);
  if (auto* failed = std::get_if<Failure>(&sent)) co_return std::move(*failed);
  const http::Response& reply = std::get<http::Response>(sent);
  // The status is judged before the body, so a 500 whose body also broke off is reported as HTTP
  // 500.
  if (reply.status < 200 || reply.status > 299) {
    if (reply.reason.empty()) co_return Failure{fmt::format("HTTP {}", reply.status)};
    co_return Failure{fmt::format("HTTP {} {}", reply.status, reply.reason)};
  }
  if (reply.body_error) co_return Failure{*reply.body_error};
  json parsed;
  std::optional<std::string> parse_error;
  try {
    parsed = core::json::parse_document(text::utf8_lossy(reply.body)).value;
  } catch (const core::json::Error& e) {
    parse_error = e.what();
  }
  if (parse_error) co_return Failure{fmt::format("bad JSON: {}", *parse_error)};
  // Checked before callers look for `result`, so a refusal is told in the server's words and not
  // as a missing `result`.
  if (const json* error = member(parsed, "error")) co_return Failure{error_message(*error)};
  co_return parsed;
}

// Each reply belongs to its own POST, so ids are not compared as read_response does. A failed or
// malformed initialize ends the probe before tools/list is sent.
rt::Task<Outcome<std::size_t>> probe_http(HttpClient client, std::string url, json entry, std::string version) {
  auto initializing = send_http_rpc(client, url, initialize_request(1, version), entry);
  Outcome<json> initialized = co_await std::move(initializing);
  if (auto* failed = std::get_if<Failure>(&initialized))
    co_return Failure{fmt::format("initialize failed: {}", failed->text)};
  if (StepFailure bad = require_initialize_result(std::get<json>(initialized))) co_return std::move(*bad);

  auto listing = send_http_rpc(client, url, tools_list_request(2), entry);
  Outcome<json> listed = co_await std::move(listing);
  if (auto* failed = std::get_if<Failure>(&listed)) co_return Failure{fmt::format("tools/list failed: {}", failed->text)};
  co_return tool_count_strict(std::get<json>(listed));
}

// ---- stdio ----

OutputReader::OutputReader(asio::any_io_executor ex, rt::UniqueFd fd, std::size_t max_line, Overlong overlong)
    : stream_(std::move(ex), fd.release()),
      buf_(std::make_unique_for_overwrite<char[]>(kReadBuffer)),
      max_line_(max_line ? max_line : 1),
      overlong_(overlong) {
  // next_line reads the descriptor directly; without this an empty pipe would block the thread
  // instead of giving EAGAIN.
  boost::system::error_code ignored;
  stream_.non_blocking(true, ignored);
}

// Gathers one line over as many reads as it takes. Bytes behind the line feed stay in the buffer
// for the next call, so one reader must serve the whole stream. The unfinished line is local:
// cancellation while waiting loses what it had gathered.
rt::Task<OutputReader::Line> OutputReader::next_line() {
  Line line;
  line.kind = Line::Kind::Text;
  for (;;) {
    // Whatever the buffer holds, up to the next line feed.
    if (pos_ < len_) {
      const char* start = buf_.get() + pos_;
      const std::size_t avail = len_ - pos_;
      const void* lf = std::memchr(start, '\n', avail);
      const std::size_t take = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - start) : avail;
      // `bytes` never grows past max_line_, so this cannot wrap around; it is 0 once the line is
      // full.
      const std::size_t room = max_line_ - line.bytes.size();
      if (take > room) {
        if (overlong_ == Overlong::Fail) {
          // With a cap of 5 and "abcdefg" in the buffer, Fail skips 5 bytes and returns; a further
          // call would start at "fg". Cut keeps "abcde" and passes over the rest up to the line
          // feed.
          pos_ += room;
          co_return bare_line(Line::Kind::TooLong);
        }
        line.bytes.append(start, room);
        line.cut = true;
      } else {
        line.bytes.append(start, take);
      }
      pos_ += take;
      if (lf) {
        ++pos_;
        // A carriage return before the line feed belongs to the line end.
        if (!line.cut && !line.bytes.empty() && line.bytes.back() == '\r') line.bytes.pop_back();
        co_return line;
      }
      continue;
    }
    if (ended_) {
      // "a\n" gives "a" and then End, with no empty line between them, while "a\nb" still gives
      // "b". A cut line counts as a line even when nothing is left to add.
      if (line.bytes.empty() && !line.cut) co_return bare_line(Line::Kind::End);
      co_return line;  // the last line, without a line feed
    }
    // Read at once when data is there; only an empty pipe waits. A child
    // that writes faster than this reads would never let it wait: it steps
    // aside now and then, so that a time limit on the same strand can fire.
    if (++reads_without_wait_ >= kReadsBeforeYield) {
      reads_without_wait_ = 0;
      const asio::any_io_executor ex = co_await asio::this_coro::executor;
      co_await asio::post(ex, asio::use_awaitable);
      const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
      // The posted step finishes normally even when the task was cancelled meanwhile, so the state
      // is asked for here. A child that never pauses might not lead to the wait below, where
      // cancellation would show.
      if (state.cancelled() != asio::cancellation_type::none) throw_cancelled(asio::error::operation_aborted);
    }
    pos_ = len_ = 0;
    const ssize_t n = ::read(stream_.native_handle(), buf_.get(), kReadBuffer);
    if (n > 0) {
      len_ = static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) {
      // Goes round once more, so that bytes already gathered are returned as the last line before
      // End is.
      ended_ = true;
      continue;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) {
      // What was gathered of the line is dropped in favour of the error; later calls return End.
      ended_ = true;
      co_return bare_line(Line::Kind::Error, err);
    }
    reads_without_wait_ = 0;
    boost::system::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    // The code goes into `ec` instead of an exception, which lets cancellation be thrown on and
    // other errors become an Error line.
    co_await stream_.async_wait(asio::posix::stream_descriptor::wait_read, token);
    if (ec == asio::error::operation_aborted) throw_cancelled(ec);
    if (ec) {
      ended_ = true;
      co_return bare_line(Line::Kind::Error, ec.value());
    }
  }
}

// Returns once the pipe has taken the whole message, not when the child has read it. `input` is
// held by reference and must outlive the task.
rt::Task<StepFailure> write_message(asio::posix::stream_descriptor& input, json message) {
  // A write to the input of a child that has gone must fail the write, not
  // end this process.
  rt::ignore_sigpipe();
  // One line feed ends the message: the stdio transport separates messages by lines.
  const std::string bytes = compact(message) + "\n";
  boost::system::error_code nb;
  input.non_blocking(true, nb);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(input.native_handle(), bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      // A pipe may take part of the message; the next round goes on from `done`, so no byte is
      // sent twice.
      done += static_cast<std::size_t>(n);
      continue;
    }
    // A write of 0 bytes sets no errno; it counts as an I/O error so that the loop cannot spin
    // without progress.
    const int err = n < 0 ? errno : EIO;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) co_return Failure{fmt::format("write failed: {}", os_error_text(err))};
    boost::system::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    co_await input.async_wait(asio::posix::stream_descriptor::wait_write, token);
    if (ec == asio::error::operation_aborted) throw_cancelled(ec);
    if (ec) co_return Failure{fmt::format("write failed: {}", error_code_text(ec))};
  }
  co_return std::nullopt;
}

// Passes over blank lines, text that is not JSON, and messages with another id, such as
// notifications. There is no limit on how many, so the caller's time limit is what ends a server
// that chatters without answering.
rt::Task<Outcome<json>> read_response(OutputReader& output, std::int64_t id) {
  using Kind = OutputReader::Line::Kind;
  for (;;) {
    auto reading = output.next_line();
    OutputReader::Line line = co_await std::move(reading);
    switch (line.kind) {
      case Kind::End:
        co_return Failure{"server closed the connection before responding"};
      case Kind::Error:
        co_return Failure{fmt::format("read error: {}", os_error_text(line.error))};
      case Kind::TooLong:
        co_return Failure{fmt::format("server sent a line longer than {} bytes", output.max_line())};
      case Kind::Text:
        break;
    }
    const std::string text = text::utf8_lossy(line.bytes);
    const std::string_view trimmed = text::trim_white_space(text);
    if (trimmed.empty()) continue;
    json value;
    try {
      value = core::json::parse_document(trimmed).value;
    } catch (const core::json::Error&) {
      continue;  // a banner or other chatter
    }
    // Comes before the error check: an error that answers another id must not fail this request.
    if (!id_is(value, id)) continue;
    if (const json* error = member(value, "error"))
      co_return Failure{fmt::format("server error: {}", error_message(*error))};
    co_return value;
  }
}

// The order is the protocol's: the notification may follow only after a good initialize reply, and
// tools/list only after the notification. Ids 1 and 2 differ, so a repeated initialize reply is
// not taken for the tool list. No time limit applies in here; probe_stdio_entry wraps one around
// the whole exchange.
rt::Task<Outcome<std::size_t>> stdio_handshake(asio::posix::stream_descriptor& input, OutputReader& output,
                                               std::string version) {
  auto writing_init = write_message(input, initialize_request(1, version));
  StepFailure written = co_await std::move(writing_init);
  if (written) co_return std::move(*written);
  auto reading_init = read_response(output, 1);
  Outcome<json> initialized = co_await std::move(reading_init);
  if (auto* failed = std::get_if<Failure>(&initialized)) co_return std::move(*failed);
  if (StepFailure bad = require_initialize_result(std::get<json>(initialized))) co_return std::move(*bad);

  auto writing_note = write_message(input, initialized_notification());
  written = co_await std::move(writing_note);
  if (written) co_return std::move(*written);

  auto writing_list = write_message(input, tools_list_request(2));
  written = co_await std::move(writing_list);
  if (written) co_return std::move(*written);
  auto reading_list = read_response(output, 2);
  Outcome<json> listed = co_await std::move(reading_list);
  if (auto* failed = std::get_if<Failure>(&listed)) co_return std::move(*failed);
  co_return tool_count_strict(std::get<json>(listed));
}

// Starts reading at once in a separate task, because a child that fills its standard error pipe
// would block and never answer. The ring is shared, so it can be read after the task has ended or
// been aborted.
StderrDrain spawn_stderr_drain(rt::UniqueFd stderr_fd) {
  auto ring = std::make_shared<StderrRing>();
  auto [tx, rx] = rt::oneshot<bool>();
  // Enough bytes for one character past the cut, whatever they encode.
  constexpr std::size_t kept_bytes = 4 * (kTailLineChars + 2);
  OutputReader reader(rt::executor(), std::move(stderr_fd), kept_bytes, OutputReader::Overlong::Cut);
  rt::TaskHandle task = rt::spawn_abortable(drain_stderr(std::move(reader), ring, std::move(tx)));
  return StderrDrain{.ring = std::move(ring), .task = std::move(task), .ended = std::move(rx)};
}

// Copies the lines under the lock, with line feeds between them and none at the end. The shared
// pointer is taken by value and keeps the ring alive while this waits.
rt::Task<std::string> tail_from_ring(std::shared_ptr<StderrRing> ring) {
  auto locking = ring->lock.lock();
  auto guard = co_await std::move(locking);
  std::string out;
  for (std::size_t i = 0; i < ring->lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += ring->lines[i];
  }
  co_return out;
}

// ---- the probes ----

rt::Task<McpProbeResult> probe_http_entry(json entry, std::string name, Clock::time_point start,
                                          ProbeOptions options) {
  static constexpr std::string_view kKind = "http";
  const std::string* url = text_member(entry, "url");
  if (!url) co_return McpProbeResult::fail(name, std::string(kKind), start, "no url declared");
  HttpClient client;
  std::string client_error;
  try {
    client = make_http_client(options.http_request, options.http_body_max);
  } catch (const std::exception& e) {
    client_error = e.what();
  }
  // A client that could not be made has no session, so this one test covers the failure caught
  // above.
  if (!client.session)
    co_return McpProbeResult::fail(name, std::string(kKind), start, fmt::format("client error: {}", client_error));

  // Two limits apply: `http_request` to each transfer and `http` to both calls together. When the
  // outer one fires, the probe returns while the transfer may still be running on the pool.
  auto probing = probe_http(client, *url, entry, options.version);
  auto limited = rt::with_timeout(options.http, std::move(probing));
  std::optional<Outcome<std::size_t>> outcome = co_await std::move(limited);
  if (!outcome) co_return McpProbeResult::fail(name, std::string(kKind), start, timed_out_text(options.http));
  if (auto* failed = std::get_if<Failure>(&*outcome))
    co_return McpProbeResult::fail(name, std::string(kKind), start, std::move(failed->text));
  co_return McpProbeResult::success(name, std::string(kKind), start, std::get<std::size_t>(*outcome));
}

rt::Task<McpProbeResult> probe_stdio_entry(json entry, std::string name, Clock::time_point start,
                                           ProbeOptions options) {
  static constexpr std::string_view kKind = "stdio";
  const std::string* command = text_member(entry, "command");
  if (!command || command->empty())
    co_return McpProbeResult::fail(name, std::string(kKind), start, "no command declared");

  // The child gets its own process group, so that killing the group also reaches the processes it
  // starts, without touching this one.
  rt::ChildSpec launch{.program = *command,
                       .args = {},
                       .cwd = std::nullopt,
                       .env = name_value_pairs(entry, "env"),
                       .env_remove = {},
                       .in = rt::Stdio::Pipe,
                       .out = rt::Stdio::Pipe,
                       .err = rt::Stdio::Pipe,
                       .own_process_group = true};
  if (const json* args = member(entry, "args"); args && args->is_array()) {
    for (const json& arg : *args)
      if (arg.is_string()) launch.args.push_back(arg.get<std::string>());
  }
  std::optional<rt::Child> child;
  std::string launch_error;
  try {
    child.emplace(rt::Child::spawn(launch));
  } catch (const std::system_error& e) {
    launch_error = os_error_text(e.code().value());
  }
  if (!child) {
    co_return McpProbeResult::fail(name, std::string(kKind), start,
                                   fmt::format("failed to launch `{}`: {}", *command, launch_error));
  }
  // From here until disarm(), leaving by any path, cancellation included, kills the group and has
  // the child reaped.
  ChildKeeper keeper(child);

  StderrDrain drain = spawn_stderr_drain(child->take_stderr());
  DrainStopper stopper{drain.task};
  // The pipes wait on the probe's own executor: should the probe's context
  // go, they go with it, and the keeper above ends the child.
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  // release() hands the descriptor over to the stream, which is then the one to close it.
  asio::posix::stream_descriptor input(ex, child->take_stdin().release());
  OutputReader output(ex, child->take_stdout(), options.max_line, OutputReader::Overlong::Fail);

  auto handshake = stdio_handshake(input, output, options.version);
  // An empty outcome means the limit passed; a failed handshake arrives as a Failure inside it.
  // The two are kept apart until the messages are built below.
  auto limited = rt::with_timeout(options.stdio, std::move(handshake));
  std::optional<Outcome<std::size_t>> outcome = co_await std::move(limited);

  // Whatever came of it, the child and everything in its group go.
  tessarine::kill_child_tree(*child);
  // The wait comes after the kill, so a server that would run on cannot hold it up, and it
  // collects the child so that no zombie is left.
  std::optional<rt::ExitStatus> status;
  try {
    auto waiting = child->wait();
    status = co_await std::move(waiting);
  } catch (const std::system_error&) {
    // No status to be had: no exit note.
  }
  // Not before the wait has ended: if the probe is cancelled during it, the keeper must still see
  // to the child.
  keeper.disarm();

  auto ending = drain.ended.recv();
  auto drain_limited = rt::with_timeout(options.drain, std::move(ending));
  // The outer optional tells whether the limit passed and the inner one what the channel gave; the
  // outer one alone matters here. A process that left the group can hold standard error open, so
  // the wait is bounded and the lines kept so far are used.
  std::optional<std::optional<bool>> drained = co_await std::move(drain_limited);
  if (!drained) drain.task.abort();
  auto tailing = tail_from_ring(drain.ring);
  const std::string tail = co_await std::move(tailing);

  // No exit note after a timeout: the child was still being waited for, so how it ended afterwards
  // says nothing about the cause.
  if (!outcome)
    co_return McpProbeResult::fail(name, std::string(kKind), start, with_tail(timed_out_text(options.stdio), tail, ""));
  if (auto* failed = std::get_if<Failure>(&*outcome)) {
    co_return McpProbeResult::fail(name, std::string(kKind), start, with_tail(failed->text, tail, exit_note(status)));
  }
  co_return McpProbeResult::success(name, std::string(kKind), start, std::get<std::size_t>(*outcome));
}

// Probes run one after another, so their times add up. A failing entry yields a failed result and
// the loop goes on; results keep the order of the entries.
rt::Task<std::vector<McpProbeResult>> probe_mcp_servers(std::vector<json> entries, ProbeOptions options) {
  std::vector<McpProbeResult> results;
  results.reserve(entries.size());
  for (json& entry : entries) {
    // Name and kind are read before the entry is moved into its probe, which leaves it
    // unspecified. The clock starts anew for each entry, so a duration leaves out the servers
    // before it.
    std::string name = entry_name(entry);
    const Clock::time_point start = Clock::now();
    const bool http = is_http_entry(entry);
    if (http) {
      auto probing = probe_http_entry(std::move(entry), std::move(name), start, options);
      McpProbeResult result = co_await std::move(probing);
      results.push_back(std::move(result));
    } else {
      auto probing = probe_stdio_entry(std::move(entry), std::move(name), start, options);
      McpProbeResult result = co_await std::move(probing);
      results.push_back(std::move(result));
    }
  }
  co_return results;
}

}  // namespace core::mcp_probe
