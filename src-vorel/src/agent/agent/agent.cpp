#include "agent/agent/agent.hpp"

#include <signal.h>

#include <string>
#include <utility>

#include "foundation/bridges/bridges.hpp"
#include "core/agent/agent_runtime/agent_runtime.hpp"
#include "core/agent/agent_settings/settings_sections.hpp"
#include "core/agent/agent_tunnel/drive_agent_tunnel.hpp"
#include "core/agent/agent_tunnel/tunnel_pid_file.hpp"
#include "core/agent/agent_ws/drive_agent_ws.hpp"
#include "core/services/events_ring/events_ring.hpp"
#include "core/foundation/time/utc_time.hpp"
#include "core/foundation/uuid/uuid.hpp"
#include "core/vm/vm/supervisor.hpp"
#include "foundation/pal/fs_paths.hpp"
#include "foundation/services/services.hpp"

namespace app::agent {

namespace rt = core::rt;
using core::agent_tunnel::AgentGate;
using core::agent_tunnel::AgentTunnel;
using core::agent_tunnel::TunnelState;
using core::agent_ws::AgentWsClient;
using core::agent_ws::WsEvent;
using core::agent_ws::WsState;
using nlohmann::ordered_json;

AgentGate current_agent_gate(const std::filesystem::path& config_dir) {
  return AgentGate{.enabled = core::agent_settings::read_tessarine(config_dir).enabled,
                   .backend = core::agent_settings::read_agent(config_dir).backend};
}

rt::Task<std::string> api_password(std::shared_ptr<AgentApiAppState> state) {
  auto read = [dir = state->config_dir] { return core::agent_api::load_password(dir); };
  co_return co_await rt::spawn_blocking(read);
}

namespace {

ordered_json tunnel_payload(const TunnelState& state) { return state; }
ordered_json ws_state_payload(const WsState& state) { return state; }

// Emits "agent-ws-event" with each frame, in order; frames lost by falling
// behind are skipped; ends when the client is gone. Takes what is there in
// one go: it is back waiting, and so counts as keeping up, as soon as the
// pages have the batch.
rt::Task<void> forward_ws_events(bridges::Emit emit, rt::Broadcast<WsEvent>::Receiver rx) {
  constexpr std::size_t kBatch = 64;
  for (;;) {
    auto batch = co_await rx.recv_many(kBatch);
    if (auto* events = std::get_if<std::vector<WsEvent>>(&batch)) {
      for (auto& event : *events) {
        ordered_json payload = ordered_json::object();
        payload["raw"] = std::move(event.raw);  // the page's form of a WsEvent, without a copy
        bridges::emit_quietly(emit, "agent-ws-event", payload);
      }
    } else if (std::holds_alternative<rt::Closed>(batch)) {
      co_return;
    }
  }
}

void log_runtime(const std::shared_ptr<core::events_ring::EventsRing>& events,
                 const std::optional<core::agent_runtime::BundledRuntime>& runtime) {
  events->push(core::models::LoggedEvent{
      .id = core::uuid::new_v4(),
      .timestamp = core::time::now(),
      .category = core::models::LogCategory::Agent,
      .level = core::models::LogLevel::Info,
      .message = core::agent_runtime::startup_message(runtime),
      .ephemeral = false,
  });
}

// The tunnel's ssh runs in a process group of its own and would outlive the
// program: ends it, when the pid file still names it. The record's pid and
// start time name this run's own child, so its command line is not asked:
// an ssh spawned a moment ago may not show one yet.
void end_tunnel_child(const AgentTunnel& tunnel) {
  const auto stamp = core::agent_tunnel::read_tunnel_record(tunnel.pid_file());
  if (stamp && core::agent_tunnel::live_process(stamp->pid) == stamp) ::kill(stamp->pid, SIGKILL);
}

}  // namespace

std::shared_ptr<AgentApiAppState> start(Services& s, std::uint16_t port,
                                        core::agent_tunnel::TunnelOptions tunnel_options) {
  const pal::FsPaths paths;
  const auto config_dir = paths.config_dir();
  if (tunnel_options.pid_dir.empty()) tunnel_options.pid_dir = paths.state_dir();
  const auto vm_dir = s.home / ".lunaric" / "vm";

  auto tunnel = AgentTunnel::make(vm_dir / "ssh-key", vm_dir / "ssh-port", vm_dir / "infra-ssh-port", port,
                                  s.vm->log_sender(), std::move(tunnel_options));
  auto gate = std::make_shared<rt::Watch<AgentGate>>(current_agent_gate(config_dir));
  auto api = core::agent_api::AgentApiClient::make(port);
  auto password = [config_dir] { return core::agent_api::load_password(config_dir); };
  auto ws = AgentWsClient::make(api, port, config_dir / "agent_api_key", s.vm->log_sender(), password);

  auto state = std::make_shared<AgentApiAppState>(
      AgentApiAppState{.api = api, .tunnel = tunnel, .ws = ws, .gate = gate, .config_dir = config_dir});
  s.app.manage(state);

  rt::spawn(core::agent_tunnel::drive_agent_tunnel(s.vm->subscribe(), gate->subscribe(), tunnel, s.events));
  bridges::forward_latest<TunnelState>(s.emit, "agent-api-tunnel", tunnel->subscribe(), tunnel_payload);
  rt::spawn(core::agent_ws::drive_agent_ws(tunnel->subscribe(), gate->subscribe(), ws));
  bridges::forward_latest<WsState>(s.emit, "agent-ws-state", ws->subscribe_state(), ws_state_payload);
  rt::spawn(forward_ws_events(s.emit, ws->subscribe_events()));

  s.at_exit("agent tunnel", [tunnel] { end_tunnel_child(*tunnel); });
  return state;
}

void install(Services& s) {
  log_runtime(s.events, core::agent_runtime::init(s.app.resource_dir()));
  start(s, kAgentPort);
}

}  // namespace app::agent
