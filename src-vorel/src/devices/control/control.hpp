// The control plane's lifecycle and its events: a task that follows the VM's
// state, connecting the control plane while the VM runs and disconnecting it
// otherwise, retrying for a bounded time and checking every 2 s that a
// running VM still has its agent; each step goes to the pages as
// "control-status". Every message of the agent goes to the pages as
// "control-event" ({kind, message}); the command `get_control_status`
// answers "connected" or "disconnected".
//
//   auto control = core::control_plane::ControlPlane::create(paths.control_socket());
//   app.manage(std::make_shared<ControlAppState>(ControlAppState{control::install(emit, vm, control)}));
//
// "control-status" payloads: "disconnected" (the VM is not running),
// {"state":"connecting","reason":<the attempt's error>} (a pass's first
// attempt failed), "connected", "unreachable" (5 s without a connection),
// {"state":"reconnecting","reason":"agent disconnected while VM still
// running"} (a periodic check found the agent gone). Nothing here logs.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "foundation/bridges/emit.hpp"
#include "foundation/commands/command.hpp"
#include "core/devices/control_plane/control_plane.hpp"
#include "core/foundation/models/vm_state.hpp"
#include "core/foundation/rt/broadcast.hpp"
#include "core/foundation/rt/runtime.hpp"
#include "core/foundation/rt/watch.hpp"

namespace core::vm {
class VmSupervisor;
}

namespace app::control {

inline constexpr std::chrono::seconds kCheckPeriod{2};
inline constexpr std::chrono::seconds kPassLimit{5};
inline constexpr std::chrono::milliseconds kRetryPause{250};

// Managed state: the one control plane, for `get_control_status`.
struct ControlAppState {
  std::shared_ptr<core::control_plane::ControlPlane> control;
};

// The payload of "control-event": the wire type of the agent's message and
// one line of text about it.
struct InboundView {
  std::string kind;
  std::string message;
  bool operator==(const InboundView&) const = default;
};
void to_json(nlohmann::ordered_json& j, const InboundView& v);

InboundView inbound_view(const core::control_plane::Inbound& message);

// One step for `state`: when it is not running, disconnect and emit
// "disconnected"; when it runs, one connect pass of at most kPassLimit,
// attempts kRetryPause apart, emitting "connecting" once at the first
// failure, then "connected" or "unreachable".
core::rt::Task<void> apply_lifecycle(bridges::Emit emit, std::shared_ptr<core::control_plane::ControlPlane> control,
                                     core::models::VmState state);

// The lifecycle task: applies the VM state at once and at every change
// (equal values are applied once), and every kCheckPeriod re-runs a pass
// (after "reconnecting") when the VM runs and the control plane is not
// connected. Ticks that fell due during a pass follow at once. Ends when
// the state's sender is gone.
core::rt::Task<void> run_lifecycle(bridges::Emit emit, std::shared_ptr<core::control_plane::ControlPlane> control,
                                   core::rt::Watch<core::models::VmState>::Receiver states);

// Emits "control-event" for every message received until the broadcast
// closes; messages lost to lagging are skipped.
core::rt::Task<void> forward_events(bridges::Emit emit,
                                    core::rt::Broadcast<core::control_plane::Inbound>::Receiver messages);

// Command `get_control_status`: "connected" or "disconnected"; never fails.
core::rt::Task<nlohmann::ordered_json> get_control_status(commands::Call call);

commands::CommandList commands();

// Subscribes to the VM's state and to the control plane's messages, starts
// the lifecycle task and the event forwarder, and returns `control` for
// ControlAppState. Returns at once.
std::shared_ptr<core::control_plane::ControlPlane> install(
    bridges::Emit emit, const std::shared_ptr<core::vm::VmSupervisor>& vm,
    std::shared_ptr<core::control_plane::ControlPlane> control);

}  // namespace app::control
