// The check of the tool servers (Model Context Protocol servers) handed to a
// local agent adapter: each server entry is reached the way an agent would
// reach it, the protocol's handshake is made, the server's tools are listed,
// and the outcome is one McpProbeResult per entry.
//
//   auto probing = mcp_probe::probe_mcp_servers(entries, {.version = "1.0.0"});
//   std::vector<McpProbeResult> results = co_await std::move(probing);   // never throws for a server
//
// An entry is an HTTP entry when its "type" is exactly "http" or it has a
// "url" member; any other entry is a stdio entry.
// - HTTP: `initialize` (id 1) then `tools/list` (id 2), each POSTed as JSON
//   with the entry's "headers", over libcurl, straight to a loopback host
//   (never through a proxy). Each request is bounded (10 s) and its reply
//   body capped (16 MiB); the whole exchange is bounded too (10 s).
// - stdio: "command" started with the text elements of "args", the pairs of
//   "env" over this process's environment, three pipes and a process group
//   of its own; one JSON message per line each way: `initialize`,
//   `notifications/initialized`, `tools/list`, the whole handshake bounded
//   (150 s). Lines of its output that are blank, not JSON or not the awaited
//   answer are passed over; a line over 16 MiB fails the probe. Whatever the
//   outcome, the group is killed with SIGKILL and the child reaped; its
//   standard error, drained all along into a ring of its last 20 lines (each
//   cut at 2000 characters with "…"), is given 3 s more to end. A child never
//   outlives its probe, also when the probe is abandoned.
//
// The failure texts (the result's `detail`):
//   "no url declared"                       "client error: {libcurl}"
//   "timed out after 10s"                   (the HTTP limit; "0.5s" for 500 ms)
//   "initialize failed: {why}"  "tools/list failed: {why}", {why} being the
//       client's error, "HTTP {status} {reason}", "bad JSON: {parser}", the
//       reply's error.message or "unknown error"
//   "initialize returned no `result` object (not an MCP server?)"
//   "tools/list response had no `result.tools` (not an MCP server?)"
//   "tools/list `result.tools` was not an array"
//   "no command declared"                   "failed to launch `{command}`: {os error}"
//   "timed out after 150s"                  "write failed: {os error}"
//   "server closed the connection before responding"
//   "read error: {os error}"                "server error: {error.message or unknown error}"
//   "server sent a line longer than {n} bytes"
// A stdio failure is followed by " (process exited with code {n})" when the
// child had exited with a code other than 0 (never after a time-out), then,
// when its standard error said anything, by an empty line and that tail.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <nlohmann/json.hpp>

#include "core/foundation/http/http_client.hpp"
#include "core/foundation/rt/async_mutex.hpp"
#include "core/foundation/rt/child.hpp"
#include "core/foundation/rt/fd.hpp"
#include "core/foundation/rt/oneshot.hpp"
#include "core/foundation/rt/runtime.hpp"
#include "core/foundation/rt/task_handle.hpp"

namespace core::mcp_probe {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

inline constexpr rt::Duration kHttpLimit = std::chrono::seconds(10);
inline constexpr rt::Duration kStdioLimit = std::chrono::seconds(150);
inline constexpr rt::Duration kDrainLimit = std::chrono::seconds(3);
inline constexpr std::size_t kHttpBodyMax = std::size_t{16} << 20;
inline constexpr std::size_t kMaxLineBytes = std::size_t{16} << 20;
inline constexpr std::size_t kReadBuffer = 8192;
inline constexpr std::size_t kTailLines = 20;
inline constexpr std::size_t kTailLineChars = 2000;

inline constexpr std::string_view kClientName = "lunaric-desktop-probe";
inline constexpr std::string_view kProtocolVersion = "2024-11-05";

// What a probe is told: the version it names itself with, and its limits
// (the defaults above; tests shorten them).
struct ProbeOptions {
  std::string version = {};                // clientInfo.version: the application's version
  rt::Duration http = kHttpLimit;          // one HTTP entry's whole exchange
  rt::Duration http_request = kHttpLimit;  // each HTTP request
  std::size_t http_body_max = kHttpBodyMax;
  rt::Duration stdio = kStdioLimit;        // the stdio handshake
  rt::Duration drain = kDrainLimit;        // the stderr drain's end, after the kill
  std::size_t max_line = kMaxLineBytes;    // a line of a stdio server's output
};

// The outcome for one entry; written to the pages with the members in this
// order: {"name", "kind", "ok", "tool_count", "detail", "duration_ms"}.
struct McpProbeResult {
  std::string name;
  std::string kind;  // "http" or "stdio"
  bool ok = false;
  std::optional<std::uint64_t> tool_count;  // null unless ok
  std::string detail;                       // empty when ok
  std::uint64_t duration_ms = 0;            // whole milliseconds since the entry's start

