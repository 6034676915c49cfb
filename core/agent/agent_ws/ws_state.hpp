// What the agent websocket client shows of itself (WsState) and what it passes
// on from the agent (WsEvent).
//
// WsState JSON, tagged by "kind": {"kind":"stopped"}, {"kind":"connecting"},
// {"kind":"connected"}, {"kind":"backoff","reason":"ws connect: ..."}.
// WsEvent JSON: {"raw":<the frame as the agent sent it, members in its order>}.
#pragma once

#include <string>
#include <variant>

#include <nlohmann/json.hpp>

namespace core::agent_ws {

// Switched off.
struct WsStopped {
  bool operator==(const WsStopped&) const = default;
};
// An attempt runs, or the client waits after a connection that ended cleanly.
struct WsConnecting {
  bool operator==(const WsConnecting&) const = default;
};
// The connect request was sent; frames are being pumped.
struct WsConnected {
  bool operator==(const WsConnected&) const = default;
};
// The last attempt failed with `reason`; the client waits before the next.
struct WsBackoff {
  std::string reason;
  bool operator==(const WsBackoff&) const = default;
};
using WsState = std::variant<WsStopped, WsConnecting, WsConnected, WsBackoff>;

void to_json(nlohmann::ordered_json& j, const WsState& state);
void to_json(nlohmann::json& j, const WsState& state);

// One JSON frame received from the agent, unchanged.
struct WsEvent {
  nlohmann::ordered_json raw;
  bool operator==(const WsEvent&) const = default;
};

// Ordered only: a sorted form would reorder the agent's members.
void to_json(nlohmann::ordered_json& j, const WsEvent& event);

}  // namespace core::agent_ws
