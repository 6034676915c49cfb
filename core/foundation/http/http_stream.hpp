// A GET whose body is handed over piece by piece as it arrives, for
// downloads too large to hold and for callers that report progress. Same
// client as http_client.hpp (libcurl, redirects, the system's CA store and
// proxy variables), plus a floor on the transfer speed. Blocking: run it on a
// thread of its own (rt::spawn_on_own_thread).
//
//   http::StreamRequest req{.url = url, .low_speed_bytes = 1024, .low_speed_time = 60s};
//   auto r = http::stream_blocking(req, [&](const http::StreamHead& head, std::string_view piece) {
//     write(piece);            // head.content_length: the announced size, or none
//     return true;             // false stops the transfer
//   });
//   if (r.head.status != 200) ...  // a status other than 2xx: no piece was handed over
//   if (r.body_error) ...          // the head came, the body did not come whole
//
// A request that gets no response head throws HttpError with libcurl's text,
// or StreamTooSlow ("transfer slower than {n} bytes/s for {t} s") when the
// low-speed floor ended it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/foundation/http/http_client.hpp"
#include "core/foundation/rt/runtime.hpp"

namespace core::http {

struct StreamRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers = {};  // name, value
  // The limit on the whole transfer. rt::kNoLimit or more: none.
  rt::Duration time_limit = rt::kNoLimit;
  // The longest wait for a connection. rt::kNoLimit or more: libcurl's own.
  rt::Duration connect_limit = rt::kNoLimit;
  // The transfer is abandoned when fewer than low_speed_bytes arrive per
  // second for low_speed_time (whole seconds). 0 bytes: no floor.
  std::uint64_t low_speed_bytes = 0;
  std::chrono::seconds low_speed_time{0};
  // Bodies larger than this end the transfer (announced or counted).
  std::uint64_t body_max = std::numeric_limits<std::uint64_t>::max();
  // True: https only, for the first request and every redirect.
  bool https_only = false;
};

// The final response's head as the body starts.
struct StreamHead {
  int status = 0;
  std::string reason;  // as written; the standard phrase when the line has none
  // The announced body length (Content-Length), or none.
  std::optional<std::uint64_t> content_length;
};

struct StreamResult {
  StreamHead head;
  std::uint64_t received = 0;  // body bytes handed over
  // Why the body did not arrive whole: cut short ("transfer closed with 12
  // bytes remaining to read"), too slow, over body_max ("response body is
  // larger than the limit of {n} bytes"), the time limit; nothing when whole
  // or when the sink stopped it.
  std::optional<std::string> body_error;
  bool too_slow = false;        // the low-speed floor ended it
  bool over_limit = false;      // body_max ended it
  bool stopped_by_sink = false; // the sink returned false
};

// Called for each received piece of a 2xx response's body, in order, on the
// transfer's thread. Return false to stop the transfer.
using StreamSink = std::function<bool(const StreamHead& head, std::string_view piece)>;

class StreamTooSlow : public HttpError {
 public:
  using HttpError::HttpError;
};

StreamResult stream_blocking(const StreamRequest& request, const StreamSink& sink);

}  // namespace core::http
