// The pages' side of the project list: the catalogue and its watcher, the
// commands that list projects and import or remove external ones, and the
// forwarder behind "projects-snapshot".
//
//   projects::install(services);   // catalogue, watcher, start-up scan, managed state, forwarder
//
// Every command reads `vm_settings.json` afresh, hands the projects root
// and the external list to the watcher (which rescans when they changed),
// emits "projects-snapshot" with the view it answers and answers with it.
#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "foundation/bridges/emit.hpp"
#include "foundation/commands/command.hpp"
#include "core/foundation/rt/runtime.hpp"
#include "projects/projects/app_state.hpp"

namespace app {
class Services;
}

namespace app::projects {

// Command `list_projects`: the catalogue's view after the watcher has been
// given the stored paths. Never fails.
core::rt::Task<nlohmann::ordered_json> list_projects(commands::Call call);

// Command `import_external_project` {path}. Fails with "Cannot resolve {}: {}",
// "{} is not a directory", "{} is not an Lunaric project (no lunaric.yaml
// found)" or "Failed to record imported project: {}". A directory inside the
// projects root or already listed is not recorded again.
core::rt::Task<nlohmann::ordered_json> import_external_project(commands::Call call);

// Command `remove_external_project` {path}: removes the list's entries for
// the directory (its files stay). Fails with "Failed to remove project from
// list: {}" or "Could not remove the project from the list: no matching
// entry was found."
core::rt::Task<nlohmann::ordered_json> remove_external_project(commands::Call call);

// Emits "projects-snapshot" with the current view at once, then starts the
// task that emits it on every publication of the catalogue.
void forward_snapshots(bridges::Emit emit, std::shared_ptr<core::projects::ProjectsCatalog> catalog);

// Re-reads the stored root and external list (creating nothing) and hands
// them to the watcher. For the project actions after they changed the disk.
core::rt::Task<void> rearm_watcher(std::shared_ptr<ProjectsAppState> state);

// Resolves the stored root, creating the default root when it is the one in
// use, and hands the paths to the watcher: at start-up and after the
// projects location changed.
core::rt::Task<void> watch_projects_root(std::shared_ptr<core::projects::ProjectsWatcher> watcher);

commands::CommandList commands();

// Creates the catalogue over the CLI runner and its watcher, forwards
// "projects-snapshot", starts the debounce task and the start-up scan, and
// registers ProjectsAppState. Needs the CLI area.
void install(Services& services);

}  // namespace app::projects
