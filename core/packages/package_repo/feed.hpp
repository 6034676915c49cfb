// The distribution's package feed: a static tree of RPM repositories, with a
// `targets.json` per release and channel naming the repositories of each
// build target. This reads it: the base address, the capped download, the
// decompression of the primary metadata, and two process-wide caches (the
// target index for 600 s, a repository's packages for as long as its index
// announces the same primary checksum).
//
//   auto targets = co_await package_repo::fetch_targets("scarthgap", "stable");  // FeedError
//   auto packages = co_await package_repo::load_repo("scarthgap", "stable", "base");
//
// Addresses: "{base}/{release}/{channel}/targets.json", the repository root
// "{base}/{release}/{channel}/{repo}" with its "repodata/repomd.xml", and the
// primary metadata at the index's `href` (used as it is when it begins
// "http://" or "https://", else under the root without its leading "/"s).
// Release, channel and repository names are each percent-encoded as one
// path segment.
//
// Every download is a GET with User-Agent "lunaric-desktop", over https, or
// plain http to a loopback host only (a local mirror); redirects are
// followed by the same rule, at most 10, never from https down to http. It
// fails after 30 s without a connection or 60 s without a byte, and never
// holds more than its cap: a body past it stops one chunk after.
//
// Failure texts (FeedError::what()):
//   "GET {url}: {why}"                     no response: the client's text, a refused address,
//                                          "redirect to {url} refused: {why}", the redirect limit;
//                                          or a silence: "no data received for 60 s"
//   "HTTP {code} {phrase} from {url}"      a status outside 200 to 299
//   "{url}: content-length {n} exceeds cap {cap}"
//   "{url}: body {cap + 1} exceeds cap {cap}"
//   "read body of {url}: {why}"            the body broken off
//   "gunzip: {why}"                        not one whole gzip member
//   "gunzipped payload {cap + 1} exceeds cap {cap}"
//   "decode targets.json from {url}: {why}"
//   and the metadata readers' texts (metadata.hpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/foundation/base/error.hpp"
#include "core/foundation/http/http_client.hpp"
#include "core/packages/package_repo/metadata.hpp"
#include "core/foundation/rt/runtime.hpp"

namespace core::package_repo {

class FeedError : public core::Error {
 public:
  using core::Error::Error;
};

inline constexpr std::size_t kTargetsCap = std::size_t{4} << 20;
inline constexpr std::size_t kRepomdCap = std::size_t{1} << 20;
inline constexpr std::size_t kPrimaryCap = std::size_t{64} << 20;
inline constexpr std::size_t kPrimaryUnpackedCap = std::size_t{256} << 20;
inline constexpr std::string_view kUserAgent = "lunaric-desktop";
// A target index is served from the cache while younger than this.
inline constexpr std::chrono::seconds kTargetsFresh{600};
inline constexpr int kMaxRedirects = 10;

// The time limits of one download.
struct Limits {
  rt::Duration connect = std::chrono::seconds(30);  // for each connection
  rt::Duration idle = std::chrono::seconds(60);     // without a byte, once connected
};

// Target name to the names of its repositories, in the order they are asked.
using TargetMap = std::map<std::string, std::vector<std::string>>;

// LUNARIC_REPO_URL of this process's environment, read afresh on every
// call, when it is UTF-8 and not only white space, without its trailing
// "/"s (nothing else trimmed); otherwise the built-in repository.
std::string base_url();

std::string targets_url(std::string_view base, std::string_view release, std::string_view channel);
std::string repo_root(std::string_view base, std::string_view release, std::string_view channel,
                      std::string_view repo);
std::string primary_url(std::string_view root, std::string_view href);

// Why the feed may not GET `url`: anything but https, or plain http to a
// loopback host (localhost, 127.0.0.0/8, ::1). Nothing when allowed, and
// nothing for an address too broken to tell (the client then refuses it).
std::optional<std::string> address_refusal(std::string_view url);
// The same for a redirect from `from` to `to`, which also may not go from
// https down to http.
std::optional<std::string> redirect_refusal(std::string_view from, std::string_view to);

// The request one download sends (before any redirect).
http::Request http_request(std::string url, std::size_t cap, const Limits& limits = {});

// A GET that got no answer to read: what() is the reason alone (the
// client's text, or a refused address or redirect), for the caller to put
// after its own opening.
class GetFailed : public core::Error {
 public:
  using core::Error::Error;
};

// GET `url` by the rules above: the address checked, redirects followed
// (at most kMaxRedirects, each checked), the body capped at `cap`. `whole`
// bounds the fetch from the first connection to the last byte, redirects
// included (rt::kNoLimit: only `limits`). The response is the last one,
// whatever its status. Throws GetFailed.
rt::Task<http::Response> get_following(std::string url, std::size_t cap, Limits limits = {},
                                       rt::Duration whole = rt::kNoLimit);

// GET `url`, its whole body, at most `cap` bytes.
rt::Task<std::string> get_bytes(std::string url, std::size_t cap, Limits limits = {});

// The first gzip member of `bytes`, at most `cap` bytes of it.
std::string gunzip(std::string_view bytes, std::size_t cap);

// targets.json: an object of arrays of strings. Throws FeedError
// "decode targets.json from {url}: {why}".
TargetMap decode_targets(std::string_view body, std::string_view url);

// The feed with its two caches. Callers get copies, never references into a
// cache; each cache's lock is held for one lookup or one insert only.
class Feed {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit Feed(Limits limits = {}, Clock clock = &std::chrono::steady_clock::now);
  Feed(const Feed&) = delete;
  Feed& operator=(const Feed&) = delete;

  // The target index of (release, channel), from the cache while it is
  // younger than 600 s; a failed download keeps the older entry and never
  // serves it.
  rt::Task<TargetMap> fetch_targets(std::string release, std::string channel);

  // The packages of one repository. Its index is fetched every time; the
  // primary metadata only when the index's checksum is empty or differs
  // from the one the cached list was parsed under.
  rt::Task<std::vector<ParsedPackage>> load_repo(std::string release, std::string channel, std::string repo);

 private:
  struct ManifestEntry {
    TargetMap targets;
    std::chrono::steady_clock::time_point stored;
  };
  struct RepoEntry {
    std::string checksum;
    std::vector<ParsedPackage> packages;
  };
  using RepoKey = std::tuple<std::string, std::string, std::string>;

  Limits limits_;
  Clock clock_;
  std::mutex manifest_mu_;
  std::map<std::pair<std::string, std::string>, ManifestEntry> manifest_cache_;
  std::mutex repo_mu_;
  std::map<RepoKey, RepoEntry> repo_cache_;
};

// The process-wide feed.
Feed& shared_feed();

// shared_feed()'s.
rt::Task<TargetMap> fetch_targets(std::string release, std::string channel);
rt::Task<std::vector<ParsedPackage>> load_repo(std::string release, std::string channel, std::string repo);

}  // namespace core::package_repo
