// The pages' side of the development VM: the state view, the lifecycle
// commands and the forwarder of "vm-state-changed". The state itself belongs
// to the VmSupervisor; nothing here keeps any.
#pragma once

#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "foundation/bridges/emit.hpp"
#include "foundation/commands/command.hpp"
#include "core/foundation/rt/runtime.hpp"
#include "core/vm/vm/supervisor.hpp"

namespace app::vm {

// Commands (all task commands reading VmAppState). The lifecycle commands
// answer when the whole operation has ended; start and stop always answer
// null, restart, wake and pause fail with the operation's text.
core::rt::Task<nlohmann::ordered_json> get_vm_state_view(commands::Call call);
core::rt::Task<nlohmann::ordered_json> vm_start(commands::Call call);
core::rt::Task<nlohmann::ordered_json> vm_stop(commands::Call call);
core::rt::Task<nlohmann::ordered_json> vm_restart(commands::Call call);
core::rt::Task<nlohmann::ordered_json> vm_wake(commands::Call call);
core::rt::Task<nlohmann::ordered_json> vm_pause(commands::Call call);

// Emits "vm-state-changed" with the current state at once, then with every
// newly published state (coalesced) for as long as the supervisor lives.
void forward_state(bridges::Emit emit, const std::shared_ptr<core::vm::VmSupervisor>& supervisor);

}  // namespace app::vm
