/*
 * Lets the pages drive the VM supervisor and follow its state. The commands look the supervisor up
 * in the managed VmAppState and wait for it, while forward_state pushes state changes to the pages
 * as events. Both the view command and the events build their JSON through view_of, so the pages
 * see one shape.
 */
#include "vm/commands.hpp"

#include "vm/app_state.hpp"
#include "vm/views.hpp"

namespace app::vm {

namespace {

constexpr std::string_view kStateChanged = "vm-state-changed";

nlohmann::ordered_json view_of(const core::models::VmState& state) { return VmStateView::from_state(state); }

std::shared_ptr<core::vm::VmSupervisor> supervisor_of(const commands::Call& call) {
  return call.state<VmAppState>("state")->supervisor;
}

// Owns its emitter and receiver by value, because it runs detached after forward_state has
// returned. It ends when changed() yields no state.
core::rt::Task<void> forward_changes(bridges::Emit emit, core::vm::VmSupervisor::StateReceiver rx) {
  while (auto state = co_await rx.changed()) emit(kStateChanged, view_of(*state));
}

}  // namespace

core::rt::Task<nlohmann::ordered_json> get_vm_state_view(commands::Call call) {
  co_return view_of(supervisor_of(call)->current_state());
}

core::rt::Task<nlohmann::ordered_json> vm_start(commands::Call call) {
  // The local shared pointer keeps the supervisor alive while the coroutine is suspended.
  auto vm = supervisor_of(call);
  co_await vm->start();
  co_return nullptr;
}

core::rt::Task<nlohmann::ordered_json> vm_stop(commands::Call call) {
  auto vm = supervisor_of(call);
  co_await vm->stop();
  co_return nullptr;
}

core::rt::Task<nlohmann::ordered_json> vm_restart(commands::Call call) {
  auto vm = supervisor_of(call);
  co_await vm->restart();  // a VmError's text reaches the page
  co_return nullptr;
}

core::rt::Task<nlohmann::ordered_json> vm_wake(commands::Call call) {
  auto vm = supervisor_of(call);
  co_await vm->wake();  // a VmError's text reaches the page
  co_return nullptr;
}

core::rt::Task<nlohmann::ordered_json> vm_pause(commands::Call call) {
  auto vm = supervisor_of(call);
  co_await vm->pause();  // a VmError's text reaches the page
  co_return nullptr;
}

void forward_state(bridges::Emit emit, const std::shared_ptr<core::vm::VmSupervisor>& supervisor) {
  auto rx = supervisor->subscribe();
  // Sent from the receiver that the loop goes on reading, and before emit and rx are moved into
  // it.
  emit(kStateChanged, view_of(rx.borrow()));
  core::rt::spawn(forward_changes(std::move(emit), std::move(rx)));
}

void forward_state(vorel::App app, const std::shared_ptr<core::vm::VmSupervisor>& supervisor) {
  forward_state(bridges::emitter_of(std::move(app)), supervisor);
}

}  // namespace app::vm
