// The agent's web interface inside the VM, as the desktop reaches it: the
// ssh tunnel that forwards its port to the host, the web API client, the
// websocket client, and the gate (the agent settings' backend and enabled
// flag) that says whether they run. One managed state holds them for the
// life of the process.
//
//   agent::install(services);   // after the VM supervisor and the event log
//
// Tasks started: drive_agent_tunnel (the VM state and the gate switch the
// tunnel), drive_agent_ws (the tunnel state and the gate switch the
// websocket), and the bridges "agent-api-tunnel" (TunnelState),
// "agent-ws-state" (WsState) and "agent-ws-event" (each WsEvent, in order).
// At exit the tunnel's ssh is ended.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "foundation/bridges/emit.hpp"
#include "foundation/commands/command.hpp"
#include "core/agent/agent_api/agent_api_client.hpp"
#include "core/agent/agent_tunnel/agent_tunnel.hpp"
#include "core/agent/agent_tunnel/tunnel_state.hpp"
#include "core/agent/agent_ws/agent_ws_client.hpp"
#include "core/foundation/rt/runtime.hpp"
#include "core/foundation/rt/watch.hpp"

namespace app {
class Services;
}

namespace app::agent {

// The host port of the tunnel, and the agent's web port in the VM.
inline constexpr std::uint16_t kAgentPort = 10961;

struct AgentApiAppState {
  core::agent_api::AgentApiClient api;
  std::shared_ptr<core::agent_tunnel::AgentTunnel> tunnel;
  std::shared_ptr<core::agent_ws::AgentWsClient> ws;
  // Published by the agent settings commands after they save.
  std::shared_ptr<core::rt::Watch<core::agent_tunnel::AgentGate>> gate;
  std::filesystem::path config_dir;  // where the web API's password setting lives
};

// The gate of the stored settings: the "agent" section's backend and the
// "tessarine" section's enabled flag (defaults when unreadable). Blocking.
core::agent_tunnel::AgentGate current_agent_gate(const std::filesystem::path& config_dir);

// The web API's password setting, read on the blocking pool.
core::rt::Task<std::string> api_password(std::shared_ptr<AgentApiAppState> state);

// The AgentApiStatus object: the tunnel's state, a health probe while it
// runs (null otherwise or when the probe fails), whether the client has
// logged in, its base URL and the websocket's state. Never fails.
core::rt::Task<nlohmann::ordered_json> api_status(std::shared_ptr<AgentApiAppState> state);

// list_scheduled_tasks {statuses?, chatId?}, pause_/resume_/cancel_/
// delete_scheduled_task {id}, agent_api_login {password?},
// get_agent_api_status: the web API client's results, its error texts
// unchanged.
commands::CommandList commands();

// The objects, the managed state, the drive tasks and the bridges, against
// `port` (kAgentPort in the application; tests give free ports).
std::shared_ptr<AgentApiAppState> start(Services& services, std::uint16_t port,
                                        core::agent_tunnel::TunnelOptions tunnel_options = {});

// The start-up line on the agent runtime in the event log, then start()
// with kAgentPort.
void install(Services& services);

}  // namespace app::agent
