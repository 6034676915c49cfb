// Command `get_project_detail`: the deep structure of one project's
// `lunaric.yaml` as the product CLI reports it (core/projects/projects/project_detail.hpp),
// for the project detail view.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "foundation/commands/command.hpp"
#include "core/projects/projects/project_detail.hpp"
#include "core/foundation/rt/runtime.hpp"
#include "projects/project_detail/project_detail.hpp"
#include "vorel/app/app.hpp"

namespace app::project_detail {

// Command `get_project_detail` {directory}: load_project_detail with
// kCliLimit, as the page form of ProjectDetail.
core::rt::Task<nlohmann::ordered_json> get_project_detail(commands::Call call);

// Runs `lunaric config show --detail --config {directory}/lunaric.yaml
// --output json` in `directory` (the file is not checked here) and decodes
// its standard output. Throws commands::CommandError:
//   "`lunaric` CLI not found (no system install or bundled sidecar)"
//   "spawn `lunaric config show --detail`: {os error}"
//   "lunaric config show --detail timed out after {seconds} s"
//   "lunaric config show --detail printed more than {bytes} bytes on standard output"
//                                                   (or standard error)
//   "lunaric config show --detail exited Some(n): {stderr}"  (None for a signal;
//                                                   the whole stderr, not trimmed)
//   "parse config show --detail output: {}", "decode project detail: {}"
core::rt::Task<core::projects::ProjectDetail> load_project_detail(vorel::App app, std::string directory,
                                                                  core::rt::Duration limit = kCliLimit);

}  // namespace app::project_detail
