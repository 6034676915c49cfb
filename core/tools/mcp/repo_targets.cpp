/*
 * Gets target names from the package repository and provisioning profiles from the CLI, and turns
 * failures of either into answers with a fixed wording. The catalogue path builds an address,
 * awaits one bounded GET, then checks status, body and JSON in that order, throwing
 * RepoTargetsError at the first fault. The profile path runs a child process and reports a failed
 * run as an alternative of its result type instead of throwing.
 */
#include "core/tools/mcp/repo_targets.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/foundation/base/text.hpp"
#include "core/services/cli/captured_run.hpp"
#include "core/foundation/http/http_client.hpp"
#include "core/foundation/json/document.hpp"
#include "core/foundation/json/error.hpp"
#include "core/packages/package_repo/feed.hpp"
#include "core/packages/packages/repository.hpp"

namespace core::mcp {

namespace fs = std::filesystem;

namespace {

// The phrase is the standard one for the code, whatever the server sent: a 404 sent with the
// reason "Nope" still reads "404 Not Found". A code without a standard phrase gives the bare
// number, with no trailing space.
std::string status_text(int status) {
  const std::string_view phrase = http::standard_reason(status);
  return phrase.empty() ? fmt::format("{}", status) : fmt::format("{} {}", status, phrase);
}

std::string base_url() {
  std::optional<std::string_view> from_env;
  // The view borrows the environment's storage, so it is used up at once. The variable is read for
  // each fetch, so a change applies to the next one.
  if (const char* v = std::getenv(packages::kRepoUrlVariable); v && text::is_utf8(v)) from_env = v;
  return packages::choose_repo_base_url(from_env, {});
}

}  // namespace

rt::Task<std::vector<std::string>> fetch_repo_targets(std::string release, std::string channel,
                                                      RepoFetchLimits limits) {
  const std::string url = packages::targets_json_url(base_url(), release, channel);
  http::Response r;
  try {
    // Idle time has no limit of its own because the last argument already bounds the whole fetch,
    // a stalled body included.
    auto fetch = package_repo::get_following(url, limits.body_max, {.connect = limits.time_limit, .idle = rt::kNoLimit},
                                             limits.time_limit);
    r = co_await std::move(fetch);
  } catch (const package_repo::GetFailed& e) {
    throw RepoTargetsError(fmt::format("fetch {}: {}", url, e.what()));
  }
  // The status is judged before the body, so an error page is reported by its code and not as
  // broken JSON.
  if (r.status < 200 || r.status > 299) throw RepoTargetsError(fmt::format("HTTP {} from {}", status_text(r.status), url));
  // A body that broke off or grew too large arrives as a field of the response, not as an
  // exception, so it must be checked before parsing.
  if (r.body_error) throw RepoTargetsError(fmt::format("decode targets.json: {}", *r.body_error));
  std::vector<std::string> names;
  try {
    names = packages::target_names(r.body);
  } catch (const core::json::Error& e) {
    throw RepoTargetsError(fmt::format("decode targets.json: {}", e.what()));
  }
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
  const cli::CaptureCaps caps{.out_max = limits.output_max, .err_max = limits.output_max};
  std::optional<cli::CapturedRun> run;
  std::optional<ProfileDiscovery> failed;
  try {
    run = co_await cli::run_captured(std::move(command), limits.time_limit, caps);
  } catch (const CapturedRunError& e) {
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
  // Past this line run holds a value: either the await set it, or one of the four error kinds set
  // failed.
  if (failed) co_return std::move(*failed);
  // A failed exit outweighs anything on standard output, even valid JSON. The text is empty when
  // the CLI said nothing on standard error.
  if (!run->status.success())
    co_return ProfilesCliFailure{std::string(text::trim_white_space(text::utf8_lossy(run->err)))};
  // Any single JSON value is passed on, an array too, so the caller has to check its shape. A
  // second value after the first counts as a parse error and leads to the empty list.
  try {
    co_return ProfilesReply{core::json::parse_document(run->out).value};
  } catch (const core::json::Error&) {
    co_return ProfilesReply{nlohmann::json{{"profiles", nlohmann::json::array()}}};
  }
}

}  // namespace core::mcp
