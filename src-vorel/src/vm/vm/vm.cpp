/*
 * Wires the VM area into the start-up: install creates the supervisor and starts the tasks around
 * it, and register_state later hands the same pointer to the commands. install must run first,
 * because register_state copies s.vm as it stands at that moment.
 */
#include "vm/vm/vm.hpp"

#include "foundation/bridges/bridges.hpp"
#include "core/vm/vm/supervisor.hpp"
#include "foundation/services/services.hpp"
#include "vm/vm/app_state.hpp"
#include "vm/vm/commands.hpp"

namespace app::vm {

namespace {
constexpr commands::Command kCommands[] = {
    {.name = "get_vm_state_view", .task = get_vm_state_view},
    {.name = "vm_start", .task = vm_start},
    {.name = "vm_stop", .task = vm_stop},
    {.name = "vm_restart", .task = vm_restart},
    {.name = "vm_wake", .task = vm_wake},
    {.name = "vm_pause", .task = vm_pause},
};
}  // namespace

commands::CommandList commands() { return kCommands; }

void install(Services& s) {
  // Dereferences s.vm_paths, so it must be set before this call.
  s.vm = core::vm::VmSupervisor::create(s.cli, *s.vm_paths);
  core::rt::spawn(core::vm::VmSupervisor::run_reconciler_loop(s.vm));
  forward_state(s.emit, s.vm);
  core::rt::spawn(bridges::forward_vm_log_to_ring(s.vm->subscribe_log(), s.events));
}

void register_state(Services& s) { s.app.manage(std::make_shared<VmAppState>(VmAppState{s.vm})); }

}  // namespace app::vm
