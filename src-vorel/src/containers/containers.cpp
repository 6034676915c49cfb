#include "containers/containers.hpp"

#include <exception>
#include <string>
#include <utility>

#include "core/containers_watcher/container_view.hpp"
#include "core/rt/watch.hpp"

namespace app::containers {

namespace {

using core::containers_watcher::ContainerList;
using core::containers_watcher::views_json;

constexpr std::string_view kEvent = "containers-changed";

void emit_list(const bridges::Emit& emit, const ContainerList& list) {
  try {
    emit(kEvent, views_json(list));
  } catch (const std::exception&) {
  }
}

core::rt::Task<void> forward_list(bridges::Emit emit, core::rt::Watch<ContainerList>::Receiver rx) {
  for (;;) {
    auto list = co_await rx.changed();
    if (!list) co_return;
    emit_list(emit, *list);
  }
}

}  // namespace

core::rt::Task<nlohmann::ordered_json> list_containers(commands::Call call) {
  auto state = call.state<ContainersAppState>("state");
  co_return views_json(state->watcher->snapshot());
}

core::rt::Task<nlohmann::ordered_json> kill_container(commands::Call call) {
  auto state = call.state<ContainersAppState>("state");
  auto id = call.args.required<std::string>("id");
  co_await state->watcher->kill_container(std::move(id));
  co_return nullptr;
}

void forward_changes(bridges::Emit emit, std::shared_ptr<core::containers_watcher::ContainersWatcher> watcher) {
  auto rx = watcher->subscribe();
  emit_list(emit, rx.borrow_and_update());
  core::rt::spawn(forward_list(std::move(emit), std::move(rx)));
}

void forward_changes(vorel::App app, std::shared_ptr<core::containers_watcher::ContainersWatcher> watcher) {
  forward_changes(bridges::emitter_of(std::move(app)), std::move(watcher));
}

}  // namespace app::containers
