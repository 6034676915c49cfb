// A build target's packages on the feed (feed.hpp): the list of every
// package its repositories offer, and one package's full record.
//
//   auto rows = co_await package_repo::list_target_packages(feed, "scarthgap", "stable", "qemuarm64");
//   auto one = co_await package_repo::get_package_detail(feed, "scarthgap", "stable", "qemuarm64",
//                                                        "htop", "3.2.1-r0", std::nullopt);
//
// The repositories are loaded one after the other, in the index's order.
// Release, channel, target, name, version and repository are used as given.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/packages/package_repo/feed.hpp"
#include "core/packages/package_repo/metadata.hpp"
#include "core/foundation/rt/runtime.hpp"

namespace core::package_repo {

// The order of the list: `name` in lower case by Unicode's full mapping
// (GLib's), as UTF-8 bytes. A name that is not UTF-8 is its own key.
std::string sort_key(std::string_view name);

// One row per package of every repository of `target` (a package offered by
// two repositories, or in two versions, is two rows), sorted stably by
// sort_key: equal keys keep the repositories' order, then the documents'.
// A repository that fails to load is left out, unless nothing at all is
// listed: then the first failure is the answer. Throws FeedError: the target
// index's failure, "target {target} not in {release}/{channel}/targets.json",
// "repo {repo}: {why}".
rt::Task<std::vector<FeedPackage>> list_target_packages(Feed& feed, std::string release, std::string channel,
                                                        std::string target);

// The first package named `name` exactly (and, when given, whose display
// version is `version`) in the first repository of `target` (only `repo`,
// when given) that has one; the repositories before it are loaded first, and
// the first of them that fails to load is the answer. Throws FeedError: the
// target index's failure, the target message as above, a load's own text, or
// "package `{name}` not found for target `{target}`".
rt::Task<PackageDetail> get_package_detail(Feed& feed, std::string release, std::string channel, std::string target,
                                           std::string name, std::optional<std::string> version,
                                           std::optional<std::string> repo);

}  // namespace core::package_repo
