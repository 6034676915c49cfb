/*
 * Writes the client's state and the agent's frames as JSON. Both WsState overloads share one
 * template, so the ordered and the sorted form carry the same members.
 */
#include "core/agent/agent_ws/ws_state.hpp"

namespace core::agent_ws {

namespace {

template <class Json>
void write(Json& j, const WsState& state) {
  j = Json::object();
  if (std::holds_alternative<WsStopped>(state)) {
    j["kind"] = "stopped";
  } else if (std::holds_alternative<WsConnecting>(state)) {
    j["kind"] = "connecting";
  } else if (std::holds_alternative<WsConnected>(state)) {
    j["kind"] = "connected";
  } else {
    // Reached for WsBackoff; an alternative added to the variant without its own branch would land
    // here and make std::get throw.
    j["kind"] = "backoff";
    j["reason"] = std::get<WsBackoff>(state).reason;
  }
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const WsState& state) { write(j, state); }
void to_json(nlohmann::json& j, const WsState& state) { write(j, state); }

void to_json(nlohmann::ordered_json& j, const WsEvent& event) {
  j = nlohmann::ordered_json::object();
  j["raw"] = event.raw;
}

}  // namespace core::agent_ws
