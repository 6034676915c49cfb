#include "core/foundation/http/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "core/foundation/base/text.hpp"
#include "core/foundation/http/curl_handles.hpp"
#include "core/foundation/rt/own_thread.hpp"

namespace core::http {

namespace {

using detail::CurlPtr;
using detail::global_init_once;
using detail::timeout_ms;
using detail::trim_line_end;

constexpr long kMaxRedirects = 10;

bool starts_with_ignoring_case(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), s.begin(), [](char a, char b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(a) == lower(b);
  });
}

// What the callbacks learn during one transfer.
struct Transfer {
  std::size_t body_max = 0;
  std::string body;
  bool over_cap = false;
  // The head being read (each redirect and interim response starts anew).
  int status = 0;
  std::string reason;
  bool location = false;
  std::vector<std::pair<std::string, std::string>> fields;
  // A final head (not an interim response, not a redirect to follow) has
  // been read whole: from here on a failure is the body's.
  bool head_done = false;
  // Redirects are followed by libcurl.
  bool follow = true;
  // The silence limit: counted once a connection is made, from the last
  // connection or byte; whether the limit ended the transfer.
  std::chrono::steady_clock::duration idle_limit = std::chrono::steady_clock::duration::max();
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
  bool connected = false;
  bool idle = false;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  t.last_activity = std::chrono::steady_clock::now();
  if (auto status = parse_status_line(line)) {
    t.status = status->status;
    t.reason = std::move(status->reason);
    t.location = false;
    t.head_done = false;
    t.fields.clear();
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos && t.status != 0) {
    if (starts_with_ignoring_case(line, "location:")) t.location = true;
    std::string_view value = trim_line_end(line.substr(colon + 1));
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    t.fields.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  } else if (trim_line_end(line).empty() && t.status != 0) {
    const bool followed = t.follow && t.status >= 300 && t.status < 400 && t.location;
    t.head_done = t.status >= 200 && !followed;
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t.last_activity = std::chrono::steady_clock::now();
  if (n > t.body_max - t.body.size()) {
    t.over_cap = true;
    return 0;  // any other count than n ends the transfer
  }
  t.body.append(data, n);
  return n;
}

// A connection is made (the first or a redirect's): the silence starts anew.
int on_connected(void* user, char*, char*, int, int) {
  auto& t = *static_cast<Transfer*>(user);
  t.connected = true;
  t.last_activity = std::chrono::steady_clock::now();
  return CURL_PREREQFUNC_OK;
}

// Called about once a second while nothing moves, and on every movement.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (!t.connected || std::chrono::steady_clock::now() - t.last_activity <= t.idle_limit) return 0;
  t.idle = true;
  return 1;  // ends the transfer
}

std::string idle_text(rt::Duration limit) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(limit).count();
  if (ms % 1000 == 0) return fmt::format("no data received for {} s", ms / 1000);
  return fmt::format("no data received for {} ms", ms);
}

}  // namespace

// Cookies, the name cache and TLS sessions live in a libcurl share handle,
// one lock per kind of data. Connections are not put there (libcurl does not
// support a connection cache shared by concurrent threads): each easy handle
// keeps its own, so handles are lent to one request at a time and kept idle
// between requests, their connections with them.
struct Session::Impl {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex idle_mu;
  std::vector<CURL*> idle;

  ~Impl() {
    for (CURL* h : idle) curl_easy_cleanup(h);
    if (share) curl_share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks.at(static_cast<std::size_t>(data)).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->locks.at(static_cast<std::size_t>(data)).unlock();
  }

