// Starting project runs and following them to their end.
//
// Every action but provision is a CLI run of the shared runner with JSON
// event lines on its output; provision runs the CLI on a terminal of its own
// (ProvisionPty) so the user can answer its questions. Both record the
// directory's ActiveRun, emit "project-run-status" with "running" at once,
// log the start in the event log, and report the end once: as a final
// "project-run-status" and an event-log line.
//
//   auto id = co_await start_run(state, request);   // throws RunError with the page's text
//   auto run = get_project_run(state, directory);   // RunStatusEvent or nullopt
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/runs/project_runs/project_action.hpp"
#include "core/runs/project_runs/run_args.hpp"
#include "core/runs/project_runs/event_lines.hpp"
#include "core/runs/project_runs/run_events.hpp"
#include "core/foundation/rt/runtime.hpp"
#include "runs/project_runs/app_state.hpp"

namespace app::project_runs {

using core::project_runs::ActionRequest;
using core::project_runs::ProjectAction;
using core::project_runs::RunError;
using core::project_runs::RunStatusEvent;

// Starts the run the request asks for: the provisioning terminal for
// provision, else the CLI with the action's arguments after the engine
// probe (install, build) and the deploy refusal (deploy). Throws RunError
// with the failing check's text; a failed start records and emits nothing.
// Environment names are checked first ("invalid environment variable name
// {}").
core::rt::Task<std::string> start_run(std::shared_ptr<ProjectRunsAppState> state, ActionRequest request);

// Starts the CLI with `args` in `directory` and follows the run. Throws
// RunError "project directory does not exist: {}" or "preflight: {}". For
// an install with a target, the fingerprint of lunaric.yaml as it is now is
// what a successful end records.
std::string start_run_with_args(const std::shared_ptr<ProjectRunsAppState>& state, const std::string& directory,
                                ProjectAction action, std::vector<std::string> args,
                                std::optional<std::string> target);

// The provisioning start. Throws RunError "target is required for
// provision", "project directory does not exist: {}", "A provision run is
// already in progress for this project — cancel it or wait for it to
// finish." while the directory's provisioning child still runs, or
// "provision: {}".
std::string start_provision_run(const std::shared_ptr<ProjectRunsAppState>& state, const ActionRequest& request);

// The directory's latest run as the pages see it; nullopt when it never ran
// or the runner no longer knows its CLI run.
std::optional<RunStatusEvent> get_project_run(const ProjectRunsAppState& state, const std::string& directory);

// Probes the container engine: `docker version` answering within the
// state's limit (15 s). Throws RunError "Docker isn't installed. …" or
// "Docker isn't running. …".
core::rt::Task<void> docker_preflight(std::shared_ptr<ProjectRunsAppState> state);

}  // namespace app::project_runs
