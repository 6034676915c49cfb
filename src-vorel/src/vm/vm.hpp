// The development VM's area: the one VmSupervisor with its reconciler, the
// state forwarder, the supervisor's log into the event log, and the pages'
// VM commands.
#pragma once

#include "commands/command.hpp"

namespace app {
class Services;
}

namespace app::vm {

commands::CommandList commands();

// Creates the supervisor over the CLI runner and the VM state directory,
// starts its reconciler, forwards "vm-state-changed", pushes its log into
// the event log and registers VmAppState. Needs the CLI and events areas.
void install(Services& services);

}  // namespace app::vm
