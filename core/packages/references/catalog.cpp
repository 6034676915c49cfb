/*
 * Refreshes the list in two stages: one listing request replaces it whole, then a coroutine per
 * folder fills in the entry of its name. Both stages change view_ under mu_ and send a copy on tx_
 * before letting the lock go, so receivers see the changes in the order they were made. Requests
 * and disk writes run with mu_ free. The last README task of a listing copies the list under a
 * rising number and hands it to a blocking call, where a copy older than the one already written
 * is dropped. The URL, header and JSON functions hold no state.
 */
#include "core/packages/references/catalog.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <limits>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/foundation/base/file.hpp"
#include "core/foundation/base/text.hpp"
#include "core/foundation/json/parse.hpp"
#include "core/foundation/json/reader.hpp"
#include "core/foundation/json/write.hpp"
#include "core/foundation/rt/fd.hpp"

namespace core::references {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view kUserAgent = "lunaric-desktop";
constexpr std::string_view kListingPath = "/repos/lunaric-linux/references/contents/";
// A cache file is a list of READMEs' gist: far below this.
constexpr std::size_t kCacheFileMax = std::size_t{64} << 20;

ordered_json optional_text(const std::optional<std::string>& s) { return s ? ordered_json(*s) : ordered_json(); }

// The rate-limit reset as "3:07 PM" in the local time zone; nothing for a
// time that has no calendar form here.
std::optional<std::string> local_clock_time(std::int64_t seconds) {
  // A narrower time_t would wrap in the cast below. With 64 bits nothing is refused here, and
  // 9223372036854775807 fails in localtime_r instead, because its year does not fit an int.
  if (seconds < std::numeric_limits<std::time_t>::min() || seconds > std::numeric_limits<std::time_t>::max())
    return std::nullopt;
  const auto t = static_cast<std::time_t>(seconds);
  // The zone as it is now (localtime_r alone keeps the first one it read).
  tzset();
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return std::nullopt;
  // AM and PM whatever the locale's LC_TIME says.
  const int hour = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
  return fmt::format("{}:{:02} {}", hour, tm.tm_min, tm.tm_hour < 12 ? "AM" : "PM");
}

// The sort key of a folder name: its full Unicode lower-case mapping.
std::string lower_key(const std::string& name) { return text::to_lowercase(name); }

// Writes the whole text and flushes it to the disk, so that a rename over
// the old file never leaves an empty one after a crash.
bool write_durably(const fs::path& path, std::string_view text) {
  rt::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return false;
  while (!text.empty()) {
    const ssize_t n = ::write(fd.get(), text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  // A failed flush leaves the descriptor to UniqueFd's destructor. Otherwise release() gives it up
  // first, so it is not closed twice, and an error reported by close() counts as a failed write.
  return ::fsync(fd.get()) == 0 && ::close(fd.release()) == 0;
}

}  // namespace

ordered_json to_json(const Reference& r) {
  ordered_json out = ordered_json::object();
  out["name"] = r.name;
  out["title"] = optional_text(r.title);
  out["description"] = optional_text(r.description);
  out["bullets"] = r.bullets;
  out["language"] = optional_text(r.language);
  out["topics"] = r.topics;
  out["loading_description"] = r.loading_description;
  return out;
}

ordered_json to_json(const ReferencesView& v) {
  ordered_json refs = ordered_json::array();
  for (const auto& r : v.references) refs.push_back(to_json(r));
  ordered_json out = ordered_json::object();
  out["references"] = std::move(refs);
  out["is_fetching"] = v.is_fetching;
  out["last_error"] = optional_text(v.last_error);
  return out;
}

Reference reference_from_json(const nlohmann::json& value) {
  const json::ObjectReader r(value, "struct Reference");
  Reference out;
  out.name = r.required<std::string>("name");
  out.title = r.required<std::optional<std::string>>("title");
  out.description = r.required<std::optional<std::string>>("description");
  out.bullets = r.optional<std::vector<std::string>>("bullets").value_or(std::vector<std::string>{});
  out.language = r.required<std::optional<std::string>>("language");
  out.topics = r.optional<std::vector<std::string>>("topics").value_or(std::vector<std::string>{});
  out.loading_description = r.optional<bool>("loading_description").value_or(false);
  return out;
}

Client build_client() {
  return Client{.headers = {{"User-Agent", std::string(kUserAgent)}}, .time_limit = kRequestLimit};
}

// Works byte by byte: "c#" becomes c%23 and a two-byte UTF-8 letter becomes two escapes. Left as
// they are, '#' or '?' would end the path and '/' would split the name into more segments.
std::string readme_url(std::string_view raw_host, std::string_view name) {
  std::string segment;
  for (const char c : name) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
        b == '_' || b == '~')
      segment += c;
    else
      segment += fmt::format("%{:02X}", b);
  }
  return fmt::format("{}/lunaric-linux/references/main/{}/README.md", raw_host, segment);
}

