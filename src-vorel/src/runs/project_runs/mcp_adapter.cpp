/*
 * Lets the tool server start, watch and answer project runs through the state the pages use. A
 * start is turned into an ActionRequest and handed to start_run(). Reads go from the directory's
 * key to its latest run, then either to the provisioning terminal or to the CLI runner's record,
 * because the two kinds of run keep their output in different places.
 */
#include "runs/project_runs/mcp_adapter.hpp"

#include "core/foundation/ansi/ansi.hpp"
#include "core/foundation/base/text.hpp"
#include "core/services/cli/cli_runner.hpp"
#include "runs/project_runs/runs.hpp"

namespace app::project_runs {

namespace pr = core::project_runs;
namespace pp = core::provision_pty;

namespace {

// Must give the same text as the pages send for a directory, since the maps compare keys as plain
// strings.
std::string key_of(const std::filesystem::path& directory) { return core::text::utf8_lossy(directory.native()); }

// Builds the snapshot from the stored terminal. Without one the status stays "unknown", with no
// exit code and no output tail.
pr::ProjectRunSnapshot provision_snapshot(const ProjectRunsAppState& state, const std::string& key,
                                          const ActiveRun& active, std::size_t tail) {
  pr::ProjectRunSnapshot snap{.action = pr::McpProjectAction::Provision, .status = "unknown",
                              .started_at = active.started_at};
  if (auto pty = state.provision_pty(key)) {
    auto status = pty->status();
    snap.status = status.status;
    snap.exit_code = status.exit_code;
    // Escape sequences are removed and carriage-return overwrites folded before the text is split,
    // so `tail` counts the lines that remain after both.
    auto text = core::ansi::collapse_cr_overwrites(core::ansi::strip_ansi(pty->capture_snapshot(std::nullopt)));
    snap.output_tail = pr::tail_lines(pr::split_capture_lines(text), tail);
  }
  // Comes last because the single step's status is derived from snap.status, which the terminal
  // may just have replaced.
  snap.steps.push_back(pr::RunStepView{.id = "provision", .name = "Provision",
                                       .status = pr::provision_step_status(snap.status)});
  return snap;
}

}  // namespace

core::rt::Task<std::string> McpProjectRunsAdapter::start_action(
    std::filesystem::path directory, pr::McpProjectAction action, std::optional<std::string> target,
    std::optional<std::string> runtime, std::optional<std::string> profile, std::optional<std::string> device,
    bool connect_sign, std::vector<std::pair<std::string, std::string>> env) {
  // The tool server's call has no extension parameter, so that field is left empty.
  ActionRequest request{.directory = key_of(directory),
                        .action = pr::to_project_action(action),
                        .target = std::move(target),
                        .runtime = std::move(runtime),
                        .profile = std::move(profile),
                        .extension = std::nullopt,
                        .device = std::move(device),
                        .connect_sign = connect_sign,
                        .env = std::move(env)};
  auto started = start_run(state_, std::move(request));
  co_return co_await std::move(started);
}

// Empty in three cases: the directory has had no run, its action has no counterpart among the tool
// server's actions, or the CLI runner has no record of the run id.
core::rt::Task<std::optional<pr::ProjectRunSnapshot>> McpProjectRunsAdapter::snapshot(std::filesystem::path directory,
                                                                                      std::size_t tail) {
  auto key = key_of(directory);
  auto active = state_->active_run(key);
  if (!active) co_return std::nullopt;
  // Has to come before the runner lookup: a provisioning run's status and output are read from its
  // terminal.
  if (active->action == ProjectAction::Provision) co_return provision_snapshot(*state_, key, *active, tail);
  auto action = pr::to_mcp_action(active->action);
  if (!action) co_return std::nullopt;
  auto record = state_->cli->status(active->run_id);
  if (!record) co_return std::nullopt;
  // Steps are taken from the whole output and `tail` limits output_tail alone, so a short tail
  // loses no step. An error found among the steps takes precedence over the one in the run's
  // status.
  auto steps = pr::steps_from_output(record->output_lines);
  auto fields = pr::status_fields(record->status);
  pr::ProjectRunSnapshot snap{.action = *action,
                              .status = fields.status,
                              .started_at = active->started_at,
                              .finished_at = record->finished_at,
                              .exit_code = fields.exit_code,
                              .last_error = steps.first_error ? steps.first_error : fields.error,
                              .steps = std::move(steps.steps),
                              .output_tail = pr::tail_lines(record->output_lines, tail)};
  co_return snap;
}

// False covers both a missing terminal and one whose child has ended; the pages' send command
// reports the first as an error instead.
core::rt::Task<bool> McpProjectRunsAdapter::provision_send(std::filesystem::path directory, std::string bytes) {
  auto pty = state_->provision_pty(key_of(directory));
  if (!pty || !pty->is_running()) co_return false;
  auto written = pty->write(std::move(bytes));
  co_return co_await std::move(written);
}

// Also answers after the child has ended, as long as a terminal is stored. The text is passed on
// without the stripping and folding that snapshot() applies.
core::rt::Task<std::optional<std::pair<std::string, std::string>>> McpProjectRunsAdapter::provision_scrollback(
    std::filesystem::path directory) {
  auto pty = state_->provision_pty(key_of(directory));
  if (!pty) co_return std::nullopt;
  co_return std::make_pair(pty->capture_snapshot(std::nullopt), pty->status().status);
}

}  // namespace app::project_runs
