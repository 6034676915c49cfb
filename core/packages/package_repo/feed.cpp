/*
 * Fetches and reads an RPM repository tree: address checks come first, then one GET loop that
 * follows redirects itself, and on top of it the capped body, gunzip, the JSON decoding and the
 * two caches. A download runs from get_bytes through get_following to http::get, and each redirect
 * target passes redirect_refusal before it is requested. get_following reports a failure as
 * GetFailed, which get_bytes turns into a FeedError naming the URL. Each cache has its own mutex,
 * and neither is held across a co_await. The free functions at the end forward to one process-wide
 * Feed.
 */
#include "core/packages/package_repo/feed.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <sys/mman.h>
#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "core/foundation/base/text.hpp"
#include "core/foundation/json/document.hpp"
#include "core/foundation/json/reader.hpp"
#include "core/packages/packages/repository.hpp"

namespace core::package_repo {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;

// Owns a string allocated by curl_url_get, which must go back through curl_free. A null pointer is
// fine there, so a part that was not found needs no special case.
struct CurlString {
  char* s = nullptr;
  ~CurlString() { curl_free(s); }
};

// One part of a parsed URL, or nothing.
std::optional<std::string> url_part(CURLU* u, CURLUPart part) {
  CurlString out;
  if (curl_url_get(u, part, &out.s, 0) != CURLUE_OK || !out.s) return std::nullopt;
  return std::string(out.s);
}

// Null when libcurl cannot allocate the handle or cannot parse the text. With flags of 0 it does
// not guess a missing scheme, so "/no/scheme" is refused here.
UrlPtr parse_url(std::string_view url) {
  UrlPtr u(curl_url());
  if (!u) return nullptr;
  const std::string text(url);
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return nullptr;
  return u;
}

// Judges the host's text alone, without a name lookup: apart from "localhost", a name is not
// loopback even if it would resolve there.
bool is_loopback_host(std::string host) {
  std::transform(host.begin(), host.end(), host.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    const std::string inner = host.substr(1, host.size() - 2);
    in6_addr v6{};
    if (inet_pton(AF_INET6, inner.c_str(), &v6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
  }
  return false;
}

struct Address {
  std::string scheme;  // lower case, as libcurl gives it
  std::string host;
};

std::optional<Address> address_of(std::string_view url) {
  UrlPtr u = parse_url(url);
  if (!u) return std::nullopt;
  auto scheme = url_part(u.get(), CURLUPART_SCHEME);
  auto host = url_part(u.get(), CURLUPART_HOST);
  if (!scheme) return std::nullopt;
  return Address{std::move(*scheme), host.value_or(std::string())};
}

// `location` (absolute or relative) read against `from`.
std::optional<std::string> resolve_location(std::string_view from, std::string_view location) {
  UrlPtr u = parse_url(from);
  if (!u) return std::nullopt;
  const std::string text(location);
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  return url_part(u.get(), CURLUPART_URL);
}

bool is_followed_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Nothing for a missing, malformed or overflowing value: "12abc" stops from_chars early and is
// dropped. An unreadable length is no failure here, as the request's body_max still bounds the
// body.
std::optional<std::uint64_t> declared_length(const http::Response& r) {
  const auto value = r.header("content-length");
  if (!value) return std::nullopt;
  std::uint64_t n = 0;
  const std::string_view v = text::trim_white_space(*value);
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || v.empty()) return std::nullopt;
  return n;
}

// `s` resized to `n` bytes; a large buffer asks for huge pages first, as
// the page faults of hundreds of MiB cost more than inflating into them.
void grow_into_huge_pages(std::string& s, std::size_t n) {
  constexpr std::size_t kHuge = std::size_t{2} << 20;
  if (n >= 4 * kHuge) {
    // Reserving first puts the buffer in place before resize writes zeros over it, so the advice
    // precedes the page faults. The start is rounded up and the end down to 2 MiB: a buffer of 8
    // MiB starting 1 MiB past a boundary gets its inner 6 MiB advised.
    s.reserve(n);
    const auto begin = reinterpret_cast<std::uintptr_t>(s.data());
    const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t last = (begin + s.capacity()) & ~(kHuge - 1);
    if (last > first) (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
  s.resize(n);
}

std::string status_text(int status) {
  const std::string_view phrase = http::standard_reason(status);
  return phrase.empty() ? fmt::format("{}", status) : fmt::format("{} {}", status, phrase);
}

}  // namespace

std::string base_url() {
  const char* v = std::getenv(packages::kRepoUrlVariable);
  if (v && text::is_utf8(v) && !text::trim_white_space(v).empty()) {
    std::string_view s(v);
    while (s.ends_with('/')) s.remove_suffix(1);
    return std::string(s);
  }
  return std::string(packages::kDefaultRepoBaseUrl);
}

std::string targets_url(std::string_view base, std::string_view release, std::string_view channel) {
  return packages::targets_json_url(base, release, channel);
}

// `base` goes in as it is and should have no trailing slash, or the address gets a double one.
std::string repo_root(std::string_view base, std::string_view release, std::string_view channel,
                      std::string_view repo) {
  return fmt::format("{}/{}/{}/{}", base, packages::encode_path_segment(release),
                     packages::encode_path_segment(channel), packages::encode_path_segment(repo));
}

std::string primary_url(std::string_view root, std::string_view href) {
  if (href.starts_with("http://") || href.starts_with("https://")) return std::string(href);
  while (href.starts_with('/')) href.remove_prefix(1);
  return fmt::format("{}/{}", root, href);
}

std::optional<std::string> address_refusal(std::string_view url) {
  const auto a = address_of(url);
  if (!a) return std::nullopt;
  if (a->scheme == "https") return std::nullopt;
  if (a->scheme == "http") {
    if (is_loopback_host(a->host)) return std::nullopt;
    return std::string("plain http is allowed only to a loopback host; use https");
  }
  return fmt::format("only https is allowed, not {}", a->scheme);
}

std::optional<std::string> redirect_refusal(std::string_view from, std::string_view to) {
  const auto a = address_of(from);
  const auto b = address_of(to);
  if (a && b && a->scheme == "https" && b->scheme == "http") return std::string("https may not lead to plain http");
  return address_refusal(to);
}

// The client's own redirect following is off, since get_following has to judge each hop before it
// is requested.
http::Request http_request(std::string url, std::size_t cap, const Limits& limits) {
  return http::Request{.url = std::move(url),
                       .headers = {{"User-Agent", std::string(kUserAgent)}},
                       .body_max = cap,
                       .connect_limit = limits.connect,
                       .idle_limit = limits.idle,
                       .follow_redirects = false};
}

rt::Task<http::Response> get_following(std::string url, std::size_t cap, Limits limits, rt::Duration whole) {
  if (auto why = address_refusal(url)) throw GetFailed(*why);
  // The deadline is computed only for a real limit, as adding a huge "no limit" duration to the
  // current time could overflow.
  const bool bounded = whole < rt::kNoLimit;
  const auto deadline = bounded ? std::chrono::steady_clock::now() + whole : std::chrono::steady_clock::time_point::max();
  std::string current = std::move(url);
  for (int hops = 0;; ++hops) {
    http::Request request = http_request(current, cap, limits);
    if (bounded) {
      // Every hop gets what is left of the whole: after 7 s of a 10 s limit, 3 s. The floor of 1
      // ms keeps the limit above zero when the deadline has already passed.
      request.time_limit =
          std::max<rt::Duration>(deadline - std::chrono::steady_clock::now(), std::chrono::milliseconds(1));
      request.connect_limit = std::min(request.connect_limit, request.time_limit);
    }
    http::Response r;
    try {
      r = co_await http::get(std::move(request));
    } catch (const http::HttpError& e) {
      throw GetFailed(e.what());
    }
    const auto location = r.header("location");
    // Error statuses, and redirects without a Location, go back to the caller as ordinary
    // responses.
    if (!is_followed_redirect(r.status) || !location) co_return r;
    // `hops` counts the redirects already followed. With a limit of 10, the eleventh request may
    // still answer, but a further redirect from it fails.
    if (hops == kMaxRedirects) throw GetFailed(fmt::format("Maximum ({}) redirects followed", kMaxRedirects));
    auto next = resolve_location(current, *location);
    if (!next) throw GetFailed(fmt::format("redirect to {} refused: not an address", *location));
    if (auto why = redirect_refusal(current, *next)) throw GetFailed(fmt::format("redirect to {} refused: {}", *next, *why));
    current = std::move(*next);
  }
}

rt::Task<std::string> get_bytes(std::string url, std::size_t cap, Limits limits) {
  http::Response r;
  try {
    // Passes a copy of `url`, as the error texts below need it; they name the address first asked
    // for, even after redirects.
    auto fetch = get_following(url, cap, limits);
    r = co_await std::move(fetch);
  } catch (const GetFailed& e) {
    throw FeedError(fmt::format("GET {}: {}", url, e.what()));
  }
  // The status is judged before the length and the body, so a 404 with an oversized page is
  // reported as a 404.
  if (r.status < 200 || r.status > 299) throw FeedError(fmt::format("HTTP {} from {}", status_text(r.status), url));
  if (const auto length = declared_length(r); length && *length > cap)
    throw FeedError(fmt::format("{}: content-length {} exceeds cap {}", url, *length, cap));
  if (r.body_error) {
    if (r.body_over_limit) throw FeedError(fmt::format("{}: body {} exceeds cap {}", url, cap + 1, cap));
    // A silent peer is a failed GET, whether it stalled before the head or
    // in the body.
    if (r.body_stalled) throw FeedError(fmt::format("GET {}: {}", url, *r.body_error));
    throw FeedError(fmt::format("read body of {}: {}", url, *r.body_error));
  }
  // `r.body` is a member and not a local variable, so without the move the body would be copied.
  co_return std::move(r.body);
}

// Inflates into a buffer that may grow to cap + 1 bytes: the one extra byte tells a payload of
// exactly `cap` from one that is too large, without unpacking the rest.
std::string gunzip(std::string_view bytes, std::size_t cap) {
  z_stream z{};
  // 16 + the largest window: a gzip wrapper and nothing else.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) throw FeedError("gunzip: out of memory");
  // Declared after inflateInit2 has succeeded, so inflateEnd runs on each later return and throw.
  struct End {
    z_stream* z;
    ~End() { inflateEnd(z); }
  } end{&z};

  const std::size_t limit = cap + 1;
  // The trailer's length (modulo 2^32) as the first guess of the size, as
  // far as deflate's largest ratio (about 1032 to 1) makes it believable.
  std::size_t guess = std::size_t{64} << 10;
  // A gzip member has at least a 10-byte header and an 8-byte trailer; anything shorter has no
  // length to read.
  if (bytes.size() >= 18) {
    const auto* t = reinterpret_cast<const unsigned char*>(bytes.data() + bytes.size() - 4);
    // Little-endian, so 0B 00 00 00 reads as 11. The last byte is widened before the shift, as 24
    // places could overflow an int.
    const std::size_t isize = t[0] | (t[1] << 8) | (t[2] << 16) | (std::size_t{t[3]} << 24);
    // The extra byte leaves room to reach the trailer without growing. A 100-byte input that
    // claims 4 GiB starts with only 103200 bytes.
    guess = std::max(guess, std::min(isize + 1, bytes.size() * 1032));
  }
  std::string out;
  grow_into_huge_pages(out, std::min(guess, limit));
  std::size_t have = 0;

  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t in_left = bytes.size();
  for (;;) {
    // zlib counts in uInt, so larger input is fed in pieces, a new one once the last is used up.
    if (z.avail_in == 0 && in_left > 0) {
      const auto n = static_cast<uInt>(std::min<std::size_t>(in_left, UINT_MAX));
      z.next_in = const_cast<unsigned char*>(in);
      z.avail_in = n;
      in += n;
      in_left -= n;
    }
    if (have == out.size()) {
      // A full buffer of cap + 1 bytes already proves the payload too large, so the rest is left
      // unread.
      if (out.size() >= limit) break;
      grow_into_huge_pages(out, std::min(std::max(out.size() * 2, std::size_t{64} << 10), limit));
    }
    const std::size_t room = std::min<std::size_t>(out.size() - have, UINT_MAX);
    // Set again on each round, because growing may have moved the buffer.
    z.next_out = reinterpret_cast<unsigned char*>(out.data() + have);
    z.avail_out = static_cast<uInt>(room);
    const int rc = inflate(&z, Z_NO_FLUSH);
    have += room - z.avail_out;
    // The first member ends here, its checksum and length verified by zlib; bytes after it are
    // ignored.
    if (rc == Z_STREAM_END) break;
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR && z.avail_out == 0) continue;  // out of room: grow
    if (rc == Z_BUF_ERROR && z.avail_in == 0 && in_left == 0) throw FeedError("gunzip: unexpected end of file");
    if (rc == Z_MEM_ERROR) throw FeedError("gunzip: out of memory");
    throw FeedError(fmt::format("gunzip: {}", z.msg ? z.msg : "corrupt deflate stream"));
  }
  if (have > cap) throw FeedError(fmt::format("gunzipped payload {} exceeds cap {}", have, cap));
  out.resize(have);
  return out;
}

TargetMap decode_targets(std::string_view body, std::string_view url) {
  try {
    // A target named twice: the last one stands.
    return json::read<TargetMap>(json::parse_document(body).value);
  } catch (const json::Error& e) {
    throw FeedError(fmt::format("decode targets.json from {}: {}", url, e.what()));
  }
}

Feed::Feed(Limits limits, Clock clock) : limits_(limits), clock_(std::move(clock)) {}

// The lock is not held during the download, so two callers that both miss each fetch the index and
// the later insert stands.
rt::Task<TargetMap> Feed::fetch_targets(std::string release, std::string channel) {
  auto key = std::make_pair(release, channel);
  {
    std::lock_guard lock(manifest_mu_);
    if (auto it = manifest_cache_.find(key); it != manifest_cache_.end()) {
      // Rounded down to whole seconds: 599.999 s counts as 599 and is fresh, 600 s is not.
      const auto age = std::chrono::floor<std::chrono::seconds>(clock_() - it->second.stored);
      if (age < kTargetsFresh) co_return it->second.targets;
    }
  }
  std::string url = targets_url(base_url(), release, channel);
  std::string body = co_await get_bytes(url, kTargetsCap, limits_);
  TargetMap targets = decode_targets(body, url);
  {
    // Reached only after download and decoding succeeded, so a failure leaves the older entry
    // alone. The age counts from here, not from the request.
    std::lock_guard lock(manifest_mu_);
    manifest_cache_.insert_or_assign(std::move(key), ManifestEntry{targets, clock_()});
  }
  co_return targets;
}

rt::Task<std::vector<ParsedPackage>> Feed::load_repo(std::string release, std::string channel, std::string repo) {
  const std::string root = repo_root(base_url(), release, channel, repo);
  std::string index = co_await get_bytes(root + "/repodata/repomd.xml", kRepomdCap, limits_);
  // Borrows `index` from this coroutine's frame, so it must stay unchanged until the await ends.
  auto read_index = [&index] { return parse_repomd(index); };
  PrimaryLocation primary = co_await rt::spawn_blocking(read_index);

  RepoKey key{std::move(release), std::move(channel), std::move(repo)};
  // An empty checksum proves nothing: two of them would compare equal and keep serving the first
  // list.
  if (!primary.checksum.empty()) {
    std::lock_guard lock(repo_mu_);
    if (auto it = repo_cache_.find(key); it != repo_cache_.end() && it->second.checksum == primary.checksum)
      co_return it->second.packages;
  }

  std::string packed = co_await get_bytes(primary_url(root, primary.href), kPrimaryCap, limits_);
  // The unpacked XML, up to 256 MiB, lives only inside this lambda and is released once parsed.
  auto read_primary = [&packed] {
    const std::string xml = gunzip(packed, kPrimaryUnpackedCap);
    return parse_primary(xml);
  };
  std::vector<ParsedPackage> packages = co_await rt::spawn_blocking(read_primary);
  {
    std::lock_guard lock(repo_mu_);
    repo_cache_.insert_or_assign(std::move(key), RepoEntry{primary.checksum, packages});
  }
  co_return packages;
}

// Built on first use, which C++ makes thread-safe for a local static, with the default limits and
// the steady clock.
Feed& shared_feed() {
  static Feed feed;
  return feed;
}

rt::Task<TargetMap> fetch_targets(std::string release, std::string channel) {
  return shared_feed().fetch_targets(std::move(release), std::move(channel));
}

rt::Task<std::vector<ParsedPackage>> load_repo(std::string release, std::string channel, std::string repo) {
  return shared_feed().load_repo(std::move(release), std::move(channel), std::move(repo));
}

}  // namespace core::package_repo
