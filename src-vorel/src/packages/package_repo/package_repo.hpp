// The package feed's commands for the pages (the package explorer): a build
// target's package list and one package's full record, read through the
// process-wide feed and its caches (core/package_repo).
//
//   command_table({..., package_repo::commands()});
//
//   list_target_packages {release, channel, target}
//     -> [{name, version, release, arch, summary, repo, display_version}, ...]
//   get_package_detail {release, channel, target, name, version?, repo?}
//     -> {name, version, release, arch, summary, repo, display_version, description,
//         url?, packager?, license?, size_installed?, size_package?}
//
// The arguments are used as given. A failure rejects the call with the
// feed's text (core/packages/package_repo/feed.hpp, listing.hpp).
#pragma once

#include <nlohmann/json.hpp>

#include "foundation/commands/command.hpp"
#include "core/foundation/rt/runtime.hpp"

namespace app::package_repo {

// `list_target_packages` and `get_package_detail`.
commands::CommandList commands();

core::rt::Task<nlohmann::ordered_json> list_target_packages(commands::Call call);
core::rt::Task<nlohmann::ordered_json> get_package_detail(commands::Call call);

}  // namespace app::package_repo
