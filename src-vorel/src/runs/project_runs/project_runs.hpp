// The pages' project runs: start a project action, follow it, cancel it,
// and feed a provisioning run's terminal; the cloud upload and fleet deploy
// runs. Runs are addressed by the project directory as the page sends it.
//
//   project_runs::install(services);   // ProjectRunsAppState and the tool server's view of it
//
// A failure reaches the page as its text (RunError, CliError).
#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "foundation/commands/command.hpp"
#include "core/foundation/rt/runtime.hpp"
#include "runs/project_runs/app_state.hpp"

namespace app {
class Services;
}

namespace app::project_runs {

// Command `run_project_action` {directory, action, target?, runtime?,
// profile?, extension?, device?, connectSign?, envVars?}: the run id.
core::rt::Task<nlohmann::ordered_json> run_project_action(commands::Call call);

// Command `get_project_run` {directory}: the RunStatusEvent of the
// directory's latest run, or null.
core::rt::Task<nlohmann::ordered_json> get_project_run_cmd(commands::Call call);

// Command `cancel_project_run` {directory}: true when a stop was begun
// (SIGINT to the run's process group, SIGKILL 3 s later if it still runs;
// a provisioning run's containers are stopped after 500 ms), false when the
// directory has nothing running. Fails with "kill SIGINT pgid {}: {}".
core::rt::Task<nlohmann::ordered_json> cancel_project_run(commands::Call call);

// Command `send_project_run_input` {directory, bytes}: true when written to
// the running provisioning terminal. Fails with "no active provision run
// for {}".
core::rt::Task<nlohmann::ordered_json> send_project_run_input(commands::Call call);

// Command `resize_project_run_pty` {directory, cols, rows}: null.
core::rt::Task<nlohmann::ordered_json> resize_project_run_pty(commands::Call call);

// Commands `run_connect_upload` {directory, runtime, version?, target?,
// publish, deployCohort?, deployActivate} and `run_connect_fleet_deploy`
// {directory, org?, project?, runtimeId, cohortId, activate, name?}: the
// run id of the cloud run.
core::rt::Task<nlohmann::ordered_json> run_connect_upload(commands::Call call);
core::rt::Task<nlohmann::ordered_json> run_connect_fleet_deploy(commands::Call call);

// How long a cancelled CLI run has before SIGKILL.
inline constexpr core::rt::Duration kCancelGrace = std::chrono::seconds(3);

commands::CommandList commands();

// Registers ProjectRunsAppState over the CLI runner and the event log, and
// the tool server's adapter over the same state. Needs the CLI and events
// areas.
void install(Services& services);

}  // namespace app::project_runs
