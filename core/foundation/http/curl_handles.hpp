// What the HTTP client and the streaming download share of libcurl: the
// process's one global set-up, owning pointers for its handles, a URL parsed
// without libcurl's guess of a missing scheme, a header list, and time limits
// in libcurl's milliseconds. For core/http's own sources only.
//
//   global_init_once();
//   CurlPtr<CURLU> url = parse_url(request.url);          // HttpError when refused
//   CurlPtr<curl_slist> headers = header_list(request.headers);
//   curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms(request.time_limit));
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/foundation/rt/runtime.hpp"

namespace core::http::detail {

// libcurl's global state, set up once while the process loads and never
// torn down, nor is its TLS library at exit (other threads may still hold
// handles then). Throws HttpError when libcurl could not set it up.
void global_init_once();

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

template <typename T>
using CurlPtr = std::unique_ptr<T, CurlDeleter>;

// `url` parsed as written; HttpError with the URL parser's text otherwise.
CurlPtr<CURLU> parse_url(const std::string& url);

// "name: value" lines in order; null for none. HttpError when out of memory.
CurlPtr<curl_slist> header_list(const std::vector<std::pair<std::string, std::string>>& headers);

// A time limit in libcurl's milliseconds: 0 (none) for rt::kNoLimit or more,
// else at least 1.
long timeout_ms(rt::Duration limit);

// A header line without its line end and trailing blanks.
std::string_view trim_line_end(std::string_view s);

}  // namespace core::http::detail
