/*
 * Turns a release and a channel into a URL below the chosen repository's base, GETs it and answers
 * the names found as a JSON array. list_repo_targets builds the URL, fetch_repo_targets makes the
 * request and tells its failures apart, and targets_from_body decodes. The failures caught or
 * found here leave as a CommandError whose text tells which step ended the call.
 */
#include "projects/project_detail/repo_targets.hpp"

#include <utility>

#include <fmt/format.h>

#include "core/foundation/http/http_client.hpp"
#include "core/foundation/json/error.hpp"
#include "core/packages/package_repo/feed.hpp"
#include "core/packages/packages/repository.hpp"
#include "foundation/pal/fs_paths.hpp"

namespace app::project_detail {

namespace {

commands::CommandError decode_failure(std::string_view why) {
  return commands::CommandError(fmt::format("decode targets.json: {}", why));
}

}  // namespace

std::vector<std::string> targets_from_body(std::string_view body) {
  try {
    return core::packages::target_names(body);
  } catch (const core::json::Error& e) {
    throw decode_failure(e.what());
  }
}

core::rt::Task<std::vector<std::string>> fetch_repo_targets(std::string url, core::rt::Duration limit,
                                                            std::size_t body_max) {
  core::http::Response response;
  try {
    auto fetch = core::package_repo::get_following(url, body_max, {.connect = limit, .idle = core::rt::kNoLimit}, limit);
    response = co_await std::move(fetch);
  } catch (const core::package_repo::GetFailed& e) {
    throw commands::CommandError(fmt::format("fetch {}: {}", url, e.what()));
  }
  // Checked before the body, or a 404 whose body is {} would pass for a repository with no
  // targets.
  if (response.status < 200 || response.status > 299) {
    // Without a phrase only the number is given, so no double space is left before "from".
    const std::string status =
        response.reason.empty() ? fmt::format("{}", response.status) : fmt::format("{} {}", response.status, response.reason);
    throw commands::CommandError(fmt::format("HTTP {} from {}", status, url));
  }
  // A body cut short can still parse: {} received of 10 declared bytes would read as an empty
  // list, so the transfer's error goes first.
  if (response.body_error) throw decode_failure(*response.body_error);
  co_return targets_from_body(response.body);
}

core::rt::Task<nlohmann::ordered_json> list_repo_targets(commands::Call call) {
  const auto release = call.args.required<std::string>("release");
  const auto channel = call.args.required<std::string>("channel");
  auto choose = [] { return core::packages::repo_base_url(pal::FsPaths().config_dir()); };
  // Run as a blocking job, since the choice can depend on a settings file on disk.
  const std::string base = co_await core::rt::spawn_blocking(choose);
  std::string url = core::packages::targets_json_url(base, release, channel);
  auto targets = co_await fetch_repo_targets(std::move(url));
  co_return nlohmann::ordered_json(std::move(targets));
}

}  // namespace app::project_detail