// A request that throws, a bad status and a body that broke off all end as nothing, so the caller
// needs no handler.
rt::Task<std::optional<Parsed>> fetch_readme(Client client, std::string url) {
  http::Request request{.url = std::move(url),
                        .headers = std::move(client.headers),
                        .time_limit = client.time_limit,
                        .body_max = kReadmeMax};
  std::optional<http::Response> response;
  try {
    response = co_await http::get(std::move(request));
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
  if (response->status < 200 || response->status > 299 || response->body_error) co_return std::nullopt;
  co_return parse_readme(text::utf8_lossy(response->body));
}

std::optional<std::int64_t> header_i64(const http::Response& response, std::string_view name) {
  const auto raw = response.header(name);
  if (!raw) return std::nullopt;
  for (const char c : *raw) {
    const auto b = static_cast<unsigned char>(c);
    if (!(b == 0x09 || (b >= 0x20 && b <= 0x7E))) return std::nullopt;
  }
  std::string_view s = text::trim_white_space(*raw);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulated as a negative number so that the minimum fits.
  std::int64_t value = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Tests for overflow before multiplying. At value -922337203685477580, digit 8 gives the bound
    // -922337203685477580 and passes, ending at the minimum; digit 9 gives -922337203685477579,
    // and the smaller value is refused.
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    // The minimum has no positive counterpart, so 9223372036854775808 is refused while the same
    // digits with a minus are kept.
    if (value == kMin) return std::nullopt;
    value = -value;
  }
  return value;
}

std::string listing_error_message(const http::Response& response) {
  const int status = response.status;
  const auto remaining = header_i64(response, "x-ratelimit-remaining");
  // An absent or unreadable header is an empty optional, which does not equal 0, so a 403 for
  // another reason gets the plain status message.
  if ((status == 403 || status == 429) && remaining == 0) {
    const auto reset = header_i64(response, "x-ratelimit-reset");
    if (const auto at = reset ? local_clock_time(*reset) : std::nullopt)
      return fmt::format(
          "GitHub's anonymous API rate limit (60 requests/hour) was reached. It resets around {}.", *at);
    return "GitHub's anonymous API rate limit (60 requests/hour) was reached. Try again shortly.";
  }
  return fmt::format("Could not fetch references list: GitHub returned HTTP {}.", status);
}

