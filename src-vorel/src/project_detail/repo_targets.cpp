/*
 * Answers the page's question which targets a repository offers for a release and channel. The
 * command works out the address of targets.json, fetches it with a time and size limit, and
 * returns the names of the top-level members of the JSON object. Each stage turns its failure into
 * a CommandError with its own wording, so the text tells a failed fetch, a bad status and an
 * unreadable body apart.
 */
#include "project_detail/repo_targets.hpp"

#include <utility>

#include <fmt/format.h>

#include "core/http/http_client.hpp"
#include "core/json/document.hpp"
#include "core/packages/repository.hpp"
#include "pal/fs_paths.hpp"

namespace app::project_detail {

namespace {

commands::CommandError decode_failure(std::string_view why) {
  return commands::CommandError(fmt::format("decode targets.json: {}", why));
}

}  // namespace

// The members' values are ignored: {"b":1,"a":{}} gives ["a","b"], and {} gives an empty list. An
// array or a plain value is refused.
std::vector<std::string> targets_from_body(std::string_view body) {
  nlohmann::json value;
  try {
    // A name given twice is one target (the last value stands).
    value = core::json::parse_document(body).value;
  } catch (const core::json::Error& e) {
    throw decode_failure(e.what());
  }
  if (!value.is_object()) throw decode_failure(core::json::invalid_type(value, "a map").what());
  std::vector<std::string> names;
  names.reserve(value.size());
  // The object's keys are already unique and in ascending byte order.
  for (const auto& item : value.items()) names.push_back(item.key());
  return names;
}

core::rt::Task<std::vector<std::string>> fetch_repo_targets(std::string url, core::rt::Duration limit,
                                                            std::size_t body_max) {
  // The url is copied into the request, since the error messages below still need it after the
  // request is moved.
  core::http::Request request{
      .url = url, .headers = {{"User-Agent", "lunaric-desktop"}}, .time_limit = limit, .body_max = body_max};
  core::http::Response response;
  try {
    response = co_await core::http::get(std::move(request));
  } catch (const core::http::HttpError& e) {
    throw commands::CommandError(fmt::format("fetch {}: {}", url, e.what()));
  }
  if (response.status < 200 || response.status > 299) {
    // An empty reason leaves no trailing space: "HTTP 404 from ..." instead of "HTTP 404 Not Found
    // from ...".
    const std::string status =
        response.reason.empty() ? fmt::format("{}", response.status) : fmt::format("{} {}", response.status, response.reason);
    throw commands::CommandError(fmt::format("HTTP {} from {}", status, url));
  }
  // Tested after the status, so an error reply with a broken body is reported by its status.
  if (response.body_error) throw decode_failure(*response.body_error);
  co_return targets_from_body(response.body);
}

core::rt::Task<nlohmann::ordered_json> list_repo_targets(commands::Call call) {
  const auto release = call.args.required<std::string>("release");
  const auto channel = call.args.required<std::string>("channel");
  auto choose = [] { return core::packages::repo_base_url(pal::FsPaths().config_dir()); };
  const std::string base = co_await core::rt::spawn_blocking(choose);
  std::string url = core::packages::targets_json_url(base, release, channel);
  auto targets = co_await fetch_repo_targets(std::move(url));
  co_return nlohmann::ordered_json(std::move(targets));
}

}  // namespace app::project_detail
