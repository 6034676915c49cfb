/*
 * Turns session ids, output chunks and states into the JSON of the two session events. The payload
 * functions return a struct where ordered_json is declared, and that implicit conversion finds the
 * matching to_json overload, which writes sessionId first.
 */
#include "core/runs/terminal_session/events.hpp"

#include "core/foundation/base/base64.hpp"
#include "core/foundation/json/object_writer.hpp"

namespace core::terminal_session {

void to_json(nlohmann::ordered_json& j, const TerminalBytesEvent& event) {
  json::ObjectWriter(j).member("sessionId", event.session_id).member("b64", event.b64);
}

void to_json(nlohmann::ordered_json& j, const TerminalStateEvent& event) {
  json::ObjectWriter(j).member("sessionId", event.session_id).member("state", event.state);
}

nlohmann::ordered_json bytes_event_payload(const std::string& key, const std::string& b64) {
  return TerminalBytesEvent{key, b64};
}

nlohmann::ordered_json state_event_payload(const std::string& key, const SessionState& state) {
  return TerminalStateEvent{key, state.to_dto()};
}

// Takes raw bytes and encodes them, unlike bytes_event_payload, whose b64 is already encoded.
TerminalBytesEvent bytes_event(const SessionId& id, std::string_view chunk) {
  return {id.text(), encode_base64(chunk)};
}

TerminalStateEvent state_event(const SessionId& id, const SessionState& state) {
  return {id.text(), state.to_dto()};
}

}  // namespace core::terminal_session
