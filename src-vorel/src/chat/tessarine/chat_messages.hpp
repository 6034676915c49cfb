// The chat page's messages: the command `chat_send` {"msg": {...}} and its
// dispatch by the message's "type" (exact, case-sensitive):
//
//   "send" {"text"}            "thinking", "status" "Thinking…", then a prompt turn
//   "ready"                    push_initial_state
//   "reset"                    "clear", then a new session ("chat reset — restarting session")
//   "close"                    hides the window "chat"
//   "cancel"                   cancels the running turn
//   "set_model" / "selectModel" {"model"}   agent::set_model_from_chat
//   "switchSession" {"label"}  "clear", then the switch
//   "cancel-followup" {"taskId", else "task_id"}   cancels a scheduled task of the in-VM agent
//
// The command resolves with null once the message is dispatched; whatever
// waits on the agent, the VM or the network runs in a task of its own and
// reaches the page as "chat-event"s only, failures included ("chat backend
// not initialised", "agent state not initialised", "cancel-followup missing
// taskId", "cancel scheduled task: {}").
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "foundation/commands/command.hpp"
#include "core/foundation/rt/runtime.hpp"
#include "chat/tessarine/tessarine.hpp"

namespace app::tessarine {

// Dispatches one message; never waits for the tasks it starts. Reads the
// settings file for "ready": call it off the GUI thread.
void handle_message(const ChatApp& chat, const nlohmann::json& msg);

// The task id of a "cancel-followup": "taskId", only when absent "task_id";
// a JSON integer in the signed 64-bit range, or a text of an optional sign
// and decimal digits only, in range. Nothing for anything else.
std::optional<std::int64_t> followup_task_id(const nlohmann::json& msg);

// chat_send {msg}.
commands::CommandList commands();

}  // namespace app::tessarine
