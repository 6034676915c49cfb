/*
 * Serves the pages' container commands from the watcher held in ContainersAppState and forwards
 * that watcher's list as "containers-changed". Both paths go through views_json, so a page can
 * treat a command's answer and an event alike.
 */
#include "containers/containers.hpp"

#include <exception>
#include <string>
#include <utility>

#include "core/containers_watcher/container_view.hpp"
#include "core/rt/watch.hpp"

namespace app::containers {

using core::containers_watcher::ContainerList;
using core::containers_watcher::views_json;

core::rt::Task<nlohmann::ordered_json> list_containers(commands::Call call) {
  auto state = call.state<ContainersAppState>("state");
  co_return views_json(state->watcher->snapshot());
}

core::rt::Task<nlohmann::ordered_json> kill_container(commands::Call call) {
  auto state = call.state<ContainersAppState>("state");
  // Read before the watcher is asked for anything, so a missing or ill-typed id fails the call
  // without reaching a container.
  auto id = call.args.required<std::string>("id");
  co_await state->watcher->kill_container(std::move(id));
  co_return nullptr;
}

void forward_changes(bridges::Emit emit, std::shared_ptr<core::containers_watcher::ContainersWatcher> watcher) {
  bridges::forward_latest<ContainerList>(std::move(emit), "containers-changed", watcher->subscribe(), views_json);
}

void forward_changes(vorel::App app, std::shared_ptr<core::containers_watcher::ContainersWatcher> watcher) {
  forward_changes(bridges::emitter_of(std::move(app)), std::move(watcher));
}

}  // namespace app::containers
