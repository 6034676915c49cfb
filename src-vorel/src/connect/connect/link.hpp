// Linking a project to the cloud service and unlinking it: the CLI records
// the link (organisation and project) in the project's `lunaric.yaml`, and
// the desktop keeps its own copy, cohort included, as the `connect` member
// of the project's `.lunaric-desktop.json`, changed only after the CLI
// succeeded (every other member kept).
//
//   connect_init_project {directory, org, project, runtime, cohort?}
//     lunaric connect init --org O --project P -r R -C DIR/lunaric.yaml --output json [--cohort C]
//   connect_clean_project {directory, runtime}
//     lunaric connect clean -r R -C DIR/lunaric.yaml --output json
//
// Both run as cli.hpp's captured runs (stored CLI overrides applied), for at
// most kLinkLimit. Failures:
//   "spawn lunaric connect init: {os error}"          (clean likewise)
//   init's CLI failure: init_failure_message
//   "lunaric connect clean exited {Some(N)|None}: {standard error, trimmed}"
//   "lunaric connect init timed out after {seconds} s" (clean likewise)
//   "write .lunaric-desktop.json: {why}"               the CLI's change stays
//   "connect init: the --org value \"-x\" begins with \"-\" and would be read
//   as an option" (--project, -r, --cohort; clean's -r likewise), before
//   anything runs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/commands/command.hpp"
#include "connect/connect/cli.hpp"
#include "core/foundation/rt/child.hpp"
#include "core/foundation/rt/runtime.hpp"

namespace app::connect {

struct InitRequest {
  std::string directory;
  std::string org;
  std::string project;
  std::string runtime;
  std::optional<std::string> cohort = {};  // none or empty: no cohort
};

struct CleanRequest {
  std::string directory;
  std::string runtime;
};

// `directory` joined with "lunaric.yaml" (a separator added unless it ends
// with one), bytes that are not UTF-8 as U+FFFD.
std::string config_path(std::string_view directory);

// The CLI arguments, after the "-" refusals.
std::vector<std::string> init_args(const InitRequest& request);
std::vector<std::string> clean_args(const CleanRequest& request);

// The text of a failed `connect init`: the `message` of the first standard
// output line that is a JSON object whose `event` is "error" (when that
// message is a string); else standard error, trimmed; and when that leaves
// nothing, "lunaric connect init exited {Some(N)|None}".
std::string init_failure_message(std::string_view out, std::string_view err, const core::rt::ExitStatus& status);

// The runs with their time limit given.
core::rt::Task<void> init_project(InitRequest request, core::rt::Duration limit = kLinkLimit);
core::rt::Task<void> clean_project(CleanRequest request, core::rt::Duration limit = kLinkLimit);

core::rt::Task<nlohmann::ordered_json> connect_init_project(commands::Call call);
core::rt::Task<nlohmann::ordered_json> connect_clean_project(commands::Call call);

commands::CommandList link_commands();

}  // namespace app::connect
