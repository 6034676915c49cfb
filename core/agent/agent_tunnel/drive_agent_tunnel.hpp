// The task that switches the agent tunnel on while the VM runs and the
// in-VM agent is both the selected backend and enabled, and off otherwise,
// and records every change of the VM's state in the event log.
//
//   rt::spawn(drive_agent_tunnel(vm->subscribe(), gate_tx.subscribe(), tunnel, events_ring));
//
// On its first pass and after every change of either channel it reads both
// current values and calls AgentTunnel::set_active(VM running &&
// gate.wants_vm_agent()), which does nothing when the tunnel already is so.
// Then, when the VM state differs from the last one (or on the first pass),
// it pushes "vm.state → {VmState::display_label}" (category vm, level info,
// not ephemeral). A change of the gate alone logs nothing; an unchanged
// pair does nothing at all. It ends when either channel closes, leaving the
// tunnel as it is.
#pragma once

#include <functional>
#include <memory>

#include "core/agent/agent_tunnel/agent_tunnel.hpp"
#include "core/agent/agent_tunnel/tunnel_state.hpp"
#include "core/services/events_ring/events_ring.hpp"
#include "core/foundation/models/logged_event.hpp"
#include "core/foundation/models/vm_state.hpp"
#include "core/foundation/rt/runtime.hpp"
#include "core/foundation/rt/watch.hpp"

namespace core::agent_tunnel {

using PushEvent = std::function<void(models::LoggedEvent)>;

rt::Task<void> drive_agent_tunnel(rt::Watch<models::VmState>::Receiver vm_state,
                                  rt::Watch<AgentGate>::Receiver gate, std::shared_ptr<AgentTunnel> tunnel,
                                  PushEvent push);

// The same, pushing to the event log ring.
rt::Task<void> drive_agent_tunnel(rt::Watch<models::VmState>::Receiver vm_state,
                                  rt::Watch<AgentGate>::Receiver gate, std::shared_ptr<AgentTunnel> tunnel,
                                  std::shared_ptr<events_ring::EventsRing> ring);

}  // namespace core::agent_tunnel
