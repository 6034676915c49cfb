// What the agent streams during a prompt turn, made into the client's
// events: the "session/update" notifications and the small parsers behind
// them, all pure functions of their input.
//
//   if (auto event = tessarine::session_update_event(method, params, cancelling, log))
//     events.send(std::move(*event));
//   std::string line = tessarine::condensed_args_for_log(call.raw_input);  // "content=5B flag=true path=a.txt"
//
// Nothing here throws on any JSON value, whatever its shape or its text.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/chat/tessarine/acp_client.hpp"
#include "core/chat/tessarine/acp_types.hpp"

namespace core::tessarine {

// A message chunk longer than this is still delivered whole, with a warning
// in the log.
inline constexpr std::size_t kLargeChunkBytes = 32768;

// The fields of a tool call. Each is the first present of its keys, looked up
// in the update and in its "toolCall" object (whatever that value's type):
//   id        "toolCallId", toolCall."toolCallId", "id", toolCall."id"; a string, else none
//   name      "name", toolCall."name"; a string, else "(unnamed)"
//   title     "title", toolCall."title"; a string, else none
//   status    "status", toolCall."status"; a string, else none
//   raw_input "rawInput", "input", "arguments" (each in the update, then in
//             toolCall), copied whatever its type; {} when none is present
acp_event::ToolCall parse_tool_call(const nlohmann::json& update);

// id and status as for a tool call; content = extract_content_text of the
// first present of "content", toolCall."content".
acp_event::ToolCallUpdate parse_tool_call_update(const nlohmann::json& update);

// The text of a content value (nullptr: absent):
//   object  its "text" when a string (even empty), else its "content" (same
//           rules, any depth), else none
//   string  itself, none when empty
//   array   each object element's "text" (a string) or the content text of
//           its "content", joined with "\n"; none when that is empty
//   other   none
std::optional<std::string> extract_content_text(const nlohmann::json* value);

// The text of a chunk's "content" (nullptr: absent): absent gives "", an
// object with a string "text" gives that text, anything else its compact JSON.
std::string extract_text(const nlohmann::json* value);

// A one-line summary of a tool's input object, members in key order joined
// by blanks: "n=1", "flag=true", "path=a.txt" (strings over 80 characters
// cut to 80 + "…"), "content=5B" (byte length for body, text, content,
// new_string, old_string), "lines=[3]", "opts={…1}"; null members are left
// out. "" for anything but an object.
std::string condensed_args_for_log(const nlohmann::json& value);

// Compact JSON text; invalid UTF-8 inside strings is replaced by U+FFFD.
// "" when the value cannot be written at all.
std::string stringify(const nlohmann::json& value);

// At most the first `max_bytes` bytes of `text`, cut between two characters
// and followed by "…" when anything was left out; ill-formed UTF-8 becomes
// U+FFFD, so the result is always valid UTF-8.
std::string cut_agent_text(const std::string& text, std::size_t max_bytes);

// One notification of the current connection: writes its log lines on `log`
// and returns the event to broadcast, nothing when there is none.
//   - a method other than "session/update": info "acp notification {method}: {params}"
//   - no "update" in the params: nothing at all
//   - while `cancelling`, message, thought and user chunks are dropped
//   - "agent_message_chunk" AgentChunk (warn "acp agent_message_chunk large:
//     {n} bytes" above kLargeChunkBytes), "agent_thought_chunk"
//     AgentThought, "user_message_chunk" UserEcho, all without a trace
//   - "tool_call" ToolCall, "tool_call_update" ToolCallUpdate,
//     "available_commands_update" AvailableCommands, each with an ephemeral
//     trace line
//   - any other kind: ephemeral "acp session/update kind={kind} {update}", no event
// Each piece of agent data a log line quotes (method, kind, name, title,
// status, arguments, params) is cut with cut_agent_text at
// kMaxLoggedAgentBytes; the event carries the data whole.
std::optional<AcpEvent> session_update_event(const std::string& method, const nlohmann::json& params, bool cancelling,
                                             const LogSender& log);

}  // namespace core::tessarine
