/*
 * Writes a TunnelState as tagged JSON, with one template serving both nlohmann object types.
 */
#include "core/agent/agent_tunnel/tunnel_state.hpp"

namespace core::agent_tunnel {

namespace {
// Whatever j held is replaced. Insertion order shows only in ordered_json; nlohmann::json sorts
// names, putting "pid" before "tunnel_port".
template <class Json>
void write(Json& j, const TunnelState& state) {
  j = Json::object();
  if (const auto* r = std::get_if<TunnelRunning>(&state)) {
    j["kind"] = "running";
    j["tunnel_port"] = r->tunnel_port;
    j["pid"] = r->pid;
  } else if (const auto* b = std::get_if<TunnelBackoff>(&state)) {
    j["kind"] = "backoff";
    j["reason"] = b->reason;
  } else {
    j["kind"] = "stopped";
  }
}
}  // namespace

void to_json(nlohmann::ordered_json& j, const TunnelState& state) { write(j, state); }
void to_json(nlohmann::json& j, const TunnelState& state) { write(j, state); }

}  // namespace core::agent_tunnel
