// The reference catalogue: the reference projects from which new projects
// start, the top-level folders of the GitHub repository
// lunaric-linux/references. A refresh lists the folders through GitHub's
// REST contents API, then downloads each folder's README.md from GitHub's
// raw-file host and has parse_readme describe it. The catalogue keeps the
// result as one ReferencesView, publishes every change on a watch channel,
// and caches the last complete list in references-cache.json so that it is
// there at once on the next start and survives a refresh that fails.
//
//   auto catalog = ReferencesCatalog::create(cache_path);   // loads the cache
//   auto rx = catalog->subscribe();
//   co_await catalog->refresh();   // returns once the listing is applied;
//                                  // the READMEs arrive in the background
//   catalog->snapshot();
//
// Requests are anonymous GETs with the User-Agent "lunaric-desktop" and a
// 20 s limit each. A failed refresh leaves the list as it was and sets
// `last_error` to one of:
//   "Could not fetch references list: {}"             (no response: the client's text)
//   "GitHub's anonymous API rate limit (60 requests/hour) was reached. It resets around {}."
//   "GitHub's anonymous API rate limit (60 requests/hour) was reached. Try again shortly."
//   "Could not fetch references list: GitHub returned HTTP {}."
//   "Could not parse references list: {}"             (a body unread, over 4 MiB or not the listing)
//   "Couldn't refresh: GitHub returned no references."
// A README that cannot be had (another status, a failure, over 1 MiB) leaves
// its entry with its name only.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/foundation/http/http_client.hpp"
#include "core/packages/references/readme.hpp"
#include "core/foundation/rt/runtime.hpp"
#include "core/foundation/rt/watch.hpp"

namespace core::references {

// One reference project: one folder of the repository.
struct Reference {
  std::string name;  // the folder name; handed to project creation
  std::optional<std::string> title = std::nullopt;
  std::optional<std::string> description = std::nullopt;
  std::vector<std::string> bullets = {};
  std::optional<std::string> language = std::nullopt;
  std::vector<std::string> topics = {};
  // From the listing that made the entry until its README task is done.
  bool loading_description = false;

  bool operator==(const Reference&) const = default;
};

// What the catalogue publishes.
struct ReferencesView {
  std::vector<Reference> references = {};  // in catalogue order
  bool is_fetching = false;                // a listing request is under way
  std::optional<std::string> last_error = std::nullopt;

  bool operator==(const ReferencesView&) const = default;
};

// Every key, in declaration order; absent texts as null.
nlohmann::ordered_json to_json(const Reference& reference);
nlohmann::ordered_json to_json(const ReferencesView& view);

// A cached entry: `name` is required (core::json::Error otherwise), every
// other key may be missing; unknown keys are ignored.
Reference reference_from_json(const nlohmann::json& value);

// Where the catalogue's requests go: the REST API and the raw-file host,
// each a scheme and authority without a final slash.
struct GitHubHosts {
  std::string api = "https://api.github.com";
  std::string raw = "https://raw.githubusercontent.com";
};

inline constexpr std::size_t kListingMax = std::size_t{4} << 20;
inline constexpr std::size_t kReadmeMax = std::size_t{1} << 20;
inline constexpr auto kRequestLimit = std::chrono::seconds(20);

// What every request of one refresh carries: the User-Agent
// "lunaric-desktop" and the 20 s limit.
struct Client {
  std::vector<std::pair<std::string, std::string>> headers;
  rt::Duration time_limit;
};
Client build_client();

// "{raw}/lunaric-linux/references/main/{name}/README.md", the name
// percent-encoded as one path segment (only letters, digits and "-._~"
// stay as they are).
std::string readme_url(std::string_view raw_host, std::string_view name);

// The parsed README of `name`, or nothing when it cannot be had: no
// response, a status outside 200-299, a body unread or over 1 MiB.
rt::Task<std::optional<Parsed>> fetch_readme(Client client, std::string url);

// The message for a listing answered outside 200-299: the rate-limit texts
// for 403 or 429 with x-ratelimit-remaining 0 (the reset time in the local
// time zone, "3:07 PM"), else "Could not fetch references list: GitHub
// returned HTTP {status}.".
std::string listing_error_message(const http::Response& response);

// The first value of header `name` (any case) as a signed 64-bit decimal
// integer: visible ASCII and tabs only, white space around it allowed, an
// optional "+" or "-". Nothing for anything else.
std::optional<std::int64_t> header_i64(const http::Response& response, std::string_view name);

// The folder names of a listing reply: the entries of type "dir" whose name
// does not begin with ".", in Unicode lower-case order (bytes compared;
// equal keys keep the reply's order). core::json::Error when the body is not
// an array of objects with string `name` and `type`.
std::vector<std::string> listing_names(std::string_view body);

class ReferencesCatalog : public std::enable_shared_from_this<ReferencesCatalog> {
 public:
  // The catalogue, its list loaded from `cache_path` (none, a missing,
  // unreadable or malformed file: empty; every entry not loading).
  static std::shared_ptr<ReferencesCatalog> create(std::optional<std::filesystem::path> cache_path,
                                                   GitHubHosts hosts = {});

  // A receiver of the published views; the current one counts as seen.
  rt::Watch<ReferencesView>::Receiver subscribe() const;
  ReferencesView snapshot() const;

  // One refresh; returns once the listing has been applied or has failed.
  // Does nothing while another listing is under way.
  rt::Task<void> refresh();

  // Ends the listing with `message` in last_error; the list is kept.
  void fail(std::string message);

  // Writes the list as the cache file (temporary sibling, then rename);
  // nothing without a cache path or for an empty list. Errors are dropped.
  void persist(const std::vector<Reference>& references) const;

  ReferencesCatalog(std::optional<std::filesystem::path> cache_path, GitHubHosts hosts, ReferencesView initial);

 private:
  struct Countdown;
  static rt::Task<void> readme_task(std::shared_ptr<ReferencesCatalog> self, Client client, std::string name,
                                    std::shared_ptr<Countdown> countdown);
  // Sends a copy of the view; the caller holds mu_.
  void publish_locked();
  // persist() of the list copied as number `version`, unless a later copy
  // has been written already.
  void persist_version(std::uint64_t version, const std::vector<Reference>& references);
  // The cache write itself; the caller holds persist_mu_.
  void write_cache(const std::vector<Reference>& references) const;

  const std::optional<std::filesystem::path> cache_path_;
  const GitHubHosts hosts_;
  mutable std::mutex mu_;  // guards view_; never held across I/O
  ReferencesView view_;
  rt::Watch<ReferencesView> tx_;
  std::uint64_t copies_ = 0;  // lists copied for the cache, under mu_
  mutable std::mutex persist_mu_;  // one cache write at a time
  std::uint64_t written_ = 0;      // the latest copy written, under persist_mu_
};

}  // namespace core::references