std::vector<std::string> listing_names(std::string_view body) {
  const nlohmann::json value = json::parse(body);
  if (!value.is_array()) throw json::invalid_type(value, "a sequence");
  struct Entry {
    std::string key;
    std::string name;
  };
  std::vector<Entry> kept;
  for (const auto& item : value) {
    const json::ObjectReader r(item, "struct GitHubContent");
    auto name = r.required<std::string>("name");
    const auto type = r.required<std::string>("type");
    if (type != "dir" || name.starts_with('.')) continue;
    // Braces evaluate left to right, so the key is made before name is moved from. Storing it
    // saves lowering names again in each comparison.
    kept.push_back({lower_key(name), std::move(name)});
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
  std::vector<std::string> out;
  out.reserve(kept.size());
  for (auto& e : kept) out.push_back(std::move(e.name));
  return out;
}

// The README tasks of one listing: the one that brings it to zero may write
// the cache.
struct ReferencesCatalog::Countdown {
  explicit Countdown(std::size_t n) : left(n) {}
  std::atomic<std::size_t> left;
};

// view_ is declared before tx_, so it copies initial before tx_ takes it by move; with the
// declarations swapped, view_ would start from a moved-from list.
ReferencesCatalog::ReferencesCatalog(std::optional<fs::path> cache_path, GitHubHosts hosts, ReferencesView initial)
    : cache_path_(std::move(cache_path)), hosts_(std::move(hosts)), view_(initial), tx_(std::move(initial)) {}

std::shared_ptr<ReferencesCatalog> ReferencesCatalog::create(std::optional<fs::path> cache_path, GitHubHosts hosts) {
  ReferencesView initial;
  if (cache_path) {
    if (const auto text = file::read_file(*cache_path, kCacheFileMax)) {
      try {
        const nlohmann::json value = json::parse(*text);
        if (!value.is_array()) throw json::invalid_type(value, "a sequence");
        for (const auto& item : value) initial.references.push_back(reference_from_json(item));
      } catch (const std::exception&) {
        // Entries ahead of the bad one are already in the list; a spoiled file counts as no cache,
        // not as half of one.
        initial.references.clear();
      }
    }
  }
  // No README task runs for a loaded entry, so a stored true would stand until a refresh replaced
  // the list.
  for (auto& r : initial.references) r.loading_description = false;
  return std::make_shared<ReferencesCatalog>(std::move(cache_path), std::move(hosts), std::move(initial));
}

rt::Watch<ReferencesView>::Receiver ReferencesCatalog::subscribe() const { return tx_.subscribe(); }

ReferencesView ReferencesCatalog::snapshot() const {
  std::lock_guard lock(mu_);
  return view_;
}

void ReferencesCatalog::publish_locked() { tx_.send(view_); }

// Once refresh has raised is_fetching, its early returns come through here; leaving the flag up
// would turn every later refresh into a no-op.
void ReferencesCatalog::fail(std::string message) {
  std::lock_guard lock(mu_);
  view_.is_fetching = false;
  view_.last_error = std::move(message);
  publish_locked();
}

rt::Task<void> ReferencesCatalog::refresh() {
  {
    std::lock_guard lock(mu_);
    // Test and set share one lock, so of two callers arriving together just one goes on to send a
    // request.
    if (view_.is_fetching) co_return;
    view_.is_fetching = true;
    view_.last_error.reset();
    publish_locked();
  }
  Client client = build_client();
  http::Request request{.url = hosts_.api + std::string(kListingPath),
                        .headers = client.headers,
                        .time_limit = client.time_limit,
                        .body_max = kListingMax};
  request.headers.emplace_back("Accept", "application/vnd.github+json");

  std::optional<http::Response> response;
  std::optional<std::string> failure;
  try {
    response = co_await http::get(std::move(request));
  } catch (const std::exception& e) {
    failure = fmt::format("Could not fetch references list: {}", e.what());
  }
  if (failure) {
    fail(std::move(*failure));
    co_return;
  }
  if (response->status < 200 || response->status > 299) {
    fail(listing_error_message(*response));
    co_return;
  }
  if (response->body_error) {
    fail(fmt::format("Could not parse references list: {}", *response->body_error));
    co_return;
  }
  std::vector<std::string> names;
  try {
    names = listing_names(response->body);
  } catch (const std::exception& e) {
    failure = fmt::format("Could not parse references list: error decoding response body: {}", e.what());
  }
  if (failure) {
    fail(std::move(*failure));
    co_return;
  }
  // Applying an empty list would wipe the one on show, and with no README task nothing would count
  // down to a cache write.
  if (names.empty()) {
    fail("Couldn't refresh: GitHub returned no references.");
    co_return;
  }

  {
    std::lock_guard lock(mu_);
    view_.references.clear();
    for (const auto& name : names) view_.references.push_back(Reference{.name = name, .loading_description = true});
    // Lowered while READMEs are still to come, so another refresh may start and replace this list
    // under the running tasks.
    view_.is_fetching = false;
    publish_locked();
  }
  // The full count is set before the first task starts, so a quick one cannot reach zero early.
  auto countdown = std::make_shared<Countdown>(names.size());
  for (auto& name : names) rt::spawn(readme_task(shared_from_this(), client, std::move(name), countdown));
}

rt::Task<void> ReferencesCatalog::readme_task(std::shared_ptr<ReferencesCatalog> self, Client client,
                                              std::string name, std::shared_ptr<Countdown> countdown) {
  std::string url = readme_url(self->hosts_.raw, name);
  const std::optional<Parsed> parsed = co_await fetch_readme(std::move(client), std::move(url));
  {
    std::lock_guard lock(self->mu_);
    auto& refs = self->view_.references;
    // Found by name, as a newer listing may have replaced the list since. An entry that is gone is
    // skipped without publishing.
    const auto it = std::find_if(refs.begin(), refs.end(), [&](const Reference& r) { return r.name == name; });
    if (it != refs.end()) {
      // A failed download leaves the fields alone, so it cannot erase what another listing's task
      // for the same name has filled in.
      if (parsed) {
        it->title = parsed->title;
        it->description = parsed->description;
        it->bullets = parsed->bullets;
        it->language = parsed->language;
        it->topics = parsed->topics;
      }
      // Lowered after a failure too, or the entry would go on loading and keep the cache from
      // being written.
      it->loading_description = false;
      self->publish_locked();
    }
  }
  // fetch_sub returns the count before it: three tasks see 3, 2 and 1, and the one that sees 1
  // goes on. A task whose entry is gone counts as well.
  if (countdown->left.fetch_sub(1) != 1) co_return;
  std::vector<Reference> done;
  std::uint64_t version = 0;
  {
    std::lock_guard lock(self->mu_);
    const auto& refs = self->view_.references;
    if (std::any_of(refs.begin(), refs.end(), [](const Reference& r) { return r.loading_description; })) co_return;
    done = refs;
    // Numbered under the lock that covers the copy, so a higher number means a later list.
    version = ++self->copies_;
  }
  auto write = [self, version, done = std::move(done)] { self->persist_version(version, done); };
  co_await rt::spawn_blocking(std::move(write));
}

void ReferencesCatalog::persist_version(std::uint64_t version, const std::vector<Reference>& references) {
  std::lock_guard lock(persist_mu_);
  // Two lists copied in one order may come here in the other.
  if (version < written_) return;
  // Set before the write: with copy 5 recorded, copy 4 arriving late returns above, even if
  // writing copy 5 failed.
  written_ = version;
  write_cache(references);
}

void ReferencesCatalog::persist(const std::vector<Reference>& references) const {
  std::lock_guard lock(persist_mu_);
  write_cache(references);
}

void ReferencesCatalog::write_cache(const std::vector<Reference>& references) const {
  if (!cache_path_ || references.empty()) return;
  std::error_code ec;
  fs::create_directories(cache_path_->parent_path(), ec);
  ordered_json list = ordered_json::array();
  for (const auto& r : references) list.push_back(to_json(r));
  fs::path temporary = *cache_path_;
  // references-cache.json becomes references-cache.json.tmp in the same folder, as rename can
  // replace a file in one step only within one file system.
  temporary.replace_extension("json.tmp");
  if (!write_durably(temporary, json::pretty(list))) return;
  if (std::rename(temporary.c_str(), cache_path_->c_str()) != 0) fs::remove(temporary, ec);
}

}  // namespace core::references