  // ok with the count (the member `ok` takes the shorter name), and the
  // failure with its text; both measure the duration up to now.
  static McpProbeResult success(std::string name, std::string kind, Clock::time_point start, std::size_t tool_count);
  static McpProbeResult fail(std::string name, std::string kind, Clock::time_point start, std::string detail);

  bool operator==(const McpProbeResult&) const = default;
};

void to_json(nlohmann::ordered_json& j, const McpProbeResult& result);

// A step that failed, with its text.
struct Failure {
  std::string text;
  bool operator==(const Failure&) const = default;
};
template <typename T>
using Outcome = std::variant<T, Failure>;
// A step without a value: nothing when it went well.
using StepFailure = std::optional<Failure>;

// The JSON-RPC messages (members in ascending order of their names when
// written): {"id", "jsonrpc": "2.0", "method": "initialize", "params":
// {"capabilities": {}, "clientInfo": {"name": kClientName, "version"},
// "protocolVersion": kProtocolVersion}}; {"jsonrpc", "method":
// "notifications/initialized"}; {"id", "jsonrpc", "method": "tools/list",
// "params": {}}.
nlohmann::json initialize_request(std::int64_t id, std::string_view version);
nlohmann::json initialized_notification();
nlohmann::json tools_list_request(std::int64_t id);

// "type" exactly "http", or a member "url" of any type.
bool is_http_entry(const nlohmann::json& entry);
// "name" when it is a text, else "(unnamed)".
std::string entry_name(const nlohmann::json& entry);

// `result` is an object, or "initialize returned no `result` object (not an
// MCP server?)".
StepFailure require_initialize_result(const nlohmann::json& response);
// The number of elements of `result.tools`; fails when either is missing or
// the tools are not an array.
Outcome<std::size_t> tool_count_strict(const nlohmann::json& response);

// "timed out after {}s" with the limit in seconds ("10", "0.5").
std::string timed_out_text(rt::Duration limit);
// " (process exited with code {})" when the child exited normally with a
// code other than 0; empty otherwise (unknown status, a signal, code 0).
std::string exit_note(const std::optional<rt::ExitStatus>& status);
// message + note, then "\n\n" and the tail trimmed of white space when that
// is not empty.
std::string with_tail(std::string_view message, std::string_view tail, std::string_view note);
// The line as the ring keeps it: its bytes as UTF-8 (invalid sequences as
// U+FFFD), cut to its first kTailLineChars characters followed by "…" when
// longer or when `more` says bytes past these were dropped.
std::string ring_line(std::string_view bytes, bool more);

// ---- HTTP ----

// The client of one HTTP entry: its cookies and connections, the limit of
// each request and the cap on each reply body.
struct HttpClient {
  std::shared_ptr<http::Session> session;
  rt::Duration request_limit = kHttpLimit;
  std::size_t body_max = kHttpBodyMax;
};

// Throws http::HttpError when libcurl cannot set one up.
HttpClient make_http_client(rt::Duration request_limit, std::size_t body_max);

// Whether the URL's host is a loopback name or address ("localhost",
// 127.0.0.0/8, [::1]): such requests never go through a proxy.
bool is_loopback_url(std::string_view url);

// POSTs `body` to `url` with "Content-Type: application/json" and the
// entry's headers; the reply's JSON object, or the failure: the client's
// text, "HTTP {status} {reason}", "bad JSON: {}", the reply's error.message
// or "unknown error". The transfer runs on the blocking pool; a cancelled
// caller stops waiting for it at once.
rt::Task<Outcome<nlohmann::json>> send_http_rpc(HttpClient client, std::string url, nlohmann::json body,
                                                nlohmann::json entry);

// initialize, then tools/list: the tool count, or "initialize failed: {}",
// the initialize check's text, "tools/list failed: {}", the count's text.
rt::Task<Outcome<std::size_t>> probe_http(HttpClient client, std::string url, nlohmann::json entry,
                                          std::string version);

// ---- stdio ----

// A child's output read through a buffer of kReadBuffer bytes, one line at a
// time; a line ends at a line feed, which is removed with a carriage return
// right before it. Never holds more than `max_line` bytes of a line: past
// them a line is either reported as too long at once (Overlong::Fail) or
// kept to its first `max_line` bytes, the rest read and dropped
// (Overlong::Cut). A cancelled read throws operation_aborted. However fast
// the child writes, the reader lets other work on its strand run every
// kReadsBeforeYield buffers.
class OutputReader {
 public:
  enum class Overlong { Fail, Cut };
  struct Line {
    enum class Kind { Text, End, Error, TooLong };
    Kind kind = Kind::End;
    std::string bytes;  // Text: the line (its first max_line bytes when cut)
    bool cut = false;   // Text: bytes past max_line were dropped
    int error = 0;      // Error: the errno of the failed read
  };

