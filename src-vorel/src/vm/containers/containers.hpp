// The pages' side of the containers watcher: the commands that list and
// remove containers, and the forwarder behind "containers-changed".
//
//   containers::install(services);   // the watcher, its tasks, its managed state and forwarder
#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "foundation/bridges/emit.hpp"
#include "foundation/commands/command.hpp"
#include "core/vm/containers_watcher/containers_watcher.hpp"
#include "core/foundation/rt/runtime.hpp"

namespace app {
class Services;
}

namespace app::containers {

struct ContainersAppState {
  std::shared_ptr<core::containers_watcher::ContainersWatcher> watcher;
};

// Command `list_containers`: the watcher's current list as a JSON array of
// ContainerView, newest first. Never fails, never waits for docker.
core::rt::Task<nlohmann::ordered_json> list_containers(commands::Call call);

// Command `kill_container` {id}: `docker rm -f` of the id exactly as the page
// sent it, then a refresh of the list; null once both have ended. Fails with
// the watcher's text.
core::rt::Task<nlohmann::ordered_json> kill_container(commands::Call call);

// Emits "containers-changed" with the current list at once, then starts the
// task that emits it again on every publication (coalesced) until the
// watcher's channel closes.
void forward_changes(bridges::Emit emit, std::shared_ptr<core::containers_watcher::ContainersWatcher> watcher);

commands::CommandList commands();

// Creates the watcher (both docker socket paths absent), forwards
// "containers-changed", follows the VM state with the container-events
// watcher and registers ContainersAppState. Needs the VM area.
void install(Services& services);

}  // namespace app::containers
