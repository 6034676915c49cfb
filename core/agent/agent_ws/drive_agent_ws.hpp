// The task that switches the agent websocket client on while the agent
// tunnel runs and the in-VM agent is the selected, enabled backend, and off
// otherwise.
//
//   rt::spawn(agent_ws::drive_agent_ws(tunnel->subscribe(), gate_tx.subscribe(), ws_client));
#pragma once

#include <memory>

#include "core/agent/agent_tunnel/tunnel_state.hpp"
#include "core/agent/agent_ws/agent_ws_client.hpp"
#include "core/foundation/rt/runtime.hpp"
#include "core/foundation/rt/watch.hpp"

namespace core::agent_ws {

// Whether the client should be on: the tunnel is Running and the gate wants
// the in-VM agent.
bool ws_wanted(const agent_tunnel::TunnelState& tunnel, const agent_tunnel::AgentGate& gate);

// Applies ws_wanted to the current values, then again after every change of
// either; ends once either channel has closed (after applying its last value).
rt::Task<void> drive_agent_ws(rt::Watch<agent_tunnel::TunnelState>::Receiver tunnel,
                              rt::Watch<agent_tunnel::AgentGate>::Receiver gate,
                              std::shared_ptr<AgentWsClient> client);

}  // namespace core::agent_ws
