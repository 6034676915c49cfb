/*
 * Answers the pages' VM commands by looking the shared supervisor up in the managed state on each
 * call and awaiting the matching operation on it. The query and the pushed event both render
 * through view_of, so a page reads one JSON shape whether it asked for the state or was told of
 * it.
 */
#include "vm/vm/commands.hpp"

#include "foundation/bridges/bridges.hpp"
#include "vm/vm/app_state.hpp"
#include "vm/vm/views.hpp"

namespace app::vm {

namespace {

nlohmann::ordered_json view_of(const core::models::VmState& state) { return VmStateView::from_state(state); }

std::shared_ptr<core::vm::VmSupervisor> supervisor_of(const commands::Call& call) {
  return call.state<VmAppState>("state")->supervisor;
}

}  // namespace

core::rt::Task<nlohmann::ordered_json> get_vm_state_view(commands::Call call) {
  co_return view_of(supervisor_of(call)->current_state());
}

core::rt::Task<nlohmann::ordered_json> vm_start(commands::Call call) {
  // The local shared_ptr lives in the coroutine frame, so the supervisor outlasts the suspension
  // at co_await even if its other owners let go meanwhile.
  auto vm = supervisor_of(call);
  co_await vm->start();
  // Converts to JSON null, the success answer of the lifecycle commands.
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
  bridges::forward_latest<core::models::VmState>(std::move(emit), "vm-state-changed", supervisor->subscribe(), view_of);
}

}  // namespace app::vm
