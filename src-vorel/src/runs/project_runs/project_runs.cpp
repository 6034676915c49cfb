/*
 * Answers the pages' commands for project runs and sets up the state behind them. A handler
 * fetches the shared state, reads its arguments by their JSON names and then either starts a run
 * or looks up the directory's latest run or provisioning terminal. Starts go through start_run()
 * or, for cloud runs with ready-made CLI arguments, start_run_with_args(). install() must have
 * registered the state before a command is served.
 */
#include "runs/project_runs/project_runs.hpp"

#include <csignal>
#include <cstdint>
#include <map>
#include <utility>

#include "core/services/cli/cli_runner.hpp"
#include "core/vm/containers_watcher/containers_watcher.hpp"
#include "core/runs/project_runs/run_args.hpp"
#include "core/foundation/rt/runtime.hpp"
#include "runs/project_runs/mcp_adapter.hpp"
#include "runs/project_runs/runs.hpp"
#include "foundation/services/services.hpp"

namespace app::project_runs {

namespace pr = core::project_runs;
using nlohmann::ordered_json;

namespace {

// "state" is the name under which the lookup is made; the type selects ProjectRunsAppState, which
// install() hands to the app.
std::shared_ptr<ProjectRunsAppState> state_of(const commands::Call& call) {
  return call.state<ProjectRunsAppState>("state");
}

}  // namespace

// Arguments are read before anything starts, so a missing directory or an unknown action is
// refused with no run begun.
core::rt::Task<ordered_json> run_project_action(commands::Call call) {
  auto state = state_of(call);
  ActionRequest request{
      .directory = call.args.required<std::string>("directory"),
      .action = call.args.required<ProjectAction>("action"),
      .target = call.args.optional<std::string>("target"),
      .runtime = call.args.optional<std::string>("runtime"),
      .profile = call.args.optional<std::string>("profile"),
      .extension = call.args.optional<std::string>("extension"),
      .device = call.args.optional<std::string>("device"),
      .connect_sign = call.args.optional<bool>("connectSign").value_or(false),
  };
  // The map sorts the variables by name, so they reach the run in that order and not in the order
  // the page wrote them: {"B":"1","A":"2"} is passed on as A, then B.
  auto env = call.args.optional<std::map<std::string, std::string>>("envVars");
  if (env)
    for (auto& [name, value] : *env) request.env.emplace_back(name, value);
  auto run_id = co_await start_run(state, std::move(request));
  co_return ordered_json(run_id);
}

core::rt::Task<ordered_json> get_project_run_cmd(commands::Call call) {
  auto state = state_of(call);
  auto directory = call.args.required<std::string>("directory");
  auto run = get_project_run(*state, directory);
  // Null is a normal answer here: the directory text has no run on record.
  if (!run) co_return nullptr;
  co_return ordered_json(*run);
}

// Tries the provisioning terminal first and the CLI runner second, since the two kinds of run are
// stopped in different ways.
core::rt::Task<ordered_json> cancel_project_run(commands::Call call) {
  auto state = state_of(call);
  auto directory = call.args.required<std::string>("directory");
  // A terminal stays stored after its child ends, so its presence isn't enough. Without the
  // is_running() test, an old provisioning run would catch the cancel meant for a later build in
  // the same directory.
  if (auto pty = state->provision_pty(directory); pty && pty->is_running()) {
    pty->cancel(state->container_socket);
    co_return true;
  }
  auto active = state->active_run(directory);
  if (!active) co_return false;
  // The latest run may have ended already, in which case the runner's answer is false.
  co_return state->cli->kill_run(active->run_id, kCancelGrace);
}

core::rt::Task<ordered_json> send_project_run_input(commands::Call call) {
  auto state = state_of(call);
  auto directory = call.args.required<std::string>("directory");
  // Read as 8-bit numbers, so an element such as 256 is refused as a bad argument before the
  // terminal is looked up.
  auto bytes = call.args.required<std::vector<std::uint8_t>>("bytes");
  auto pty = state->provision_pty(directory);
  // No terminal at all is an error, while one whose child has ended answers false; the page can
  // tell the two apart.
  if (!pty) throw commands::CommandError(fmt::format("no active provision run for {}", directory));
  if (!pty->is_running()) co_return false;
  auto written = pty->write(std::string(bytes.begin(), bytes.end()));
  co_return co_await std::move(written);
}

// Without a terminal the size is dropped and the answer is still null, so a page may resize before
// or after a provisioning run without handling an error.
core::rt::Task<ordered_json> resize_project_run_pty(commands::Call call) {
  auto state = state_of(call);
  auto directory = call.args.required<std::string>("directory");
  auto cols = call.args.required<std::uint16_t>("cols");
  auto rows = call.args.required<std::uint16_t>("rows");
  if (auto pty = state->provision_pty(directory)) pty->resize(cols, rows);
  co_return nullptr;
}

// Unlike run_project_action this doesn't await the start: start_run_with_args() returns the run id
// directly.
core::rt::Task<ordered_json> run_connect_upload(commands::Call call) {
  auto state = state_of(call);
  pr::ConnectUploadRequest request{
      .directory = call.args.required<std::string>("directory"),
      .runtime = call.args.required<std::string>("runtime"),
      .version = call.args.optional<std::string>("version"),
      .target = call.args.optional<std::string>("target"),
      .publish = call.args.required<bool>("publish"),
      .deploy_cohort = call.args.optional<std::string>("deployCohort"),
      .deploy_activate = call.args.required<bool>("deployActivate"),
  };
  // Building the arguments also checks the identifiers, so a blank runtime is reported before a
  // missing project directory is.
  auto args = pr::connect_upload_args(request);
  co_return ordered_json(start_run_with_args(state, request.directory, ProjectAction::ConnectUpload, std::move(args),
                                             std::nullopt));
}

core::rt::Task<ordered_json> run_connect_fleet_deploy(commands::Call call) {
  auto state = state_of(call);
  pr::ConnectFleetDeployRequest request{
      .directory = call.args.required<std::string>("directory"),
      .org = call.args.optional<std::string>("org"),
      .project = call.args.optional<std::string>("project"),
      .runtime_id = call.args.required<std::string>("runtimeId"),
      .cohort_id = call.args.required<std::string>("cohortId"),
      .activate = call.args.required<bool>("activate"),
      .name = call.args.optional<std::string>("name"),
  };
  // Checks the runtime and cohort ids as it builds the arguments, ahead of the start.
  auto args = pr::connect_fleet_deploy_args(request);
  co_return ordered_json(start_run_with_args(state, request.directory, ProjectAction::ConnectFleetDeploy,
                                             std::move(args), std::nullopt));
}

commands::CommandList commands() {
  // Static storage lets the returned list refer to the table after this function has returned.
  static constexpr commands::Command kCommands[] = {
      {.name = "run_project_action", .task = run_project_action},
      {.name = "get_project_run", .task = get_project_run_cmd},
      {.name = "cancel_project_run", .task = cancel_project_run},
      {.name = "send_project_run_input", .task = send_project_run_input},
      {.name = "resize_project_run_pty", .task = resize_project_run_pty},
      {.name = "run_connect_upload", .task = run_connect_upload},
      {.name = "run_connect_fleet_deploy", .task = run_connect_fleet_deploy},
  };
  return kCommands;
}

// Copies the runner, event log and emitter out of the services, so those must be set by now; a
// later change to them there wouldn't reach this state. The probe limit and container socket keep
// their defaults.
void install(Services& s) {
  auto state = std::make_shared<ProjectRunsAppState>();
  state->cli = s.cli;
  state->events = s.events;
  state->emit = s.emit;
  state->locate_docker = [] { return core::containers_watcher::locate_docker(); };
  s.app.manage(state);
  // Shares the one state object with the app, which is what makes runs started on either side
  // visible to the other.
  s.project_runs = std::make_shared<McpProjectRunsAdapter>(state);
}

}  // namespace app::project_runs
