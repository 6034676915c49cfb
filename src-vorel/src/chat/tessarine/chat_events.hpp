// The "chat-event" payloads: everything the chat page shows arrives as one
// event of that name, a JSON object tagged by "type", keys in ascending
// order. The builders are pure; the emitters send to every window.
//
//   emit_acp_event(emit, AcpEvent{acp_event::AgentChunk{"hi"}});  // {"text":"hi","type":"agent_chunk"}
//   emit_status(emit, AcpStatus::launching());                    // {"text":"connecting…","type":"status_line"}
//   emit_error(emit, "agent not ready");                          // {"message":"agent not ready","type":"agent_error"}
//   push_initial_state(chat);                                     // "session_start", then "status_line"
//
// A failed emit is dropped.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "foundation/bridges/emit.hpp"
#include "core/agent/agent_settings/agent_settings.hpp"
#include "core/chat/tessarine/acp_types.hpp"
#include "chat/tessarine/tessarine.hpp"

namespace app::tessarine {

inline constexpr std::string_view kChatEvent = "chat-event";

// One payload per variant: "clear", "agent_chunk", "user_echo",
// "agent_thought" ({"text"}), "tool_call" ({"args_bytes", "id", "name",
// "status": "in_progress", "summary", "title"}), "tool_call_update"
// ({"content", "id", "status"}), "agent_end" ({"stop_reason"}),
// "agent_error" ({"message"}, plus "connection": true for a connection
// error), "agent_ended", "available_commands" ({"commands"}). Absent values
// are null, never missing keys.
nlohmann::json acp_event_payload(const AcpEvent& event);

// "disconnected" (idle, closed), "connecting…", "ready", "thinking…",
// "error: {message}".
std::string status_text(const AcpStatus& status);

// The "session_start" of the selected backend: the in-VM agent's provider,
// model, that provider's model list and "needs_setup" (not enabled); for
// "claude-code" "anthropic", its trimmed model and the anthropic list; for
// another local adapter its display name, "(adapter-managed)" and [].
nlohmann::json session_start_payload(const core::agent_settings::AgentSettings& agent,
                                     const core::agent_settings::TessarineSettings& tessarine);

// The model list offered for an in-VM provider; empty for one not listed.
nlohmann::json provider_models(std::string_view provider);

// Sends one "chat-event" with `payload`.
void emit_chat_event(const bridges::Emit& emit, const nlohmann::json& payload);

void emit_acp_event(const bridges::Emit& emit, const AcpEvent& event);
void emit_status(const bridges::Emit& emit, const AcpStatus& status);
void emit_error(const bridges::Emit& emit, std::string message);

// "session_start" for the stored settings, then, when the chat's managed
// state is registered, the client's "status_line". Reads the settings file:
// call it off the GUI thread.
void push_initial_state(const ChatApp& chat);

// push_initial_state on the blocking pool; for the GUI thread.
void push_initial_state_later(ChatApp chat);

}  // namespace app::tessarine
