/*
 * Shows the pages the running list of containers and lets them kill one. install creates a single
 * watcher that the bridge, the task following the VM's state and the commands all share. The list
 * command and the change event both render through views_json, so their payloads have the same
 * form.
 */
#include "vm/containers/containers.hpp"

#include <exception>
#include <string>
#include <utility>

#include "core/vm/containers_watcher/container_view.hpp"
#include "foundation/bridges/bridges.hpp"
#include "core/foundation/rt/watch.hpp"
#include "core/vm/vm/supervisor.hpp"
#include "foundation/services/services.hpp"

namespace app::containers {

using core::containers_watcher::ContainerList;
using core::containers_watcher::views_json;

core::rt::Task<nlohmann::ordered_json> list_containers(commands::Call call) {
  auto state = call.state<ContainersAppState>("state");
  co_return views_json(state->watcher->snapshot());
}

core::rt::Task<nlohmann::ordered_json> kill_container(commands::Call call) {
  auto state = call.state<ContainersAppState>("state");
  auto id = call.args.required<std::string>("id");
  // Waits for the watcher before answering null, so the page's call stays open until the kill has
  // been dealt with.
  co_await state->watcher->kill_container(std::move(id));
  co_return nullptr;
}

void forward_changes(bridges::Emit emit, std::shared_ptr<core::containers_watcher::ContainersWatcher> watcher) {
  bridges::forward_latest<ContainerList>(std::move(emit), "containers-changed", watcher->subscribe(), views_json);
}

namespace {
constexpr commands::Command kCommands[] = {
    {.name = "list_containers", .task = list_containers},
    {.name = "kill_container", .task = kill_container},
};
}  // namespace

commands::CommandList commands() { return kCommands; }

// Needs s.vm and s.emit to be set already, since it subscribes to the supervisor and hands the
// emitter to the bridge. The bridge is connected before the supervising task is spawned, so it is
// subscribed by the time that task can change the list.
void install(Services& s) {
  s.containers = core::containers_watcher::ContainersWatcher::create(std::nullopt, std::nullopt);
  forward_changes(s.emit, s.containers);
  core::rt::spawn(core::containers_watcher::supervise_container_events(s.vm->subscribe(), s.containers));
  s.app.manage(std::make_shared<ContainersAppState>(ContainersAppState{s.containers}));
}

}  // namespace app::containers
