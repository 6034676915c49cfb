// The project detail view's back end: its questions to the product CLI, the
// deep structure of a project's `lunaric.yaml` (detail.hpp) and the
// provisioning profiles of one of its targets (profiles.hpp), one-shot
// reads that run the CLI again on every call; the saved choice of target,
// runtime and profile with the install guidance (selection.hpp); and the
// targets the package repository offers (repo_targets.hpp).
//
//   command_table({..., project_detail::commands()});
//
// Each run uses the CLI that resolve_lunaric_cli finds (with the
// application's resource directory), in the project directory, with
// standard input on /dev/null and the CLI overrides stored in
// `vm_settings.json` that this process's environment lacks. A run may take
// kCliLimit; at the limit its process group is killed.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "foundation/commands/command.hpp"
#include "core/foundation/rt/child.hpp"
#include "core/foundation/rt/runtime.hpp"
#include "vorel/app/app.hpp"

namespace app::project_detail {

// The time limit of each CLI run of this area.
inline constexpr core::rt::Duration kCliLimit = std::chrono::seconds(60);

// `get_project_detail`, `fetch_provision_profiles`, `get_project_settings`,
// `save_project_settings`, `get_install_guidance` and `list_repo_targets`.
commands::CommandList commands();

// The child for `args` in `directory`: the resolved CLI, the stored CLI
// overrides the process lacks, standard input on /dev/null. Reads the
// settings on the blocking pool. Throws commands::CommandError
// "`lunaric` CLI not found (no system install or bundled sidecar)".
core::rt::Task<core::rt::ChildSpec> cli_command(vorel::App app, std::vector<std::string> args,
                                                std::filesystem::path directory);

}  // namespace app::project_detail
