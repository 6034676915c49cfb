// Command `fetch_provision_profiles`: the provisioning profiles of one
// project target, with their form fields, as the product CLI lists them
// (core/projects/projects/provision_profiles.hpp). Best-effort: once the CLI has
// started, every problem gives an empty list.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "foundation/commands/command.hpp"
#include "core/projects/projects/provision_profiles.hpp"
#include "core/foundation/rt/runtime.hpp"
#include "projects/project_detail/project_detail.hpp"
#include "vorel/app/app.hpp"

namespace app::project_detail {

// Command `fetch_provision_profiles` {directory, target}: discover_profiles
// with kCliLimit, as an array of the page form of DiscoveredProfile.
core::rt::Task<nlohmann::ordered_json> fetch_provision_profiles(commands::Call call);

// Runs `lunaric provision --list --config {directory}/lunaric.yaml --target
// {target} --output json` in `directory` and reads the profiles from its
// standard output (standard error is not looked at). Empty when the CLI
// exits otherwise than with code 0, outlasts `limit` (its process group is
// then killed), prints more than the capture allows on a stream, or gives no
// usable reply. Throws commands::CommandError only for:
//   "`lunaric` CLI not found (no system install or bundled sidecar)"
//   "spawn `lunaric provision --list`: {os error}"
core::rt::Task<std::vector<core::projects::DiscoveredProfile>> discover_profiles(vorel::App app, std::string directory,
                                                                                 std::string target,
                                                                                 core::rt::Duration limit = kCliLimit);

}  // namespace app::project_detail
