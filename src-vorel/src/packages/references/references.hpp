// The pages' side of the reference catalogue: the two commands of the
// new-project sheet's Reference mode and the forwarder behind
// "references-snapshot".
//
//   references::install(services);   // catalogue from its cache, forwarder, managed state
//
// The catalogue never refreshes by itself: every refresh comes from the
// page through `refresh_references`.
#pragma once

#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

#include "foundation/bridges/emit.hpp"
#include "foundation/commands/command.hpp"
#include "core/packages/references/catalog.hpp"
#include "core/foundation/rt/runtime.hpp"

namespace app {
class Services;
}

namespace app::references {

// Managed state: the one catalogue, looked up by both commands.
struct ReferencesAppState {
  std::shared_ptr<core::references::ReferencesCatalog> catalog;
};

// Command `refresh_references`: one refresh of the catalogue; answers null
// once the listing is applied or has failed (the failure is the view's
// `last_error`), while the READMEs still arrive. Never fails on its own.
core::rt::Task<nlohmann::ordered_json> refresh_references(commands::Call call);

// Command `list_references`: the catalogue's current ReferencesView.
core::rt::Task<nlohmann::ordered_json> list_references(commands::Call call);

// Emits "references-snapshot" with the current view at once, then starts
// the task that emits every view the catalogue publishes (views published
// in quick succession may arrive as the latest one).
void forward_snapshots(bridges::Emit emit, std::shared_ptr<core::references::ReferencesCatalog> catalog);

// The cache file beside the desktop state file: its name replaced by
// "references-cache.json".
std::filesystem::path cache_path_for(const std::filesystem::path& state_path);

commands::CommandList commands();

// Creates the catalogue from references-cache.json beside
// onboarding::resolve_state_path's file, starts forward_snapshots and
// registers ReferencesAppState.
void install(Services& services);

}  // namespace app::references
