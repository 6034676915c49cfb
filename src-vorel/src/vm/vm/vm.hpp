// The development VM's area: the one VmSupervisor with its reconciler, the
// state forwarder, the supervisor's log into the event log, and the pages'
// VM commands.
#pragma once

#include "foundation/commands/command.hpp"

namespace app {
class Services;
}

namespace app::vm {

commands::CommandList commands();

// Creates the supervisor over the CLI runner and the VM state directory,
// starts its reconciler, forwards "vm-state-changed" and pushes its log into
// the event log. Needs the CLI and events areas.
void install(Services& services);

// Registers VmAppState, the VM commands' state, late in the start-up with
// the other terminal and device states.
void register_state(Services& services);

}  // namespace app::vm
