/*
 * Finds out what can be provisioned from two sources: the target names in a package repository's
 * targets.json, fetched over HTTP, and the profiles that the command line program lists. The fetch
 * follows redirects itself so that each new address is vetted before it is requested, and reports
 * failures by throwing RepoTargetsError. The profile listing runs a child process and returns its
 * expected failures as values, keeping a run that could not be started or waited for apart from
 * one that ran and failed.
 */
#include "core/mcp/repo_targets.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/cli/captured_run.hpp"
#include "core/http/http_client.hpp"
#include "core/json/document.hpp"
#include "core/json/error.hpp"
#include "core/package_repo/feed.hpp"
#include "core/packages/repository.hpp"

namespace core::mcp {

namespace fs = std::filesystem;

namespace {

constexpr int kMaxRedirects = 10;

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// `location` (absolute or relative) read against `from`, or nothing.
std::optional<std::string> resolve_location(const std::string& from, const std::string& location) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  // The handle first takes the base address. Setting the URL a second time makes libcurl resolve a
  // relative location against the one already held, while an absolute location replaces it.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, from.c_str(), 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  char* out = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string url(out);
  // libcurl allocated this text, so it must be released with curl_free once it is copied.
  curl_free(out);
  return url;
}

// Other 3xx answers, such as 304, are not followed and end up as an HTTP status error in the
// fetch.
bool is_followed_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string status_text(int status) {
  const std::string_view phrase = http::standard_reason(status);
  // Gives "404 Not Found", or the bare number when the status has no standard phrase.
  return phrase.empty() ? fmt::format("{}", status) : fmt::format("{} {}", status, phrase);
}

std::string base_url() {
  std::optional<std::string_view> from_env;
  // A value that is not valid UTF-8 counts as if the variable were not set.
  if (const char* v = std::getenv(packages::kRepoUrlVariable); v && text::is_utf8(v)) from_env = v;
  return packages::choose_repo_base_url(from_env, {});
}

}  // namespace

// The strings are taken by value because a coroutine can outlive the caller's arguments; the
// copies live in its frame across each co_await.
rt::Task<std::vector<std::string>> fetch_repo_targets(std::string release, std::string channel,
                                                      RepoFetchLimits limits) {
  const std::string url = packages::targets_json_url(base_url(), release, channel);
  const auto fetch_failed = [&url](std::string_view why) { return RepoTargetsError(fmt::format("fetch {}: {}", url, why)); };
  if (auto why = package_repo::address_refusal(url)) throw fetch_failed(*why);

  // One deadline covers the whole chain of redirects, so a slow hop leaves less time for those
  // after it.
  const auto deadline = std::chrono::steady_clock::now() + limits.time_limit;
  std::string current = url;
  http::Response r;
  for (int hops = 0;; ++hops) {
    // Never below 1 ms, so a deadline that has already passed still gives the request a positive
    // limit.
    const auto left = std::max<rt::Duration>(deadline - std::chrono::steady_clock::now(), std::chrono::milliseconds(1));
    http::Request request = package_repo::http_request(current, limits.body_max, {.connect = left, .idle = rt::kNoLimit});
    request.time_limit = left;
    try {
      r = co_await http::get(std::move(request));
    } catch (const http::HttpError& e) {
      throw fetch_failed(e.what());
    }
    const auto location = r.header("location");
    // A redirect status without a Location header also leaves the loop, and is then reported as an
    // HTTP error by the status check below.
    if (!is_followed_redirect(r.status) || !location) break;
    // hops counts the redirects already followed: ten are followed, and an eleventh one fails here
    // after eleven requests.
    if (hops == kMaxRedirects) throw fetch_failed(fmt::format("Maximum ({}) redirects followed", kMaxRedirects));
    auto next = resolve_location(current, std::string(*location));
    if (!next) throw fetch_failed(fmt::format("redirect to {} refused: not an address", *location));
    // The check sees both ends of the hop. It has to pass before current changes, since the next
    // round requests that address at once.
    if (auto why = package_repo::redirect_refusal(current, *next))
      throw fetch_failed(fmt::format("redirect to {} refused: {}", *next, *why));
    current = std::move(*next);
  }
  // Names the address first asked for, not the one the redirects led to.
  if (r.status < 200 || r.status > 299) throw RepoTargetsError(fmt::format("HTTP {} from {}", status_text(r.status), url));
  if (r.body_error) throw RepoTargetsError(fmt::format("decode targets.json: {}", *r.body_error));

  nlohmann::json catalogue;
  try {
    catalogue = json::parse_document(r.body).value;
    // Thrown inside the try so that a document of the wrong type gets the same "decode
    // targets.json" prefix as one that does not parse.
    if (!catalogue.is_object()) throw json::invalid_type(catalogue, "a map");
  } catch (const json::Error& e) {
    throw RepoTargetsError(fmt::format("decode targets.json: {}", e.what()));
  }
  std::vector<std::string> names;
  names.reserve(catalogue.size());
  for (const auto& [name, _] : catalogue.items()) names.push_back(name);
  std::sort(names.begin(), names.end());
  co_return names;
}

