// Managed state of the project runs: the CLI runner, each directory's latest
// run and latest provisioning terminal, the event log and the way to the
// pages. One instance serves the pages' commands and the tool server's
// adapter alike.
//
// Both maps are keyed by the directory text exactly as the caller gives it;
// an entry is inserted or replaced when the directory starts a run and is
// never removed. Each map's lock is held only to copy or insert one entry.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/bridges/emit.hpp"
#include "core/runs/project_runs/project_action.hpp"
#include "core/runs/provision_pty/provision_pty.hpp"
#include "core/foundation/time/utc_time.hpp"

namespace core::cli {
class CliRunner;
}
namespace core::events_ring {
class EventsRing;
}

namespace app::project_runs {

// A directory's latest run.
struct ActiveRun {
  std::string run_id;
  core::time::UtcTime started_at;
  core::project_runs::ProjectAction action;
};

struct ProjectRunsAppState {
  std::shared_ptr<core::cli::CliRunner> cli;
  std::shared_ptr<core::events_ring::EventsRing> events;  // null: nothing logged
  bridges::Emit emit;
  // The container engine's socket, when one other than the default is used.
  std::optional<std::string> container_socket;
  // Finds the `docker` program for the engine probe.
  std::function<std::optional<std::filesystem::path>()> locate_docker;
  // How long the engine probe may take.
  std::chrono::steady_clock::duration docker_probe_limit = std::chrono::seconds(15);
  // Serialises provisioning starts, so two starts for one directory cannot
  // both find no provisioning child running.
  std::mutex provision_start_mu;

  std::optional<ActiveRun> active_run(const std::string& directory) const {
    std::lock_guard lock(runs_mu);
    auto it = active_runs.find(directory);
    if (it == active_runs.end()) return std::nullopt;
    return it->second;
  }
  void set_active_run(const std::string& directory, ActiveRun run) {
    std::lock_guard lock(runs_mu);
    active_runs.insert_or_assign(directory, std::move(run));
  }
  std::optional<core::provision_pty::ProvisionPty> provision_pty(const std::string& directory) const {
    std::lock_guard lock(ptys_mu);
    auto it = provision_ptys.find(directory);
    if (it == provision_ptys.end()) return std::nullopt;
    return it->second;
  }
  void set_provision_pty(const std::string& directory, core::provision_pty::ProvisionPty pty) {
    std::lock_guard lock(ptys_mu);
    provision_ptys.insert_or_assign(directory, std::move(pty));
  }

 private:
  mutable std::mutex runs_mu;
  std::map<std::string, ActiveRun> active_runs;
  mutable std::mutex ptys_mu;
  std::map<std::string, core::provision_pty::ProvisionPty> provision_ptys;
};

}  // namespace app::project_runs
