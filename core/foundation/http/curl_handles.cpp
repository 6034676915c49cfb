#include "core/foundation/http/curl_handles.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "core/foundation/http/http_client.hpp"

namespace core::http::detail {

namespace {

// libcurl's set-up is not safe beside other threads, and its TLS library
// tears itself down in an exit handler of its own: a transfer still running
// on a thread of its own when the process exits (or a first set-up racing
// the exit) would then take locks already freed. So the TLS library is told
// to stay up until the process is gone, and both are set up while the
// process loads, before it has other threads.
CURLcode global_init_result() {
  static const CURLcode rc = [] {
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    return curl_global_init(CURL_GLOBAL_DEFAULT);
  }();
  return rc;
}

[[maybe_unused]] const CURLcode kCurlSetUpAtLoad = global_init_result();

}  // namespace

void global_init_once() {
  if (const CURLcode rc = global_init_result(); rc != CURLE_OK) throw HttpError(curl_easy_strerror(rc));
}

CurlPtr<CURLU> parse_url(const std::string& url) {
  CurlPtr<CURLU> out(curl_url());
  if (!out) throw HttpError(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
  if (const CURLUcode rc = curl_url_set(out.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK)
    throw HttpError(curl_url_strerror(rc));
  return out;
}

CurlPtr<curl_slist> header_list(const std::vector<std::pair<std::string, std::string>>& headers) {
  CurlPtr<curl_slist> list;
  for (const auto& [name, value] : headers) {
    const std::string line = fmt::format("{}: {}", name, value);
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (!grown) throw HttpError(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
    (void)list.release();  // grown is the same list, one line longer
    list.reset(grown);
  }
  return list;
}

long timeout_ms(rt::Duration limit) {
  if (limit >= rt::kNoLimit) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(limit).count();
  return static_cast<long>(std::clamp<std::chrono::milliseconds::rep>(ms, 1, 0x7fffffff));
}

std::string_view trim_line_end(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

}  // namespace core::http::detail
