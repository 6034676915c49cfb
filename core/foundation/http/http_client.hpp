// A small HTTP client over libcurl: http and https only (redirects too),
// redirects followed (at most 10), the system's CA store and the proxy
// variables of the environment as libcurl reads them, the caller's method,
// headers and body, optional time limits (on the whole request, on
// connecting, on a silence of the peer) and a cap on the body. Without a
// Session nothing is kept between requests; requests that name one Session
// share its cookies and reuse its idle connections. The transfer blocks, so
// `send` (and `get`) run it on a thread of its own, never on the runtime's
// shared blocking pool.
//
//   http::Request req{.url = url, .headers = {{"User-Agent", "lunaric-desktop"}},
//                     .time_limit = 30s, .body_max = 4 << 20};
//   http::Response r = co_await http::get(std::move(req));   // http::HttpError
//   if (r.body_error) ...                                     // the head came, the body did not
//
//   auto session = http::Session::make();                    // cookies + connections
//   co_await http::send({.url = u, .method = "POST", .body = "{}", .session = session});
//
// A request either fails before the response's head has arrived, with an
// HttpError whose text is libcurl's (the URL parser's for a URL it refuses,
// e.g. "Bad scheme"; the transfer's detailed message, e.g. "Failed to connect
// to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server" or "Operation
// timed out after 200 milliseconds with 0 bytes received"), or gives a
// Response. A Response whose body could not be read whole (larger than the
// cap, the connection broken, the time limit reached) carries the reason in
// `body_error`: "response body is larger than the limit of {n} bytes", or
// libcurl's text.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/foundation/base/error.hpp"
#include "core/foundation/rt/runtime.hpp"

namespace core::http {

inline constexpr std::size_t kDefaultBodyMax = std::size_t{4} << 20;

// What the requests that name one Session share, for as long as it lives: an
// in-memory cookie store (the cookies servers set are sent back on later
// requests to the same host) and the connections left open by earlier
// requests, which the next request to the same server reuses (at most
// kIdleHandles are kept). Safe for concurrent requests from any thread.
class Session {
 public:
  static constexpr std::size_t kIdleHandles = 8;

  // Throws HttpError when libcurl cannot set one up.
  static std::shared_ptr<Session> make();
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Runs `f` holding the lock libcurl takes around this session's cookie
  // store, so that the session's requests wait at their cookies meanwhile
  // (for tests of the locking).
  void with_cookies_locked(const std::function<void()>& f);

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  Session();
  std::unique_ptr<Impl> impl_;
};

struct Request {
  std::string url;
  // "GET", "POST", "DELETE", ...: sent as written.
  std::string method = "GET";
  // Sent as given, when set (give its Content-Type among the headers).
  std::optional<std::string> body = std::nullopt;
  std::vector<std::pair<std::string, std::string>> headers = {};  // name, value
  // The limit on the whole request: connecting, the head and the body.
  // rt::kNoLimit or more: none.
  rt::Duration time_limit = rt::kNoLimit;
  std::size_t body_max = kDefaultBodyMax;
  // The longest wait for a connection (name lookup and TLS included), for
  // the first one and each redirect's. rt::kNoLimit or more: libcurl's own.
  rt::Duration connect_limit = rt::kNoLimit;
  // The longest time without a byte once connected (the head and the body
  // alike): the failure "no data received for {n} s" ("{n} ms" when not whole
  // seconds). rt::kNoLimit or more: none.
  rt::Duration idle_limit = rt::kNoLimit;
  // False: a redirect is the response itself (its status, its Location
  // among the headers), for a caller that checks where it leads.
  bool follow_redirects = true;
  // Cookies and connections shared with the Session's other requests;
  // nullptr: none kept.
  std::shared_ptr<Session> session = nullptr;
  // True: straight to the server, whatever proxy the environment names.
  bool direct = false;
};

struct Response {
  int status = 0;
  // The final status line's reason phrase; the standard phrase of the code
  // when the line has none (HTTP/2 never has one).
  std::string reason;
  std::string body;                       // whole when body_error is empty
  std::optional<std::string> body_error;  // why the body could not be read whole
  // The body was larger than the request's body_max (body_error then says
  // so): the transfer stopped at the first chunk past it, before it was kept.
  bool body_over_limit = false;
  // The body stopped at the request's idle_limit (body_error then says so).
  bool body_stalled = false;
  // The final head's header fields in order: the name as written, the value
  // as received without the line end and without white space before it.
  std::vector<std::pair<std::string, std::string>> headers = {};

  // The value of the first field named `name` (any case), or nothing.
  std::optional<std::string_view> header(std::string_view name) const;
};

// A request that got no response; what() is libcurl's text.
class HttpError : public core::Error {
 public:
  using core::Error::Error;
};

// The request, run on the calling thread.
Response send_blocking(const Request& request);

// The request, run on a thread of its own.
rt::Task<Response> send(Request request);

// The same as send_blocking and send (the names of the GET callers).
Response get_blocking(const Request& request);
rt::Task<Response> get(Request request);

// The standard reason phrase of a status code ("Not Found" for 404); empty
// for a code that has none.
std::string_view standard_reason(int status);

struct StatusLine {
  int status = 0;
  std::string reason;  // as written, without the line end; may be empty
};

// "HTTP/1.1 404 Not Found\r\n", "HTTP/2 200 " and the like: a version
// beginning "HTTP/", a space, three digits, then an optional space and
// reason. Nothing for anything else.
std::optional<StatusLine> parse_status_line(std::string_view line);

}  // namespace core::http