rt::Task<ProfileDiscovery> discover_provision_profiles(fs::path cli, fs::path directory, std::string target,
                                                       ProvisionListLimits limits) {
  using cli::CapturedRunError;
  rt::ChildSpec command{
      .program = std::move(cli),
      .args = {"provision", "--list", "--config", text::utf8_lossy((directory / "lunaric.yaml").native()), "--target",
               std::move(target), "--output", "json"},
      .cwd = directory,
      .in = rt::Stdio::Null,
      .own_process_group = true,
  };
  // The parameter cli does not get in the way here: a name before :: is looked up among namespaces
  // and types, not variables.
  const cli::CaptureCaps caps{.out_max = limits.output_max, .err_max = limits.output_max};
  std::optional<cli::CapturedRun> run;
  std::optional<ProfileDiscovery> failed;
  try {
    run = co_await cli::run_captured(std::move(command), limits.time_limit, caps);
  } catch (const CapturedRunError& e) {
    // Spawn and wait errors are start failures; a timeout or too much output is a failure of the
    // program itself, like an exit status other than success below.
    switch (e.kind()) {
      case CapturedRunError::Kind::SpawnFailed:
        failed = ProfilesStartFailure{fmt::format("spawn `lunaric provision --list`: {}", os_error_text(e.os_error()))};
        break;
      case CapturedRunError::Kind::WaitFailed:
        failed = ProfilesStartFailure{fmt::format("wait for `lunaric provision --list`: {}", os_error_text(e.os_error()))};
        break;
      case CapturedRunError::Kind::TimedOut:
        failed = ProfilesCliFailure{
            fmt::format("lunaric provision --list timed out after {} s", cli::seconds_text(limits.time_limit))};
        break;
      case CapturedRunError::Kind::OutputTooLong:
        failed = ProfilesCliFailure{
            fmt::format("lunaric provision --list printed more than {} bytes on {}", limits.output_max, e.stream())};
        break;
    }
  }
  // run is set only when run_captured returned, so a recorded failure must leave before run is
  // dereferenced.
  if (failed) co_return std::move(*failed);
  // What the program wrote to its error stream becomes the message, with invalid UTF-8 replaced
  // and outer white space removed.
  if (!run->status.success())
    co_return ProfilesCliFailure{std::string(text::trim_white_space(text::utf8_lossy(run->err)))};
  try {
    co_return ProfilesReply{json::parse_document(run->out).value};
  } catch (const json::Error&) {
    // A successful run whose output is not JSON counts as having no profiles; the caller gets
    // {"profiles": []} rather than a failure.
    co_return ProfilesReply{nlohmann::json{{"profiles", nlohmann::json::array()}}};
  }
}

}  // namespace core::mcp