  OutputReader(asio::any_io_executor ex, rt::UniqueFd fd, std::size_t max_line, Overlong overlong);

  rt::Task<Line> next_line();
  std::size_t max_line() const { return max_line_; }

 private:
  // Reads that found data without waiting, since the last wait or yield.
  static constexpr int kReadsBeforeYield = 16;

  asio::posix::stream_descriptor stream_;
  std::unique_ptr<char[]> buf_;
  int reads_without_wait_ = 0;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  std::size_t max_line_;
  Overlong overlong_;
  bool ended_ = false;
};

// The message written compactly with a line feed; "write failed: {os
// error}" when the child's input is closed or broken.
rt::Task<StepFailure> write_message(asio::posix::stream_descriptor& input, nlohmann::json message);

// The next line that is a JSON object whose "id" is the integer `id`; other
// lines (blank, not JSON, notifications, requests, other answers) are passed
// over. Fails with "server closed the connection before responding", "read
// error: {}", "server sent a line longer than {} bytes", or "server error:
// {}" when the answer has an "error" member.
rt::Task<Outcome<nlohmann::json>> read_response(OutputReader& output, std::int64_t id);

// initialize, its answer checked, notifications/initialized, tools/list, its
// count; the first failure ends it.
rt::Task<Outcome<std::size_t>> stdio_handshake(asio::posix::stream_descriptor& input, OutputReader& output,
                                               std::string version);

// The last kTailLines lines of a child's standard error, each as ring_line
// makes it, oldest first, behind an async lock.
struct StderrRing {
  rt::AsyncMutex lock;
  std::deque<std::string> lines;
};

struct StderrDrain {
  std::shared_ptr<StderrRing> ring;
  rt::TaskHandle task;
  rt::OneshotReceiver<bool> ended;  // gives a value (or nullopt) once the task is over
};

// Starts the task that reads the stream line by line into a new ring until
// the stream ends or fails.
StderrDrain spawn_stderr_drain(rt::UniqueFd stderr_fd);

// The ring's lines, oldest first, joined by line feeds.
rt::Task<std::string> tail_from_ring(std::shared_ptr<StderrRing> ring);

// ---- the probes ----

// One entry, HTTP or stdio, timed from `start`.
rt::Task<McpProbeResult> probe_http_entry(nlohmann::json entry, std::string name, Clock::time_point start,
                                          ProbeOptions options);
rt::Task<McpProbeResult> probe_stdio_entry(nlohmann::json entry, std::string name, Clock::time_point start,
                                           ProbeOptions options);

// Every entry in order, one at a time; one result each.
rt::Task<std::vector<McpProbeResult>> probe_mcp_servers(std::vector<nlohmann::json> entries, ProbeOptions options);

}  // namespace core::mcp_probe
