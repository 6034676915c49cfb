/*
 * Answers the package explorer's two commands from the process-wide feed. The handlers read their
 * arguments by name, await the feed and convert its records to JSON; a missing argument or a feed
 * failure leaves the coroutine as an exception and becomes the rejection.
 */
#include "packages/package_repo/package_repo.hpp"

#include <optional>
#include <string>
#include <utility>

#include "core/packages/package_repo/listing.hpp"

namespace app::package_repo {

namespace feed = core::package_repo;

namespace {

constexpr commands::Command kCommands[] = {
    {.name = "list_target_packages", .task = list_target_packages},
    {.name = "get_package_detail", .task = get_package_detail},
};

}  // namespace

commands::CommandList commands() { return kCommands; }

core::rt::Task<nlohmann::ordered_json> list_target_packages(commands::Call call) {
  auto release = call.args.required<std::string>("release");
  auto channel = call.args.required<std::string>("channel");
  auto target = call.args.required<std::string>("target");
  auto rows = co_await feed::list_target_packages(feed::shared_feed(), std::move(release), std::move(channel),
                                                  std::move(target));
  // Starts as an explicit array because a default-constructed JSON value is null, which an empty
  // list would otherwise send. Rows keep the order in which the feed returned them.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const feed::FeedPackage& row : rows) out.push_back(row);
  co_return out;
}

// Only `version` and `repo` may be absent, and null counts as absent. They narrow the search when
// a name occurs more than once.
core::rt::Task<nlohmann::ordered_json> get_package_detail(commands::Call call) {
  auto release = call.args.required<std::string>("release");
  auto channel = call.args.required<std::string>("channel");
  auto target = call.args.required<std::string>("target");
  auto name = call.args.required<std::string>("name");
  std::optional<std::string> version = call.args.optional<std::string>("version");
  std::optional<std::string> repo = call.args.optional<std::string>("repo");
  feed::PackageDetail detail =
      co_await feed::get_package_detail(feed::shared_feed(), std::move(release), std::move(channel),
                                        std::move(target), std::move(name), std::move(version), std::move(repo));
  // Optional fields without a value are left out of the object rather than sent as null.
  co_return nlohmann::ordered_json(detail);
}

}  // namespace app::package_repo
