// The payloads of the two events that carry a session to the pages:
// "terminal-session-bytes" ({sessionId, b64}: one output chunk in padded
// standard base64) and "terminal-session-state" ({sessionId, state}: the
// state's JSON form). The builders fit the forwarders' payload functions:
//
//   spawn_bytes_forwarder<TerminalBytes>(reg, emit, kBytesEvent, key, rx, bytes_event_payload);
//   spawn_state_forwarder<SessionState>(reg, emit, kStateEvent, key, rx, state_event_payload);
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/runs/terminal_session/types.hpp"

namespace core::terminal_session {

inline constexpr std::string_view kBytesEvent = "terminal-session-bytes";
inline constexpr std::string_view kStateEvent = "terminal-session-state";

struct TerminalBytesEvent {
  std::string session_id;
  std::string b64;
};
void to_json(nlohmann::ordered_json& j, const TerminalBytesEvent& event);

struct TerminalStateEvent {
  std::string session_id;
  SessionStateDto state;
};
void to_json(nlohmann::ordered_json& j, const TerminalStateEvent& event);

// {sessionId: key, b64}: the chunk's base64 as the forwarder made it.
nlohmann::ordered_json bytes_event_payload(const std::string& key, const std::string& b64);
// {sessionId: key, state: state.to_dto()}.
nlohmann::ordered_json state_event_payload(const std::string& key, const SessionState& state);

// The bytes event of one raw chunk (encodes it).
TerminalBytesEvent bytes_event(const SessionId& id, std::string_view chunk);
TerminalStateEvent state_event(const SessionId& id, const SessionState& state);

}  // namespace core::terminal_session
