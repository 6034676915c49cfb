/*
 * Runs one GET on the calling thread and hands the body of a 2xx response to a sink chunk by
 * chunk, keeping none of it. During the transfer libcurl calls the header and body callbacks,
 * which share one `Stream` with `stream_blocking`. The head is settled at the first body chunk, or
 * after the transfer when there was none. The flags left by the callbacks then decide whether the
 * end counts as normal, as a body error or as an exception.
 */
#include "core/foundation/http/http_stream.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "core/foundation/base/text.hpp"
#include "core/foundation/http/curl_handles.hpp"

namespace core::http {

namespace {

using detail::CurlPtr;
using detail::timeout_ms;
using detail::trim_line_end;

struct Stream {
  CURL* handle = nullptr;
  const StreamSink* sink = nullptr;
  std::uint64_t body_max = 0;
  // The status line being read; each redirect and interim head starts anew.
  int line_status = 0;
  std::string line_reason;
  bool head_seen = false;  // the first body byte (or the end) came after a final head
  bool refused = false;    // not a 2xx status: the body is not handed over
  StreamHead head;
  // Never more than `body_max`, so the subtraction in `on_stream_body` cannot wrap.
  std::uint64_t received = 0;
  bool over_limit = false;
  // The sink returned false: a normal end, not an error.
  bool stopped = false;
};

std::size_t on_stream_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& s = *static_cast<Stream*>(user);
  const std::size_t n = size * count;
  if (auto status = parse_status_line(std::string_view(data, n))) {
    s.line_status = status->status;
    s.line_reason = std::move(status->reason);
  }
  // Any other count would make libcurl abort the transfer.
  return n;
}

void take_head(Stream& s) {
  if (s.head_seen) return;
  s.head_seen = true;
  long code = 0;
  curl_easy_getinfo(s.handle, CURLINFO_RESPONSE_CODE, &code);
  s.head.status = static_cast<int>(code);
  // The phrase read is used only if its line had the final code; "HTTP/2 404" has none and gives
  // "Not Found".
  s.head.reason = s.line_status == s.head.status && !s.line_reason.empty()
                      ? s.line_reason
                      : std::string(standard_reason(s.head.status));
  curl_off_t length = -1;
  if (curl_easy_getinfo(s.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
    s.head.content_length = static_cast<std::uint64_t>(length);
  s.refused = s.head.status < 200 || s.head.status > 299;
}

std::size_t on_stream_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& s = *static_cast<Stream*>(user);
  const std::size_t n = size * count;
  take_head(s);
  if (s.refused) return 0;  // ends the transfer; the status says why
  // Written as a subtraction because a sum could overflow with a huge cap. With a cap of 100 and
  // 90 received, 10 bytes pass and 11 are refused whole.
  if (n > s.body_max - s.received) {
    s.over_limit = true;
    return 0;
  }
  s.received += n;
  if (!(*s.sink)(s.head, std::string_view(data, n))) {
    s.stopped = true;
    return 0;
  }
  return n;
}

}  // namespace

StreamResult stream_blocking(const StreamRequest& request, const StreamSink& sink) {
  detail::global_init_once();
  CurlPtr<CURL> curl(curl_easy_init());
  if (!curl) throw HttpError(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
  CurlPtr<CURLU> url = detail::parse_url(request.url);
  CurlPtr<curl_slist> headers = detail::header_list(request.headers);

  Stream s;
  s.handle = curl.get();
  s.sink = &sink;
  s.body_max = request.body_max;
  char error_text[CURL_ERROR_SIZE] = {};
  CURL* h = curl.get();
  // Redirects get the same list, so an https-only request cannot be led to http.
  const char* protocols = request.https_only ? "https" : "http,https";
  curl_easy_setopt(h, CURLOPT_CURLU, url.get());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  // Keeps libcurl from using signals for its timeouts, which would affect the whole process.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms(request.time_limit));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms(request.connect_limit));
  if (request.low_speed_bytes > 0 && request.low_speed_time.count() > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT,
                     static_cast<long>(std::min<std::uint64_t>(request.low_speed_bytes, 0x7fffffff)));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.low_speed_time.count()));
  }
  // Keeps a proxy's answer to CONNECT away from `on_stream_header`.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Refuses a declared length over the cap up front; `on_stream_body` catches the undeclared ones.
  if (request.body_max < static_cast<std::uint64_t>(std::numeric_limits<curl_off_t>::max()))
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.body_max));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_stream_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &s);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_stream_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &s);

  const CURLcode rc = curl_easy_perform(h);

  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  // A response without a body never reaches `on_stream_body`, so the status code tells whether a
  // head came.
  const bool got_head = s.head_seen || code != 0;
  if (got_head) take_head(s);

  StreamResult out;
  out.head = s.head;
  out.received = s.received;
  // A refusal or a stop makes libcurl report a write error, which is expected here.
  if (rc == CURLE_OK || s.refused || s.stopped) {
    out.stopped_by_sink = s.stopped;
    return out;
  }
  // The time limit gives the same code; only the text tells them apart.
  const bool too_slow = rc == CURLE_OPERATION_TIMEDOUT && std::string_view(error_text).starts_with("Operation too slow");
  std::string text;
  if (s.over_limit || rc == CURLE_FILESIZE_EXCEEDED) {
    text = fmt::format("response body is larger than the limit of {} bytes", request.body_max);
    out.over_limit = true;
  } else if (too_slow) {
    text = fmt::format("transfer slower than {} bytes/s for {} s", request.low_speed_bytes,
                       request.low_speed_time.count());
    out.too_slow = true;
  } else {
    text = text::utf8_lossy(trim_line_end(error_text));
    // Used when libcurl left no detailed message.
    if (text.empty()) text = curl_easy_strerror(rc);
  }
  if (!got_head) {
    if (too_slow) throw StreamTooSlow(text);
    throw HttpError(text);
  }
  out.body_error = std::move(text);
  return out;
}

}  // namespace core::http
