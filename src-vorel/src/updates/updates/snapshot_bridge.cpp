/*
 * Connects the update watcher to the pages by handing a fresh subscription to the shared
 * latest-value forwarder, together with a function that converts a snapshot to ordered JSON.
 */
#include "updates/updates/snapshot_bridge.hpp"

#include <utility>

#include "foundation/bridges/bridges.hpp"

namespace app::updates {

namespace {

nlohmann::ordered_json snapshot_json(const core::updates::UpdatesSnapshot& snapshot) { return snapshot; }

}  // namespace

void forward_snapshots(bridges::Emit emit, std::shared_ptr<core::updates::UpdateWatcher> watcher) {
  bridges::forward_latest<core::updates::UpdatesSnapshot>(std::move(emit), kSnapshotEvent, watcher->subscribe(),
                                                          snapshot_json);
}

}  // namespace app::updates
