// The page bridge of the update watcher: every published UpdatesSnapshot
// goes to the pages as "updates-snapshot".
//
//   forward_snapshots(services.emit, watcher);
#pragma once

#include <memory>

#include "foundation/bridges/emit.hpp"
#include "core/updates/updates/update_watcher.hpp"

namespace app::updates {

inline constexpr const char* kSnapshotEvent = "updates-snapshot";

// Emits the watcher's current snapshot at once, then starts the task that
// emits each newer one (snapshots published in quick succession may arrive
// as one event carrying the last). A failed emit is dropped; the task ends
// only when the watcher's channel closes.
void forward_snapshots(bridges::Emit emit, std::shared_ptr<core::updates::UpdateWatcher> watcher);

}  // namespace app::updates