  // An idle handle (its options reset, its connections kept) or a new one.
  CURL* take() {
    {
      std::lock_guard lock(idle_mu);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }
  // Back to the idle ones; its options reset so that it keeps no pointer
  // into the finished request.
  void give_back(CURL* h) {
    curl_easy_reset(h);
    {
      std::lock_guard lock(idle_mu);
      if (idle.size() < kIdleHandles) {
        idle.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }
};

Session::Session() : impl_(std::make_unique<Impl>()) {}
Session::~Session() = default;

void Session::with_cookies_locked(const std::function<void()>& f) {
  std::lock_guard lock(impl_->locks.at(CURL_LOCK_DATA_COOKIE));
  f();
}

std::shared_ptr<Session> Session::make() {
  global_init_once();
  std::shared_ptr<Session> session(new Session());
  Impl& s = *session->impl_;
  s.share = curl_share_init();
  if (!s.share) throw HttpError(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
  for (const CURLSHcode rc : {curl_share_setopt(s.share, CURLSHOPT_LOCKFUNC, &Impl::lock),
                              curl_share_setopt(s.share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock),
                              curl_share_setopt(s.share, CURLSHOPT_USERDATA, &s),
                              curl_share_setopt(s.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE),
                              curl_share_setopt(s.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS),
                              curl_share_setopt(s.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION)}) {
    if (rc != CURLSHE_OK) throw HttpError(curl_share_strerror(rc));
  }
  return session;
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (n.size() == name.size() && starts_with_ignoring_case(n, name)) return std::string_view(v);
  return std::nullopt;
}

std::string_view standard_reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

std::optional<StatusLine> parse_status_line(std::string_view line) {
  line = trim_line_end(line);
  if (!line.starts_with("HTTP/")) return std::nullopt;
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(space + 1);
  if (rest.size() < 3 || !std::all_of(rest.begin(), rest.begin() + 3, [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  StatusLine out;
  out.status = (rest[0] - '0') * 100 + (rest[1] - '0') * 10 + (rest[2] - '0');
  rest.remove_prefix(3);
  if (!rest.empty()) {
    if (rest.front() != ' ') return std::nullopt;
    out.reason = text::utf8_lossy(rest.substr(1));
  }
  return out;
}

Response send_blocking(const Request& request) {
  global_init_once();

  // A session's handle goes back to it when the request ends, whatever way.
  Session::Impl* session = request.session ? &request.session->impl() : nullptr;
  auto give_back = [session](CURL* h) {
    if (session) session->give_back(h);
    else curl_easy_cleanup(h);
  };
  std::unique_ptr<CURL, decltype(give_back)> curl(session ? session->take() : curl_easy_init(), give_back);
  if (!curl) throw HttpError(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
  // Parsed here, without libcurl's guess of a missing scheme.
  CurlPtr<CURLU> url = detail::parse_url(request.url);
  CurlPtr<curl_slist> headers = detail::header_list(request.headers);

  Transfer t;
  t.body_max = request.body_max;
  t.follow = request.follow_redirects;
  const bool idle_limited = request.idle_limit < rt::kNoLimit;
  if (idle_limited)
    t.idle_limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(request.idle_limit);
  char error_text[CURL_ERROR_SIZE] = {};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_CURLU, url.get());
  if (request.body) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  if (request.method != "GET" && request.method != "HEAD" && !(request.method == "POST" && request.body))
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (session) {
    curl_easy_setopt(h, CURLOPT_SHARE, session->share);
    curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");  // the cookie engine, with no file
  }
  if (request.direct) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  // No signals from libcurl's timeouts: the pool's threads share the process.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms(request.time_limit));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms(request.connect_limit));
  if (idle_limited) {
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, on_connected);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }
  // A proxy's CONNECT answer is not the response's head.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // A declared length over the cap ends the transfer before the body.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.body_max));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);

  const CURLcode rc = curl_easy_perform(h);

  Response out;
  out.status = t.status;
  out.reason = t.reason.empty() ? std::string(standard_reason(t.status)) : std::move(t.reason);
  out.headers = std::move(t.fields);
  if (rc == CURLE_OK) {
    out.body = std::move(t.body);
    return out;
  }
  const bool over_cap = t.over_cap || rc == CURLE_FILESIZE_EXCEEDED;
  if (over_cap && t.status != 0) {
    out.body_error = fmt::format("response body is larger than the limit of {} bytes", request.body_max);
    out.body_over_limit = true;
    return out;
  }
  std::string curl_text = t.idle ? idle_text(request.idle_limit) : text::utf8_lossy(trim_line_end(error_text));
  if (curl_text.empty()) curl_text = curl_easy_strerror(rc);
  if (t.head_done) {
    out.body_error = std::move(curl_text);
    out.body_stalled = t.idle;
    return out;
  }
  throw HttpError(curl_text);
}

rt::Task<Response> send(Request request) {
  // On a thread of its own: a host that answers slowly or never (up to the
  // request's own limits) holds none of the shared blocking pool, which the
  // pages' commands need meanwhile; a caller that stops waiting leaves the
  // transfer to end on its own.
  auto job = [request = std::move(request)] { return send_blocking(request); };
  co_return co_await rt::spawn_on_own_thread(std::move(job));
}

Response get_blocking(const Request& request) { return send_blocking(request); }

rt::Task<Response> get(Request request) { return send(std::move(request)); }

}  // namespace core::http
