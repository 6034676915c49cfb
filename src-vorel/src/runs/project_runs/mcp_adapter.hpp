// The tool server's view of the project runs: the same state, start
// procedure, events and event-log lines as the pages' commands, so a run
// the agent starts shows in the window and the agent sees the user's runs.
// Directories are keyed by their path's display text, as the pages' views
// carry them.
#pragma once

#include <memory>

#include "core/runs/project_runs/runs_view.hpp"
#include "runs/project_runs/app_state.hpp"

namespace app::project_runs {

class McpProjectRunsAdapter final : public core::project_runs::ProjectRunsView {
 public:
  explicit McpProjectRunsAdapter(std::shared_ptr<ProjectRunsAppState> state) : state_(std::move(state)) {}

  core::rt::Task<std::string> start_action(std::filesystem::path directory, core::project_runs::McpProjectAction action,
                                           std::optional<std::string> target, std::optional<std::string> runtime,
                                           std::optional<std::string> profile, std::optional<std::string> device,
                                           bool connect_sign,
                                           std::vector<std::pair<std::string, std::string>> env) override;
  core::rt::Task<std::optional<core::project_runs::ProjectRunSnapshot>> snapshot(std::filesystem::path directory,
                                                                                 std::size_t tail_lines) override;
  core::rt::Task<bool> provision_send(std::filesystem::path directory, std::string bytes) override;
  core::rt::Task<std::optional<std::pair<std::string, std::string>>> provision_scrollback(
      std::filesystem::path directory) override;

 private:
  std::shared_ptr<ProjectRunsAppState> state_;
};

}  // namespace app::project_runs
