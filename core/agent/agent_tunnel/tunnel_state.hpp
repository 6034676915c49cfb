// The state of the agent tunnel, and the gate that decides whether it is
// wanted.
//
// TunnelState JSON, tagged by "kind": {"kind":"stopped"},
// {"kind":"running","tunnel_port":10961,"pid":4242},
// {"kind":"backoff","reason":"ssh-port missing"}.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/agent/agent_settings/agent_backend.hpp"

namespace core::agent_tunnel {

struct TunnelStopped {
  bool operator==(const TunnelStopped&) const = default;
};
struct TunnelRunning {
  std::uint16_t tunnel_port = 0;  // the host end of the forward
  std::uint32_t pid = 0;          // the ssh child; 0 when it has none
  bool operator==(const TunnelRunning&) const = default;
};
struct TunnelBackoff {
  std::string reason;
  bool operator==(const TunnelBackoff&) const = default;
};
using TunnelState = std::variant<TunnelStopped, TunnelRunning, TunnelBackoff>;

void to_json(nlohmann::ordered_json& j, const TunnelState& state);
void to_json(nlohmann::json& j, const TunnelState& state);

// Whether the in-VM agent is enabled, and which backend the chat uses; the
// tunnel and the websocket client run only for an enabled in-VM agent.
struct AgentGate {
  bool enabled = false;
  agent_settings::AgentBackend backend = agent_settings::AgentBackend::Tessarine;

  bool wants_vm_agent() const { return enabled && backend == agent_settings::AgentBackend::Tessarine; }
  bool operator==(const AgentGate&) const = default;
};

}  // namespace core::agent_tunnel
