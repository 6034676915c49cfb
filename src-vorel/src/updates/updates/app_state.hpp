// The updates area's managed state, made once at start-up: the product CLI
// chosen at launch and how it was installed (both fixed for the life of the
// process: a CLI path set later in Settings does not change what updates
// run), the one shared update watcher and the event log.
//
//   auto state = call.state<UpdatesAppState>("updates");
//   UpdatesSnapshot now = state->watcher->current();
#pragma once

#include <filesystem>
#include <memory>

#include "core/services/events_ring/events_ring.hpp"
#include "core/updates/updates/status.hpp"
#include "core/updates/updates/update_watcher.hpp"

namespace app::updates {

struct UpdatesAppState {
  std::filesystem::path cli_path;
  std::shared_ptr<core::updates::UpdateWatcher> watcher;
  std::shared_ptr<core::events_ring::EventsRing> events;
  core::updates::CliInstallKind install_kind = core::updates::CliInstallKind::Direct;
};

}  // namespace app::updates
